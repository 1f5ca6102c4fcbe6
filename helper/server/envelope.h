// The panel protocol's envelope: value checks, the reply writers and the error table.
#pragma once

#include "helper/auth/request_json.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// Replies and other values the helper builds; requests are QVRequestJSON.
using QVJSON = nlohmann::json;

constexpr int kProtocolVersion = 2;
inline constexpr const char* kHelperVersion = "1.1.97";
inline constexpr const char* kRequestIDPattern = "^[A-Za-z0-9_-]{22}$";
inline constexpr const char* kSessionIDPattern = "^[A-Za-z0-9_-]{43}$";

std::optional<QVRequestJSON> ParseJSONObject(std::string_view text);
std::optional<std::string> ValidRequestIDFromRequest(const QVRequestJSON& request);
bool IsSupportedProtocol(const QVRequestJSON& value);
bool IsStringWithinLimit(const QVRequestJSON& value, std::size_t maxBytes);
bool HasExactKeys(const QVRequestJSON& value, std::initializer_list<std::string_view> keys);
bool MatchesPattern(const QVRequestJSON& value, std::string_view pattern);
bool IsIntegerNumber(const QVRequestJSON& value);
// The integral value of a number that IsIntegerNumber accepted.
double IntegerValue(const QVRequestJSON& value);
bool ValidateHelloPayload(const QVRequestJSON& payload);

std::optional<std::string> JSONString(const QVJSON& object);
[[nodiscard]] bool SendJSON(int socket, const QVJSON& object);
bool SendError(int socket, const std::optional<std::string>& requestID, std::string_view code);
QVJSON ErrorDescriptor(std::optional<std::string_view> code);
QVJSON SuccessReply(const std::string& requestID, QVJSON result);

std::optional<std::string> RandomBase64URL(std::size_t n);
