// The server endpoint, the route table and the check of what is about to be sent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::exchange {

// Operation number of the release check, the one operation with a route.
inline constexpr std::int64_t kReleaseCheckOperation = 1001;

// {scheme "https", port 443, host kVendorHost}.
[[nodiscard]] nlohmann::json QVRuntimeBackendConfiguration();

// [name, path, limit, scheme, port, host], or nothing when there is no server endpoint.
[[nodiscard]] std::optional<nlohmann::json> RuntimeBackendRoute(std::string_view operationName,
                                                                std::string_view path,
                                                                std::uint64_t responseLimit);

// The resolved route of one exchange.
class BrokerConfiguration {
 public:
  // A configuration, or none with "BROKER_REQUEST_INVALID" or "BROKER_OPERATION_NOT_ALLOWED"
  // in *errorCode (cleared first when given).
  [[nodiscard]] static std::optional<BrokerConfiguration> resolveOperation(
      std::int64_t operationNumber, const nlohmann::json& payload, const nlohmann::json& context,
      std::string* errorCode = nullptr);

  std::string url;
  std::string method;
  std::uint64_t responseLimit = 0;
  std::string operationName;
};

// True for exactly 22 characters from A-Z, a-z, 0-9, '_' and '-'.
[[nodiscard]] bool IsRequestIdentifier(std::string_view text);

}  // namespace qv::exchange
