#include "engine/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/crypto/crypto.h"
#include "platform/files/files.h"
#include "platform/posix/scoped_fd.h"
#include "platform/random/random.h"

namespace qv::engine {
namespace {

using platform::ScopedFD;

std::function<void()>& ReadObserver() {
  static std::function<void()> observer;
  return observer;
}

std::function<void()>& WalkObserver() {
  static std::function<void()> observer;
  return observer;
}

std::string LastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The literal parent: the text before the last slash, "/" for a top-level name;
// nothing for a name without a slash.
std::optional<std::string> Parent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

std::optional<std::vector<std::string>> LiteralComponents(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = 1;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.push_back(std::move(part));
    at = end + 1;
  }
  return parts;
}

Facts Shape(const char* predicate, const std::string& component, const struct stat& st, uid_t expected) {
  return Facts{{"predicate", predicate},
               {"component", component},
               {"uid", st.st_uid},
               {"gid", st.st_gid},
               {"mode", st.st_mode & 07777},
               {"expected_owner", expected},
               {"errno", 0}};
}

// The walk behind QVPathRejection. Every component is opened from its parent's
// descriptor without following links and judged by what that descriptor holds, so
// a component swapped during the walk cannot slip past. When the walk reaches the
// last component, `parentOut` keeps the descriptor of the folder that holds it and
// `lastOut` the (search-only) descriptor of the component itself, as it was judged.
std::optional<Facts> Walk(const std::string& path, uid_t expected, ScopedFD* parentOut,
                          ScopedFD* lastOut = nullptr) {
  const std::optional<std::vector<std::string>> parts = LiteralComponents(path);
  if (!parts) return Facts{{"predicate", "nonliteral-absolute-path"}, {"errno", 0}};
  // Folders are opened for search only (O_PATH), so a folder that grants search
  // but not reading (0711) can still be walked.
  ScopedFD dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Facts{{"predicate", "component-open"}, {"component", "/"}, {"errno", errno}};
  bool privateAncestor = false;
  std::string current;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    current += "/" + name;
    const bool last = i + 1 == parts->size();
    ScopedFD fd(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) {
        // A missing component and all below it are acceptable: the caller finds
        // the file missing.
        if (last && parentOut != nullptr) *parentOut = std::move(dir);
        return std::nullopt;
      }
      return Facts{{"predicate", "component-lstat"}, {"component", current}, {"errno", errno}};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      return Facts{{"predicate", "component-open"}, {"component", current}, {"errno", errno}};
    }
    if (S_ISLNK(st.st_mode)) return Shape("symlink-component", current, st, expected);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return Shape("component-type", current, st, expected);
    const bool groupOrOtherWrite = (st.st_mode & 022) != 0;
    if (expected != 0) {
      if (st.st_uid != expected && st.st_uid != 0) return Shape("component-owner", current, st, expected);
      if (groupOrOtherWrite && !privateAncestor) return Shape("component-write-permission", current, st, expected);
    } else {
      if (st.st_uid != 0) return Shape("component-owner", current, st, expected);
      if (groupOrOtherWrite && !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0)) {
        return Shape("component-write-permission", current, st, expected);
      }
    }
    if (!aclSafe(fd.get(), st.st_uid)) {
      return Facts{{"predicate", "component-ACL"}, {"component", current}, {"uid", st.st_uid},
                   {"gid", st.st_gid}, {"mode", st.st_mode & 07777}, {"errno", errno}};
    }
    if (S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == expected) privateAncestor = true;
    if (last) {
      if (parentOut != nullptr) *parentOut = std::move(dir);
      if (lastOut != nullptr) *lastOut = std::move(fd);
      return std::nullopt;
    }
    dir = std::move(fd);
  }
  return std::nullopt;  // the path "/" itself: nothing to walk
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_uid == b.st_uid && a.st_mode == b.st_mode;
}

[[noreturn]] void FailWithRole(const std::string& code, Facts facts, const std::string& role) {
  facts["file_role"] = role;
  QVFail(code, std::move(facts));
}

