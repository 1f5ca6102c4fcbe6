/*
 * Reads gzip-compressed odc cpio archives directly from a byte range of an open file, and lays
 * them on disk. Inflater feeds zlib from pread calls; ReadGzipCpio parses each 76-byte header and
 * its name, then gives the visitor the entry and a reader for its data, and skips any data the
 * visitor leaves unread. CheckPayload makes one full pass that writes nothing, rejecting bad
 * names, entry kinds, duplicates and links that escape. LayPayload makes a second pass over the
 * same range, creating folders through descriptors and putting each file or link in place by
 * rename; it repeats only the name checks, so it is meant to follow a successful CheckPayload.
 * ApplicationBundles works on the entry list that the check returns.
 */
#include "platform/pkg/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

namespace qv::pkg {
namespace {

// Inflates a gzip stream from a range of a file.
class Inflater {
 public:
  // The range ends at offset + size. pread keeps its own position, so the descriptor's file offset
  // is never moved. A windowBits value of 15 + 16 means the largest window, with a gzip wrapper
  // expected.
  Inflater(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), pos_(offset), end_(offset + size) {
    if (inflateInit2(&z_, 15 + 16) != Z_OK) throw PkgError("zlib");
  }
  ~Inflater() { inflateEnd(&z_); }
  // Copying is disabled because z_stream holds zlib's internal state, which inflateEnd frees once
  // per object.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Up to n bytes; 0 only at the end of the stream.
  std::size_t Read(char* out, std::size_t n) {
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(n);
    // Loops until at least one byte has been produced or the stream has ended, so a call can
    // return fewer than n bytes. Z_BUF_ERROR means zlib needs more input, and the loop goes round
    // again to refill.
    while (z_.avail_out == n && !done_) {
      if (z_.avail_in == 0) {
        // Reads at most 64 KiB and never past the end of the range. Input that runs out before
        // Z_STREAM_END throws, so a cut-off range is an error rather than a short read.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof in_, end_ - pos_));
        if (want == 0) throw PkgError("archive ends early");
        const ssize_t got = ::pread(fd_, in_, want, static_cast<off_t>(pos_));
        if (got <= 0) throw PkgError("archive cannot be read");
        pos_ += static_cast<std::uint64_t>(got);
        z_.next_in = in_;
        z_.avail_in = static_cast<uInt>(got);
      }
      const int status = inflate(&z_, Z_NO_FLUSH);
      if (status == Z_STREAM_END) done_ = true;
      else if (status != Z_OK && status != Z_BUF_ERROR) throw PkgError("archive is damaged");
    }
    // After the stream has ended, every later call returns 0 at once.
    return n - z_.avail_out;
  }

  // Either fills all n bytes or throws; a short stream never returns partial data.
  void ReadExact(char* out, std::size_t n) {
    while (n > 0) {
      const std::size_t got = Read(out, n);
      if (got == 0) throw PkgError("archive ends early");
      out += got;
      n -= got;
    }
  }

 private:
  int fd_;
  std::uint64_t pos_, end_;
  z_stream z_{};
  // The 64 KiB input buffer lives inside the object, and the Inflater itself lives on
  // ReadGzipCpio's stack.
  Bytef in_[65536];
  bool done_ = false;
};

// Parses a fixed-width octal field strictly: every character must be '0' to '7', so spaces and
// NULs are refused. "000644" gives 420.
std::uint64_t Octal(const char* text, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '7') throw PkgError("archive header is damaged");
    value = value * 8 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return value;
}

// Splits at every slash and keeps empty parts: "a//b/" gives {"a", "", "b", ""} and "" gives {""}.
// Callers depend on these empty parts to reject malformed names.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// Reads errno at the moment it is called, which is why callers save errno around any cleanup they
// do first.
std::string Failed(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// The folder `parts[0..count)` below `root`, made (root's, 0755) where missing;
// never through a link.
Fd OpenFolder(int root, const std::vector<std::string>& parts, std::size_t count, const std::string& path) {
  // Duplicates root so that the Fd returned can be replaced step by step without closing the
  // caller's descriptor.
  Fd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir) throw PkgError(Failed("cannot open the folder of", path));
  for (std::size_t i = 0; i < count; ++i) {
    // O_NOFOLLOW together with O_DIRECTORY makes a symbolic link at any step fail instead of being
    // followed.
    int next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      // EEXIST is accepted when something else made the folder between the failed open and this
      // call; the openat below then reopens it without following links. A folder made here is 0700
      // until fchown and fchmod make it root's and 0755.
      if (::mkdirat(dir.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST)
        throw PkgError(Failed("cannot make the folder of", path));
      next = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0 && (::fchown(next, 0, 0) != 0 || ::fchmod(next, 0755) != 0)) {
        ::close(next);
        throw PkgError(Failed("cannot make the folder of", path));
      }
    }
    // Any failure other than a missing folder, or a failed reopen, throws here.
    if (next < 0) throw PkgError(Failed("cannot open the folder of", path));
    dir = Fd(next);
  }
  return dir;
}

