/*
 * Builds and checks the signature layout described in format.h. A bounded cursor, Reader, walks
 * untrusted bytes for the directory, the seal and the block header. FindImageEnd reads the ELF
 * header and its program and section tables through a Source to find where the image stops.
 * ReadSignature joins the two: it finds the image end, then requires everything after it to be
 * exactly one block, whose three parts it copies out without decoding them. Each Encode function
 * writes the big-endian layout that its Decode counterpart accepts. Each decoder builds its result
 * in a local and moves it out only after every byte is consumed, so on failure the out-parameter
 * stays cleared.
 */
#include "platform/codesign/format.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::codesign {
namespace {

constexpr char kBlockMagic[8] = {'Q', 'V', 'C', 'S', 'B', 'L', 'K', '1'};
constexpr char kDirectoryMagic[4] = {'Q', 'V', 'C', 'D'};
constexpr char kSealMagic[4] = {'Q', 'V', 'S', 'L'};

// Reads n little-endian bytes, starting from the highest byte; for example, {0x40, 0x00} with n=2
// gives 64. The caller must have n readable bytes at p.
std::uint64_t Le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Appends the low n bytes of v, most significant first, and drops any higher bits (0x1234 with n=1
// writes only 0x34), so callers must bound lengths before encoding them.
void PutBe(std::string& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A cursor over hostile bytes: every take checks what is left first.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool Take(std::size_t n, std::string_view& out) {
    // Compares n with what is left rather than at_ + n with the size, so a huge length field
    // cannot wrap around. Since at_ never exceeds the size, the subtraction cannot underflow.
    if (n > bytes_.size() - at_) return false;
    out = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }
  // Big-endian read of n bytes, used with n of 1, 2, 4 or 8. On failure v is left untouched and
  // the cursor does not move.
  bool Be(int n, std::uint64_t& v) {
    std::string_view b;
    if (!Take(static_cast<std::size_t>(n), b)) return false;
    v = 0;
    for (const char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
    return true;
  }
  bool Digest32(Digest& d) {
    std::string_view b;
    if (!Take(d.size(), b)) return false;
    std::memcpy(d.data(), b.data(), d.size());
    return true;
  }
  // The decoders use this to refuse trailing bytes, so only one byte string is accepted for each
  // value.
  bool Done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// end = max(end, offset + size), refusing overflow and anything beyond the file.
bool Extend(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize, std::uint64_t& end) {
  // Testing offset first keeps fileSize - offset from underflowing. For example, with fileSize
  // 100, offset 90 and size 20, 20 > 10 is refused. A zero size at offset == fileSize is accepted.
  if (offset > fileSize || size > fileSize - offset) return false;
  end = std::max(end, offset + size);
  return true;
}

}  // namespace

// The same ordered check as Extend. A zero-length read at offset == size succeeds without touching
// out.
bool MemorySource::ReadAt(std::uint64_t offset, void* out, std::size_t n) const {
  if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
  if (n > 0) std::memcpy(out, bytes_.data() + offset, n);
  return true;
}

// Loops because pread may return fewer bytes than asked for. A return of 0 means end of file
// before n bytes, which fails instead of spinning. Bytes already copied into out stay there on
// failure.
bool FileSource::ReadAt(std::uint64_t offset, void* out, std::size_t n) const {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

OSStatus FindImageEnd(const Source& source, std::uint64_t& end) {
  end = 0;
  const std::uint64_t size = source.Size();
  std::uint8_t h[64];
  // A file shorter than the 64-byte header is a format error, not an I/O error.
  if (size < sizeof h) return kStatusBadFormat;
  if (!source.ReadAt(0, h, sizeof h)) return kStatusIO;
  // 64-bit, little-endian, current version.
  if (std::memcmp(h, "\x7f" "ELF", 4) != 0 || h[4] != 2 || h[5] != 1 || h[6] != 1) return kStatusBadFormat;
  // Offsets 32 and 40 hold the program and section table offsets. They are little-endian because
  // byte 5 was required to be 1.
  const std::uint64_t phoff = Le(h + 32, 8), shoff = Le(h + 40, 8);
  const std::uint64_t ehsize = Le(h + 52, 2), phentsize = Le(h + 54, 2), phnum = Le(h + 56, 2);
  const std::uint64_t shentsize = Le(h + 58, 2), shnum = Le(h + 60, 2);
  // The 64-bit header is 64 bytes long, which is also where last starts below.
  if (ehsize != 64) return kStatusBadFormat;
  // Extended numbering (counts kept in the first section header) is not accepted.
  if (phnum >= 0xFFFF || phnum > kMaxElfHeaderEntries || shnum > kMaxElfHeaderEntries) return kStatusBadFormat;
  // Fixing the entry sizes at 56 and 64 lets both tables be walked with constant strides.
  if ((phnum > 0 && phentsize != 56) || (shnum > 0 && shentsize != 64) || (shnum == 0 && shoff != 0))
    return kStatusBadFormat;
  // A file that is only a header, with no tables, ends at 64.
  std::uint64_t last = 64;
  // phnum and shnum are at most 4096, so the products (at most 229376 and 262144) cannot overflow.
  if (phnum > 0 && !Extend(phoff, phnum * 56, size, last)) return kStatusBadFormat;
  if (shnum > 0 && !Extend(shoff, shnum * 64, size, last)) return kStatusBadFormat;

  // One buffer sized for the larger table serves both; with 10 program and 30 section headers it
  // holds max(560, 1920) = 1920 bytes.
  std::vector<std::uint8_t> table(static_cast<std::size_t>(std::max(phnum * 56, shnum * 64)));
  if (phnum > 0) {
    if (!source.ReadAt(phoff, table.data(), static_cast<std::size_t>(phnum * 56))) return kStatusIO;
    for (std::uint64_t i = 0; i < phnum; ++i) {
      const std::uint8_t* p = table.data() + i * 56;
      // A program header's file offset is at byte 8 and its file size at byte 32.
      if (!Extend(Le(p + 8, 8), Le(p + 32, 8), size, last)) return kStatusBadFormat;
    }
  }
  if (shnum > 0) {
    if (!source.ReadAt(shoff, table.data(), static_cast<std::size_t>(shnum * 64))) return kStatusIO;
    for (std::uint64_t i = 0; i < shnum; ++i) {
      const std::uint8_t* s = table.data() + i * 64;
      constexpr std::uint64_t kNoBits = 8;
      const std::uint64_t type = Le(s + 4, 4);
      // Section types 0 and 8 are skipped, so their offset and size fields are never checked
      // against the file.
      if (type == kNoBits || type == 0) continue;  // no file bytes
      // A section header's offset is at byte 24 and its size at byte 32.
      if (!Extend(Le(s + 24, 8), Le(s + 32, 8), size, last)) return kStatusBadFormat;
    }
  }
  // end changes from 0 only on success.
  end = last;
  return kStatusOK;
}

bool ValidIdentifier(std::string_view text) {
  // 255 is the most a single length byte can hold in EncodeDirectory. Bytes of 0x80 and above fail
  // the range test whether char is signed or not.
  if (text.empty() || text.size() > 255) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

bool ValidTeam(std::string_view text) {
  // 64 fits the directory's one-byte team length.
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Lengths are written as single bytes, so the identifier and team must pass ValidIdentifier and
// ValidTeam. A non-bundle directory with a 10-byte identifier and a 4-byte team is 8 + 11 + 5 + 8
// + 32 = 64 bytes; a bundle adds 64 more.
std::string EncodeDirectory(const Directory& d) {
  std::string out(kDirectoryMagic, sizeof kDirectoryMagic);
  out.push_back(1);                            // version
  out.push_back(1);                            // SHA-256
  out.push_back(d.bundle ? 1 : 0);
  // The reserved byte, which DecodeDirectory requires to be zero.
  out.push_back(0);
  out.push_back(static_cast<char>(d.identifier.size()));
  out += d.identifier;
  out.push_back(static_cast<char>(d.team.size()));
  out += d.team;
  PutBe(out, d.codeLimit, 8);
  out.append(reinterpret_cast<const char*>(d.codeDigest.data()), d.codeDigest.size());
  // DecodeDirectory reads these two digests only when the flag byte is 1, so both sides agree on
  // the length.
  if (d.bundle) {
    out.append(reinterpret_cast<const char*>(d.infoPlistDigest.data()), d.infoPlistDigest.size());
    out.append(reinterpret_cast<const char*>(d.sealDigest.data()), d.sealDigest.size());
  }
  return out;
}

OSStatus DecodeDirectory(std::string_view bytes, Directory& out) {
  out = Directory{};
  // The size is capped before anything is parsed.
  if (bytes.size() > kMaxDirectory) return kStatusBadFormat;
  Reader r(bytes);
  std::string_view magic, identifier, team;
  std::uint64_t version, hash, flags, reserved, idLength, teamLength;
  Directory d;
  // Fields are checked in the order they are written; the first failure stops the chain. The
  // lengths come from single bytes, and Take refuses any that run past the end.
  if (!r.Take(4, magic) || magic != std::string_view(kDirectoryMagic, 4) || !r.Be(1, version) || version != 1 ||
      !r.Be(1, hash) || hash != 1 || !r.Be(1, flags) || (flags & ~1u) != 0 || !r.Be(1, reserved) || reserved != 0 ||
      !r.Be(1, idLength) || !r.Take(idLength, identifier) || !ValidIdentifier(identifier) || !r.Be(1, teamLength) ||
      !r.Take(teamLength, team) || !ValidTeam(team) || !r.Be(8, d.codeLimit) || !r.Digest32(d.codeDigest))
    return kStatusBadFormat;
  // flags can only be 0 or 1 here, because the check above refuses every other bit.
  d.bundle = flags == 1;
  if (d.bundle && (!r.Digest32(d.infoPlistDigest) || !r.Digest32(d.sealDigest))) return kStatusBadFormat;
  if (!r.Done()) return kStatusBadFormat;
  // The views into bytes become owned strings only after every check has passed.
  d.identifier = identifier;
  d.team = team;
  out = std::move(d);
  return kStatusOK;
}

// Splits on '/' and checks each component, so a leading, trailing or doubled slash yields an empty
// component and is refused. For example, "/a" fails on its first part and "a/./b" fails on ".".
bool ValidSealPath(std::string_view path) {
  if (path.empty() || path.size() > kMaxSealPath) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // With no further slash, the rest of the path is the last component.
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The count is written in 4 bytes and each path length in 2, both truncated by PutBe. Entries are
// written in the order given, so the caller must sort them for DecodeSeal to accept the result.
// Types other than 'f' and 'l' write only their type and path.
std::string EncodeSeal(const std::vector<SealEntry>& entries) {
  std::string out(kSealMagic, sizeof kSealMagic);
  out.push_back(1);
  out.append(3, '\0');
  PutBe(out, entries.size(), 4);
  for (const SealEntry& e : entries) {
    out.push_back(e.type);
    PutBe(out, e.path.size(), 2);
    out += e.path;
    if (e.type == 'f') {
      out.append(reinterpret_cast<const char*>(e.digest.data()), e.digest.size());
      out.push_back(e.executable ? 1 : 0);
    } else if (e.type == 'l') {
      PutBe(out, e.target.size(), 2);
      out += e.target;
    }
  }
  return out;
}

OSStatus DecodeSeal(std::string_view bytes, std::vector<SealEntry>& out) {
  out.clear();
  // The total is capped before the header is read.
  if (bytes.size() > kMaxSeal) return kStatusBadFormat;
  Reader r(bytes);
  std::string_view magic, reserved;
  std::uint64_t version, count;
  if (!r.Take(4, magic) || magic != std::string_view(kSealMagic, 4) || !r.Be(1, version) || version != 1 ||
      !r.Take(3, reserved) || reserved != std::string_view("\0\0\0", 3) || !r.Be(4, count) || count > kMaxSealEntries)
    return kStatusBadFormat;
  // The smallest entry is 4 bytes, so the count is bounded by what is left before
  // anything is reserved.
  if (count > bytes.size() / 4) return kStatusBadFormat;
  std::vector<SealEntry> entries;
  // With the check above, a 40-byte seal claiming 100 entries is refused before reserving, because
  // 100 > 40 / 4.
  entries.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    SealEntry e;
    std::uint64_t type, pathLength;
    std::string_view path;
    // pathLength can be up to 65535, but ValidSealPath then limits the path to kMaxSealPath.
    if (!r.Be(1, type) || !r.Be(2, pathLength) || !r.Take(pathLength, path) || !ValidSealPath(path))
      return kStatusBadFormat;
    e.type = static_cast<char>(type);
    e.path = path;
    if (e.type == 'f') {
      std::uint64_t executable;
      // The executable byte must be exactly 0 or 1, so each entry has only one accepted encoding.
      if (!r.Digest32(e.digest) || !r.Be(1, executable) || executable > 1) return kStatusBadFormat;
      e.executable = executable == 1;
    } else if (e.type == 'l') {
      std::uint64_t targetLength;
      std::string_view target;
      // Only the length and the absence of NUL are checked here; the target is not held to
      // ValidSealPath's rules.
      if (!r.Be(2, targetLength) || targetLength == 0 || targetLength > kMaxLinkTarget || !r.Take(targetLength, target) ||
          target.find('\0') != std::string_view::npos)
        return kStatusBadFormat;
      e.target = target;
    } else if (e.type != 'd') {
      return kStatusBadFormat;
    }
    // std::string ordering compares bytes as unsigned values, and the strict test also refuses
    // duplicates. For example, "a", "a/b", "b" is accepted, while "b" followed by "a" is refused.
    if (!entries.empty() && !(entries.back().path < e.path)) return kStatusBadFormat;  // sorted, unique
    entries.push_back(std::move(e));
  }
  if (!r.Done()) return kStatusBadFormat;
  out = std::move(entries);
  return kStatusOK;
}

// 8 bytes of magic plus four u32 fields make kBlockHeaderSize, 24. The lengths are truncated to 4
// bytes, so the parts must already be within the limits ReadSignature enforces.
std::string EncodeBlock(const Block& block) {
  std::string out(kBlockMagic, sizeof kBlockMagic);
  PutBe(out, block.directory.size(), 4);
  PutBe(out, block.seal.size(), 4);
  PutBe(out, block.cms.size(), 4);
  PutBe(out, 0, 4);
  out += block.directory;
  out += block.seal;
  out += block.cms;
  return out;
}

OSStatus ReadSignature(const Source& source, std::uint64_t& imageEnd, Block& out) {
  imageEnd = 0;
  out = Block{};
  std::uint64_t end = 0;
  if (const OSStatus status = FindImageEnd(source, end); status != kStatusOK) return status;
  // FindImageEnd keeps end within the file size, so this cannot underflow.
  const std::uint64_t rest = source.Size() - end;
  if (rest == 0) {
    imageEnd = end;
    return kStatusUnsigned;
  }
  if (rest < kBlockHeaderSize) return kStatusBadFormat;
  char header[kBlockHeaderSize];
  if (!source.ReadAt(end, header, sizeof header)) return kStatusIO;
  Reader r(std::string_view(header, sizeof header));
  std::string_view magic;
  std::uint64_t directoryLength, sealLength, cmsLength, reserved;
  // The header is parsed from a local copy, so Reader checks every field against those 24 bytes.
  if (!r.Take(8, magic) || magic != std::string_view(kBlockMagic, 8) || !r.Be(4, directoryLength) ||
      !r.Be(4, sealLength) || !r.Be(4, cmsLength) || !r.Be(4, reserved) || reserved != 0)
    return kStatusBadFormat;
  // The directory and the CMS must be present, while the seal may be empty, as for a non-bundle
  // file. Each length is capped, so the sum below cannot overflow.
  if (directoryLength == 0 || directoryLength > kMaxDirectory || sealLength > kMaxSeal || cmsLength == 0 ||
      cmsLength > kMaxCms)
    return kStatusBadFormat;
  // Exactly one block, and nothing after it.
  if (kBlockHeaderSize + directoryLength + sealLength + cmsLength != rest) return kStatusBadFormat;
  // For example, a 64-byte directory, an empty seal and a 2000-byte CMS require exactly 2088 bytes
  // after the image.
  Block block;
  block.directory.resize(static_cast<std::size_t>(directoryLength));
  block.seal.resize(static_cast<std::size_t>(sealLength));
  block.cms.resize(static_cast<std::size_t>(cmsLength));
  std::uint64_t at = end + kBlockHeaderSize;
  if (!source.ReadAt(at, block.directory.data(), block.directory.size())) return kStatusIO;
  at += directoryLength;
  if (!source.ReadAt(at, block.seal.data(), block.seal.size())) return kStatusIO;
  at += sealLength;
  if (!source.ReadAt(at, block.cms.data(), block.cms.size())) return kStatusIO;
  // imageEnd and out are set only once all three reads have succeeded.
  imageEnd = end;
  out = std::move(block);
  return kStatusOK;
}

}  // namespace qv::codesign
