#include "helper/exchange/transport/route.h"

#include "helper/exchange/transport/vendor.h"

#include <map>

namespace qv::exchange {
namespace {

constexpr std::size_t kReleaseCheckPayloadEntries = 11;
constexpr std::size_t kRouteElements = 6;

void setError(std::string* errorCode, const char* code) {
  if (errorCode != nullptr) *errorCode = code;
}

// Renders a route element the way a string format renders an object: strings as they
// are, numbers in decimal.
std::string text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

bool IsRequestIdentifier(std::string_view text) {
  if (text.size() != 22) return false;
  for (const char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

nlohmann::json QVRuntimeBackendConfiguration() {
  return {{"scheme", "https"}, {"port", 443}, {"host", std::string(kVendorHost)}};
}

std::optional<nlohmann::json> RuntimeBackendRoute(std::string_view operationName,
                                                  std::string_view path,
                                                  std::uint64_t responseLimit) {
  const nlohmann::json endpoint = QVRuntimeBackendConfiguration();
  if (!endpoint.is_object() || endpoint.empty()) return std::nullopt;
  return nlohmann::json::array({std::string(operationName), std::string(path), responseLimit,
                                endpoint["scheme"], endpoint["port"], endpoint["host"]});
}

std::optional<BrokerConfiguration> BrokerConfiguration::resolveOperation(
    std::int64_t operationNumber, const nlohmann::json& payload, const nlohmann::json& context,
    std::string* errorCode) {
  if (errorCode != nullptr) errorCode->clear();

  // Only the entry count is checked here; the body builder owns the keys. An operation
  // without a payload rule is refused before any route is looked at.
  if (!payload.is_object() || operationNumber != kReleaseCheckOperation ||
      payload.size() != kReleaseCheckPayloadEntries) {
    setError(errorCode, "BROKER_REQUEST_INVALID");
    return std::nullopt;
  }

  // The identifier becomes a header value, so it is held to its exact alphabet over the
  // whole string (a trailing line break included).
  if (!context.is_object() || context.size() != 1 || !context.contains("request_id") ||
      !context["request_id"].is_string() ||
      !IsRequestIdentifier(context["request_id"].get_ref<const std::string&>())) {
    setError(errorCode, "BROKER_REQUEST_INVALID");
    return std::nullopt;
  }

  std::map<std::int64_t, nlohmann::json> table;
  if (auto route = RuntimeBackendRoute("CHECK_RELEASE_SET", "/pluginadmin/api/v1/updates/check.php",
                                       8192)) {
    table.emplace(kReleaseCheckOperation, std::move(*route));
  }
  const auto found = table.find(operationNumber);
  if (found == table.end()) {
    setError(errorCode, "BROKER_OPERATION_NOT_ALLOWED");
    return std::nullopt;
  }
  const nlohmann::json& route = found->second;
  if (!route.is_array() || route.size() != kRouteElements || !route[0].is_string() ||
      !route[2].is_number_unsigned()) {
    setError(errorCode, "BROKER_OPERATION_NOT_ALLOWED");
    return std::nullopt;
  }

  BrokerConfiguration configuration;
  configuration.operationName = route[0].get<std::string>();
  configuration.method = "POST";
  configuration.responseLimit = route[2].get<std::uint64_t>();
  configuration.url = text(route[3]) + "://" + text(route[5]) + ":" + text(route[4]) + text(route[1]);
  return configuration;
}

}  // namespace qv::exchange
