// The file rules that Linux provides differently from the product's home platform:
// access-control lists, the exclusive rename, directory listings of an open
// directory and the user's home directory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qv::platform::files {

// What the ACLs of an open file or directory allow beyond its mode bits.
enum class AclVerdict {
  kGrantsNothing,  // no named entry grants anything; a default ACL grants nothing
  kGrants,         // a named entry of the access ACL, or any default-ACL entry, grants something
  kUnreadable,     // the ACLs could not be read or are malformed
};

// Linux ACLs have no deny entries, so the only safe extended entries are named user
// and group entries that grant nothing. The owner, group (or mask) and other entries
// are the mode bits and are left to the caller's mode rules. A directory's default
// ACL is inherited by everything created inside it, so it may grant nothing at all,
// not even to the owner. `fd` must be opened for reading (not O_PATH).
[[nodiscard]] AclVerdict InspectAcl(int fd);

// The engine's question about an open file or directory (any descriptor, O_PATH
// included): may anyone but `owner` write to it through its ACLs? Only named user
// and group entries are examined, of the access ACL and, on a directory, of its
// default ACL too (what new entries inherit); an entry granting write is safe only
// when it names the user `owner`. The owner, group, other and mask entries are the
// mode bits, which the caller's own rules judge. False with errno set when the ACLs
// cannot be read; false with errno 0 for a dangerous grant. A file system without
// ACLs is safe.
[[nodiscard]] bool AclWriteSafe(int fd, unsigned owner);

enum class RenameResult {
  kDone,
  kExists,       // the target name exists; nothing was renamed
  kUnsupported,  // the file system cannot rename without replacing
  kFailed,       // any other failure (see errno)
};

// Renames `from` (relative to `fromDir`) to `to` (relative to `toDir`) only when no
// entry named `to` exists, atomically. Never falls back to a replacing rename.
[[nodiscard]] RenameResult RenameExclusive(int fromDir, const char* from, int toDir, const char* to);

// The names in the open directory `dirFd`, "." and ".." left out, hidden names
// included, in the order the file system gives them. Nothing when the directory
// cannot be read or holds more than `maxEntries` names. The caller's descriptor and
// its offset are left alone: the listing reads a second descriptor of the same
// directory.
[[nodiscard]] std::optional<std::vector<std::string>> ListDirectory(int dirFd, std::size_t maxEntries);

// The user's home directory: $HOME when it is an absolute path, else the password
// database's entry for the effective user; nothing when neither gives one.
[[nodiscard]] std::optional<std::string> HomeDirectory();

}  // namespace qv::platform::files
