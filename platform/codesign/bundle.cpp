/*
 * Opens an application bundle through directory descriptors and lists the entries its seal covers.
 * OpenBundle comes first: it allows nothing but Contents at the top, reads Info.plist to learn the
 * executable's name and opens Contents/MacOS/<name>, keeping the Contents and executable
 * descriptors in BundleParts. ScanContents then walks Contents from that descriptor, taking the
 * SHA-256 of regular files and recording link targets and directories, but leaving out Info.plist
 * and the executable. Each open is relative to a directory descriptor and refuses a symlink as its
 * last component.
 */
#include "platform/codesign/bundle.h"

#include "platform/codesign/openssl.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace qv::codesign {
namespace {

using platform::ScopedFD;

// A missing name, a symlink (ELOOP) or a non-directory on the way counts as a malformed bundle;
// any other failure counts as I/O.
OSStatus OpenAt(int dirFd, const char* name, int flags, ScopedFD& out) {
  out.reset(::openat(dirFd, name, flags | O_CLOEXEC | O_NOFOLLOW));
  if (out.valid()) return kStatusOK;
  return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? kStatusBadBundle : kStatusIO;
}

bool ReadWhole(int fd, std::size_t limit, std::string& out) {
  struct stat st{};
  // fstat on the open descriptor, so the type and size checked belong to the very file that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return false;
  out.assign(static_cast<std::size_t>(st.st_size), '\0');
  FileSource source(fd, out.size());
  return source.ReadAt(0, out.data(), out.size());
}

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

// CFBundleExecutable of an XML or binary property list, or empty.
std::string ExecutableName(const std::string& infoPlist) {
  plist_t root = nullptr;
  // A parse that yields nothing leaves root null, as it was set, and the check below refuses it.
  plist_from_memory(infoPlist.data(), static_cast<std::uint32_t>(infoPlist.size()), &root);
  std::unique_ptr<void, PlistFree> owner(root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return {};
  plist_t item = plist_dict_get_item(root, "CFBundleExecutable");
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return {};
  char* value = nullptr;
  plist_get_string_val(item, &value);
  std::string name = value != nullptr ? value : "";
  // The string comes back as a malloc'd copy, freed once copied.
  std::free(value);
  // The name becomes one path component under MacOS, so separators, control bytes, dot names, an
  // empty name and names over 255 bytes are refused; the empty result tells OpenBundle the plist
  // is unusable.
  const bool plain = !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
                     std::none_of(name.begin(), name.end(), [](char c) {
                       return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
                     });
  return plain ? name : std::string();
}

// Entries found anywhere in the recursion go into out; status holds the failure that made Walk
// return false.
struct Scan {
  std::vector<SealEntry>& out;
  const std::string& executablePath;
  OSStatus status = kStatusOK;

  bool Fail(OSStatus s) {
    status = s;
    return false;
  }

  bool Walk(int dirFd, const std::string& prefix, int depth) {
    // depth counts folders below Contents; going too deep is reported as an added resource.
    if (depth > kMaxBundleDepth) return Fail(kStatusResourceAdded);
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // read and dirFd stays open for fstatat and openat below.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Fail(kStatusIO);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    if (!dir) {
      ::close(copy);
      return Fail(kStatusIO);
    }
    ::rewinddir(dir.get());
    std::vector<std::string> names;
    // Cleared so a readdir error can be told from the end of the directory.
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Counts names still pending here plus entries already found, so the total stays under
      // kMaxSealEntries before any file is opened.
      if (names.size() + out.size() >= kMaxSealEntries) return Fail(kStatusResourceAdded);
      names.push_back(name);
    }
    if (errno != 0) return Fail(kStatusIO);
    // Names are visited, and folders entered, in byte order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      // Only the top-level Info.plist and the main executable are skipped.
      if (path == "Info.plist" || path == executablePath) continue;
      if (!ValidSealPath(path)) return Fail(kStatusResourceAdded);
      struct stat st{};
      // Does not follow a symlink; a name gone since readdir counts as missing.
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(errno == ENOENT ? kStatusResourceMissing : kStatusIO);
      SealEntry e;
      e.path = path;
      if (S_ISREG(st.st_mode)) {
        e.type = 'f';
        // Any execute bit, for owner, group or others, counts.
        e.executable = (st.st_mode & 0111) != 0;
        ScopedFD fd(::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat opened{};
        // Opened again without following links and checked by fstat, so a name swapped for a
        // non-file after fstatat is refused, not digested.
        if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return Fail(kStatusIO);
        if (!DigestOf(fd.get(), static_cast<std::uint64_t>(opened.st_size), e.digest)) return Fail(kStatusIO);
        out.push_back(std::move(e));
      } else if (S_ISLNK(st.st_mode)) {
        e.type = 'l';
        // One byte over the limit so an overlong target fills the buffer and is refused; an empty
        // target is refused too.
        char target[kMaxLinkTarget + 1];
        const ssize_t n = ::readlinkat(dirFd, name.c_str(), target, sizeof target);
        if (n <= 0 || static_cast<std::size_t>(n) > kMaxLinkTarget) return Fail(n < 0 ? kStatusIO : kStatusResourceAdded);
        e.target.assign(target, static_cast<std::size_t>(n));
        out.push_back(std::move(e));
      } else if (S_ISDIR(st.st_mode)) {
        e.type = 'd';
        // The directory's own entry comes before its contents, which are walked with its path as
        // prefix.
        out.push_back(std::move(e));
        ScopedFD sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!sub.valid()) return Fail(kStatusIO);
        if (!Walk(sub.get(), path, depth + 1)) return false;
      } else {
        return Fail(kStatusResourceAdded);  // nothing else can be sealed
      }
    }
    return true;
  }
};

}  // namespace