// A fresh temporary name beside `name` in `dir`, made by `make` (false with EEXIST: taken).
template <typename Make>
std::string MakeTemporary(const std::string& name, const std::string& path, Make make) {
  // The counter is static and shared by every call. Names start with a dot and include the process
  // id, the counter and the final name's length; up to 100 names are tried while each is taken
  // (EEXIST).
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary = ".qv-install." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
                                  std::to_string(name.size());
    if (make(temporary)) return temporary;
    // Expects `make` to leave errno set when it fails; any error other than EEXIST throws at once.
    if (errno != EEXIST) throw PkgError(Failed("cannot write", path));
  }
  throw PkgError("no temporary name for " + path);
}

void Replace(int dir, const std::string& temporary, const std::string& name, const std::string& path) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW means only a real folder with that name is refused; a link that points at
  // a folder is replaced like any other entry. The temporary is removed before the exception is
  // thrown.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, temporary.c_str(), 0);
    throw PkgError("cannot replace the folder " + path);
  }
  // The rename happens within a single folder and replaces any entry with that name that is not a
  // folder, a symbolic link included, without following it.
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) {
    // unlinkat can change errno, so the rename's errno is saved and restored for the message.
    const int saved = errno;
    ::unlinkat(dir, temporary.c_str(), 0);
    errno = saved;
    throw PkgError(Failed("cannot replace", path));
  }
}

// Checks a name and returns it relative, without "./"; empty for the root entry.
std::string Relative(const std::string& name) {
  // "." and "./" both stand for the root entry.
  if (name == "." || name == "./") return {};
  if (name.empty()) throw PkgError("archive entry without a name");
  if (name[0] == '/') throw PkgError("absolute path refused: " + name);
  // Strips one leading "./" and any trailing slashes, so "./a/b/" gives "a/b". ".//a" becomes
  // "/a", which then fails because of its empty first part; "a/./b" and "a/../b" also fail.
  std::string rest = name.compare(0, 2, "./") == 0 ? name.substr(2) : name;
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  for (const std::string& part : Components(rest)) {
    if (part == "..") throw PkgError("path with \"..\" refused: " + name);
    if (part.empty() || part == ".") throw PkgError("malformed path refused: " + name);
  }
  return rest;
}

}  // namespace