std::string UpperUUID() {
  std::optional<std::string> uuid = QVRandomUUID();
  if (!uuid) QVFail("atomic-create", Facts{{"errno", 0}, {"random", false}});
  return *uuid;
}

}  // namespace

std::optional<std::string> QVRandomUUID() {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::RandomBytes(bytes)) return std::nullopt;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0f];
  }
  return text;
}

void QVSetReadObserverForTesting(std::function<void()> observer) { ReadObserver() = std::move(observer); }
void QVSetWalkObserverForTesting(std::function<void()> observer) { WalkObserver() = std::move(observer); }

bool QVExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  QVFail("path-inaccessible", Facts{{"errno", errno}});
}

std::optional<Facts> QVPathRejection(const std::string& path, uid_t expected) {
  return Walk(path, expected, nullptr);
}

bool aclSafe(int fd, uid_t owner) { return platform::files::AclWriteSafe(fd, owner); }

bool QVSafeAncestors(const std::string& path, uid_t expected) { return !QVPathRejection(path, expected); }

QVSafeFolder QVOpenSafeFolder(const std::string& path, uid_t expected) {
  QVSafeFolder folder;
  ScopedFD parent;
  ScopedFD judged;
  folder.rejection = Walk(path, expected, &parent, &judged);
  if (folder.rejection) return folder;
  if (WalkObserver()) WalkObserver()();
  if (!judged.valid()) {
    folder.error = ENOENT;  // the walk ended at a missing component
    return folder;
  }
  // Opened from the folder that holds it, which the walk judged too: nothing above
  // is looked up again, so an ancestor swapped for a link since leads nowhere. The
  // name itself must still be the folder that the walk judged.
  const std::string name = LiteralComponents(path)->back();
  ScopedFD fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    folder.error = errno;
    return folder;
  }
  struct stat was {};
  struct stat is {};
  if (::fstat(judged.get(), &was) != 0 || ::fstat(fd.get(), &is) != 0) {
    folder.error = errno;
    return folder;
  }
  if (is.st_dev != was.st_dev || is.st_ino != was.st_ino) {
    folder.error = ENOENT;  // the folder judged is no longer at that name
    return folder;
  }
  folder.fd = std::move(fd);
  return folder;
}

Data QVRead(const std::string& path, std::size_t max, uid_t uid, bool owned) {
  const std::string role = LastComponent(path);
  ScopedFD parent;
  if (owned) {
    std::optional<Facts> rejection = Walk(path, uid, &parent);
    if (rejection) FailWithRole("unsafe-owned-path", std::move(*rejection), role);
    if (WalkObserver()) WalkObserver()();
    // The walk keeps the folder that holds the file only when it reached it; a walk
    // that ended at a missing folder higher up leaves nothing to open from, and
    // opening the path text instead would follow a link made since.
    if (!parent.valid()) FailWithRole("file-open", Facts{{"errno", ENOENT}}, role);
  }
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  const std::string name = role;
  ScopedFD fd(parent.valid() ? ::openat(parent.get(), name.c_str(), kFlags) : ::open(path.c_str(), kFlags));
  if (!fd.valid()) FailWithRole("file-open", Facts{{"errno", errno}}, role);

  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) FailWithRole("file-shape", Facts{{"errno", errno}}, role);
  if (!S_ISREG(before.st_mode) || before.st_nlink != 1 || before.st_size < 0 ||
      static_cast<std::uint64_t>(before.st_size) > max) {
    FailWithRole("file-shape",
                 Facts{{"errno", 0}, {"regular", S_ISREG(before.st_mode)}, {"links", before.st_nlink},
                       {"size", before.st_size}, {"limit", max}},
                 role);
  }
  if (owned) {
    const bool ownerAndBits = before.st_uid == uid && (before.st_mode & 022) == 0;
    if (!ownerAndBits || !aclSafe(fd.get(), uid)) {
      FailWithRole("file-permissions",
                   Facts{{"errno", ownerAndBits ? errno : 0}, {"uid", before.st_uid}, {"mode", before.st_mode & 07777}},
                   role);
    }
  }

  Data data;
  data.reserve(static_cast<std::size_t>(before.st_size));
  constexpr std::size_t kChunk = 32768;
  std::vector<char> chunk(kChunk);
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) FailWithRole("file-read", Facts{{"errno", errno}}, role);
    if (got == 0) break;
    if (data.size() + static_cast<std::size_t>(got) > max) {
      FailWithRole("file-read", Facts{{"errno", 0}, {"limit", max}}, role);
    }
    data.append(chunk.data(), static_cast<std::size_t>(got));
    if (ReadObserver()) ReadObserver()();
  }

  struct stat after {};
  struct stat named {};
  const int afterStatus = ::fstat(fd.get(), &after);
  const int namedStatus = parent.valid() ? ::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW)
                                         : ::lstat(path.c_str(), &named);
  if (afterStatus != 0 || namedStatus != 0 || !SameFile(before, after) || named.st_dev != after.st_dev ||
      named.st_ino != after.st_ino || data.size() != static_cast<std::size_t>(after.st_size)) {
    FailWithRole("file-changed", Facts{{"errno", afterStatus != 0 || namedStatus != 0 ? errno : 0}}, role);
  }
  return data;
}

