/*
 * Signs an ELF file, or a bundle's main executable, by appending the block that format.h
 * describes. Sign first checks the identifier, takes the team from the leaf certificate, and
 * requires the carried certificates to form exactly one chain; for a folder it then opens the
 * bundle and scans its contents into seal entries. SignImage finds the image end, builds and
 * encodes the directory, and has SignDirectory make a detached CMS over those exact directory
 * bytes. It then truncates any old block and writes the new one. Every failure is reported by
 * throwing SignError.
 */
#include "platform/codesign/sign.h"

#include "platform/codesign/bundle.h"
#include "platform/codesign/chain.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::codesign {
namespace {

using platform::ScopedFD;

// Opens path for reading and throws with the path named, so callers never see a null BIO.
ssl::Bio ReadBio(const std::string& path) {
  ssl::Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) throw SignError("cannot read " + path);
  return bio;
}

// The length returned by EVP_Digest is not checked, since a SHA-256 digest is always the 32 bytes
// of Digest.
Digest Sha256(std::string_view bytes) {
  Digest d{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &length, EVP_sha256(), nullptr) != 1)
    throw SignError("digest failed");
  return d;
}

// The numeric OSStatus, for error text.
std::string Describe(OSStatus status) { return "status " + std::to_string(status); }

// Signs the image open at `fd` in place: the old block, if any, goes; the new one is
// written after the image and the file is flushed.
void SignImage(int fd, const std::string& identifier, const std::string& team, const SigningIdentity& identity,
               const BundleParts* bundle, const std::vector<SealEntry>* seal) {
  struct stat st{};
  // A non-regular file is refused before anything is read or written. FileSource records this size
  // once.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw SignError("not a regular file");
  FileSource source(fd, static_cast<std::uint64_t>(st.st_size));
  std::uint64_t imageEnd = 0;
  Block old;
  // The old block is read only to learn imageEnd, and its contents are dropped. A BadFormat
  // result, such as trailing bytes that are not a block, stops signing instead of cutting that
  // data away.
  const OSStatus read = ReadSignature(source, imageEnd, old);
  if (read != kStatusOK && read != kStatusUnsigned)
    throw SignError("not an ELF file followed by nothing or by one signature (" + Describe(read) + ")");

  Directory d;
  d.identifier = identifier;
  d.team = team;
  // The directory must be complete and encoded before signing, because the CMS covers its exact
  // bytes.
  d.codeLimit = imageEnd;
  if (!DigestOf(fd, imageEnd, d.codeDigest)) throw SignError("cannot read the image");
  Block block;
  if (bundle != nullptr) {
    d.bundle = true;
    d.infoPlistDigest = Sha256(bundle->infoPlist);
    // Sign passes seal whenever it passes bundle, so dereferencing it here depends on that
    // pairing.
    block.seal = EncodeSeal(*seal);
    // This mirrors the kMaxSeal limit in ReadSignature, and the check on 513 mirrors kMaxCms, so a
    // file signed here can be read back. The directory needs no such check: at most 8 + 256 + 65 +
    // 8 + 32 + 64 = 433 bytes, under kMaxDirectory.
    if (block.seal.size() > kMaxSeal) throw SignError("too many entries to seal");
    d.sealDigest = Sha256(block.seal);
  }
  block.directory = EncodeDirectory(d);
  block.cms = SignDirectory(block.directory, identity);
  if (block.cms.size() > kMaxCms) throw SignError("signature too large");
  const std::string bytes = EncodeBlock(block);
  // Truncating before the write ensures only the new block follows the image, even when it is
  // shorter than the old one.
  if (::ftruncate(fd, static_cast<off_t>(imageEnd)) != 0)
    throw SignError(std::string("cannot write the file: ") + std::strerror(errno));
  // pwrite may write only part of the data, so the loop continues from at and retries on EINTR. A
  // zero-byte write counts as a failure.
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(imageEnd + at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw SignError(std::string("cannot write the file: ") + std::strerror(errno));
    at += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) throw SignError(std::string("cannot flush the file: ") + std::strerror(errno));
}

}  // namespace

SigningIdentity LoadIdentity(const std::string& keyPath, const std::string& certPath,
                             const std::vector<std::string>& chainPaths) {
  SigningIdentity id;
  ssl::Bio keyBio = ReadBio(keyPath);
  id.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!id.key) throw SignError("no key in " + keyPath);
  ssl::Bio certBio = ReadBio(certPath);
  id.leaf.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!id.leaf) throw SignError("no certificate in " + certPath);
  // The key is checked against the leaf's public key before any chain file is read.
  if (X509_check_private_key(id.leaf.get(), id.key.get()) != 1) throw SignError("the key does not match " + certPath);
  for (const std::string& path : chainPaths) {
    ssl::Bio bio = ReadBio(path);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) id.chain.emplace_back(cert);
  }
  // Clears the error left on the queue when the PEM reads above reach the end of each chain file.
  ERR_clear_error();
  return id;
}

