// UTF-8 text as the engine reads it from files, tools and its arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::engine {

// The code point at `at` and its length in bytes; nothing for a malformed, overlong
// or surrogate sequence, or one beyond U+10FFFF.
[[nodiscard]] std::optional<std::pair<char32_t, std::size_t>> QVDecodeUTF8(std::string_view text, std::size_t at);

[[nodiscard]] bool QVValidUTF8(std::string_view text);

// Unicode's white space and line separators (U+0009-U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] bool QVBlank(char32_t c);

// `text` without its blanks at either end; trimming stops at a byte that is not UTF-8.
[[nodiscard]] std::string_view QVTrimBlanks(std::string_view text);

// The bytes as UTF-8 text: each byte that starts no valid sequence becomes U+FFFD.
[[nodiscard]] std::string QVUTF8Text(std::string_view bytes);

}  // namespace qv::engine
