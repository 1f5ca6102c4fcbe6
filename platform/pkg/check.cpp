/*
 * Decides what a flat package proves and prints the two tools' reports from that decision.
 * CheckPackage opens the file and runs Examine. Examine checks the table, each file's SHA-1, the
 * signature against the leaf, the chain at the timestamp's time or now, and any stapled ticket. It
 * fills a Verdict and stops at the first failure. CheckSignatureAnswer and AssessAnswer only
 * format a finished Verdict into text and an exit status.
 */
#include "platform/pkg/check.h"

#include "platform/pkg/crypto.h"
#include "platform/pkg/xar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>

namespace qv::pkg {
namespace {

constexpr const char* kRule = "------------------------------------------------------------------------";

// The match is exact, line by line. An unopenable list reads no lines and counts as not revoked.
bool Revoked(const std::string& list, const std::string& digest) {
  std::ifstream in(list);
  std::string line;
  while (std::getline(in, line))
    if (line == digest) return true;
  return false;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Each failure returns at once and leaves the later Verdict fields at their defaults. For example,
// NoSignature leaves the chain empty and the ticket None.
void Examine(int fd, std::uint64_t size, const std::string& platform, bool consultRevocation, Verdict& v) {
  XarToc toc;
  try {
    toc = ReadXarToc(fd, size);
  } catch (const PkgError& e) {
    v.status = Verdict::Status::Invalid;
    v.problem = "checksum did not verify";
    return;
  }
  for (const XarFile& f : toc.files) {
    // Entries without data, such as folders, have nothing to hash.
    if (!f.data) continue;
    // Archived offsets are relative to the heap, hence heapStart is added.
    if (DigestRange(fd, toc.heapStart + f.data->area.offset, f.data->area.size, "sha1") != f.data->archivedSha1) {
      v.status = Verdict::Status::Invalid;
      v.problem = "checksum did not verify";
      return;
    }
  }
  if (!toc.signature) {
    v.status = Verdict::Status::NoSignature;
    return;
  }
  std::vector<ssl::Cert> certs;
  for (const std::string& der : toc.certificates) {
    ssl::Cert c = FromDer(der);
    if (!c) {
      v.status = Verdict::Status::BadSignature;
      return;
    }
    certs.push_back(std::move(c));
  }
  const std::string signature = ReadAt(fd, toc.heapStart + toc.signature->offset, toc.signature->size);
  // The first certificate is the leaf, and the signature covers the stored table bytes.
  if (!TableSignatureValid(certs.front().get(), toc.stored, signature)) {
    v.status = Verdict::Status::BadSignature;
    return;
  }
  const std::vector<ssl::Cert> roots = LoadCerts(platform + "/roots.pem");
  if (toc.timestamp) {
    const std::string token = ReadAt(fd, toc.heapStart + toc.timestamp->offset, toc.timestamp->size);
    // A token that does not verify leaves timestamped false, so the chain is judged at the current
    // time.
    if (const auto when = TimestampTime(token, signature, roots)) {
      v.timestamped = true;
      v.timestamp = *when;
    }
  }
  std::vector<ssl::Cert> intermediates;
  // After this, certs holds moved-from entries except the front, which stays the leaf.
  for (std::size_t i = 1; i < certs.size(); ++i) intermediates.push_back(std::move(certs[i]));
  bool expired = false;
  const bool trusted = ChainTrusted(certs.front().get(), intermediates, roots,
                                    v.timestamped ? v.timestamp : std::time(nullptr), expired);
  // The fingerprint is the raw SHA-256 digest of the certificate, 32 bytes long.
  auto entry = [](X509* c) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(c, EVP_sha256(), md, &n);
    return ChainEntry{CommonName(c), NotAfter(c), std::string(reinterpret_cast<char*>(md), n)};
  };
  v.chain.push_back(entry(certs.front().get()));
  for (const ssl::Cert& c : intermediates) v.chain.push_back(entry(c.get()));
  if (trusted) {
    // The anchor is shown as the last link, as the platform does.
    const X509_NAME* top = X509_get_issuer_name(intermediates.empty() ? certs.front().get() : intermediates.back().get());
    for (const ssl::Cert& r : roots)
      if (X509_NAME_cmp(X509_get_subject_name(r.get()), top) == 0) {
        v.chain.push_back(entry(r.get()));
        break;
      }
  }
  // Expired is chosen only when the chain is not trusted and ChainTrusted reported an expiry.
  v.status = trusted ? Verdict::Status::Trusted : expired ? Verdict::Status::Expired : Verdict::Status::Untrusted;

  // Bytes past the heap are taken as the stapled ticket. For size 10000 and heapEnd 9000, the
  // ticket is 1000 bytes. One larger than kMaxTicket is Invalid without being read.
  if (toc.heapEnd < size) {
    if (size - toc.heapEnd > kMaxTicket) {
      v.ticket = Verdict::Ticket::Invalid;
      return;
    }
    const std::string ticket = ReadAt(fd, toc.heapEnd, static_cast<std::size_t>(size - toc.heapEnd));
    ssl::Cert notary;
    // A missing notary certificate is swallowed, leaving notary empty so the ticket counts as
    // Invalid.
    try {
      notary = LoadCert(platform + "/notary.pem");
    } catch (const PkgError&) {
    }
    if (!notary || !TicketValid(ticket, Sha256(toc.stored), notary.get(), roots)) {
      v.ticket = Verdict::Ticket::Invalid;
    } else if (consultRevocation && Revoked(platform + "/revoked-tickets", Hex(Sha256(ticket)))) {
      v.ticket = Verdict::Ticket::Revoked;
    } else {
      v.ticket = Verdict::Ticket::Valid;
    }
  }
}

}  // namespace

Verdict CheckPackage(const std::string& path, const std::string& platformFolder, bool consultRevocation) {
  Verdict v;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // An open, fstat or file-type failure returns the default Unreadable verdict.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return v;
  try {
    Examine(fd.get(), static_cast<std::uint64_t>(st.st_size), platformFolder, consultRevocation, v);
  } catch (const PkgError& e) {
    // A PkgError from any later step resets the verdict, so no partial chain or ticket survives.
    v = Verdict{};
    v.status = Verdict::Status::Invalid;
    v.problem = "checksum did not verify";
  }
  return v;
}

std::string PlatformFolderOfSelf() {
  char self[PATH_MAX];
  // readlink does not NUL-terminate, so the returned length builds the string.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "/etc/qv-platform";
  std::string path(self, static_cast<std::size_t>(n));
  // Three trailing components are removed: "/opt/qv/bin/tool" gives "/opt", then
  // "/opt/etc/qv-platform".
  for (int i = 0; i < 3; ++i) path = path.substr(0, path.find_last_of('/'));
  return path + "/etc/qv-platform";
}

ToolAnswer CheckSignatureAnswer(const std::string& path, const Verdict& v) {
  using S = Verdict::Status;
  ToolAnswer a;
  a.text = "Package \"" + BaseName(path) + "\":\n";
  // Unreadable replaces the heading. Invalid, BadSignature and NoSignature return without a chain.
  // Untrusted, Expired and Trusted fall through to list it.
  switch (v.status) {
    case S::Unreadable:
      a.text = "Error: could not open package " + path + "\n";
      a.status = 1;
      return a;
    case S::Invalid:
      a.text += "   Status: package is invalid (" + v.problem + ")\n";
      a.status = 1;
      return a;
    case S::BadSignature:
      a.text += "   Status: package is invalid (signature did not verify)\n";
      a.status = 1;
      return a;
    case S::NoSignature:
      a.text += "   Status: no signature\n";
      a.status = 1;
      return a;
    case S::Untrusted:
      a.text += "   Status: signed by untrusted certificate\n";
      a.status = 1;
      break;
    case S::Expired:
      a.text += "   Status: signed by a certificate that has since expired\n";
      a.status = 1;
      break;
    case S::Trusted:
      a.text += "   Status: signed by a developer certificate issued by Apple for distribution\n";
      // A revoked ticket still prints as notarized here, because this report does not consult
      // revocation.
      if (v.ticket == Verdict::Ticket::Valid || v.ticket == Verdict::Ticket::Revoked)
        a.text += "   Notarization: trusted by the Apple notary service\n";
      break;
  }
  if (v.timestamped) a.text += "   Signed with a trusted timestamp on: " + UtcText(v.timestamp) + "\n";
  a.text += "   Certificate Chain:\n";
  for (std::size_t i = 0; i < v.chain.size(); ++i) {
    const ChainEntry& e = v.chain[i];
    a.text += "    " + std::to_string(i + 1) + ". " + e.name + "\n       Expires: " + UtcText(e.expires) +
              "\n       SHA256 Fingerprint:\n";
    // Sixteen bytes per row, so a 32-byte fingerprint takes two rows of " XX" groups.
    for (std::size_t row = 0; row < e.sha256.size(); row += 16) {
      a.text += "          ";
      for (std::size_t j = row; j < row + 16 && j < e.sha256.size(); ++j) {
        char hex[4];
        // The buffer holds the space, two hex digits and the terminating NUL.
        std::snprintf(hex, sizeof hex, " %02X", static_cast<unsigned char>(e.sha256[j]));
        a.text += hex;
      }
      a.text += "\n";
    }
    a.text += "       " + std::string(kRule) + "\n";
  }
  a.text += "\n";
  return a;
}

ToolAnswer AssessAnswer(const std::string& path, const Verdict& v) {
  using S = Verdict::Status;
  ToolAnswer a;
  if (v.status == S::Unreadable) {
    a.text = path + ": No such file or directory\n";
    a.status = 1;
    return a;
  }
  const std::string origin = v.chain.empty() ? std::string() : "origin=" + v.chain.front().name + "\n";
  // Only a trusted chain with a valid ticket is accepted, with status 0.
  if (v.status == S::Trusted && v.ticket == Verdict::Ticket::Valid) {
    a.text = path + ": accepted\nsource=Notarized Developer ID\n" + origin;
    return a;
  }
  a.status = 3;
  a.text = path + ": rejected\n";
  if (v.status == S::Trusted) {
    // A trusted package whose ticket is None or Invalid is reported as unnotarized.
    a.text += v.ticket == Verdict::Ticket::Revoked ? "source=Notarization Revoked\n" : "source=Unnotarized Developer ID\n";
    a.text += origin;
  } else if (v.status == S::Invalid || v.status == S::BadSignature) {
    a.text += "source=Invalid Package\n";
  } else {
    // NoSignature, Untrusted and Expired all land here.
    a.text += "source=no usable signature\n";
  }
  return a;
}

}  // namespace qv::pkg
