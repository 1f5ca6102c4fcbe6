// The release-check contract: the request body, the strict reader of the server's
// reply, the reply schema and the public reply that the panel may see.
#pragma once

#include "helper/exchange/contract/constants.h"
#include "helper/exchange/contract/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace qv::configuration {

// The one failure the contract raises itself; what() is its code.
class Error : public std::exception {
 public:
  explicit Error(const char* code) noexcept : code_(code) {}
  const char* what() const noexcept override { return code_; }

 private:
  const char* code_;
};

// Request body of the release check. The flag selects the release check when false,
// the only form there is; true is refused with REQUEST_INVALID.
// Raises Error (REQUEST_INVALID, SECURE_STORE_CORRUPT, DEVICE_ID_UNAVAILABLE) or,
// for a missing member or a wrong kind, std::invalid_argument.
[[nodiscard]] qv::v2::JSON body(bool flag, const qv::v2::JSON& request, const qv::v2::JSON& context,
                                std::string_view deviceDigest, std::string_view operatingSystemName);

// Strict reader of the server's reply: 1 to 8192 bytes, depth at most 8, at most 256
// values, arrays of at most 8 elements, strings of at most 4096 bytes, and numbers
// whose exact value is an integer from 0 to 2^53 - 1. Raises Error INVALID_SERVER_RESPONSE.
[[nodiscard]] qv::v2::JSON parseReply(std::string_view text);

// Whether the reply has exactly the agreed shape. Never raises.
[[nodiscard]] bool validUpdate(const qv::v2::JSON& reply) noexcept;

// The public reply {helper_version, protocol_version, public_update} for a read reply.
// The flag is false for the release check; true is refused with INVALID_SERVER_RESPONSE.
// Raises Error (INVALID_SERVER_RESPONSE, CONFIGURATION_UNAVAILABLE, CONTEXT_CHANGED) or,
// for a missing member or a wrong kind, std::invalid_argument.
[[nodiscard]] qv::v2::JSON publicReply(bool flag, std::int64_t status, const qv::v2::JSON& reply,
                                       const qv::v2::JSON& context, const qv::v2::JSON& request,
                                       std::string_view operatingSystemName);

// Order of two version texts x.y.z: -1, 0 or 1.
[[nodiscard]] int compare(std::string_view a, std::string_view b) noexcept;

// Bridges between the platform's JSON objects and the contract's value type.
// decode accepts only an object or an array at the top.
[[nodiscard]] qv::v2::JSON decode(const nlohmann::json& value);
[[nodiscard]] nlohmann::json encode(const qv::v2::JSON& value);

}  // namespace qv::configuration

// Entry points for the command handlers. Each clears *errorCode on entry and, when it
// gives no result, stores the failure's code there (INVALID_SERVER_RESPONSE for any
// failure that is not the contract's own Error).
[[nodiscard]] std::optional<nlohmann::json> QVConfigurationBody(bool flag, const nlohmann::json& request,
                                                                const nlohmann::json& context,
                                                                std::string_view deviceDigest,
                                                                std::string* errorCode);

[[nodiscard]] std::optional<nlohmann::json> QVConfigurationReply(bool flag, std::int64_t status,
                                                                 std::string_view text,
                                                                 const nlohmann::json& context,
                                                                 const nlohmann::json& request,
                                                                 std::string* errorCode);