void ReadGzipCpio(int fd, std::uint64_t offset, std::uint64_t size, const CpioVisitor& visit) {
  Inflater in(fd, offset, size);
  for (std::size_t count = 0;; ++count) {
    // The count is checked before each header, so at most kMaxCpioEntries + 1 headers are read,
    // the trailer included.
    if (count > kMaxCpioEntries) throw PkgError("archive has too many entries");
    char header[76];
    in.ReadExact(header, sizeof header);
    // odc layout: a 6-byte magic, then fields including mode at 18, uid at 24, gid at 30, name
    // size at 59 and file size at 65 (11 digits). Device, inode, link count, rdev and mtime are
    // read but not used.
    if (std::memcmp(header, "070707", 6) != 0) throw PkgError("archive header is damaged");
    CpioEntry entry;
    entry.mode = static_cast<unsigned>(Octal(header + 18, 6));
    entry.uid = static_cast<unsigned>(Octal(header + 24, 6));
    entry.gid = static_cast<unsigned>(Octal(header + 30, 6));
    const std::uint64_t nameSize = Octal(header + 59, 6);
    entry.size = Octal(header + 65, 11);
    // The name size includes the terminating NUL, so 2 is the smallest real name and kMaxCpioName
    // + 1 the largest size allowed.
    if (nameSize < 2 || nameSize > kMaxCpioName + 1) throw PkgError("archive entry name too long");
    entry.name.resize(static_cast<std::size_t>(nameSize));
    in.ReadExact(entry.name.data(), entry.name.size());
    if (entry.name.back() != '\0') throw PkgError("archive entry name is damaged");
    entry.name.pop_back();
    // The last byte must be NUL and no other byte may be, so no name is cut short when it is later
    // passed to a system call as a C string.
    if (entry.name.find('\0') != std::string::npos) throw PkgError("archive entry name is damaged");
    // The walk stops at the trailer; anything after it in the stream is never read.
    if (entry.name == "TRAILER!!!") return;
    std::uint64_t left = entry.size;
    // A link's data is its target. It is read in full here, so entry.link is already set when the
    // visitor runs and the reader gives nothing. The target must be 1 to kMaxCpioLink bytes with
    // no NUL.
    if ((entry.mode & S_IFMT) == S_IFLNK) {
      if (left == 0 || left > kMaxCpioLink) throw PkgError("link target too long: " + entry.name);
      entry.link.resize(static_cast<std::size_t>(left));
      in.ReadExact(entry.link.data(), entry.link.size());
      if (entry.link.find('\0') != std::string::npos) throw PkgError("link target is damaged: " + entry.name);
      left = 0;
    }
    char buffer[65536];
    // The reader reads each piece before handing it over. A `take` that returns false stops
    // reading after the piece it was given, and the loop below skips the rest.
    auto read = [&](const CpioData& take) {
      while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
        in.ReadExact(buffer, n);
        left -= n;
        if (!take(std::string_view(buffer, n))) return;
      }
    };
    visit(entry, read);
    // Skips any data left unread, so the next header is read from the right place; odc records
    // have no padding between them.
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buffer));
      in.ReadExact(buffer, n);
      left -= n;
    }
  }
}

std::vector<LaidEntry> CheckPayload(int fd, std::uint64_t offset, std::uint64_t size) {
  std::vector<LaidEntry> entries;
  std::set<std::string> seen, links;
  // The data reader is ignored, so every file's data is skipped, yet the whole stream is still
  // decompressed and damage anywhere in it throws.
  ReadGzipCpio(fd, offset, size, [&](const CpioEntry& e, const auto&) {
    LaidEntry laid{Relative(e.name), e.mode, e.uid, e.gid, e.link};
    const unsigned type = e.mode & S_IFMT;
    if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK) throw PkgError("kind of entry refused: " + e.name);
    if (laid.path.empty() && type != S_IFDIR) throw PkgError("root entry is not a folder");
    // Paths are compared after Relative has normalised them, so "./a", "a" and "a/" count as the
    // same entry.
    if (!seen.insert(laid.path).second) throw PkgError("entry appears twice: " + e.name);
    if (type == S_IFLNK) {
      // `e.link` has at least one byte, because ReadGzipCpio refuses an empty target.
      if (e.link[0] == '/') throw PkgError("link leaving the install location refused: " + e.name);
      std::vector<std::string> parts = Components(laid.path);
      // Depth starts at the number of folders above the link: "a/b/l" gives 2. The target
      // "../../x" takes it to 1, 0, then 1 and passes; "../../../x" reaches -1 and is refused. Any
      // moment below zero refuses the link, even if later parts climb back.
      long depth = static_cast<long>(parts.size()) - 1;
      for (const std::string& part : Components(e.link)) {
        if (part.empty() || part == ".") continue;
        depth += part == ".." ? -1 : 1;
        if (depth < 0) throw PkgError("link leaving the install location refused: " + e.name);
      }
      // Links are collected here and checked after the whole pass, because an entry can come
      // before the link it sits under.
      links.insert(laid.path);
    }
    entries.push_back(std::move(laid));
  });
  for (const LaidEntry& e : entries) {
    // Checks every proper prefix of each path: "a/b/c" tests "a" and "a/b".
    for (std::size_t slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1))
      if (links.count(e.path.substr(0, slash)) != 0) throw PkgError("entry below a link refused: ./" + e.path);
  }
  return entries;
}

