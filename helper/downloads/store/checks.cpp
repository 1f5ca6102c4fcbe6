/*
 * Checks that an open file is owned, private and unchanged, and that request JSON has an exact key
 * set and matching strings. Checked returns a stat record only after type, owner, mode, link count
 * and ACL checks. ACLSafe brackets its ACL read with two fstat calls compared by Same, so a change
 * during the read fails. Shape raises on any mismatch, and Match returns false rather than
 * converting a value.
 */
#include "helper/downloads/store/checks.h"

#include "helper/downloads/failure.h"
#include "platform/files/files.h"
#include "platform/regex/regex.h"

#include <unistd.h>

#include <set>
#include <string>

namespace qv::downloads {

bool ACLSafe(int fd) {
  struct stat before {};
  if (fd < 0 || ::fstat(fd, &before) != 0) return false;
  if (qv::platform::files::InspectAcl(fd) != qv::platform::files::AclVerdict::kGrantsNothing) return false;
  // The ACL verdict is read between two fstat calls, so a file replaced or modified meanwhile
  // fails through Same even if its verdict passed.
  struct stat after {};
  return ::fstat(fd, &after) == 0 && Same(before, after);
}

struct stat Checked(int fd, bool directory, bool exactMode) {
  struct stat status {};
  Need(fd >= 0 && ::fstat(fd, &status) == 0, "UNSAFE_STAGING");
  Need(directory ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode), "UNSAFE_STAGING");
  Need(status.st_uid == ::getuid(), "UNSAFE_STAGING");
  // Only the permission bits are compared: a file of mode 0644 gives 0644 != 0600 and raises
  // UNSAFE_STAGING.
  if (exactMode) Need((status.st_mode & 0777) == (directory ? 0700u : 0600u), "UNSAFE_STAGING");
  // A second hard link would let another path reach the same bytes, so a regular file must have
  // exactly one.
  if (!directory) Need(status.st_nlink == 1, "UNSAFE_STAGING");
  Need(ACLSafe(fd), "UNSAFE_STAGING");
  return status;
}

bool Same(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
         a.st_uid == b.st_uid && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void Shape(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
  // Size equality plus the lookup below suffices because object keys are unique. With keys {a,b},
  // the object {a:1,c:2} fails at c and {a:1} fails on size.
  Need(value.is_object() && value.size() == keys.size(), "INVALID_REQUEST");
  std::set<std::string_view> wanted(keys.begin(), keys.end());
  // A name repeated in `keys` would shrink the set, so it is refused too.
  Need(wanted.size() == keys.size(), "INVALID_REQUEST");
  for (const auto& [key, member] : value.items()) {
    Need(wanted.count(key) == 1, "INVALID_REQUEST");
  }
}

bool Match(const nlohmann::json& value, std::string_view pattern) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  // The (?m) prefix selects search mode: the pattern may match any part of the text instead of
  // covering all of it.
  if (pattern.starts_with("(?m)")) return qv::platform::RegexFinds(pattern, text);
  return qv::platform::RegexCoversWholeString(pattern, text);
}

}  // namespace qv::downloads