std::string TeamOf(const SigningIdentity& identity) {
  X509_NAME* name = X509_get_subject_name(identity.leaf.get());
  const int at = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1);
  // The search from -1 finds the first OU, and a second search from that index finds any later
  // one, so the leaf must have exactly one.
  if (at < 0 || X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, at) >= 0)
    throw SignError("the certificate has no single team (subject OU)");
  unsigned char* utf8 = nullptr;
  // The OU is converted to UTF-8; Sign then holds it to ValidTeam.
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) throw SignError("unreadable team");
  std::string team(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return team;
}

std::string SignDirectory(const std::string& directory, const SigningIdentity& identity) {
  ssl::CertStack chain(sk_X509_new_null());
  if (!chain) throw SignError("out of memory");
  for (const ssl::Cert& cert : identity.chain) {
    // Each certificate's reference count is raised before it is pushed onto the stack.
    if (X509_up_ref(cert.get()) != 1) throw SignError("out of memory");
    sk_X509_push(chain.get(), cert.get());
  }
  ssl::Bio in(BIO_new_mem_buf(directory.data(), static_cast<int>(directory.size())));
  // A failed memory BIO leaves cms null and reaches the same error path as a failed signing.
  // CMS_BINARY signs the bytes unchanged, CMS_DETACHED leaves the directory out of the output, and
  // CMS_NOSMIMECAP omits the S/MIME capabilities attribute.
  ssl::Cms cms(in ? CMS_sign(identity.leaf.get(), identity.key.get(), chain.get(), in.get(),
                             CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP)
                  : nullptr);
  if (!cms) {
    ERR_clear_error();
    throw SignError("CMS signing failed");
  }
  unsigned char* out = nullptr;
  const int n = i2d_CMS_ContentInfo(cms.get(), &out);
  if (n <= 0) throw SignError("CMS encoding failed");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

void Sign(const std::string& path, const std::string& identifier, const std::string& team,
          const SigningIdentity& identity) {
  if (!ValidIdentifier(identifier)) throw SignError("invalid signing identifier");
  // The identity checks all run before the path is opened, so a bad identity never touches the
  // file.
  const std::string leafTeam = TeamOf(identity);
  if (!ValidTeam(leafTeam)) throw SignError("invalid team in the certificate");
  // An empty team accepts the leaf's team. Either way leafTeam is what gets signed.
  if (!team.empty() && team != leafTeam) throw SignError("the certificate's team is " + leafTeam + ", not " + team);
  {
    // The leaf together with its chain is exactly the set that CarriesOneChain must accept. The
    // scope frees the stack before any file work starts.
    ssl::CertStack carried(sk_X509_new_null());
    if (!carried || X509_up_ref(identity.leaf.get()) != 1) throw SignError("out of memory");
    sk_X509_push(carried.get(), identity.leaf.get());
    for (const ssl::Cert& cert : identity.chain) {
      if (X509_up_ref(cert.get()) != 1) throw SignError("out of memory");
      sk_X509_push(carried.get(), cert.get());
    }
    if (!CarriesOneChain(identity.leaf.get(), carried.get()))
      throw SignError("the chain must be the certificate's issuers up to their root, and nothing else");
  }
  ScopedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw SignError("cannot open " + path + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw SignError("cannot read " + path);
  if (S_ISDIR(st.st_mode)) {
    BundleParts bundle;
    if (const OSStatus s = OpenBundle(fd.get(), true, bundle); s != kStatusOK)
      throw SignError("not a bundle with Contents/Info.plist naming its executable (" + Describe(s) + ")");
    std::vector<SealEntry> seal;
    if (const OSStatus s = ScanContents(bundle, seal); s != kStatusOK)
      throw SignError("cannot seal the bundle's contents (" + Describe(s) + ")");
    // The image written is the bundle's executable descriptor, not fd.
    SignImage(bundle.executable.get(), identifier, leafTeam, identity, &bundle, &seal);
    return;
  }
  ScopedFD file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!file.valid()) throw SignError("cannot open " + path + " for writing: " + std::strerror(errno));
  SignImage(file.get(), identifier, leafTeam, identity, nullptr, nullptr);
}

}  // namespace qv::codesign