void LayPayload(int fd, std::uint64_t offset, std::uint64_t size, const std::string& root, bool rootOwned) {
  // Only the install root itself is opened without O_NOFOLLOW; everything below it is opened
  // through OpenFolder or with O_NOFOLLOW.
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) throw PkgError(Failed("cannot open", root));
  ReadGzipCpio(fd, offset, size, [&](const CpioEntry& e, const auto& read) {
    const std::string path = Relative(e.name);
    if (path.empty()) return;  // the install location itself is left as it is
    const std::string shown = "./" + path;
    const std::vector<std::string> parts = Components(path);
    const std::string& name = parts.back();
    // Parent folders are reopened from the top for every entry and made when missing, so entries
    // do not need to come in any order. A parent made this way stays root's with mode 0755 until
    // its own entry arrives.
    Fd dir = OpenFolder(top.get(), parts, parts.size() - 1, shown);
    // With rootOwned set, the archive's uid and gid are ignored and every entry becomes 0:0.
    const uid_t uid = rootOwned ? 0 : e.uid;
    const gid_t gid = rootOwned ? 0 : e.gid;
    // Keeps the permission bits together with the set-id and sticky bits.
    const mode_t mode = e.mode & 07777;
    switch (e.mode & S_IFMT) {
      case S_IFDIR: {
        // An existing folder keeps its contents and is given the archive's owner and mode. If the
        // name is a link or a file, the open below fails and the entry throws.
        if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
          throw PkgError(Failed("cannot make", shown));
        Fd made(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made || ::fchown(made.get(), uid, gid) != 0 || ::fchmod(made.get(), mode) != 0)
          throw PkgError(Failed("cannot lay the folder", shown));
        return;
      }
      case S_IFREG: {
        Fd file;
        const std::string temporary = MakeTemporary(name, shown, [&](const std::string& t) {
          // O_CREAT with O_EXCL never opens an existing file or follows a link; the file stays
          // 0600 until it is complete.
          file = Fd(::openat(dir.get(), t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
          return static_cast<bool>(file);
        });
        // Starts out true, so an entry with no data is still laid, as an empty file.
        bool written = true;
        read([&](std::string_view piece) {
          while (!piece.empty()) {
            const ssize_t n = ::write(file.get(), piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            // Records the failure and returns false, which stops reading; ReadGzipCpio skips the
            // data that is left.
            if (n <= 0) return written = false;
            piece.remove_prefix(static_cast<std::size_t>(n));
          }
          return true;
        });
        // The owner first: a change of owner clears the set-id bits.
        if (!written || ::fchown(file.get(), uid, gid) != 0 || ::fchmod(file.get(), mode) != 0 ||
            ::fsync(file.get()) != 0) {
          const int saved = errno;
          ::unlinkat(dir.get(), temporary.c_str(), 0);
          errno = saved;
          throw PkgError(Failed("cannot write", shown));
        }
        // The new file takes the final name only after it has been flushed with fsync.
        Replace(dir.get(), temporary, name, shown);
        return;
      }
      case S_IFLNK: {
        // symlinkat fails with EEXIST when the temporary name is taken, so MakeTemporary tries
        // another.
        const std::string temporary = MakeTemporary(
            name, shown, [&](const std::string& t) { return ::symlinkat(e.link.c_str(), dir.get(), t.c_str()) == 0; });
        // Changes the owner of the link itself. No mode is applied to links.
        if (::fchownat(dir.get(), temporary.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
          ::unlinkat(dir.get(), temporary.c_str(), 0);
          throw PkgError(Failed("cannot lay the link", shown));
        }
        Replace(dir.get(), temporary, name, shown);
        return;
      }
      default:
        throw PkgError("kind of entry refused: " + e.name);
    }
  });
  // Flushes the top folder only; renames in deeper folders are not flushed by this call.
  if (::fsync(top.get()) != 0) throw PkgError(Failed("cannot flush", root));
}

std::vector<std::string> ApplicationBundles(const std::vector<LaidEntry>& entries) {
  std::vector<std::string> bundles;
  for (const LaidEntry& e : entries) {
    if (e.path.empty()) continue;
    std::vector<std::string> parts = Components(e.path);
    // A file's own name never makes it a bundle; the folders around it may.
    if ((e.mode & S_IFMT) != S_IFDIR) parts.pop_back();
    std::string prefix;
    for (const std::string& part : parts) {
      prefix += (prefix.empty() ? "" : "/") + part;
      // A part counts only if it is longer than ".app" and ends with it, so "X.app" counts and
      // ".app" does not. The break keeps the outermost one: "A.app/Contents/B.app" gives only
      // "A.app".
      if (part.size() > 4 && part.compare(part.size() - 4, 4, ".app") == 0) {
        // A linear search keeps first-seen order and adds each bundle only once.
        if (std::find(bundles.begin(), bundles.end(), prefix) == bundles.end()) bundles.push_back(prefix);
        break;
      }
    }
  }
  return bundles;
}

}  // namespace qv::pkg