nlohmann::json QVJSON(const std::string& path, uid_t uid, bool owned) {
  const Data text = QVRead(path, kLimitJSON, uid, owned);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text, nullptr, true, false);
  } catch (const nlohmann::json::exception&) {
    QVFail("invalid-json", Facts{{"file_role", LastComponent(path)}});
  }
  if (!value.is_object()) QVFail("invalid-json", Facts{{"file_role", LastComponent(path)}});
  return value;
}

std::string QVSHA(std::string_view data) {
  if (data.size() >= kHashRefused) QVFail("hash-size", Facts{{"size", data.size()}});
  const platform::SHA256Digest digest = platform::SHA256(platform::AsBytes(data));
  return platform::HexEncode(digest);
}

void QVMkdir(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) QVFail("directory-type", Facts{{"mode", st.st_mode & 07777}});
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
      QVFail("directory-owner", Facts{{"uid", st.st_uid}, {"mode", st.st_mode & 07777}});
    }
    return;
  }
  if (errno != ENOENT) QVFail("path-inaccessible", Facts{{"errno", errno}});
  const std::optional<std::string> parent = Parent(path);
  if (parent && *parent != path) QVMkdir(*parent, 0755);
  // Made private first and given its mode on the descriptor, so that neither the
  // umask nor a moment of wider access plays a part.
  if (::mkdir(path.c_str(), 0700) != 0) QVFail("directory-create", Facts{{"errno", errno}});
  ScopedFD fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::fchmod(fd.get(), mode) != 0) QVFail("directory-create", Facts{{"errno", errno}});
}

void QVWrite(const std::string& path, std::string_view data, mode_t mode) {
  if (!QVAuthorityAlive()) QVFail("root-authority-disconnected");
  const std::string folder = Parent(path).value_or(".");
  QVMkdir(folder, 0755);
  ScopedFD dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) QVFail("atomic-create", Facts{{"errno", errno}});
  const std::string name = LastComponent(path);
  const std::string temporary = name + "." + UpperUUID() + ".new";
  {
    ScopedFD fd(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         mode & 07777));
    if (!fd.valid()) QVFail("atomic-create", Facts{{"errno", errno}});
    if (::fchmod(fd.get(), mode) != 0) QVFail("atomic-file-mode", Facts{{"errno", errno}});
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) QVFail("atomic-write", Facts{{"errno", n < 0 ? errno : 0}});
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) QVFail("atomic-flush", Facts{{"errno", errno}});
  }
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
    QVFail("atomic-replace", Facts{{"errno", errno}});
  }
  // The new name is only durable once its folder is. The target is already the new
  // file here, so a failed flush of the folder is reported, not a failed write.
  if (::fsync(dir.get()) != 0) QVLog("atomic-folder-flush", Facts{{"errno", errno}, {"file_role", name}});
}

void QVWriteJSON(const std::string& path, const nlohmann::json& dictionary) {
  const std::optional<std::string> text = QVEncodeJSON(dictionary);
  if (!text) QVFail("json-encode");
  QVWrite(path, *text, 0600);
}

}  // namespace qv::engine
