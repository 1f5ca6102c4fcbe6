/*
 * Writes and reads xar archives made of a big-endian header, a zlib-compressed XML table of
 * contents, and a heap. The heap's first 20 bytes are the SHA-1 of the compressed table,
 * optionally followed by a signature area and a fixed-size timestamp area, and then each file's
 * bytes. WriteXar lays out the heap with Plan, then builds the table with TocFiles. Both walk the
 * entry tree in the same depth-first order, and TocFiles takes Plan's list by index, so the two
 * walks must stay in step. The signature covers the compressed table, so the table must name the
 * signature's offset and size before it is signed. Reading goes through one reader, fed by a
 * descriptor or an in-memory view, that checks the header, inflates and parses the table, and
 * flattens its tree into paths while refusing any area that is out of bounds or overlaps another.
 */
#include "platform/pkg/xar.h"

#include "platform/pkg/ssl.h"
#include "platform/pkg/xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace qv::pkg {

// Closes the descriptor it holds before taking the other's, so assigning over an open Fd does not
// leak it. Assigning an Fd to itself does nothing.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Chunk size, 64 KiB, for copying source files and for streamed digests.
constexpr std::size_t kBlock = 65536;

// One-shot digest that returns raw bytes, 20 for SHA-1 and 32 for SHA-256, not hex.
std::string Digest(std::string_view bytes, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr) != 1) throw PkgError("digest failed");
  return std::string(reinterpret_cast<char*>(out), length);
}

