/*
 * Implements the JSON value's checked accessors, the request-size parser, the compact writer and
 * the unpadded base64url codec. parse hands the text to the shared Reader with RequestPolicy,
 * which supplies the request limits and a digits-only number syntax. Every refusal here, in the
 * policy and in the accessors, throws std::invalid_argument("REQUEST_INVALID") through invalid().
 * stringify walks the value recursively and quotes each string and key as it goes. The codec moves
 * bits through a small accumulator, six at a time out and eight at a time in, and the decoder
 * accepts only the one canonical spelling of exactly n bytes.
 */
#include "helper/exchange/contract/json.h"

#include "helper/exchange/contract/json_reader.h"

#include <algorithm>
#include <stdexcept>

namespace qv::v2 {
namespace {

[[noreturn]] void invalid() { throw std::invalid_argument("REQUEST_INVALID"); }

// Limits and number syntax of the request-size reader.
struct RequestPolicy {
  // Depth is 0 for the top value and grows by one per enclosing container; the Reader fails once a
  // value would sit at depth 7.
  static constexpr int kMaxDepth = 6;
  // Counted per value, containers included and object keys not: {"a":[1,2]} uses 4.
  static constexpr std::size_t kMaxValues = 128;
  static constexpr std::size_t kMaxString = 1024;
  [[noreturn]] static void fail() { invalid(); }

  // Decimal digits only, no leading zero but "0" itself, at most 2^53 - 1. A fraction
  // or exponent is left unread and fails at the caller's next step.
  static std::uint64_t number(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      const auto d = static_cast<std::uint64_t>(text[pos] - '0');
      // The check comes before the multiply, so value never passes 2^53 - 1. With value
      // 900719925474099, d = 1 gives exactly the maximum; d = 2 makes (kMaxInteger - 2) / 10 =
      // 900719925474098, which is smaller, so it fails.
      if (value > (detail::kMaxInteger - d) / 10) fail();
      value = value * 10 + d;
      ++pos;
    }
    // Text with no digit at all, such as "-1" or an unknown word the Reader passed on, is refused
    // here.
    if (pos == start) fail();
    // A leading zero is refused unless the zero stands alone: "0" passes, "07" fails.
    if (pos - start > 1 && text[start] == '0') fail();
    return value;
  }
};

// Only the quote, the backslash and bytes below 0x20 are escaped; every other byte, 0x7F and UTF-8
// sequences included, goes out unchanged.
void quote(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

void write(std::string& out, const JSON& value) {
  switch (value.kind()) {
    case JSON::Kind::Null: out.append("null"); return;
    case JSON::Kind::Boolean: out.append(value.boolean() ? "true" : "false"); return;
    case JSON::Kind::Number: out.append(std::to_string(value.number())); return;
    case JSON::Kind::String: quote(out, value.textView()); return;
    case JSON::Kind::Object: {
      out.push_back('{');
      bool first = true;
      // The map yields keys in ascending order, so equal values always give identical text.
      for (const auto& [key, member] : value.members()) {
        if (!first) out.push_back(',');
        first = false;
        quote(out, key);
        out.push_back(':');
        write(out, member);
      }
      out.push_back('}');
      return;
    }
    case JSON::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.elements()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, element);
      }
      out.push_back(']');
      return;
    }
  }
}

// A character's position in this table is its sextet value; sextet() below is the inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for any byte outside the URL-safe alphabet, so unbase64url refuses '+', '/' and '='
// padding.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// The constructor is noexcept, so the clean-up below must not allocate. resize runs only when the
// moved-from string can already hold size bytes, and it then writes into the buffer that string
// still owns.
WipedString::WipedString(std::string&& value) noexcept {
  const std::size_t size = value.size();
  value_ = std::move(value);
  // A short string is copied out of its inline buffer by the move, which keeps the
  // old bytes; overwrite them there as well.
  if (size != 0 && size <= value.capacity()) {
    // Lengthening the string lets eraseMemory reach all size bytes of that buffer; clear() then
    // leaves it empty.
    value.resize(size);
    qv::foundation::eraseMemory(value.data(), size);
    value.clear();
  }
}

