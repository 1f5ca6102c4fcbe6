/*
 * Wraps libplist for reading and building property lists. Parse hands bytes to plist_from_memory
 * and takes ownership of the root, the typed getters and setters go through the top-level
 * dictionary, and the serializers copy libplist's buffers into strings before freeing them.
 * ReadInfoPlist reads a bundle's Info.plist with file-type and size checks before parsing it.
 */
#include "platform/plist/plist.h"

#include <plist/plist.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

namespace qv::platform::plist {
namespace {

// Yields the entry only when the root is a dictionary and the entry has the requested type, so a
// key holding an integer gives null when asked for a string.
plist_t Item(void* root, const char* key, plist_type type) {
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return nullptr;
  plist_t item = plist_dict_get_item(root, key);
  if (item == nullptr || plist_get_node_type(item) != type) return nullptr;
  return item;
}

}  // namespace

std::optional<Document> ReadInfoPlist(const std::string& bundle) {
  const std::string path = bundle + "/Contents/Info.plist";
  // The type and size are judged on this descriptor with fstat, so the file checked is the file
  // read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string data;
  bool good = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<std::uint64_t>(st.st_size) <= kMaxInfoPlist) {
    std::array<char, 16384> chunk{};
    for (;;) {
      const ssize_t got = ::read(fd, chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      // Only a clean end of file marks the read good; a read error or crossing the bound leaves
      // good false and the partial data unused.
      if (got == 0) {
        good = true;
        break;
      }
      if (data.size() + static_cast<std::size_t>(got) > kMaxInfoPlist) break;  // grew since the fstat
      data.append(chunk.data(), static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (!good) return std::nullopt;
  std::optional<Document> info = Document::Parse(data);
  if (!info || !info->IsDictionary()) return std::nullopt;
  return info;
}

void Document::Free::operator()(void* node) const { plist_free(node); }

std::optional<Document> Document::Parse(std::string_view bytes) {
  // Input under 8 bytes is refused before libplist sees it, and the upper bound keeps the length
  // within the uint32_t the call takes.
  if (bytes.size() < 8 || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  // The return code is not checked; a null root is what marks failure.
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::nullopt;
  return Document(root);
}

Document Document::Dictionary() { return Document(plist_new_dict()); }

// A moved-from Document has a null root, so it counts as no dictionary and the setters do nothing
// on it.
bool Document::IsDictionary() const { return root_ && plist_get_node_type(root_.get()) == PLIST_DICT; }

std::optional<std::string> Document::String(const char* key) const {
  plist_t item = Item(root_.get(), key, PLIST_STRING);
  if (item == nullptr) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(item, &length);
  if (text == nullptr) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::uint64_t> Document::Integer(const char* key) const {
  plist_t item = Item(root_.get(), key, PLIST_UINT);
  if (item == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(item, &value);
  return value;
}

std::optional<bool> Document::Boolean(const char* key) const {
  plist_t item = Item(root_.get(), key, PLIST_BOOLEAN);
  if (item == nullptr) return std::nullopt;
  std::uint8_t value = 0;
  plist_get_bool_val(item, &value);
  return value != 0;
}

void Document::SetString(const char* key, const std::string& value) {
  // On a non-dictionary root no node is created at all, so nothing is left unowned.
  if (IsDictionary()) plist_dict_set_item(root_.get(), key, plist_new_string(value.c_str()));
}

void Document::SetInteger(const char* key, std::uint64_t value) {
  if (IsDictionary()) plist_dict_set_item(root_.get(), key, plist_new_uint(value));
}

void Document::SetBoolean(const char* key, bool value) {
  if (IsDictionary()) plist_dict_set_item(root_.get(), key, plist_new_bool(value ? 1 : 0));
}

std::optional<std::string> Document::ToXML() const {
  char* text = nullptr;
  std::uint32_t length = 0;
  // libplist allocates the text; it is copied into out and released with the matching free call
  // before returning.
  plist_to_xml(root_.get(), &text, &length);
  if (text == nullptr) return std::nullopt;
  std::string out(text, length);
  plist_to_xml_free(text);
  return out;
}

std::optional<std::string> Document::ToBinary() const {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root_.get(), &bytes, &length);
  if (bytes == nullptr) return std::nullopt;
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  return out;
}

}  // namespace qv::platform::plist