// Loops over partial writes and retries on EINTR. A zero-byte write throws, so the loop cannot
// spin.
void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw PkgError(std::string("write failed: ") + std::strerror(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string Base64(std::string_view der) {
  // Reserves 4 characters for each started 3-byte group, plus the NUL that EVP_EncodeBlock writes.
  // For 5 bytes that is 9, and resizing to the returned count of 8 drops the NUL.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// One file of the archive after its data is known.
struct Planned {
  // Points into the caller's entry tree, which must stay alive and unchanged until the data has
  // been written.
  const XarEntry* entry;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string sha1;  // hex
};

// Gives each file a heap offset in depth-first order, and folders take no heap space. Example:
// with heap at 20 and files of 100 and 30 bytes, they get offsets 20 and 120, and heap ends at
// 150.
void Plan(const std::vector<XarEntry>& entries, std::vector<Planned>& out, std::uint64_t& heap) {
  for (const XarEntry& e : entries) {
    // Readers join names into paths, so an empty name, a slash, "." or ".." is refused here.
    if (e.name.empty() || e.name.find('/') != std::string::npos || e.name == "." || e.name == "..")
      throw PkgError("bad entry name: " + e.name);
    if (e.directory) {
      Plan(e.children, out, heap);
      continue;
    }
    Planned p{&e, 0, 0, {}};
    if (e.sourceFile.empty()) {
      p.size = e.bytes.size();
      p.sha1 = Hex(Sha1(e.bytes));
    } else {
      Fd fd(::open(e.sourceFile.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      if (!fd || ::fstat(fd.get(), &st) != 0) throw PkgError("cannot read " + e.sourceFile);
      // The size is fixed here. The write pass copies exactly this many bytes and throws if the
      // file has since become shorter.
      p.size = static_cast<std::uint64_t>(st.st_size);
      p.sha1 = DigestRange(fd.get(), 0, p.size, "sha1");
    }
    p.offset = heap;
    heap += p.size;
    out.push_back(std::move(p));
  }
}

// Must visit entries in the same order as Plan, because each plain file takes the next Planned by
// index. Ids start at 1 and follow the order in which entries appear.
void TocFiles(const std::vector<XarEntry>& entries, const std::vector<Planned>& planned, std::size_t& next,
              int& id, std::string& xml) {
  for (const XarEntry& e : entries) {
    char mode[16];
    // Keeps only the permission and special bits and prints them as four octal digits, for example
    // 0644.
    std::snprintf(mode, sizeof mode, "%04o", e.mode & 07777u);
    xml += "<file id=\"" + std::to_string(id++) + "\"><name>" + XmlEscape(e.name) + "</name><type>" +
           (e.directory ? "directory" : "file") + "</type><mode>" + mode +
           "</mode><uid>0</uid><gid>0</gid><user>root</user><group>wheel</group>";
    if (e.directory) {
      TocFiles(e.children, planned, next, id, xml);
    } else {
      const Planned& p = planned.at(next++);
      const std::string n = std::to_string(p.size);
      // Data is stored unchanged, so length equals size and the archived and extracted checksums
      // are the same SHA-1.
      xml += "<data><length>" + n + "</length><offset>" + std::to_string(p.offset) + "</offset><size>" + n +
             "</size><encoding style=\"application/octet-stream\"/><extracted-checksum style=\"sha1\">" + p.sha1 +
             "</extracted-checksum><archived-checksum style=\"sha1\">" + p.sha1 + "</archived-checksum></data>";
    }
    xml += "</file>";
  }
}

std::string Compress(const std::string& text, int level) {
  // compressBound gives the worst case for this input, and bound comes back holding the real
  // length, so the buffer is trimmed afterwards.
  uLongf bound = compressBound(static_cast<uLong>(text.size()));
  std::string out(bound, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), level) != Z_OK)
    throw PkgError("table compression failed");
  out.resize(bound);
  return out;
}

void PutBE(std::string& out, std::uint64_t value, int bytes) {
  // Writes the most significant byte first: value 0x0102 with 2 bytes appends 01 02.
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

// Uses lowercase, two digits per byte, so a 20-byte SHA-1 becomes the 40 characters that IsHex
// expects when reading.
std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Sha1(std::string_view bytes) { return Digest(bytes, EVP_sha1()); }
std::string Sha256(std::string_view bytes) { return Digest(bytes, EVP_sha256()); }

// Loops over partial preads. Reaching end of file before size bytes throws "short read".
std::string ReadAt(int fd, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw PkgError("short read");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

std::string DigestRange(int fd, std::uint64_t offset, std::uint64_t size, const char* algorithm) {
  // Any algorithm name other than "sha1" selects SHA-256.
  const EVP_MD* md = std::strcmp(algorithm, "sha1") == 0 ? EVP_sha1() : EVP_sha256();
  ssl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw PkgError("digest failed");
  // Being thread_local keeps the 64 KiB buffer off the stack while still letting several threads
  // digest at once.
  static thread_local char block[kBlock];
  while (size > 0) {
    const std::size_t want = size < kBlock ? static_cast<std::size_t>(size) : kBlock;
    const ssize_t n = ::pread(fd, block, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw PkgError("short read");
    EVP_DigestUpdate(ctx.get(), block, static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::uint64_t>(n);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &length) != 1) throw PkgError("digest failed");
  return Hex(std::string_view(reinterpret_cast<char*>(out), length));
}

std::uint64_t WriteXar(const std::string& path, const std::vector<XarEntry>& entries, const XarOptions& options) {
  // The padding comment's "<!--" and "-->" take 7 bytes, so padding P adds exactly P bytes: 10
  // gives "<!--", 3 spaces and "-->".
  if (options.tocPadding != 0 && options.tocPadding < 7) throw PkgError("table padding below 7 bytes");
  // Heap offsets start at 20 because the table's SHA-1 fills heap bytes 0 to 19, as the checksum
  // element declares.
  std::uint64_t heap = 20;
  XarArea signatureArea, timestampArea;
  if (options.signing) {
    signatureArea = {heap, options.signing->signatureSize};
    heap += signatureArea.size;
    if (options.signing->timestamp) {
      timestampArea = {heap, kTimestampAreaSize};
      heap += timestampArea.size;
    }
  }
  std::vector<Planned> planned;
  // Every offset must be known here, before the table text that records them is built.
  Plan(entries, planned, heap);

  char created[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // The creation time is UTC and has no zone suffix.
  std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar><toc><creation-time>";
  xml += created;
  xml += "</creation-time><checksum style=\"sha1\"><offset>0</offset><size>20</size></checksum>";
  if (options.signing) {
    xml += "<signature style=\"RSA\"><offset>" + std::to_string(signatureArea.offset) + "</offset><size>" +
           std::to_string(signatureArea.size) +
           "</size><KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><X509Data>";
    for (const std::string& der : options.signing->certificates)
      xml += "<X509Certificate>" + Base64(der) + "</X509Certificate>";
    xml += "</X509Data></KeyInfo></signature>";
    if (options.signing->timestamp)
      xml += "<x-timestamp style=\"RFC3161\"><offset>" + std::to_string(timestampArea.offset) + "</offset><size>" +
             std::to_string(timestampArea.size) + "</size></x-timestamp>";
  }
  std::size_t next = 0;
  int id = 1;
  TocFiles(entries, planned, next, id, xml);
  xml += "</toc></xar>\n";
  // The padding follows the closing tag and is counted in the uncompressed size written to the
  // header.
  if (options.tocPadding >= 7) xml += "<!--" + std::string(options.tocPadding - 7, ' ') + "-->";

  const std::string stored = Compress(xml, options.tocLevel);
  std::string prefix = Sha1(stored);
  if (options.signing) {
    // Signs the compressed table bytes. The signature must have the size already written into the
    // table, or every later offset would be off.
    const std::string signature = options.signing->sign(stored);
    if (signature.size() != signatureArea.size) throw PkgError("signature of unexpected size");
    prefix += signature;
    if (options.signing->timestamp) {
      // The timestamp token covers the signature and is zero-padded to the fixed area size.
      std::string token = options.signing->timestamp(signature);
      if (token.size() > kTimestampAreaSize) throw PkgError("timestamp token too large");
      token.resize(kTimestampAreaSize, '\0');
      prefix += token;
    }
  }
  std::string ticket;
  // The ticket is made from the SHA-256 of the compressed table and written after the heap,
  // outside every area the table lists.
  if (options.ticket) ticket = options.ticket(Sha256(stored));

  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) throw PkgError("cannot create " + path);
  std::string header;
  // The header fields, in order, are magic, header size, version 1, compressed table size,
  // uncompressed table size and checksum algorithm, 28 bytes in all.
  PutBE(header, kXarMagic, 4);
  PutBE(header, kXarHeaderSize, 2);
  PutBE(header, 1, 2);
  PutBE(header, stored.size(), 8);
  PutBE(header, xml.size(), 8);
  PutBE(header, 1, 4);  // SHA-1
  WriteAll(out.get(), header.data(), header.size());
  WriteAll(out.get(), stored.data(), stored.size());
  // The prefix fills the first heap areas in offset order (checksum, then signature, then
  // timestamp), matching the offsets given to them above.
  WriteAll(out.get(), prefix.data(), prefix.size());
  std::string block;
  // File data follows in Plan order, so each file lands at its planned offset.
  for (const Planned& p : planned) {
    if (p.entry->sourceFile.empty()) {
      WriteAll(out.get(), p.entry->bytes.data(), p.entry->bytes.size());
      continue;
    }
    Fd in(::open(p.entry->sourceFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw PkgError("cannot read " + p.entry->sourceFile);
    std::uint64_t left = p.size;
    block.resize(kBlock);
    while (left > 0) {
      const ssize_t n = ::read(in.get(), block.data(), left < kBlock ? static_cast<std::size_t>(left) : kBlock);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw PkgError("source changed: " + p.entry->sourceFile);
      WriteAll(out.get(), block.data(), static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
    }
  }
  WriteAll(out.get(), ticket.data(), ticket.size());
  // The data is flushed to disk before the size is returned, and a failed fsync throws.
  if (::fsync(out.get()) != 0) throw PkgError("cannot flush " + path);
  // Adds the header constant, the compressed table, heap (which already counts the checksum,
  // signature and timestamp areas) and the ticket.
  return kXarHeaderSize + stored.size() + heap + ticket.size();
}

// ---- reading ----

namespace {

using ReadFn = std::function<std::string(std::uint64_t, std::size_t)>;

// Accepts decimal digits only. Allowing at most 18 of them keeps the value below 10^18, so the
// multiply cannot overflow.
std::uint64_t Number(const XmlNode* node, const char* what) {
  if (node == nullptr || node->text.empty() || node->text.size() > 18) throw PkgError(std::string("bad ") + what);
  std::uint64_t value = 0;
  for (char c : node->text) {
    if (c < '0' || c > '9') throw PkgError(std::string("bad ") + what);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Both the offset and the size child are required.
XarArea Area(const XmlNode& node) { return {Number(node.child("offset"), "offset"), Number(node.child("size"), "size")}; }

// Requires the exact length and lowercase digits only, matching what Hex writes: "AB" fails.
bool IsHex(const std::string& s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Flattens the file tree into toc.files with slash-joined paths, each folder before its contents.
// The file count limit covers the whole tree, because every call shares toc.files.
void ReadFiles(const XmlNode& parent, const std::string& prefix, std::size_t depth, XarToc& toc) {
  if (depth > 16) throw PkgError("folders nested too deep");
  for (const XmlNode* f : parent.all("file")) {
    if (toc.files.size() >= kMaxTocFiles) throw PkgError("too many files");
    const XmlNode* name = f->child("name");
    const XmlNode* type = f->child("type");
    if (name == nullptr || type == nullptr) throw PkgError("file without name or type");
    const std::string& n = name->text;
    // Names with a slash, a NUL, "." or ".." are refused because they would alias or leave their
    // folder once joined into a path. A type element with any attribute is refused too.
    if (n.empty() || n.size() > 255 || n == "." || n == ".." || n.find('/') != std::string::npos ||
        n.find('\0') != std::string::npos || !type->attributes.empty())
      throw PkgError("refused file name");
    XarFile file;
    file.path = prefix.empty() ? n : prefix + "/" + n;
    if (file.path.size() > 1024) throw PkgError("path too long");
    if (type->text == "directory") file.directory = true;
    else if (type->text != "file") throw PkgError("refused entry type: " + type->text);
    // The mode is optional and is octal text of up to 6 digits. Values above 0777 are refused, so
    // "4755" (2541 decimal), which carries the setuid bit, fails.
    if (const XmlNode* mode = f->child("mode")) {
      if (mode->text.empty() || mode->text.size() > 6) throw PkgError("bad mode");
      for (char c : mode->text) {
        if (c < '0' || c > '7') throw PkgError("bad mode");
        file.mode = file.mode * 8 + static_cast<unsigned>(c - '0');
      }
      if (file.mode > 0777) throw PkgError("refused mode");
    }
    const XmlNode* data = f->child("data");
    if (file.directory && data != nullptr) throw PkgError("folder with data");
    if (data != nullptr) {
      XarData d;
      d.area = Area(*data);
      d.length = Number(data->child("length"), "length");
      const XmlNode* encoding = data->child("encoding");
      const XmlNode* archived = data->child("archived-checksum");
      const XmlNode* extracted = data->child("extracted-checksum");
      if (encoding == nullptr || archived == nullptr || extracted == nullptr) throw PkgError("incomplete data");
      if (const std::string* style = encoding->attribute("style")) d.encoding = *style;
      if (d.encoding != "application/octet-stream" && d.encoding != "application/x-gzip")
        throw PkgError("refused encoding");
      const std::string* as = archived->attribute("style");
      const std::string* es = extracted->attribute("style");
      if (as == nullptr || *as != "sha1" || es == nullptr || *es != "sha1") throw PkgError("refused checksum style");
      d.archivedSha1 = archived->text;
      d.extractedSha1 = extracted->text;
      if (!IsHex(d.archivedSha1, 40) || !IsHex(d.extractedSha1, 40)) throw PkgError("bad checksum");
      // Stored data is not transformed, so its length must equal its area size and its two
      // checksums must match.
      if (d.encoding == "application/octet-stream" && (d.length != d.area.size || d.archivedSha1 != d.extractedSha1))
        throw PkgError("stored data that differs from itself");
      file.data = std::move(d);
    } else if (!file.directory) {
      // A file with no data element is an empty file, with a zero-sized area and the SHA-1 of no
      // bytes.
      file.data = XarData{{0, 0}, 0, "application/octet-stream", Hex(Sha1("")), Hex(Sha1(""))};
      file.data->area.offset = 0;
    }
    // These are copied before file is moved into the list, because the recursion and checks below
    // still need them.
    const std::string path = file.path;
    const bool directory = file.directory;
    // Each path is compared against every file read so far, across all folders.
    for (const XarFile& other : toc.files)
      if (other.path == path) throw PkgError("duplicate path");
    toc.files.push_back(std::move(file));
    // The recursion runs after the push, so a folder's entry comes before its children. A plain
    // file that holds child files is refused.
    if (directory) ReadFiles(*f, path, depth + 1, toc);
    else if (f->child("file") != nullptr) throw PkgError("file with children");
  }
}

// readAt(offset, size) must return exactly size bytes or throw. fileSize bounds every area checked
// below.
XarToc Read(const ReadFn& readAt, std::uint64_t fileSize) {
  if (fileSize < kXarHeaderSize) throw PkgError("too short for a header");
  const std::string h = readAt(0, kXarHeaderSize);
  auto be = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(h[at + static_cast<std::size_t>(i)]);
    return v;
  };
  if (be(0, 4) != kXarMagic) throw PkgError("not a xar archive");
  const std::uint64_t headerSize = be(4, 2);
  const std::uint64_t storedSize = be(8, 8);
  const std::uint64_t tocSize = be(16, 8);
  // A header may be longer than the fields read here, up to 4096 bytes. The table starts right
  // after the declared header size.
  if (headerSize < kXarHeaderSize || headerSize > 4096 || be(6, 2) != 1) throw PkgError("unknown header");
  if (be(24, 4) != 1) throw PkgError("table checksum is not SHA-1");
  if (storedSize == 0 || storedSize > kMaxStoredToc || tocSize == 0 || tocSize > kMaxToc)
    throw PkgError("table size out of bounds");
  if (headerSize + storedSize > fileSize) throw PkgError("truncated table");
  XarToc toc;
  toc.stored = readAt(headerSize, static_cast<std::size_t>(storedSize));
  toc.heapStart = headerSize + storedSize;

  std::string xml(static_cast<std::size_t>(tocSize), '\0');
  uLongf produced = static_cast<uLongf>(tocSize);
  uLong consumed = static_cast<uLong>(storedSize);
  // Both counts must match exactly, so a table that inflates to fewer bytes than stated, or leaves
  // compressed bytes unused, is refused.
  if (uncompress2(reinterpret_cast<Bytef*>(xml.data()), &produced, reinterpret_cast<const Bytef*>(toc.stored.data()),
                  &consumed) != Z_OK ||
      produced != tocSize || consumed != storedSize)
    throw PkgError("table does not inflate to its stated size");

  const std::optional<XmlNode> root = ParseXml(xml);
  if (!root || root->name != "xar") throw PkgError("table is not a xar table");
  const XmlNode* t = root->child("toc");
  if (t == nullptr) throw PkgError("no table");
  const XmlNode* checksum = t->child("checksum");
  if (checksum == nullptr) throw PkgError("no table checksum");
  const std::string* style = checksum->attribute("style");
  if (style == nullptr || *style != "sha1") throw PkgError("table checksum is not SHA-1");
  toc.checksum = Area(*checksum);
  if (toc.checksum.size != 20) throw PkgError("bad table checksum size");

  std::uint64_t end = 0;
  // Each term is checked against fileSize before they are added, so the sum cannot overflow. end
  // records the farthest heap byte any area reaches.
  auto within = [&](const XarArea& a) {
    if (a.offset > fileSize || a.size > fileSize || toc.heapStart + a.offset + a.size > fileSize)
      throw PkgError("area beyond the end of the file");
    if (a.offset + a.size > end) end = a.offset + a.size;
  };
  within(toc.checksum);
  // The stored checksum is compared with the SHA-1 of the compressed bytes as read from the file,
  // not of the inflated text.
  if (readAt(toc.heapStart + toc.checksum.offset, 20) != Sha1(toc.stored)) throw PkgError("table checksum mismatch");

  // At most one signature and one timestamp are allowed, so the single child lookups below see the
  // only one.
  if (t->all("signature").size() > 1 || t->all("x-timestamp").size() > 1) throw PkgError("repeated signature");
  if (const XmlNode* signature = t->child("signature")) {
    const std::string* s = signature->attribute("style");
    if (s == nullptr || *s != "RSA") throw PkgError("refused signature style");
    toc.signature = Area(*signature);
    if (toc.signature->size == 0 || toc.signature->size > 1024) throw PkgError("bad signature size");
    within(*toc.signature);
    const XmlNode* info = signature->child("KeyInfo");
    const XmlNode* x509 = info != nullptr ? info->child("X509Data") : nullptr;
    if (x509 == nullptr) throw PkgError("signature without certificates");
    for (const XmlNode* c : x509->all("X509Certificate")) {
      if (toc.certificates.size() >= kMaxCertificates) throw PkgError("too many certificates");
      std::string text;
      for (char ch : c->text)
        if (ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t') text += ch;
      // After whitespace is stripped, the text must be made of whole 4-character groups. It is
      // therefore at least 4 long, which keeps the padding checks below in range.
      if (text.empty() || text.size() % 4 != 0 || text.size() > 65536) throw PkgError("bad certificate");
      std::string der(text.size() / 4 * 3, '\0');
      const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      if (n < 0) throw PkgError("bad certificate");
      std::size_t length = static_cast<std::size_t>(n);
      // EVP_DecodeBlock counts '=' padding as zero bytes: "QQ==" decodes to 3, and the two '='
      // bring the length down to 1.
      if (text.back() == '=') --length;
      if (text[text.size() - 2] == '=') --length;
      der.resize(length);
      toc.certificates.push_back(std::move(der));
    }
    if (toc.certificates.empty()) throw PkgError("signature without certificates");
  }
  if (const XmlNode* timestamp = t->child("x-timestamp")) {
    // A timestamp is accepted only alongside a signature.
    if (!toc.signature) throw PkgError("timestamp without signature");
    toc.timestamp = Area(*timestamp);
    if (toc.timestamp->size == 0 || toc.timestamp->size > 65536) throw PkgError("bad timestamp size");
    within(*toc.timestamp);
  }
  ReadFiles(*t, "", 0, toc);
  std::vector<XarArea> areas = {toc.checksum};
  if (toc.signature) areas.push_back(*toc.signature);
  if (toc.timestamp) areas.push_back(*toc.timestamp);
  for (const XarFile& f : toc.files)
    if (f.data) {
      within(f.data->area);
      // Empty files are left out of the overlap check, since they share offset 0 with the
      // checksum.
      if (f.data->area.size > 0) areas.push_back(f.data->area);
    }
  // No two areas share a byte, so checking every file reads the heap at most once.
  std::sort(areas.begin(), areas.end(), [](const XarArea& a, const XarArea& b) { return a.offset < b.offset; });
  // After sorting by offset, each area must end at or before the point where the next one starts.
  for (std::size_t i = 1; i < areas.size(); ++i)
    if (areas[i - 1].offset + areas[i - 1].size > areas[i].offset) throw PkgError("overlapping areas");
  // heapEnd is the end of the farthest listed area. Bytes after it, such as a ticket, belong to no
  // area.
  toc.heapEnd = toc.heapStart + end;
  return toc;
}

}  // namespace

XarToc ReadXarToc(int fd, std::uint64_t fileSize) {
  // Every read is a positioned read of the descriptor, so its file offset is left unchanged.
  return Read([fd](std::uint64_t offset, std::size_t size) { return ReadAt(fd, offset, size); }, fileSize);
}

XarToc ReadXarToc(std::string_view bytes) {
  return Read(
      [bytes](std::uint64_t offset, std::size_t size) {
        // The test compares size with the bytes remaining rather than adding offset and size, so
        // it cannot overflow. The view must stay valid for the whole call.
        if (offset > bytes.size() || size > bytes.size() - offset) throw PkgError("short read");
        return std::string(bytes.substr(static_cast<std::size_t>(offset), size));
      },
      bytes.size());
}

}  // namespace qv::pkg
