// The byte forms that outlive the helper: the store's JSON writer (records, binding
// digests and the download-ticket body), the bounded reader of record files, and
// the hexadecimal SHA-256 digest. Their bytes must never change between versions.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::downloads {

// Largest record file the store reads or writes.
inline constexpr std::size_t kMaxRecordBytes = 32768;

// Compact JSON with keys in ascending byte order, "/" written as "\/", the quote and
// backslash escaped, \b \f \n \r \t in their short forms, other control characters
// as \u00xx, everything else (UTF-8 included) as it stands. Raises
// INVALID_PRIVATE_STATE for what cannot be written: a string or key that is not
// UTF-8, a number that is not finite, binary data, or nesting deeper than 64.
[[nodiscard]] std::string JSON(const nlohmann::json& value);

// A record file's bytes as a JSON object: 1 to kMaxRecordBytes bytes of UTF-8 JSON,
// nested at most 64 deep, an object at the top. Raises INVALID_PRIVATE_STATE.
[[nodiscard]] nlohmann::json ReadRecord(std::string_view bytes);

// 64 lower-case hexadecimal digits of SHA-256 over the bytes.
[[nodiscard]] std::string Digest(std::string_view bytes);

}  // namespace qv::downloads
