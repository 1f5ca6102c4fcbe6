// The JSON value type of the configuration contract, its bounded reader, its
// compact writer and an unpadded base64url codec. String values are wiped when
// they are released, because credentials travel through this type.
#pragma once

#include "helper/exchange/foundation.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::v2 {

// A std::string whose bytes are overwritten with zeros before they are released:
// on destruction, on assignment (the old contents), and in the short-string buffer
// left behind by a move.
class WipedString {
 public:
  WipedString() = default;
  explicit WipedString(std::string&& value) noexcept;
  WipedString(const WipedString& other) : value_(other.value_) {}
  WipedString(WipedString&& other) noexcept : WipedString(std::move(other.value_)) {}
  WipedString& operator=(WipedString other) noexcept {
    value_.swap(other.value_);
    return *this;
  }
  ~WipedString() { wipe(); }

  const std::string& value() const { return value_; }
  std::string& value() { return value_; }
  friend bool operator==(const WipedString& a, const WipedString& b) { return a.value_ == b.value_; }

 private:
  void wipe() noexcept { qv::foundation::eraseMemory(value_.data(), value_.size()); }

  std::string value_;
};

class JSON {
 public:
  enum class Kind { Null, Boolean, Number, String, Object, Array };
  // Keys in ascending byte order (std::string compares as unsigned char).
  using Object = std::map<std::string, JSON, std::less<>>;
  using Array = std::vector<JSON>;

  JSON() noexcept = default;
  JSON(std::nullptr_t) noexcept {}
  JSON(bool value) noexcept : value_(value) {}
  JSON(std::uint64_t value) noexcept : value_(value) {}
  // Callers pass small non-negative constants; a negative one is a programming error
  // and wraps as the conversion to an unsigned 64-bit number does.
  JSON(std::int32_t value) noexcept : value_(static_cast<std::uint64_t>(static_cast<std::int64_t>(value))) {}
  JSON(const char* text) : value_(WipedString(std::string(text))) {}
  JSON(std::string&& text) noexcept : value_(WipedString(std::move(text))) {}
  JSON(Object&& object) noexcept : value_(std::move(object)) {}
  JSON(Array&& array) noexcept : value_(std::move(array)) {}
  JSON(const JSON&) = default;
  JSON(JSON&&) noexcept = default;
  JSON& operator=(const JSON&) = default;
  JSON& operator=(JSON&&) noexcept = default;
  ~JSON() = default;

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  bool isNull() const noexcept { return kind() == Kind::Null; }
  bool isBoolean() const noexcept { return kind() == Kind::Boolean; }
  bool isNumber() const noexcept { return kind() == Kind::Number; }
  bool isString() const noexcept { return kind() == Kind::String; }
  bool isObject() const noexcept { return kind() == Kind::Object; }
  bool isArray() const noexcept { return kind() == Kind::Array; }

  // Accessors; each throws std::invalid_argument("REQUEST_INVALID") on a wrong kind
  // or a missing member.
  const JSON& at(std::string_view key) const;
  std::string text() const;
  std::uint64_t number() const;
  bool boolean() const;
  // True when the value is an object whose keys are exactly the given (distinct) names.
  bool exact(std::initializer_list<std::string_view> names) const noexcept;

  // Read-only views without copying (a copy of a string would escape the wiping).
  std::string_view textView() const;
  const Object& members() const;
  const Array& elements() const;

  friend bool operator==(const JSON& a, const JSON& b) { return a.value_ == b.value_; }

 private:
  std::variant<std::nullptr_t, bool, std::uint64_t, WipedString, Object, Array> value_{nullptr};
};

// Reads request-size JSON text: 1 to 8192 bytes, depth at most 6, at most 128 values,
// arrays of at most 8 elements, strings of at most 1024 bytes, integers up to 2^53 - 1.
// Throws std::invalid_argument("REQUEST_INVALID").
[[nodiscard]] JSON parse(const char* text, std::size_t length);
[[nodiscard]] inline JSON parse(std::string_view text) { return parse(text.data(), text.size()); }

// Compact text: no white space, keys in order, control bytes as \u00XX, nothing else escaped.
[[nodiscard]] std::string stringify(const JSON& value);

// Unpadded URL-safe base64 of RFC 4648 section 5.
[[nodiscard]] std::string base64url(const std::uint8_t* bytes, std::size_t count);
// Only the canonical text of exactly n bytes; throws std::invalid_argument("REQUEST_INVALID").
[[nodiscard]] qv::foundation::Secret unbase64url(std::string_view text, std::size_t n);

// Overwrites the referenced string's bytes with zeros when the guard ends; the
// length stays as it was.
class WipeString {
 public:
  explicit WipeString(std::string& target) noexcept : target_(target) {}
  ~WipeString() { qv::foundation::eraseMemory(target_.data(), target_.size()); }
  WipeString(const WipeString&) = delete;
  WipeString& operator=(const WipeString&) = delete;

 private:
  std::string& target_;
};

}  // namespace qv::v2
