/*
 * Builds installer packages as XAR archives. Each holds a Distribution script and one component
 * folder with Bom, PackageInfo and gzip'd cpio Payload and Scripts streams, and may be signed,
 * timestamped and given a notarization ticket according to a named variant. BuildOnce writes the
 * two cpio streams to temporary files beside the output, composes the XML and the entry tree,
 * chooses signing material from the PKI folder by variant, and hands everything to WriteXar.
 * BuildPackage calls BuildOnce once, or, for an exact size, repeatedly while tuning a zero-filled
 * filler file and then the table padding. Afterwards it may flip one byte in the table or in each
 * payload, or append the stapled ticket's digest to a revoked-tickets list.
 */
#include "platform/pkg/package.h"

#include "platform/pkg/cpio.h"
#include "platform/pkg/crypto.h"
#include "platform/pkg/pki.h"
#include "platform/pkg/xar.h"
#include "platform/pkg/xml.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>

namespace qv::pkg {
namespace {

// The name-to-variant table. Because std::map keeps its keys sorted, VariantNames returns the
// names in sorted order.
const std::map<std::string, Variant>& Names() {
  static const std::map<std::string, Variant> names = {
      {"good", Variant::Good},
      {"unsigned", Variant::Unsigned},
      {"tampered", Variant::Tampered},
      {"tampered-table", Variant::TamperedTable},
      {"untrusted", Variant::Untrusted},
      {"expired", Variant::Expired},
      {"expired-timestamped", Variant::ExpiredTimestamped},
      {"other-publisher", Variant::OtherPublisher},
      {"no-timestamp", Variant::NoTimestamp},
      {"no-ticket", Variant::NoTicket},
      {"foreign-ticket", Variant::ForeignTicket},
      {"revoked-ticket", Variant::RevokedTicket},
  };
  return names;
}

// The hex SHA-256 of `size` zero bytes, hashed 64 KiB at a time so no large buffer is needed, and
// cached for each size. A size of 0 gives the digest of empty input.
std::string ZerosSha256(std::uint64_t size) {
  static std::map<std::uint64_t, std::string> known;  // a padded build asks a few times
  if (auto it = known.find(size); it != known.end()) return it->second;
  ssl::MdCtx ctx(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  static const std::string zeros(65536, '\0');
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
    EVP_DigestUpdate(ctx.get(), zeros.data(), n);
    left -= n;
  }
  unsigned char out[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &length);
  return known[size] = Hex(std::string_view(reinterpret_cast<char*>(out), length));
}

// "bin/x" becomes "./bin/x". An absolute path stays absolute, and Relative in CheckPayload refuses
// it.
std::string StoredName(const PayloadFile& f) { return f.path.compare(0, 1, "/") == 0 ? f.path : "./" + f.path; }

struct Signer {
  ssl::Key key;
  std::vector<ssl::Cert> chain;  // leaf first
};

// The issuer joins the chain only when it is not a root, so the chain is either the leaf alone or
// the leaf and its intermediate; a root is never included.
Signer LoadSigner(const std::string& pki, const char* leaf, const char* issuer, bool issuerIsRoot) {
  Signer s{LoadKey(pki + "/" + leaf + ".key"), {}};
  s.chain.push_back(LoadCert(pki + "/" + leaf + ".pem"));
  if (!issuerIsRoot) s.chain.push_back(LoadCert(pki + "/" + issuer + ".pem"));
  return s;
}

// Removes the file when it goes out of scope, even during unwinding, so both cpio files disappear
// once BuildOnce returns or throws.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::uint64_t BuildOnce(const PackageContent& content, const BuildRequest& request, std::uint64_t filler,
                        int tocLevel, std::size_t tocPadding) {
  TempFile payload{request.output + ".payload.tmp"};
  TempFile scripts{request.output + ".scripts.tmp"};
  // Counts data bytes: file contents, link target lengths and the filler, with folders adding
  // nothing. These are later rounded up to KiB, so 1025 bytes gives 2.
  std::uint64_t installBytes = filler;
  {
    // Each writer sits in its own block, so it is finished and destroyed before WriteXar reads its
    // file.
    GzipCpioWriter w(payload.path, content.payloadLevel);
    // The root entry "." comes first, a root-owned 0755 folder, which matches the first line of
    // BomText.
    w.add(".", S_IFDIR | 0755, 0, 0, {});
    for (const PayloadFile& f : content.files) {
      // A folder takes precedence over a link, and a link's stored data is its target.
      const unsigned type = f.directory ? S_IFDIR : !f.link.empty() ? S_IFLNK : S_IFREG;
      const std::string& data = f.directory ? std::string() : !f.link.empty() ? f.link : f.data;
      w.add(StoredName(f), type | (f.mode & 07777), f.uid, f.gid, data);
      installBytes += data.size();
    }
    if (filler > 0) w.addZeros("./filler", S_IFREG | 0644, filler);
    w.finish();
  }
  {
    // Scripts are always compressed at level 9. Each script is added only when it is not empty,
    // owned by 0:0 with mode 0755.
    GzipCpioWriter w(scripts.path, 9);
    w.add(".", S_IFDIR | 0755, 0, 0, {});
    if (!content.preinstall.empty()) w.add("./preinstall", S_IFREG | 0755, 0, 0, content.preinstall);
    if (!content.postinstall.empty()) w.add("./postinstall", S_IFREG | 0755, 0, 0, content.postinstall);
    for (const PayloadFile& f : content.scriptFiles) {
      if (!f.link.empty()) throw PkgError("no links beside the scripts: " + f.path);
      w.add(StoredName(f), (f.directory ? S_IFDIR : S_IFREG) | (f.mode & 07777), f.uid, f.gid,
            f.directory ? std::string() : f.data);
    }
    w.finish();
  }
  const std::string id = XmlEscape(content.identifier), version = XmlEscape(content.version);
  const std::string kbytes = std::to_string((installBytes + 1023) / 1024);
  // numberOfFiles counts the content files, plus one for the root ".", plus one more when a filler
  // exists.
  std::string info = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pkg-info format-version=\"2\" identifier=\"" + id +
                     "\" version=\"" + version + "\" install-location=\"/\" auth=\"root\">\n  <payload numberOfFiles=\"" +
                     std::to_string(content.files.size() + 1 + (filler > 0 ? 1 : 0)) + "\" installKBytes=\"" + kbytes +
                     "\"/>\n  <scripts>\n";
  if (!content.preinstall.empty()) info += "    <preinstall file=\"./preinstall\"/>\n";
  if (!content.postinstall.empty()) info += "    <postinstall file=\"./postinstall\"/>\n";
  info += "  </scripts>\n</pkg-info>\n";
  // Two builds of the same content never share a table, so never a ticket: revoking
  // one package's ticket must leave every other package alone.
  unsigned char nonce[16];
  // A failure to get random bytes throws rather than building the package with a predictable
  // table.
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw PkgError("no random bytes");
  const std::string distribution =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- build " + Hex(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce)) +
      " -->\n<installer-gui-script minSpecVersion=\"2\">\n  <title>" +
      XmlEscape(content.title) + "</title>\n  <options customize=\"never\" require-scripts=\"false\" hostArchitectures=\"x86_64\"/>\n"
      "  <choices-outline>\n    <line choice=\"default\">\n      <line choice=\"" + id + "\"/>\n    </line>\n  </choices-outline>\n"
      "  <choice id=\"default\"/>\n  <choice id=\"" + id + "\" visible=\"false\">\n    <pkg-ref id=\"" + id + "\"/>\n  </choice>\n"
      "  <pkg-ref id=\"" + id + "\" version=\"" + version + "\" onConclusion=\"none\" installKBytes=\"" + kbytes + "\">#" +
      XmlEscape(content.componentName) + "</pkg-ref>\n</installer-gui-script>\n";

  // Bom and PackageInfo carry their bytes inline; Payload and Scripts name the temporary files,
  // which WriteXar reads from disk.
  XarEntry component{content.componentName, true, 0755, {}, {}, {}};
  component.children.push_back({"Bom", false, 0644, BomText(content.files, filler), {}, {}});
  component.children.push_back({"PackageInfo", false, 0644, info, {}, {}});
  component.children.push_back({"Payload", false, 0644, {}, payload.path, {}});
  component.children.push_back({"Scripts", false, 0644, {}, scripts.path, {}});
  std::vector<XarEntry> entries;
  entries.push_back({"Distribution", false, 0644, distribution, {}, {}});
  entries.push_back(std::move(component));

  XarOptions options;
  // Level 9 with no padding for a normal build; level 0 with tuned padding when an exact size is
  // requested.
  options.tocLevel = tocLevel;
  options.tocPadding = tocPadding;
  const std::string& pki = request.pkiFolder;
  const Variant v = request.variant;
  // An Unsigned package gets no signature, no timestamp and no ticket.
  if (v != Variant::Unsigned) {
    // Untrusted signs with a leaf issued directly by its own root, so its chain is the leaf alone.
    // OtherPublisher and the two expired variants use different leaves under the installer CA;
    // every other variant uses the vendor leaf.
    Signer signer = v == Variant::Untrusted        ? LoadSigner(pki, pki::kUntrusted, pki::kUntrustedRoot, true)
                    : v == Variant::OtherPublisher ? LoadSigner(pki, pki::kOther, pki::kInstallerCA, false)
                    : (v == Variant::Expired || v == Variant::ExpiredTimestamped)
                        ? LoadSigner(pki, pki::kExpired, pki::kInstallerCA, false)
                        : LoadSigner(pki, pki::kVendor, pki::kInstallerCA, false);
    // Shared so the signing closure keeps the key alive after BuildOnce's locals are gone, however
    // often XarOptions is copied.
    auto shared = std::make_shared<Signer>(std::move(signer));
    XarSigning signing;
    // EVP_PKEY_get_size gives the largest signature the key can produce; for a 2048-bit RSA key
    // that is 256 bytes.
    signing.signatureSize = static_cast<std::size_t>(EVP_PKEY_get_size(shared->key.get()));
    for (const ssl::Cert& c : shared->chain) signing.certificates.push_back(Der(c.get()));
    signing.sign = [shared](std::string_view table) { return SignTable(shared->key.get(), table); };
    // Expired gets no timestamp, so its leaf has already expired with nothing to vouch for the
    // signing time.
    if (v != Variant::NoTimestamp && v != Variant::Expired) {
      // An expired leaf is stamped at a time it was still valid.
      std::time_t when = std::time(nullptr);
      if (v == Variant::ExpiredTimestamped) {
        std::tm tm{};
        ASN1_TIME_to_tm(X509_get0_notBefore(shared->chain.front().get()), &tm);
        // A not-before of T gives T + 86400 seconds, one day into the leaf's validity.
        when = timegm(&tm) + 86400;
      }
      auto tsaCert = std::make_shared<ssl::Cert>(LoadCert(pki + "/" + pki::kTimestamp + ".pem"));
      auto tsaKey = std::make_shared<ssl::Key>(LoadKey(pki + "/" + pki::kTimestamp + ".key"));
      // The closure stamps the signature bytes it is given, always at the fixed `when`.
      signing.timestamp = [tsaCert, tsaKey, when](std::string_view signature) {
        return MakeTimestamp(tsaCert->get(), tsaKey->get(), signature, when);
      };
    }
    options.signing = std::move(signing);
    if (v != Variant::NoTicket) {
      auto notaryCert = std::make_shared<ssl::Cert>(LoadCert(pki + "/" + pki::kNotary + ".pem"));
      auto notaryKey = std::make_shared<ssl::Key>(LoadKey(pki + "/" + pki::kNotary + ".key"));
      const bool foreign = v == Variant::ForeignTicket;
      // ForeignTicket signs the digest of a fixed, unrelated text instead of the table's, so
      // TicketValid's comparison of the statement fails.
      options.ticket = [notaryCert, notaryKey, foreign](std::string_view tableSha256) {
        const std::string named = foreign ? Sha256("the table of another package") : std::string(tableSha256);
        return MakeTicket(notaryCert->get(), notaryKey->get(), named);
      };
    }
  }
  return WriteXar(request.output, entries, options);
}

// XORs the lowest bit of one byte in place, so 0x41 becomes 0x40 and the file keeps its length.
void FlipByte(const std::string& path, std::uint64_t offset) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) throw PkgError("cannot reopen " + path);
  std::string byte = ReadAt(fd.get(), offset, 1);
  byte[0] = static_cast<char>(byte[0] ^ 0x01);
  if (::pwrite(fd.get(), byte.data(), 1, static_cast<off_t>(offset)) != 1) throw PkgError("cannot tamper");
}

}  // namespace