// Object uses std::less<>, so find takes the string_view directly without building a std::string
// key.
const JSON& JSON::at(std::string_view key) const {
  const auto* object = std::get_if<Object>(&value_);
  if (object == nullptr) invalid();
  const auto it = object->find(key);
  if (it == object->end()) invalid();
  return it->second;
}

std::string JSON::text() const { return std::string(textView()); }

std::string_view JSON::textView() const {
  const auto* text = std::get_if<WipedString>(&value_);
  if (text == nullptr) invalid();
  return text->value();
}

std::uint64_t JSON::number() const {
  const auto* number = std::get_if<std::uint64_t>(&value_);
  if (number == nullptr) invalid();
  return *number;
}

bool JSON::boolean() const {
  const auto* flag = std::get_if<bool>(&value_);
  if (flag == nullptr) invalid();
  return *flag;
}

// Equal sizes plus every name present means equal key sets only because map keys are unique and
// the names are distinct. For example, {"a":1,"b":2} matches {"a","b"} but fails {"a"} on size.
bool JSON::exact(std::initializer_list<std::string_view> names) const noexcept {
  const auto* object = std::get_if<Object>(&value_);
  if (object == nullptr || object->size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [object](std::string_view name) { return object->contains(name); });
}

const JSON::Object& JSON::members() const {
  const auto* object = std::get_if<Object>(&value_);
  if (object == nullptr) invalid();
  return *object;
}

const JSON::Array& JSON::elements() const {
  const auto* array = std::get_if<Array>(&value_);
  if (array == nullptr) invalid();
  return *array;
}

JSON parse(const char* text, std::size_t length) {
  // A null pointer is refused at any length: with length 0 it becomes an empty view, which
  // Reader::run rejects.
  if (text == nullptr && length != 0) invalid();
  return detail::Reader<RequestPolicy>(std::string_view(text == nullptr ? "" : text, length)).run();
}

std::string stringify(const JSON& value) {
  std::string out;
  write(out, value);
  return out;
}

// Null or empty input yields an empty string. The output is ceil(8·count/6) characters with no
// padding: one byte 0xFF gives '_' from its top six bits, then 'w' from its last two bits shifted
// left by four.
std::string base64url(const std::uint8_t* bytes, std::size_t count) {
  std::string out;
  if (bytes == nullptr || count == 0) return out;
  out.reserve((count * 8 + 5) / 6);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < count; ++i) {
    bits = (bits << 8) | bytes[i];
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(kAlphabet[(bits >> held) & 0x3F]);
    }
  }
  if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 0x3F]);
  return out;
}

qv::foundation::Secret unbase64url(std::string_view text, std::size_t n) {
  // The length must be exactly ceil(8n/6), so n = 32 needs 43 characters; the bound on n keeps 8n
  // + 5 from overflowing.
  if (n > (SIZE_MAX - 5) / 8 || text.size() != (8 * n + 5) / 6) invalid();
  // Wiped and released by its destructor when a failure unwinds through here.
  qv::foundation::Secret out(n);
  std::uint32_t bits = 0;
  int held = 0;
  std::size_t stored = 0;
  for (const char c : text) {
    const int value = sextet(c);
    if (value < 0) invalid();
    // Twelve bits are enough, because held is 0, 2, 4 or 6 before a sextet is added.
    bits = ((bits << 6) | static_cast<std::uint32_t>(value)) & 0xFFF;
    held += 6;
    if (held >= 8) {
      held -= 8;
      if (stored >= n) invalid();
      out.mutableData()[stored++] = static_cast<std::uint8_t>(bits >> held);
    }
  }
  // Leftover padding bits must be zero. For one byte, "_w" decodes to 0xFF, while "_x" leaves a
  // low bit set and fails.
  if (stored != n || (bits & ((1u << held) - 1)) != 0) invalid();
  qv::foundation::eraseMemory(&bits, sizeof bits);
  return out;
}

}  // namespace qv::v2
