// Property lists over libplist: XML and binary lists are read, XML is written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform::plist {

// One property list, owned. Move-only.
class Document {
 public:
  // Reads an XML or a binary list; nothing for anything else, or input over 4 GiB.
  [[nodiscard]] static std::optional<Document> Parse(std::string_view bytes);
  // An empty dictionary, to be filled and written.
  [[nodiscard]] static Document Dictionary();

  // The string value of `key` in the top-level dictionary; nothing when the top
  // level is no dictionary, the key is missing or its value is no string.
  [[nodiscard]] std::optional<std::string> String(const char* key) const;
  [[nodiscard]] std::optional<std::uint64_t> Integer(const char* key) const;
  [[nodiscard]] std::optional<bool> Boolean(const char* key) const;
  [[nodiscard]] bool IsDictionary() const;

  // Setters on a top-level dictionary (no effect on any other top level).
  void SetString(const char* key, const std::string& value);
  void SetInteger(const char* key, std::uint64_t value);
  void SetBoolean(const char* key, bool value);

  [[nodiscard]] std::optional<std::string> ToXML() const;
  // Binary form; tests use it to make binary lists.
  [[nodiscard]] std::optional<std::string> ToBinary() const;

 private:
  struct Free {
    void operator()(void* node) const;
  };
  explicit Document(void* root) : root_(root) {}
  std::unique_ptr<void, Free> root_;
};

// A bundle's Contents/Info.plist, read the way code that does not trust the bundle's
// owner must: links followed, opened without waiting (a FIFO cannot hold the caller),
// read only when the open file is regular and at most kMaxInfoPlist bytes, and parsed.
// Nothing for anything else, or for a list that is no dictionary.
inline constexpr std::size_t kMaxInfoPlist = 1024 * 1024;
[[nodiscard]] std::optional<Document> ReadInfoPlist(const std::string& bundle);

}  // namespace qv::platform::plist