// Matches the exact spelling only; an unknown name gives nullopt.
std::optional<Variant> VariantNamed(const std::string& name) {
  const auto it = Names().find(name);
  if (it == Names().end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> VariantNames() {
  std::vector<std::string> names;
  for (const auto& [name, variant] : Names()) names.push_back(name);
  return names;
}

std::string BomText(const std::vector<PayloadFile>& files, std::uint64_t fillerSize) {
  // Each line holds the stored name, the kind (d, f or l), a four-digit octal mode, uid/gid, the
  // data size and the hex SHA-256, or "-" for a folder.
  std::string text = "qv-bom 1\n.\td\t0755\t0/0\t0\t-\n";
  for (const PayloadFile& f : files) {
    char mode[8];
    // 0755 becomes "0755" and 04755 becomes "4755"; the mask keeps the text within four digits.
    std::snprintf(mode, sizeof mode, "%04o", f.mode & 07777u);
    const bool link = !f.directory && !f.link.empty();
    const std::string& data = f.directory ? std::string() : link ? f.link : f.data;
    text += StoredName(f) + "\t" + (f.directory ? "d" : link ? "l" : "f") + "\t" + mode + "\t" + std::to_string(f.uid) +
            "/" + std::to_string(f.gid) + "\t" + std::to_string(data.size()) + "\t" +
            (f.directory ? "-" : Hex(Sha256(data))) + "\n";
  }
  // Matches the filler file that BuildOnce adds, with its digest computed without building the
  // data.
  if (fillerSize > 0)
    text += "./filler\tf\t0644\t0/0\t" + std::to_string(fillerSize) + "\t" + ZerosSha256(fillerSize) + "\n";
  return text;
}

std::string StapledTicketDigest(const std::string& package) {
  Fd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) throw PkgError("cannot read " + package);
  const XarToc toc = ReadXarToc(fd.get(), static_cast<std::uint64_t>(st.st_size));
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Everything after the heap counts as the stapled ticket. If nothing follows the heap, the
  // result is empty.
  if (toc.heapEnd >= size) return {};
  return DigestRange(fd.get(), toc.heapEnd, size - toc.heapEnd, "sha256");
}

std::uint64_t BuildPackage(const PackageContent& content, const BuildRequest& request) {
  std::uint64_t size = 0;
  if (!request.exactSize) {
    // A normal build uses a level-9 table, no padding and the content's own filler.
    size = BuildOnce(content, request, content.fillerSize, 9, 0);
  } else {
    // Stored (level 0) table and payload grow by exactly what is added, so the filler
    // brings the package close and a comment in the table makes up the last bytes.
    const std::uint64_t want = *request.exactSize;
    std::uint64_t filler = content.fillerSize;
    // The payload is stored uncompressed (level 0), so a larger filler grows the file by a
    // predictable amount.
    PackageContent stored = content;
    stored.payloadLevel = 0;
    for (int pass = 0;; ++pass) {
      size = BuildOnce(stored, request, filler, 0, 0);
      // Stops once the build is between 7 and 4096 bytes short of the target; the shortfall
      // becomes table padding, which may not be less than 7 (see the second loop).
      if (size + 7 <= want && want - size <= 4096) break;
      if (pass == 8) throw PkgError("cannot reach the requested size");
      // Aims 64 bytes below the target. With a target of 1,000,000 and a size of 990,000 the gap
      // is 9,936, so the filler grows by 9,936 and the next build lands about 64 bytes short.
      const std::int64_t gap = static_cast<std::int64_t>(want) - static_cast<std::int64_t>(size) - 64;
      // A shrink larger than the current filler would need a negative filler, so it throws.
      if (gap < 0 && static_cast<std::uint64_t>(-gap) > filler) throw PkgError("requested size is too small");
      filler = static_cast<std::uint64_t>(static_cast<std::int64_t>(filler) + gap);
    }
    std::size_t padding = static_cast<std::size_t>(want - size);
    for (int pass = 0;; ++pass) {
      size = BuildOnce(stored, request, filler, 0, padding);
      if (size == want) break;
      // Only a signature of variable length can move the size now; try again.
      const std::int64_t next = static_cast<std::int64_t>(padding) + static_cast<std::int64_t>(want) -
                                static_cast<std::int64_t>(size);
      if (pass == 8 || next < 7) throw PkgError("padding missed the requested size");
      padding = static_cast<std::size_t>(next);
    }
  }
  // Tampering happens after the size is final and replaces one byte without adding any, so the
  // returned size still holds.
  if (request.variant == Variant::Tampered || request.variant == Variant::TamperedTable) {
    Fd fd(::open(request.output.c_str(), O_RDONLY | O_CLOEXEC));
    const XarToc toc = ReadXarToc(fd.get(), size);
    if (request.variant == Variant::TamperedTable) {
      // The stored table starts right after the header, so for a 4000-byte table the flipped byte
      // is 2000 bytes past kXarHeaderSize.
      FlipByte(request.output, kXarHeaderSize + toc.stored.size() / 2);
    } else {
      // Flips the middle byte of the heap data of every file whose path ends in "/Payload".
      for (const XarFile& f : toc.files)
        if (f.path.size() >= 8 && f.path.compare(f.path.size() - 8, 8, "/Payload") == 0)
          FlipByte(request.output, toc.heapStart + f.data->area.offset + f.data->area.size / 2);
    }
  }
  if (request.variant == Variant::RevokedTicket) {
    if (request.revokedList.empty()) throw PkgError("a revoked ticket needs the revoked-tickets list");
    const std::string line = StapledTicketDigest(request.output) + "\n";
    // Appends, creating the list with mode 0644 if it is missing, so the digests already listed
    // are kept.
    Fd fd(::open(request.revokedList.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!fd || ::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw PkgError("cannot write " + request.revokedList);
  }
  return size;
}

}  // namespace qv::pkg
