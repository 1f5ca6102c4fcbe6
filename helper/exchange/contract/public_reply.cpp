/*
 * Checks the server's reply to the release check and builds the public reply passed on from it.
 * QVConfigurationReply maps 404, 405 and 503 to CONFIGURATION_UNAVAILABLE. Otherwise it parses the
 * text with the reply reader, converts context and request from nlohmann::json, runs publicReply
 * and converts the result back. publicReply checks in a fixed order: status, legacy shape,
 * validity, installation identifier, the echoed installed versions, the offered set when an update
 * is available, then a leak check on the finished object.
 */
#include "helper/exchange/contract/checks.h"

#include <string>

namespace qv::configuration {
namespace {

using qv::v2::JSON;

constexpr std::size_t kMaxPublicReply = 7500;

// Any value that is not a boolean gives false instead of throwing.
bool isFalseOrTrue(const JSON& value, bool wanted) { return value.isBoolean() && value.boolean() == wanted; }

// The reply shape of the server's previous contract, which this helper no longer serves.
bool legacyReply(const JSON& reply) {
  // exact() runs first, so the later at() calls always find their keys; a channel that is not a
  // string still throws from text().
  return reply.exact({"success", legacyMessageKey, "update_available", "current_version", "current_release_channel",
                      "update"}) &&
         isFalseOrTrue(reply.at("success"), true) && reply.at("update_available").isBoolean() &&
         detail::version(reply.at("current_version")) && reply.at("current_release_channel").text() == "stable";
}

void checkOfferedSet(const JSON& publicUpdate, const JSON& request) {
  const JSON& set = publicUpdate.at("release_set");
  const JSON& helper = set.at("helper");
  const JSON& minimumCurrent = helper.at("minimum_current_version");
  // A missing member or wrong kind throws from the accessors rather than reaching fail(). For
  // example, an offered plugin_version of "2.0.0" against a request for "1.9.9" passes the plugin
  // check.
  const bool fits =
      set.at("platform").textView() == operatingSystem && set.at("release_channel").textView() == "stable" &&
      helper.at("protocol_version").number() == 2 &&
      compare(set.at("minimum_photoshop_version").textView(), request.at("photoshop_version").textView()) <= 0 &&
      compare(set.at("plugin_version").textView(), request.at("plugin_version").textView()) >= 0 &&
      compare(helper.at("bundled_version").textView(), helperVersion) >= 0 &&
      (minimumCurrent.isNull() || compare(minimumCurrent.textView(), helperVersion) <= 0) &&
      set.at("plugin_version").textView() == publicUpdate.at("latest_compatible_plugin_version").textView();
  if (!fits) detail::fail("INVALID_SERVER_RESPONSE");
}

// Nothing secret, and nothing that looks secret, leaves with the public reply.
void leakGuard(const JSON& publicReply, const JSON& context) {
  std::string text = qv::v2::stringify(publicReply);
  const std::string_view credential = context.at(accessCredentialKey).textView();
  if (text.size() > kMaxPublicReply || text.find(credential) != std::string::npos ||
      detail::tokenPattern().matches(text)) {
    detail::fail("INVALID_SERVER_RESPONSE");
  }
}

}  // namespace

// Compares up to three dot-separated parts. A longer part is the larger number, and parts of equal
// length compare by bytes, so "1.10.0" beats "1.9.3". A missing part is empty and sorts first, and
// parts after the third are ignored.
int compare(std::string_view a, std::string_view b) noexcept {
  for (int part = 0; part < 3; ++part) {
    const std::size_t aDot = a.find('.');
    const std::size_t bDot = b.find('.');
    const std::string_view x = a.substr(0, aDot);
    const std::string_view y = b.substr(0, bDot);
    if (x.size() != y.size()) return x.size() > y.size() ? 1 : -1;
    if (x != y) return x > y ? 1 : -1;
    a = aDot == std::string_view::npos ? std::string_view() : a.substr(aDot + 1);
    b = bDot == std::string_view::npos ? std::string_view() : b.substr(bDot + 1);
  }
  return 0;
}

JSON publicReply(bool flag, std::int64_t status, const JSON& reply, const JSON& context, const JSON& request,
                 std::string_view operatingSystemName) {
  using detail::fail;
  // A true flag or any status other than 200 is refused before the body is looked at.
  if (flag || status != 200) fail("INVALID_SERVER_RESPONSE");
  // The legacy shape is recognised before validUpdate, so it yields CONFIGURATION_UNAVAILABLE
  // rather than INVALID_SERVER_RESPONSE.
  if (legacyReply(reply)) fail("CONFIGURATION_UNAVAILABLE");
  if (!validUpdate(reply)) fail("INVALID_SERVER_RESPONSE");
  if (reply.at(installationIDKey).textView() != context.at(installationIDKey).textView()) fail("CONTEXT_CHANGED");

  // The map orders the output keys as helper_version, protocol_version, public_update.
  JSON::Object members;
  members.emplace("helper_version", JSON(helperVersion));
  members.emplace("protocol_version", JSON(2));

  const JSON& update = reply.at("public_update");
  if (update.at("installed_plugin_version").textView() != request.at("plugin_version").textView() ||
      update.at("installed_helper_version").textView() != helperVersion ||
      update.at("platform").textView() != operatingSystemName) {
    fail("INVALID_SERVER_RESPONSE");
  }
  // boolean() throws unless update_available is a boolean; the offered set is checked only when it
  // is true.
  if (update.at("update_available").boolean()) checkOfferedSet(update, request);

  members.emplace("public_update", update);
  JSON result(std::move(members));
  // The guard runs on the finished object, so everything that leaves is checked.
  leakGuard(result, context);
  return result;
}

}  // namespace qv::configuration

std::optional<nlohmann::json> QVConfigurationReply(bool flag, std::int64_t status, std::string_view text,
                                                   const nlohmann::json& context, const nlohmann::json& request,
                                                   std::string* errorCode) {
  // Cleared first, so it stays empty on success.
  if (errorCode != nullptr) errorCode->clear();
  if (status == 404 || status == 405 || status == 503) {
    if (errorCode != nullptr) *errorCode = "CONFIGURATION_UNAVAILABLE";
    return std::nullopt;
  }
  try {
    const qv::v2::JSON reply = qv::configuration::parseReply(text);
    const qv::v2::JSON decodedContext = qv::configuration::decode(context);
    const qv::v2::JSON decodedRequest = qv::configuration::decode(request);
    return qv::configuration::encode(qv::configuration::publicReply(flag, status, reply, decodedContext,
                                                                    decodedRequest,
                                                                    qv::configuration::operatingSystem));
  } catch (const qv::configuration::Error& e) {
    // A qv::configuration::Error passes its message on as the code.
    if (errorCode != nullptr) *errorCode = e.what();
  } catch (...) {
    // Anything else, such as an accessor's std::invalid_argument or a pattern match that could not
    // finish, becomes INVALID_SERVER_RESPONSE.
    if (errorCode != nullptr) *errorCode = "INVALID_SERVER_RESPONSE";
  }
  return std::nullopt;
}
