// The bounded JSON reader shared by the request-size reader and the strict reader of
// server replies. Internal to the contract library.
//
// Policy supplies the limits, the number syntax and the failure:
//   static constexpr int kMaxDepth; std::size_t kMaxValues; std::size_t kMaxString;
//   [[noreturn]] static void fail();
//   static std::uint64_t number(std::string_view text, std::size_t& position);
#pragma once

#include "helper/exchange/contract/json.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qv::v2::detail {

// Checked by run() before any parsing, for both policies: an empty text or one longer than 8192
// bytes is refused.
inline constexpr std::size_t kMaxText = 8192;
// Shared by both policies; it is also the size of the one reservation that array() makes.
inline constexpr std::size_t kMaxArray = 8;
// 2^53 - 1 is the largest integer that a double still holds exactly.
inline constexpr std::uint64_t kMaxInteger = 9007199254740991ULL;  // 2^53 - 1

template <class Policy>
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  JSON run() {
    if (text_.empty() || text_.size() > kMaxText) Policy::fail();
    // Only white space may follow the top value, so "1 2" fails at the position check.
    JSON value = read(0);
    ws();
    if (pos_ != text_.size()) Policy::fail();
    return value;
  }

 private:
  JSON read(int depth) {
    if (depth > Policy::kMaxDepth) Policy::fail();
    // Depth is checked before the count, and count_ runs over the whole document, not per
    // container.
    if (++count_ > Policy::kMaxValues) Policy::fail();
    ws();
    if (pos_ >= text_.size()) Policy::fail();
    const char c = text_[pos_];
    if (c == '"') {
      std::string value;
      // Declared after value, the guard is destroyed first. It wipes whatever bytes value still
      // holds, whether str() threw or the move succeeded.
      WipeString guard(value);  // a string refused half-way is still wiped
      str(value);
      return JSON(std::move(value));
    }
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (literal("true")) return JSON(true);
    if (literal("false")) return JSON(false);
    if (literal("null")) return JSON(nullptr);
    // Anything else goes to the policy's number reader, which refuses text that does not start
    // with a digit.
    return JSON(Policy::number(text_, pos_));
  }

  JSON object(int depth) {
    ++pos_;
    ws();
    JSON::Object members;
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return JSON(std::move(members));
    }
    for (;;) {
      ws();
      std::string key;
      // str() needs an opening quote, so a trailing comma, as in {"a":1,}, fails here.
      str(key);
      ws();
      if (take() != ':') Policy::fail();
      JSON value = read(depth + 1);
      // try_emplace keeps the first member and reports the clash, so a repeated key such as
      // {"a":1,"a":2} fails the whole read.
      const auto [where, inserted] = members.try_emplace(std::move(key), std::move(value));
      (void)where;
      if (!inserted) Policy::fail();
      ws();
      const char next = take();
      if (next == '}') return JSON(std::move(members));
      if (next != ',') Policy::fail();
    }
  }

  JSON array(int depth) {
    ++pos_;
    ws();
    JSON::Array elements;
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return JSON(std::move(elements));
    }
    for (;;) {
      // The check comes before reading, so a ninth element fails.
      if (elements.size() >= kMaxArray) Policy::fail();
      // With one reservation of kMaxArray elements, push_back never reallocates and never moves
      // earlier elements.
      if (elements.capacity() == 0) elements.reserve(kMaxArray);
      // A trailing comma leaves ']' for read(), where the number reader refuses it.
      elements.push_back(read(depth + 1));
      ws();
      const char next = take();
      if (next == ']') return JSON(std::move(elements));
      if (next != ',') Policy::fail();
    }
  }

  bool literal(std::string_view word) {
    // compare clamps the length at the end of the text, so a cut-off "tru" simply does not match.
    if (text_.compare(pos_, word.size(), word) != 0) return false;
    pos_ += word.size();
    return true;
  }

  void ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
      ++pos_;
    }
  }

  // Every caller that runs out of text in the middle of a token fails here.
  char take() {
    if (pos_ >= text_.size()) Policy::fail();
    return text_[pos_++];
  }

  // Reads exactly four hex digits in either case: "00e9" gives 0xE9.
  unsigned hex() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = take();
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else Policy::fail();
      value = value * 16 + d;
    }
    return value;
  }

  // Reserves room for the whole string up front (it never unescapes to more bytes
  // than its source text) so that no partly built copy of a secret is left behind
  // by a reallocation. Called with pos_ on the first byte after the opening quote.
  void reserveFor(std::string& out) const {
    // end skips the byte after each backslash and stops at the first unescaped quote. For the
    // source a\nb followed by a quote, room is 4 while the string decodes to 3 bytes. The
    // reservation is capped at kMaxString + 4, since append refuses the string once it passes
    // kMaxString.
    std::size_t end = pos_;
    while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
    const std::size_t room = end - pos_;
    out.reserve(room < Policy::kMaxString + 4 ? room : Policy::kMaxString + 4);
  }

  void append(std::string& out, char c) {
    out.push_back(c);
    // The limit is checked after every byte, so a string fails at byte kMaxString + 1, even
    // halfway through a sequence.
    if (out.size() > Policy::kMaxString) Policy::fail();
  }

  // Standard UTF-8 encoding: code point 0xE9 becomes C3 A9.
  void appendCodePoint(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      append(out, static_cast<char>(cp));
    } else if (cp < 0x800) {
      append(out, static_cast<char>(0xC0 | (cp >> 6)));
      append(out, static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      append(out, static_cast<char>(0xE0 | (cp >> 12)));
      append(out, static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      append(out, static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      append(out, static_cast<char>(0xF0 | (cp >> 18)));
      append(out, static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      append(out, static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      append(out, static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  void escape(std::string& out) {
    const char c = take();
    switch (c) {
      case '"': case '/': case '\\': append(out, c); return;
      case 'b': append(out, '\b'); return;
      case 'f': append(out, '\f'); return;
      case 'n': append(out, '\n'); return;
      case 'r': append(out, '\r'); return;
      case 't': append(out, '\t'); return;
      case 'u': break;
      default: Policy::fail();
    }
    std::uint32_t cp = hex();
    if (cp >= 0xDC00 && cp <= 0xDFFF) Policy::fail();
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (take() != '\\' || take() != 'u') Policy::fail();
      const std::uint32_t low = hex();
      if (low < 0xDC00 || low > 0xDFFF) Policy::fail();
      cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
    }
    appendCodePoint(out, cp);
  }

  // Validates one raw UTF-8 sequence and copies its bytes unchanged. Lead bytes 0x80 to 0xC1 and
  // 0xF5 to 0xFF fail; excluding C0 and C1 already rules out overlong two-byte forms.
  void utf8(std::string& out, unsigned char lead) {
    int more;
    std::uint32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) { more = 1; cp = lead & 0x1F; }
    else if (lead >= 0xE0 && lead <= 0xEF) { more = 2; cp = lead & 0x0F; }
    else if (lead >= 0xF0 && lead <= 0xF4) { more = 3; cp = lead & 0x07; }
    else Policy::fail();
    append(out, static_cast<char>(lead));
    for (int i = 0; i < more; ++i) {
      const auto next = static_cast<unsigned char>(take());
      if ((next & 0xC0) != 0x80) Policy::fail();
      cp = (cp << 6) | (next & 0x3F);
      append(out, static_cast<char>(next));
    }
    // Refuses overlong three- and four-byte forms, surrogates and code points past 0x10FFFF. E0 80
    // 80 decodes to 0 and fails; F4 90 80 80 decodes to 0x110000 and fails.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (more == 2 && cp < 0x800) ||
        (more == 3 && cp < 0x10000)) {
      Policy::fail();
    }
  }

  void str(std::string& out) {
    if (take() != '"') Policy::fail();
    reserveFor(out);
    for (;;) {
      const auto c = static_cast<unsigned char>(take());
      if (c == '"') return;
      // Raw control bytes inside a string must be escaped.
      if (c < 0x20) Policy::fail();
      if (c == '\\') escape(out);
      else if (c >= 0x80) utf8(out, c);
      else append(out, static_cast<char>(c));
    }
  }

  // This is only a view, so the caller's text must outlive run().
  std::string_view text_;
  std::size_t pos_ = 0;
  // Values read so far in the whole document, checked against kMaxValues.
  std::size_t count_ = 0;
};

}  // namespace qv::v2::detail
