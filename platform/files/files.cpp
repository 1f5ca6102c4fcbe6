#include "platform/files/files.h"

#include "platform/posix/scoped_fd.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace qv::platform::files {
namespace {

struct AclFree {
  void operator()(void* object) const { acl_free(object); }
};
using OwnedAcl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Whether the permission set grants any of read, write or execute; nothing when
// the set cannot be read.
std::optional<bool> Grants(acl_entry_t entry) {
  acl_permset_t permset = nullptr;
  if (acl_get_permset(entry, &permset) != 0) return std::nullopt;
  bool any = false;
  for (const acl_perm_t perm : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    const int has = acl_get_perm(permset, perm);
    if (has < 0) return std::nullopt;
    any = any || has == 1;
  }
  return any;
}

AclVerdict InspectAccessAcl(int fd) {
  OwnedAcl acl(acl_get_fd(fd));
  if (!acl || acl_valid(acl.get()) != 0) return AclVerdict::kUnreadable;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    const int got = acl_get_entry(acl.get(), which, &entry);
    if (got == 0) return AclVerdict::kGrantsNothing;  // libacl ends its walk with 0
    if (got != 1) return AclVerdict::kUnreadable;
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(entry, &tag) != 0) return AclVerdict::kUnreadable;
    switch (tag) {
      case ACL_USER_OBJ:
      case ACL_GROUP_OBJ:
      case ACL_MASK:
      case ACL_OTHER:
        break;  // the mode bits: judged by the caller's mode rules
      case ACL_USER:
      case ACL_GROUP: {
        const std::optional<bool> grants = Grants(entry);
        if (!grants) return AclVerdict::kUnreadable;
        if (*grants) return AclVerdict::kGrants;
        break;
      }
      default:
        return AclVerdict::kUnreadable;
    }
  }
}

// The kernel's form of a stored ACL: a little-endian 32-bit version (2), then
// entries of a 16-bit tag, a 16-bit permission set and a 32-bit id. libacl's
// acl_get_fd reads only the access ACL, so the default ACL is read here.
constexpr std::uint32_t kXattrVersion = 2;
constexpr std::size_t kXattrHeader = 4;
constexpr std::size_t kXattrEntry = 8;
constexpr std::size_t kMaxDefaultAcl = kXattrHeader + kXattrEntry * 1024;

std::uint32_t Le(const unsigned char* p, std::size_t n) {
  std::uint32_t value = 0;
  for (std::size_t i = n; i-- > 0;) value = (value << 8) | p[i];
  return value;
}

AclVerdict InspectDefaultAcl(int fd) {
  std::array<unsigned char, kMaxDefaultAcl> buffer{};
  const ssize_t got = fgetxattr(fd, "system.posix_acl_default", buffer.data(), buffer.size());
  if (got < 0) {
    // No default ACL, or a file system without ACLs: nothing is inherited.
    if (errno == ENODATA || errno == ENOTSUP) return AclVerdict::kGrantsNothing;
    return AclVerdict::kUnreadable;  // ERANGE (too many entries to judge) included
  }
  const auto size = static_cast<std::size_t>(got);
  if (size < kXattrHeader || (size - kXattrHeader) % kXattrEntry != 0 ||
      Le(buffer.data(), 4) != kXattrVersion) {
    return AclVerdict::kUnreadable;
  }
  for (std::size_t at = kXattrHeader; at < size; at += kXattrEntry) {
    const std::uint32_t tag = Le(buffer.data() + at, 2);
    const std::uint32_t perm = Le(buffer.data() + at + 2, 2);
    if (tag != ACL_USER_OBJ && tag != ACL_USER && tag != ACL_GROUP_OBJ && tag != ACL_GROUP &&
        tag != ACL_MASK && tag != ACL_OTHER) {
      return AclVerdict::kUnreadable;
    }
    if ((perm & 07) != 0) return AclVerdict::kGrants;
  }
  return AclVerdict::kGrantsNothing;
}

}  // namespace

AclVerdict InspectAcl(int fd) {
  if (fd < 0) return AclVerdict::kUnreadable;
  const AclVerdict access = InspectAccessAcl(fd);
  if (access != AclVerdict::kGrantsNothing) return access;
  return InspectDefaultAcl(fd);
}

namespace {

// One ACL of the file that `procPath` names: nothing but true when no entry grants
// write to anyone but `owner`.
bool AclTypeWriteSafe(const char* procPath, acl_type_t type, unsigned owner) {
  OwnedAcl acl(acl_get_file(procPath, type));
  if (!acl) {
    if (errno == ENOTSUP || errno == ENODATA) {
      errno = 0;
      return true;  // no ACLs on this file system: the mode bits are all there is
    }
    return false;
  }
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    const int got = acl_get_entry(acl.get(), which, &entry);
    if (got == 0) {
      errno = 0;
      return true;
    }
    if (got != 1) return false;
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (acl_get_tag_type(entry, &tag) != 0) return false;
    if (tag != ACL_USER && tag != ACL_GROUP) continue;  // the mode bits
    acl_permset_t permset = nullptr;
    if (acl_get_permset(entry, &permset) != 0) return false;
    const int writes = acl_get_perm(permset, ACL_WRITE);
    if (writes < 0) return false;
    if (writes == 0) continue;
    if (tag == ACL_USER) {
      const void* qualifier = acl_get_qualifier(entry);
      if (qualifier == nullptr) return false;
      const uid_t uid = *static_cast<const uid_t*>(qualifier);
      acl_free(const_cast<void*>(qualifier));
      if (uid == owner) continue;
    }
    errno = 0;
    return false;
  }
}

}  // namespace

bool AclWriteSafe(int fd, unsigned owner) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd < 0) errno = EBADF;
    return false;
  }
  // A descriptor opened with O_PATH (a directory that may only be searched) cannot
  // be asked directly; its /proc entry names the same inode.
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  if (!AclTypeWriteSafe(procPath, ACL_TYPE_ACCESS, owner)) return false;
  if (S_ISDIR(st.st_mode) && !AclTypeWriteSafe(procPath, ACL_TYPE_DEFAULT, owner)) return false;
  errno = 0;
  return true;
}

RenameResult RenameExclusive(int fromDir, const char* from, int toDir, const char* to) {
  if (from == nullptr || to == nullptr) {
    errno = EINVAL;
    return RenameResult::kFailed;
  }
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return RenameResult::kDone;
  if (errno == EEXIST) return RenameResult::kExists;
  if (errno == EINVAL || errno == ENOSYS) return RenameResult::kUnsupported;
  return RenameResult::kFailed;
}

std::optional<std::vector<std::string>> ListDirectory(int dirFd, std::size_t maxEntries) {
  qv::platform::ScopedFD again(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!again.valid()) return std::nullopt;
  std::unique_ptr<DIR, DirClose> dir(::fdopendir(again.get()));
  if (!dir) return std::nullopt;
  again.release();  // closedir owns it now
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      return names;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (names.size() >= maxEntries) return std::nullopt;
    names.emplace_back(name);
  }
}

std::optional<std::string> HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace qv::platform::files
