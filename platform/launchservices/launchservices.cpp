/*
 * Keeps a newline-separated list of absolute bundle paths in a folder that must be root's and not
 * writable by group or others. Register serializes writers with an exclusive flock on that folder.
 * Under the lock it reads the list, appends the bundle, writes a temporary file in the same folder
 * and renames it over the list. Lookups take no lock. They re-read the list and each bundle's
 * Info.plist, returning percent-encoded file URLs.
 */
#include "platform/launchservices/launchservices.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/plist/plist.h"
#include "platform/posix/scoped_fd.h"

namespace qv::platform::launchservices {
namespace {

// Mode bits 022 are group and other write.
bool RootOwnedAndClosed(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// "/private/var/db/launchservices/registry" gives "/private/var/db/launchservices", and
// "/registry" gives "/".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The registry's lines. Nothing when the file or its folder is not root's alone, or
// the file is odd or too large; an empty list when the file does not exist.
std::optional<std::vector<std::string>> ReadRegistry(const std::string& registry) {
  struct stat folder {};
  // lstat makes a symlinked folder fail the S_ISDIR check below. A missing folder just means
  // nothing is registered yet.
  if (::lstat(FolderOf(registry).c_str(), &folder) != 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::nullopt;
  }
  if (!S_ISDIR(folder.st_mode) || !RootOwnedAndClosed(folder)) return std::nullopt;
  // O_NOFOLLOW refuses a symlinked file. O_NONBLOCK keeps open from hanging on a FIFO, which the
  // S_ISREG check then rejects.
  ScopedFD fd(::open(registry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::nullopt;
  }
  struct stat st {};
  // The checks run on the open descriptor, so they describe the very file that is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !RootOwnedAndClosed(st) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxRegistry) {
    return std::nullopt;
  }
  std::string data;
  std::array<char, 16384> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    // The size is checked again while reading, since the file can grow after fstat.
    if (data.size() + static_cast<std::size_t>(got) > kMaxRegistry) return std::nullopt;
    data.append(chunk.data(), static_cast<std::size_t>(got));
  }
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < data.size() && lines.size() < kMaxEntries) {
    std::size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    // Only non-empty lines starting with '/' are kept, and at most kMaxEntries of them.
    if (end > at && data[at] == '/') lines.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string FileURL(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string RegistryPath(const std::string& root) {
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + kRegistryFolder + "/" + kRegistryName;
}

std::string Register(const std::string& bundle, const std::string& registry) {
  // A newline would split the entry across two registry lines.
  if (bundle.empty() || bundle[0] != '/' || bundle.find('\n') != std::string::npos ||
      bundle.find('\0') != std::string::npos) {
    return "the bundle path must be absolute and on one line";
  }
  const std::optional<plist::Document> info = plist::ReadInfoPlist(bundle);
  if (!info || !info->String("CFBundleIdentifier")) return "no bundle identifier in " + bundle + "/Contents/Info.plist";
  const std::string folder = FolderOf(registry);
  // An existing folder is accepted here; ReadRegistry later rejects it unless it is root's alone.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return "cannot create " + folder;
  // One registering tool at a time: each reads, adds and replaces the whole list.
  ScopedFD lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) return "cannot lock " + folder;
  std::optional<std::vector<std::string>> lines = ReadRegistry(registry);
  if (!lines) return "the registry " + registry + " is not the system's";
  for (const std::string& line : *lines) {
    // An already-registered bundle succeeds without rewriting the file.
    if (line == bundle) return "";
  }
  if (lines->size() >= kMaxEntries) return "the registry is full";
  lines->push_back(bundle);
  std::string data;
  for (const std::string& line : *lines) data += line + "\n";
  // The temporary file sits in the registry's folder, so rename replaces the list in one step on
  // the same filesystem.
  std::string temporary = registry + ".XXXXXX";
  ScopedFD fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return "cannot write " + temporary;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = ::write(fd.get(), data.data() + done, data.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      ::unlink(temporary.c_str());
      return "cannot write " + temporary;
    }
    done += static_cast<std::size_t>(wrote);
  }
  // mkostemp creates the file with mode 0600, so fchmod makes it readable by others. fsync puts
  // the contents on disk before the name points at them.
  if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), registry.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return "cannot replace " + registry;
  }
  return "";
}

std::vector<std::string> URLsForApplicationsWithBundleIdentifier(const std::string& identifier,
                                                                 const std::string& registry) {
  std::vector<std::string> urls;
  const std::optional<std::vector<std::string>> lines = ReadRegistry(registry);
  // An unreadable registry or an empty identifier yields no URLs.
  if (!lines || identifier.empty()) return urls;
  for (const std::string& bundle : *lines) {
    const std::optional<plist::Document> info = plist::ReadInfoPlist(bundle);
    // A plist without the key gives an empty optional, which never equals the identifier.
    if (info && info->String("CFBundleIdentifier") == std::optional<std::string>(identifier)) {
      urls.push_back(FileURL(bundle));
    }
  }
  return urls;
}

}  // namespace qv::platform::launchservices
