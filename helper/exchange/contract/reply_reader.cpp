#include "helper/exchange/contract/checks.h"
#include "helper/exchange/contract/json_reader.h"

namespace qv::configuration {
namespace {

constexpr std::int64_t kExponentCap = 100000;  // far past anything an 8192-byte text can offset

// Limits and number syntax of the server's reply.
struct ReplyPolicy {
  static constexpr int kMaxDepth = 8;
  static constexpr std::size_t kMaxValues = 256;
  static constexpr std::size_t kMaxString = 4096;
  [[noreturn]] static void fail() { detail::fail("INVALID_SERVER_RESPONSE"); }

  static bool delimiter(char c) {
    return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // A token of the form (0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? whose exact decimal
  // value is an integer from 0 to 2^53 - 1. The value is worked out on the digits
  // themselves, so a token such as 1.00000000000000000001 is refused and no
  // floating-point width decides anything.
  static std::uint64_t number(std::string_view text, std::size_t& pos) {
    if (!digit(text[pos])) fail();
    std::size_t end = pos;
    while (end < text.size() && !delimiter(text[end])) ++end;
    const std::string_view token = text.substr(pos, end - pos);
    pos = end;

    std::size_t i = 0;
    if (token[0] == '0') {
      i = 1;
    } else {
      while (i < token.size() && digit(token[i])) ++i;
    }
    const std::string_view whole = token.substr(0, i);
    std::string_view fraction;
    if (i < token.size() && token[i] == '.') {
      const std::size_t from = ++i;
      while (i < token.size() && digit(token[i])) ++i;
      if (i == from) fail();
      fraction = token.substr(from, i - from);
    }
    std::int64_t exponent = 0;
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
      ++i;
      bool negative = false;
      if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
      const std::size_t from = i;
      while (i < token.size() && digit(token[i])) {
        if (exponent < kExponentCap) exponent = exponent * 10 + (token[i] - '0');
        ++i;
      }
      if (i == from) fail();
      if (negative) exponent = -exponent;
    }
    if (i != token.size()) fail();

    // The value is the digits of whole and fraction read as one integer, times
    // 10^(exponent - fraction length).
    const std::size_t count = whole.size() + fraction.size();
    auto at = [&](std::size_t k) { return k < whole.size() ? whole[k] : fraction[k - whole.size()]; };
    std::size_t first = 0;
    while (first < count && at(first) == '0') ++first;
    if (first == count) return 0;
    std::size_t last = count - 1;
    while (at(last) == '0') --last;
    const std::int64_t scale = exponent - static_cast<std::int64_t>(fraction.size()) +
                               static_cast<std::int64_t>(count - 1 - last);
    if (scale < 0) fail();  // not an integer
    const auto significant = static_cast<std::int64_t>(last - first + 1);
    if (significant + scale > 16) fail();  // at least 10^16
    std::uint64_t value = 0;
    for (std::size_t k = first; k <= last; ++k) value = value * 10 + static_cast<std::uint64_t>(at(k) - '0');
    for (std::int64_t k = 0; k < scale; ++k) value *= 10;
    if (value > qv::v2::detail::kMaxInteger) fail();
    return value;
  }
};

}  // namespace

qv::v2::JSON parseReply(std::string_view text) { return qv::v2::detail::Reader<ReplyPolicy>(text).run(); }

}  // namespace qv::configuration
