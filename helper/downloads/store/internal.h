// What the store's source files share and nothing else sees.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::downloads::detail {

inline constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// More names than this and the folder is not the store's any more.
inline constexpr std::size_t kMaxListing = 65536;
// The request body's key of the installation identifier; the binding digest names it
// under the same fixed key, since stored records depend on it.
inline constexpr char kInstallationIDKey[] = "installation_id";

// Exactly `length` characters, each 0-9 or a-f.
[[nodiscard]] bool LowerHex(std::string_view text, std::size_t length);
// Upper-case UUID text: 8-4-4-4-12 hexadecimal digits.
[[nodiscard]] bool UUIDText(std::string_view text);
// A fresh random (version 4) UUID in upper-case text; nothing when the system's
// generator fails.
[[nodiscard]] std::optional<std::string> NewUUID();

}  // namespace qv::downloads::detail

#include <cstdint>

namespace qv::downloads::detail {

// Seconds since 1970-01-01T00:00:00Z of a time written as the platform's default
// ISO 8601 formatter writes and reads it: "YYYY-MM-DDTHH:MM:SS" followed by "Z" or
// "+HH:MM" / "-HH:MM", no fraction. Nothing for any other text or an impossible date.
[[nodiscard]] std::optional<std::int64_t> InternetTime(std::string_view text);

}  // namespace qv::downloads::detail
