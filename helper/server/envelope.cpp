/*
 * Checks and writes the panel protocol's JSON envelope. Request values arrive as QVRequestJSON and
 * are tested by small predicates: exact key sets, whole-string patterns, byte limits,
 * integer-valued numbers and the protocol version. ValidateHelloPayload combines these for the
 * HELLO payload. Replies are built as nlohmann JSON, serialised by JSONString and sent as one
 * WebSocket text frame. SendError fills the error member from a fixed table that maps each code to
 * a category, a retry flag and a message key.
 */
#include "helper/server/envelope.h"

#include "helper/auth/base64url.h"
#include "helper/auth/local_auth.h"
#include "helper/exchange/foundation.h"
#include "helper/server/websocket.h"
#include "platform/random/random.h"
#include "platform/regex/regex.h"

#include <cmath>
#include <set>

namespace {

struct Descriptor {
  std::string_view code;
  std::string_view category;
  bool retryable;
  std::string_view messageKey;  // a leading '.' is prefixed with the local-auth namespace
};

// Lookup's fallback takes entry 9 by position, so adding rows before INTERNAL_HELPER_ERROR changes
// which descriptor unknown codes receive.
constexpr Descriptor kDescriptors[] = {
    {"COMMAND_NOT_ALLOWED", "protocol", false, "helper.commandNotAllowed"},
    {"PAYLOAD_TOO_LARGE", "protocol", false, "helper.payloadTooLarge"},
    {"PROTOCOL_UNSUPPORTED", "protocol", false, "helper.protocolUnsupported"},
    {"REQUEST_ID_DUPLICATE", "protocol", false, "helper.requestIdDuplicate"},
    {"REQUEST_INVALID", "protocol", false, "helper.requestInvalid"},
    {"SEQUENCE_INVALID", "protocol", false, "helper.sequenceInvalid"},
    {"SESSION_INVALID", "protocol", false, "helper.sessionInvalid"},
    {"HELLO_REQUIRED", "protocol", true, "helper.helloRequired"},
    {"RATE_LIMITED", "protocol", true, "helper.rateLimited"},
    {"INTERNAL_HELPER_ERROR", "helper", true, "helper.internalError"},
    {"LOCAL_AUTH_FAILED", "helper", true, ".errors.localAuthFailed"},
    {"LOCAL_AUTH_RATE_LIMITED", "helper", true, ".errors.localAuthRateLimited"},
    {"LOCAL_AUTH_REQUIRED", "helper", true, ".errors.localAuthRequired"},
    {"LOCAL_PAIRING_CODE_INVALID", "helper", true, ".errors.localPairingCodeInvalid"},
    {"LOCAL_PAIRING_PENDING", "helper", true, ".errors.localPairingPending"},
    {"LOCAL_PAIRING_RATE_LIMITED", "helper", true, ".errors.localPairingRateLimited"},
    {"LOCAL_PAIRING_CANCELLED", "helper", false, ".errors.localPairingCancelled"},
    {"LOCAL_PAIRING_EXPIRED", "helper", false, ".errors.localPairingExpired"},
    {"LOCAL_PAIRING_FAILED", "helper", false, ".errors.localPairingFailed"},
    {"LOCAL_PAIRING_REQUIRED", "helper", false, ".errors.localPairingRequired"},
    {"LOCAL_AUTH_STORAGE_INVALID", "store", false, ".errors.localAuthStorageInvalid"},
    {"LOCAL_AUTH_STORAGE_UNAVAILABLE", "store", true, ".errors.localAuthStorageUnavailable"},
    {"CONFIGURATION_OFFLINE", "helper", false, "configurationV1.operationFailed"},
    {"CONFIGURATION_UNAVAILABLE", "helper", false, "configurationV1.operationFailed"},
    {"CONTEXT_CHANGED", "helper", false, "configurationV1.operationFailed"},
    {"INVALID_SERVER_RESPONSE", "helper", false, "broker.invalidServerResponse"},
    {"SECURE_STORE_MISSING", "store", false, "store.missing"},
    {"SECURE_STORE_CORRUPT", "store", false, "store.corrupt"},
    {"SECURE_STORE_UNAVAILABLE", "store", true, "store.unavailable"},
    {"DEVICE_ID_UNAVAILABLE", "device", true, "helper.deviceIdUnavailable"},
};

// A linear scan over the table; the first row with an equal code wins.
const Descriptor& Lookup(std::string_view code) {
  for (const auto& d : kDescriptors) {
    if (d.code == code) return d;
  }
  return kDescriptors[9];  // INTERNAL_HELPER_ERROR
}

// Non-objects and absent keys give null. The pointer is valid only while `object` lives.
const QVRequestJSON* Member(const QVRequestJSON& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Anything that does not yield a JSON object is refused, including arrays and scalars.
std::optional<QVRequestJSON> ParseJSONObject(std::string_view text) {
  QVRequestJSON value = QVParseRequestJSON(text);
  if (!value.is_object()) return std::nullopt;
  return value;
}

// The pattern must cover the whole string; non-string values never match.
bool MatchesPattern(const QVRequestJSON& value, std::string_view pattern) {
  if (!value.is_string()) return false;
  return qv::platform::RegexCoversWholeString(pattern, value.get_ref<const QVWipedString&>());
}

// A missing or malformed ID gives nothing, and the error replies then carry a null request_id.
std::optional<std::string> ValidRequestIDFromRequest(const QVRequestJSON& request) {
  const QVRequestJSON* id = Member(request, "request_id");
  if (id == nullptr || !MatchesPattern(*id, kRequestIDPattern)) return std::nullopt;
  return std::string(QVRequestText(*id));
}

// A float counts only when it is finite with no fractional part: 3.0 passes, while 2.5, NaN and
// infinity do not.
bool IsIntegerNumber(const QVRequestJSON& value) {
  if (value.is_number_integer()) return true;  // signed and unsigned, never boolean
  if (!value.is_number_float()) return false;
  const double d = value.get<double>();
  return std::isfinite(d) && d == std::floor(d);
}

// Unsigned values are checked first, because is_number_integer is also true for them and values
// above the int64 range must keep their magnitude.
double IntegerValue(const QVRequestJSON& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  return value.get<double>();
}

// Both 2 and 2.0 count as the supported version.
bool IsSupportedProtocol(const QVRequestJSON& value) {
  return IsIntegerNumber(value) && IntegerValue(value) == kProtocolVersion;
}

// The limit counts bytes of the stored text, not characters.
bool IsStringWithinLimit(const QVRequestJSON& value, std::size_t maxBytes) {
  return value.is_string() && value.get_ref<const QVWipedString&>().size() <= maxBytes;
}

bool HasExactKeys(const QVRequestJSON& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return false;
  const std::set<std::string_view> wanted(keys.begin(), keys.end());
  // Repeated names in `keys` collapse in the set, so the member count must equal the number of
  // distinct wanted names.
  if (value.size() != wanted.size()) return false;
  for (const auto& [key, member] : value.items()) {
    if (!wanted.contains(key)) return false;
  }
  return true;
}

bool ValidateHelloPayload(const QVRequestJSON& payload) {
  if (!HasExactKeys(payload, {"client_nonce", "plugin_id", "plugin_version", "host_app",
                              "host_version", "requested_capabilities"})) {
    return false;
  }
  const QVRequestJSON& nonce = payload["client_nonce"];
  // The client nonce must be 43 base64url characters that decode to exactly 32 bytes.
  if (!MatchesPattern(nonce, kSessionIDPattern) ||
      !QVD4D2DecodeBase64URL(nonce.get_ref<const QVWipedString&>(), 32)) {
    return false;
  }
  // host_app must be exactly "PS", so its 16-byte limit can never be the deciding check.
  if (!IsStringWithinLimit(payload["plugin_id"], 128) ||
      !IsStringWithinLimit(payload["plugin_version"], 64) ||
      !IsStringWithinLimit(payload["host_app"], 16) || payload["host_app"] != "PS" ||
      !IsStringWithinLimit(payload["host_version"], 64)) {
    return false;
  }
  const QVRequestJSON& capabilities = payload["requested_capabilities"];
  // The array may hold 1 to 8 entries. Only one name is accepted and repeats are refused, so in
  // effect exactly one entry passes.
  if (!capabilities.is_array() || capabilities.empty() || capabilities.size() > 8) return false;
  std::set<std::string> seen;
  for (const QVRequestJSON& name : capabilities) {
    if (!IsStringWithinLimit(name, 64) || name != "installer_download_v1") return false;
    if (!seen.insert(std::string(QVRequestText(name))).second) return false;
  }
  return true;
}

std::optional<std::string> JSONString(const QVJSON& object) {
  try {
    return object.dump();
  } catch (const QVJSON::exception&) {
    return std::nullopt;  // a string that is not valid UTF-8
  }
}

bool SendJSON(int socket, const QVJSON& object) {
  const std::optional<std::string> text = JSONString(object);
  return text && SendWebSocketTextFrame(socket, *text);
}

// An absent code becomes INTERNAL_HELPER_ERROR. An unknown code keeps its own name but takes that
// row's category, retry flag and message key.
QVJSON ErrorDescriptor(std::optional<std::string_view> code) {
  const std::string_view name = code.value_or("INTERNAL_HELPER_ERROR");
  const Descriptor& d = Lookup(name);
  std::string key(d.messageKey);
  // For example, ".errors.localAuthFailed" gets kLocalAuthMessageNamespace put in front of it.
  if (!key.empty() && key.front() == '.') key.insert(0, kLocalAuthMessageNamespace);
  return QVJSON{{"code", std::string(name)},
                {"category", std::string(d.category)},
                {"retryable", d.retryable},
                {"message_key", key}};
}

bool SendError(int socket, const std::optional<std::string>& requestID, std::string_view code) {
  QVJSON reply = {{"protocol_version", kProtocolVersion},
                  {"request_id", requestID ? QVJSON(*requestID) : QVJSON(nullptr)},
                  {"ok", false},
                  {"error", ErrorDescriptor(code)}};
  // The send result is returned; SendJSON also fails when the reply cannot be serialised.
  return SendJSON(socket, reply);
}

QVJSON SuccessReply(const std::string& requestID, QVJSON result) {
  return QVJSON{{"protocol_version", kProtocolVersion},
                {"request_id", requestID},
                {"ok", true},
                {"result", std::move(result)}};
}

// n random bytes are encoded as unpadded base64url: 16 bytes give 22 characters and 32 bytes give
// 43, matching kRequestIDPattern and kSessionIDPattern. A failed random source gives nothing.
std::optional<std::string> RandomBase64URL(std::size_t n) {
  qv::foundation::Secret bytes(n);
  if (!qv::platform::RandomBytes({bytes.mutableData(), n})) return std::nullopt;
  return QVD4D2EncodeBase64URL(bytes.bytes());
}
