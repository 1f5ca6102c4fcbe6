// The flat package container: a xar archive of a 28-byte header, a zlib'd XML table
// of contents and a heap. The heap starts with the SHA-1 of the stored table, then,
// for a signed package, the areas of the signature and of the timestamp token that
// the table names; the files' data follow. A notarization ticket may be stapled after
// the heap. Checksums are SHA-1 so that other xar readers check what we write.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::pkg {

// A refused package or a failed write; the text says what and is for people.
class PkgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A move-only owner of a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline constexpr std::uint32_t kXarMagic = 0x78617221;  // "xar!"
inline constexpr std::size_t kXarHeaderSize = 28;
inline constexpr std::size_t kTimestampAreaSize = 8192;
// Bounds of what a reader accepts; our packages stay far below them.
inline constexpr std::uint64_t kMaxStoredToc = 1u << 20;
inline constexpr std::uint64_t kMaxToc = 4u << 20;
inline constexpr std::size_t kMaxTocFiles = 10000;
inline constexpr std::size_t kMaxCertificates = 8;
inline constexpr std::size_t kMaxTicket = 65536;

// ---- writing ----

struct XarEntry {
  std::string name;        // one path component
  bool directory = false;
  unsigned mode = 0644;
  std::string bytes;       // the data of a file, unless sourceFile is set
  std::string sourceFile;  // copy the data from this file instead
  std::vector<XarEntry> children;
};

struct XarSigning {
  std::size_t signatureSize = 0;                  // the key's signature size
  std::vector<std::string> certificates;          // DER, leaf first
  std::function<std::string(std::string_view)> sign;       // over the stored table
  std::function<std::string(std::string_view)> timestamp;  // over the signature; empty: no area
};

struct XarOptions {
  int tocLevel = 9;             // zlib level of the table (0 keeps sizes predictable)
  std::size_t tocPadding = 0;   // bytes of comment added to the table; 0 or at least 7
  std::optional<XarSigning> signing;
  // Gets the SHA-256 of the stored table; its result is stapled after the heap.
  std::function<std::string(std::string_view)> ticket;
};

// Writes the archive to `path` (created or truncated); returns its size. Throws PkgError.
std::uint64_t WriteXar(const std::string& path, const std::vector<XarEntry>& entries, const XarOptions& options);

// ---- reading ----

struct XarArea {
  std::uint64_t offset = 0;  // from the start of the heap
  std::uint64_t size = 0;
};

struct XarData {
  XarArea area;
  std::uint64_t length = 0;  // extracted length
  std::string encoding;
  std::string archivedSha1;   // lower-case hex
  std::string extractedSha1;
};

struct XarFile {
  std::string path;  // components joined with '/'
  bool directory = false;
  unsigned mode = 0;
  std::optional<XarData> data;
};

struct XarToc {
  std::string stored;           // the table as stored: what the checksum and signature cover
  std::uint64_t heapStart = 0;  // file offset of the heap
  std::uint64_t heapEnd = 0;    // file offset just after the last area the table names
  XarArea checksum;
  std::optional<XarArea> signature;
  std::vector<std::string> certificates;  // DER, leaf first
  std::optional<XarArea> timestamp;
  std::vector<XarFile> files;
};

// Reads the header and the table of `fd` (a file of `fileSize` bytes), checks the
// table's checksum and every area against the file. Refuses links, devices and any
// other kind of entry, names that could leave a folder, and anything over the bounds.
// Throws PkgError.
XarToc ReadXarToc(int fd, std::uint64_t fileSize);

// The same over bytes in memory (the fuzz target's way in).
XarToc ReadXarToc(std::string_view bytes);

// Reads `size` bytes at `offset`; throws PkgError when the file is shorter.
std::string ReadAt(int fd, std::uint64_t offset, std::size_t size);

// Lower-case hex of SHA-1 ("sha1") or SHA-256 ("sha256") of a range, streamed in
// 64 KiB blocks.
std::string DigestRange(int fd, std::uint64_t offset, std::uint64_t size, const char* algorithm);

std::string Hex(std::string_view bytes);
std::string Sha1(std::string_view bytes);    // raw
std::string Sha256(std::string_view bytes);  // raw

}  // namespace qv::pkg