// SHA-256 of exactly limit bytes from offset 0, read in 1 MiB chunks: 2.5 MiB takes reads of 1, 1
// and 0.5 MiB. A failed ReadAt or OpenSSL step, or a digest length other than out.size(), gives
// false.
bool DigestOf(int fd, std::uint64_t limit, Digest& out) {
  ssl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  constexpr std::size_t kChunk = 1u << 20;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  FileSource source(fd, limit);
  for (std::uint64_t at = 0; at < limit;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - at));
    if (!source.ReadAt(at, buffer.get(), n) || EVP_DigestUpdate(ctx.get(), buffer.get(), n) != 1) return false;
    at += n;
  }
  unsigned int length = 0;
  return EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1 && length == out.size();
}

OSStatus OpenBundle(int bundleFd, bool writable, BundleParts& out) {
  // out is reset first and filled only at the end, so it stays empty on every failure.
  out = BundleParts{};
  BundleParts b;
  // Nothing but Contents at the top: an unsealed neighbour would travel with the bundle.
  {
    const int copy = ::fcntl(bundleFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return kStatusIO;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
    if (!dir) {
      ::close(copy);
      return kStatusIO;
    }
    ::rewinddir(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      // Any other name, hidden ones included, fails the bundle.
      if (name != "." && name != ".." && name != "Contents") return kStatusResourceAdded;
    }
  }
  if (const OSStatus s = OpenAt(bundleFd, "Contents", O_RDONLY | O_DIRECTORY, b.contents); s != kStatusOK) return s;
  ScopedFD info;
  if (const OSStatus s = OpenAt(b.contents.get(), "Info.plist", O_RDONLY, info); s != kStatusOK) return s;
  if (!ReadWhole(info.get(), kMaxInfoPlist, b.infoPlist)) return kStatusBadBundle;
  b.executableName = ExecutableName(b.infoPlist);
  if (b.executableName.empty()) return kStatusBadBundle;
  ScopedFD macos;
  if (const OSStatus s = OpenAt(b.contents.get(), "MacOS", O_RDONLY | O_DIRECTORY, macos); s != kStatusOK) return s;
  // Read-write only when writable is asked; the descriptor is kept in BundleParts.
  if (const OSStatus s = OpenAt(macos.get(), b.executableName.c_str(), writable ? O_RDWR : O_RDONLY, b.executable);
      s != kStatusOK)
    return s;
  struct stat st{};
  if (::fstat(b.executable.get(), &st) != 0) return kStatusIO;
  if (!S_ISREG(st.st_mode)) return kStatusBadBundle;
  // The size comes from this fstat of the opened executable.
  b.executableSize = static_cast<std::uint64_t>(st.st_size);
  out = std::move(b);
  return kStatusOK;
}

OSStatus ScanContents(const BundleParts& bundle, std::vector<SealEntry>& out) {
  // Walk fills a local vector, moved into out only on success, so out stays empty on failure.
  out.clear();
  std::vector<SealEntry> entries;
  const std::string executablePath = "MacOS/" + bundle.executableName;
  Scan scan{entries, executablePath};
  // Walk puts a folder's subtree right after it, as "a", "a/b", "a.x", yet bytes put "a.x" first
  // because '.' is 0x2E and '/' is 0x2F; the sort below gives that order.
  if (!scan.Walk(bundle.contents.get(), "", 0)) return scan.status;
  // Paths of one folder are sorted, but "a/b" must sort against "a.x" by bytes.
  std::sort(entries.begin(), entries.end(), [](const SealEntry& a, const SealEntry& b) { return a.path < b.path; });
  out = std::move(entries);
  return kStatusOK;
}

}  // namespace qv::codesign
