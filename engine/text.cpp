/*
 * Decodes UTF-8 one code point at a time under strict rules, and builds validation, blank trimming
 * and lossy repair on that one decoder, so all three agree on what a valid sequence is. Each
 * walker advances by the length the decoder returns.
 */
#include "engine/text.h"

namespace qv::engine {

std::optional<std::pair<char32_t, std::size_t>> QVDecodeUTF8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // ASCII bytes are their own code point and always one byte long.
  if (lead < 0x80) return std::pair<char32_t, std::size_t>{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // The lead byte's high bits give the length, its payload bits and the smallest value that length
  // may encode. For example, 0xE2 matches 0xE0 under mask 0xF0, which gives length 3, value 0x02
  // and minimum 0x800.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    // Stray continuation bytes (0x80-0xBF) and leads 0xF8 and above start no sequence.
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is rejected rather than read past the view.
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    // For E2 80 A8 the value becomes 0x02, then 0x80, then 0x2028, which QVBlank counts as a
    // blank.
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return std::pair<char32_t, std::size_t>{value, length};
}

bool QVValidUTF8(std::string_view text) {
  // Empty text is valid.
  for (std::size_t at = 0; at < text.size();) {
    const auto one = QVDecodeUTF8(text, at);
    if (!one) return false;
    at += one->second;
  }
  return true;
}

bool QVBlank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view QVTrimBlanks(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto one = QVDecodeUTF8(text, begin);
    if (!one || !QVBlank(one->first)) break;
    begin += one->second;
  }
  std::size_t end = begin;
  // `kept` trails the end of the last non-blank, so trailing blanks fall outside it. A malformed
  // sequence after `begin` keeps everything to the end untrimmed.
  std::size_t kept = begin;
  while (end < text.size()) {
    const auto one = QVDecodeUTF8(text, end);
    if (!one) {
      kept = text.size();
      break;
    }
    end += one->second;
    if (!QVBlank(one->first)) kept = end;
  }
  // All-blank text leaves kept == begin and returns an empty view. The result points into the
  // caller's memory.
  return text.substr(begin, kept - begin);
}

std::string QVUTF8Text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const auto one = QVDecodeUTF8(bytes, at);
    // A failed decode consumes exactly one byte, so a truncated E2 80 yields two U+FFFD: one for
    // E2 and one for the lone 0x80.
    const std::size_t length = one ? one->second : 1;
    if (one) {
      text.append(bytes.substr(at, length));
    } else {
      text.append("\xEF\xBF\xBD");
    }
    at += length;
  }
  return text;
}

}  // namespace qv::engine
