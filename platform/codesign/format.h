// The signature's bytes. A signed ELF file is its image (every byte up to the end of
// its last header table, section or segment) followed by exactly one block:
//
//   block      "QVCSBLK1", then big-endian u32 lengths of the directory, the seal and
//              the CMS, then a u32 of zero (24 bytes); then those three parts in order.
//              Its length must be exactly what follows the image.
//   directory  "QVCD", version 1, hash type 1 (SHA-256), flags (bit 0: the main
//              executable of a bundle), a zero byte; u8 length and the signing
//              identifier; u8 length and the team identifier; u64 code limit (the
//              image's length); the SHA-256 of the image; for a bundle also the SHA-256
//              of Contents/Info.plist and of the seal. Its SHA-256 is the cdhash.
//   seal       (empty unless a bundle) "QVSL", version 1, three zero bytes, u32 count,
//              then entries in strictly ascending byte order of path: type 'f', 'l' or
//              'd', u16 length and the path under Contents; a file adds its SHA-256 and
//              a byte 1 when executable (else 0); a link adds a u16 length and its target.
//   cms        a DER CMS SignedData, detached, over the directory's bytes, signed by the
//              leaf with its chain.
//
// Every reader here takes hostile bytes: lengths are checked against the limits below
// and against what is left before anything is allocated.
#pragma once

#include "platform/codesign/status.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::codesign {

inline constexpr std::size_t kBlockHeaderSize = 24;
inline constexpr std::size_t kMaxDirectory = 1024;
inline constexpr std::size_t kMaxSeal = 16u << 20;
inline constexpr std::size_t kMaxCms = 64u << 10;
inline constexpr std::uint32_t kMaxSealEntries = 100000;
inline constexpr std::size_t kMaxSealPath = 1024;
inline constexpr std::size_t kMaxLinkTarget = 1024;
inline constexpr std::size_t kMaxElfHeaderEntries = 4096;  // program or section headers

using Digest = std::array<std::uint8_t, 32>;

// Random access to the bytes of a file or of a buffer.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t Size() const = 0;
  // Exactly n bytes at offset, or false.
  virtual bool ReadAt(std::uint64_t offset, void* out, std::size_t n) const = 0;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(std::uint64_t offset, void* out, std::size_t n) const override;

 private:
  std::string_view bytes_;
};

// pread on a descriptor that the caller keeps open; the size is taken once.
class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool ReadAt(std::uint64_t offset, void* out, std::size_t n) const override;

 private:
  int fd_;
  std::uint64_t size_;
};

// The end of the ELF image: the largest end of the ELF header, the program and section
// header tables, every segment's file bytes and every section that occupies file bytes.
// kStatusBadFormat for anything but a well-formed 64-bit little-endian ELF file whose
// parts all lie inside it; kStatusIO when reading fails.
[[nodiscard]] OSStatus FindImageEnd(const Source& source, std::uint64_t& end);

struct Directory {
  std::string identifier;
  std::string team;
  std::uint64_t codeLimit = 0;
  Digest codeDigest{};
  bool bundle = false;
  Digest infoPlistDigest{};
  Digest sealDigest{};
};

// A signing identifier: 1 to 255 printable ASCII characters other than '"' and '\'.
bool ValidIdentifier(std::string_view text);
// A team identifier: 1 to 64 ASCII letters and digits.
bool ValidTeam(std::string_view text);

std::string EncodeDirectory(const Directory& directory);  // the fields must be valid
[[nodiscard]] OSStatus DecodeDirectory(std::string_view bytes, Directory& out);

struct SealEntry {
  char type = 'f';      // 'f' file, 'l' symbolic link, 'd' folder
  std::string path;     // relative to Contents, components joined with '/'
  Digest digest{};      // files
  bool executable = false;
  std::string target;   // links

  bool operator==(const SealEntry&) const = default;
};

// A relative path of 1 to kMaxSealPath bytes whose components are not empty, ".", ".."
// and hold no NUL.
bool ValidSealPath(std::string_view path);

std::string EncodeSeal(const std::vector<SealEntry>& entries);  // sorted, valid paths
[[nodiscard]] OSStatus DecodeSeal(std::string_view bytes, std::vector<SealEntry>& out);

struct Block {
  std::string directory;
  std::string seal;
  std::string cms;
};

std::string EncodeBlock(const Block& block);

// The block that follows the ELF image of `source`: kStatusUnsigned when nothing
// follows it, kStatusBadFormat when what follows is not exactly one block of valid
// lengths. The parts are not decoded. Out-parameters are cleared first; `imageEnd` is
// set for kStatusOK and kStatusUnsigned, `out` only for kStatusOK.
[[nodiscard]] OSStatus ReadSignature(const Source& source, std::uint64_t& imageEnd, Block& out);

}  // namespace qv::codesign
