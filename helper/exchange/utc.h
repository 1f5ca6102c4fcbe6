// UTC time texts of the vendor's server (proleptic Gregorian, no leap seconds,
// no zones) and unsigned decimal text. None of these throws; a refusal is empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::foundation {

// "YYYY-MM-DDTHH:MM:SS[.f|.ff|.fff]Z" to milliseconds since 1970-01-01T00:00:00Z.
[[nodiscard]] std::optional<std::int64_t> parseUTC(std::string_view text);

// Milliseconds from 0001-01-01T00:00:00.000Z to 9999-12-31T23:59:59.999Z to text;
// the fraction is written only when it is not zero.
[[nodiscard]] std::optional<std::string> formatUTC(std::int64_t milliseconds);

// Digits only, no leading zero, at most 2^64 - 1.
[[nodiscard]] std::optional<std::uint64_t> decimal64(std::string_view text);

}  // namespace qv::foundation
