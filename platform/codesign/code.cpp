/*
 * Verifies signed code and reports what its signature says. A Code holds a descriptor to a file, a
 * bundle folder or a running image. ImageOf turns it into the descriptor and size of the signed
 * executable, ReadDirectory parses the signature block and code directory from that, and VerifyCms
 * checks the CMS over the directory. CodeVerifier::CheckValidity then compares, in this order, the
 * image digest, a bundle's sealed resources, and the requirement's identifier, team and anchor.
 * Requirements have one fixed text form, built by RequirementText and parsed back by
 * RequirementCreateWithString, and CheckPath and CheckProcess chain creation, parsing and
 * checking.
 */
#include "platform/codesign/code.h"

#include "platform/codesign/bundle.h"
#include "platform/codesign/chain.h"
#include "platform/codesign/openssl.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qv::codesign {
namespace {

using platform::ScopedFD;

// RequirementText and RequirementCreateWithString both use these two pieces, so the text that one
// builds is exactly the text the other accepts.
constexpr std::string_view kIdentifierPrefix = "identifier \"";
constexpr std::string_view kMiddle = "\" and anchor apple generic and certificate leaf[subject.OU] = \"";

// ENOENT, ENOTDIR and ESRCH all mean that nothing is at the path (ESRCH can come from a proc entry
// of a vanished process), so they map to kStatusNotFound; every other errno, EACCES for one, is
// kStatusIO.
OSStatus OpenFailure(int error) {
  return error == ENOENT || error == ENOTDIR || error == ESRCH ? kStatusNotFound : kStatusIO;
}

// The one organizational unit of a certificate's subject, or empty when it has none or
// more than one.
std::string SubjectOU(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1);
  // Searching again from `at` finds a second OU if there is one; two OUs give an empty team, which
  // then cannot equal a directory's or requirement's team unless that team is empty too.
  if (at < 0 || X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, at) >= 0) return {};
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the converted text, which is copied into a std::string and freed
  // before returning.
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return text;
}

// With a null output pointer, i2d_X509_NAME allocates the buffer itself; an encoding failure gives
// an empty string, which Canonical treats as no match.
std::string DerOf(const X509_NAME* name) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_NAME(name, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// One DER element: tag, then the content's bounds. Only the short and the long length
// forms up to four bytes; anything else fails.
struct Der {
  // The bytes not yet read; each successful Next consumes one whole element from its front.
  std::string_view rest;
  bool Next(std::uint8_t& tag, std::string_view& content, std::string_view& whole) {
    if (rest.size() < 2) return false;
    tag = static_cast<std::uint8_t>(rest[0]);
    std::size_t length = static_cast<std::uint8_t>(rest[1]), header = 2;
    if (length & 0x80) {
      const std::size_t count = length & 0x7F;
      // The long form is accepted for 1 to 4 length bytes. For example, a header of 30 82 01 00
      // has count 2, giving length 256 and a header of 4 bytes.
      if (count == 0 || count > 4 || rest.size() < 2 + count) return false;
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<std::uint8_t>(rest[2 + i]);
      header += count;
    }
    // The check is written as a subtraction rather than header + length > size, so a four-byte
    // length near the size_t limit cannot wrap around and pass.
    if (length > rest.size() - header) return false;
    content = rest.substr(header, length);
    whole = rest.substr(0, header + length);
    rest.remove_prefix(header + length);
    return true;
  }
};

// Both version fields are 1 and the digest algorithms are exactly {SHA-256}: fields that
// the library reads past without judging.
bool FixedFields(std::string_view bytes) {
  std::uint8_t tag;
  std::string_view content, whole;
  Der top{bytes};
  // The path descends through the outer element, skips the content-type element, enters the
  // explicit wrapper and then the signed-data sequence, failing at the first tag that differs.
  if (!top.Next(tag, content, whole) || tag != 0x30) return false;
  Der info{content};
  if (!info.Next(tag, content, whole) || tag != 0x06 || !info.Next(tag, content, whole) || tag != 0xA0) return false;
  Der wrapper{content};
  if (!wrapper.Next(tag, content, whole) || tag != 0x30) return false;
  Der signedData{content};
  static constexpr std::string_view kVersion1("\x02\x01\x01", 3);
  static constexpr std::string_view kSha256Set("\x31\x0d\x30\x0b\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 15);
  // `whole` compares the full encoded element, header included, so a longer or differently encoded
  // version or digest-algorithm set fails even if it means the same.
  if (!signedData.Next(tag, content, whole) || whole != kVersion1) return false;
  if (!signedData.Next(tag, content, whole) || whole != kSha256Set) return false;
  std::string_view signerInfos;
  while (signedData.Next(tag, content, whole)) signerInfos = tag == 0x31 ? content : signerInfos;
  Der infos{signerInfos};
  if (!infos.Next(tag, content, whole) || tag != 0x30) return false;
  Der signer{content};
  return signer.Next(tag, content, whole) && whole == kVersion1;
}

// The parts of the CMS that its signature does not cover are held to the one form the
// signer writes, so that no byte of it can change unnoticed: DER that re-encodes to the
// same bytes, data as the content type, SHA-256 as the digest, the key's kind of
// signature, and the signer named by exactly its certificate's issuer bytes and serial
// (a name match alone ignores case). FixedFields has already run.
bool Canonical(CMS_ContentInfo* cms, std::string_view bytes, X509* leaf) {
  unsigned char* out = nullptr;
  const int n = i2d_CMS_ContentInfo(cms, &out);
  // A byte-exact match of the re-encoding rules out alternative encodings, trailing bytes and
  // anything else the parser tolerates but does not preserve.
  const bool same = n > 0 && std::string_view(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)) == bytes;
  OPENSSL_free(out);
  if (!same || OBJ_obj2nid(CMS_get0_eContentType(cms)) != NID_pkcs7_data) return false;
  // Index 0 is safe because VerifyCms has already required exactly one signer info.
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, nullptr);
  const ASN1_OBJECT* digestObject = nullptr;
  if (digest == nullptr) return false;
  X509_ALGOR_get0(&digestObject, nullptr, nullptr, digest);
  if (OBJ_obj2nid(digestObject) != NID_sha256) return false;
  // The signature algorithm names the key's kind and SHA-256.
  X509_ALGOR* signature = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, nullptr, &signature);
  const ASN1_OBJECT* signatureObject = nullptr;
  if (signature == nullptr) return false;
  X509_ALGOR_get0(&signatureObject, nullptr, nullptr, signature);
  const int signatureNid = OBJ_obj2nid(signatureObject);
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  const int keyType = key != nullptr ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  // EC keys must sign with ECDSA over SHA-256; RSA keys may be named either by the plain RSA
  // algorithm or by SHA-256 with RSA. Any other pairing, or a certificate without a readable key,
  // fails.
  if (!(keyType == EVP_PKEY_EC && signatureNid == NID_ecdsa_with_SHA256) &&
      !(keyType == EVP_PKEY_RSA && (signatureNid == NID_rsaEncryption || signatureNid == NID_sha256WithRSAEncryption)))
    return false;
  ASN1_OCTET_STRING* keyId = nullptr;
  X509_NAME* issuer = nullptr;
  ASN1_INTEGER* serial = nullptr;
  // A signer identified by key identifier leaves issuer and serial null and is rejected, because
  // only the issuer-and-serial form is compared here.
  if (CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial) != 1 || issuer == nullptr || serial == nullptr)
    return false;
  const std::string named = DerOf(issuer);
  return !named.empty() && named == DerOf(X509_get_issuer_name(leaf)) &&
         ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(leaf)) == 0;
}

// The parsed signature of one image: where the signed image ends, the raw block read from it, and
// its decoded code directory.
struct Signature {
  std::uint64_t imageEnd = 0;
  Block block;
  Directory directory;
};

// The image descriptor of a code: the file, the running image, or a bundle's main
// executable (whose parts are left in `bundle`).
OSStatus ImageOf(const Code& code, BundleParts& bundle, int& fd, std::uint64_t& size) {
  // For a bundle, `fd` points into `bundle.executable`, so the caller must keep `bundle` alive for
  // as long as it uses `fd`.
  if (code.kind() == Code::Kind::kBundle) {
    if (const OSStatus s = OpenBundle(code.fd(), false, bundle); s != kStatusOK) return s;
    fd = bundle.executable.get();
    size = bundle.executableSize;
    return kStatusOK;
  }
  // A file or a process image is used as is; the size from fstat bounds every later read.
  struct stat st{};
  if (::fstat(code.fd(), &st) != 0) return kStatusIO;
  if (!S_ISREG(st.st_mode)) return kStatusBadFormat;
  fd = code.fd();
  size = static_cast<std::uint64_t>(st.st_size);
  return kStatusOK;
}

// The block is read first and the directory decoded from the block's directory bytes, so the hash
// over `block.directory` and the decoded fields describe the same bytes.
OSStatus ReadDirectory(int fd, std::uint64_t size, Signature& out) {
  FileSource source(fd, size);
  if (const OSStatus s = ReadSignature(source, out.imageEnd, out.block); s != kStatusOK) return s;
  return DecodeDirectory(out.block.directory, out.directory);
}

Digest Sha256(std::string_view bytes) {
  Digest d{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &length, EVP_sha256(), nullptr);
  return d;
}

// The CMS verifies over the directory with exactly one signer, whose certificate is a
// code-signing certificate of the directory's team. The signer and the certificates
// the CMS carries are handed out for the anchor check.
OSStatus VerifyCms(const Signature& sig, ssl::Cert& signer, ssl::CertStack& carried) {
  const auto* p = reinterpret_cast<const unsigned char*>(sig.block.cms.data());
  ssl::Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sig.block.cms.size())));
  // Requiring `p` to land exactly at the end rejects trailing bytes after the CMS, and the type
  // and count checks reject anything but signed data with one signer.
  if (!cms || p != reinterpret_cast<const unsigned char*>(sig.block.cms.data()) + sig.block.cms.size() ||
      OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    ERR_clear_error();
    return kStatusSignatureInvalid;
  }
  // Before the library digests anything: with an unknown digest in the set, its
  // verification fails in a way that leaks (OpenSSL 3.0).
  if (!FixedFields(sig.block.cms)) return kStatusSignatureInvalid;
  // The directory bytes are the detached content, so the CMS signature covers exactly what
  // ReadDirectory decoded.
  ssl::Bio content(BIO_new_mem_buf(sig.block.directory.data(), static_cast<int>(sig.block.directory.size())));
  // The chain is judged by the requirement's anchor clause, not here: a signature by
  // another root is a valid signature that satisfies no requirement of ours.
  if (!content || CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                             CMS_BINARY | CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    ERR_clear_error();
    return kStatusSignatureInvalid;
  }
  ssl::BorrowedStack signers(CMS_get0_signers(cms.get()));
  if (!signers || sk_X509_num(signers.get()) != 1) return kStatusSignatureInvalid;
  X509* leaf = sk_X509_value(signers.get(), 0);
  if (!Canonical(cms.get(), sig.block.cms, leaf)) return kStatusSignatureInvalid;
  // The leaf must carry an extended key usage extension that lists code signing, and its one
  // subject OU must equal the team in the directory.
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0 ||
      SubjectOU(leaf) != sig.directory.team) {
    ERR_clear_error();
    return kStatusSignatureInvalid;
  }
  // The signers stack is borrowed from the CMS, so an extra reference lets `signer` outlive `cms`;
  // a failed up-ref is reported as kStatusIO.
  if (X509_up_ref(leaf) != 1) return kStatusIO;
  signer.reset(leaf);
  // CMS_get1_certs hands back a new stack that the caller owns; a CMS without certificates gives
  // null and fails here.
  carried.reset(CMS_get1_certs(cms.get()));
  if (!carried || !CarriesOneChain(leaf, carried.get())) return kStatusSignatureInvalid;
  return kStatusOK;
}

// The platform anchor: a regular, root-owned file that no one else may write.
ssl::Cert LoadAnchor(const std::string& path) {
  ScopedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st{};
  // Opening with O_NOFOLLOW and then running fstat on the same descriptor means the checks judge
  // the file that is actually read. Files over 64 KiB are refused before anything is allocated.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size > 64 * 1024)
    return nullptr;
  std::string pem(static_cast<std::size_t>(st.st_size), '\0');
  if (!FileSource(fd.get(), pem.size()).ReadAt(0, pem.data(), pem.size())) return nullptr;
  ssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Only the first PEM certificate is read. Parse errors leave a null Cert, and the error queue is
  // cleared either way.
  ssl::Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

// The carried chain ends in the anchor itself, and verifies up to it (issuers are
// certificate authorities, path lengths hold).
bool ChainsToAnchor(X509* leaf, STACK_OF(X509) * carried, X509* anchor) {
  bool carriesAnchor = false;
  // X509_cmp compares whole certificates, so the anchor must travel in the chain itself, not
  // merely a certificate with the same name.
  for (int i = 0; i < sk_X509_num(carried); ++i) carriesAnchor = carriesAnchor || X509_cmp(sk_X509_value(carried, i), anchor) == 0;
  if (!carriesAnchor) return false;
  ssl::Store store(X509_STORE_new());
  ssl::StoreCtx ctx(X509_STORE_CTX_new());
  // The store holds only the anchor, and the carried stack serves as the untrusted intermediates
  // for building the path from the leaf.
  if (!store || !ctx || X509_STORE_add_cert(store.get(), anchor) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf, carried) != 1)
    return false;
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

OSStatus CheckResources(const BundleParts& bundle, const Signature& sig) {
  // A bundle's resources can only be judged against a directory that was signed as a bundle's.
  if (!sig.directory.bundle) return kStatusBadBundle;
  // The seal bytes are checked against the signed digest before they are decoded, so DecodeSeal
  // only ever parses bytes the signature covers.
  if (Sha256(sig.block.seal) != sig.directory.sealDigest) return kStatusSignatureInvalid;
  std::vector<SealEntry> sealed, found;
  if (const OSStatus s = DecodeSeal(sig.block.seal, sealed); s != kStatusOK) return s;
  if (Sha256(bundle.infoPlist) != sig.directory.infoPlistDigest) return kStatusInfoPlistModified;
  if (const OSStatus s = ScanContents(bundle, found); s != kStatusOK) return s;
  // Both lists are sorted by path: the first difference names the fault.
  std::size_t i = 0, j = 0;
  while (i < sealed.size() || j < found.size()) {
    // An example: sealed {a, b} and found {a, c} match at a; then b < c, so b is missing and the
    // check stops there.
    if (j == found.size() || (i < sealed.size() && sealed[i].path < found[j].path)) return kStatusResourceMissing;
    if (i == sealed.size() || found[j].path < sealed[i].path) return kStatusResourceAdded;
    // Same path but a different entry, for example another digest or kind, is a modification.
    if (!(sealed[i] == found[j])) return kStatusResourceModified;
    ++i, ++j;
  }
  return kStatusOK;
}

}  // namespace

// The certificates that the CMS carries are exactly one chain: the signer, each
// certificate's issuer after it, a self-signed root last, every signature in it
// valid. Nothing unused travels along, so no byte of the block goes unchecked.
bool CarriesOneChain(X509* signer, STACK_OF(X509) * carried) {
  const int count = sk_X509_num(carried);
  // At most 8 certificates are accepted; an empty stack, or one without the signer, ends with
  // `current` null and returns false.
  if (count < 1 || count > 8) return false;
  std::vector<bool> used(static_cast<std::size_t>(count), false);
  X509* current = nullptr;
  for (int i = 0; i < count; ++i) {
    if (X509_cmp(sk_X509_value(carried, i), signer) == 0) {
      current = sk_X509_value(carried, i);
      used[static_cast<std::size_t>(i)] = true;
    }
  }
  for (int length = 1; current != nullptr; ++length) {
    // Reaching a self-issued certificate ends the walk. It must verify under its own key, and
    // `length == count` proves that every carried certificate was used exactly once.
    if (X509_check_issued(current, current) == X509_V_OK) {
      EVP_PKEY* key = X509_get0_pubkey(current);
      const bool rootValid = key != nullptr && X509_verify(current, key) == 1;
      ERR_clear_error();
      // An example: signer, intermediate and root give count 3. The root is reached at length 3,
      // so 3 == 3 holds; an extra unrelated certificate would make count 4 and fail.
      return rootValid && length == count;
    }
    X509* issuer = nullptr;
    for (int i = 0; i < count && issuer == nullptr; ++i) {
      X509* candidate = sk_X509_value(carried, i);
      // Marking each certificate used stops it from serving twice, so the walk cannot loop and
      // ends within `count` steps.
      if (!used[static_cast<std::size_t>(i)] && X509_check_issued(candidate, current) == X509_V_OK) {
        issuer = candidate;
        used[static_cast<std::size_t>(i)] = true;
      }
    }
    EVP_PKEY* key = issuer != nullptr ? X509_get0_pubkey(issuer) : nullptr;
    if (key == nullptr || X509_verify(current, key) != 1) {
      ERR_clear_error();
      return false;
    }
    current = issuer;
  }
  ERR_clear_error();
  return false;
}

std::string RequirementText(std::string_view identifier, std::string_view team) {
  std::string text(kIdentifierPrefix);
  text += identifier;
  text += kMiddle;
  text += team;
  text += '"';
  return text;
}

OSStatus RequirementCreateWithString(std::string_view text, std::optional<Requirement>& out) {
  out.reset();
  // An example: for `identifier "a.b" and anchor apple generic and certificate leaf[subject.OU] =
  // "T"` the prefix is dropped, "a.b" is read up to the first quote, kMiddle must follow exactly,
  // and "T" is what remains before the final quote.
  if (text.substr(0, kIdentifierPrefix.size()) != kIdentifierPrefix) return kStatusRequirementInvalid;
  text.remove_prefix(kIdentifierPrefix.size());
  const std::size_t quote = text.find('"');
  if (quote == std::string_view::npos) return kStatusRequirementInvalid;
  const std::string_view identifier = text.substr(0, quote);
  text.remove_prefix(quote);
  if (text.substr(0, kMiddle.size()) != kMiddle) return kStatusRequirementInvalid;
  text.remove_prefix(kMiddle.size());
  if (text.empty() || text.back() != '"') return kStatusRequirementInvalid;
  const std::string_view team = text.substr(0, text.size() - 1);
  // The identifier and team are judged only after the exact text form has matched, so both the
  // form and the values must hold.
  if (!ValidIdentifier(identifier) || !ValidTeam(team)) return kStatusRequirementInvalid;
  out = Requirement{std::string(identifier), std::string(team)};
  return kStatusOK;
}

OSStatus Code::CreateWithPath(const std::string& path, std::optional<Code>& out) {
  out.reset();
  if (path.empty()) return kStatusParam;
  // O_NONBLOCK keeps open from waiting on a FIFO or similar, which the fstat check below then
  // rejects as kStatusBadFormat.
  ScopedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return OpenFailure(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return kStatusIO;
  // The kind is fixed here from what the descriptor is, and later checks branch on it: only
  // kBundle gets resource checks.
  if (S_ISDIR(st.st_mode)) {
    out.emplace(Code(Kind::kBundle, path, std::move(fd)));
  } else if (S_ISREG(st.st_mode)) {
    out.emplace(Code(Kind::kFile, path, std::move(fd)));
  } else {
    return kStatusBadFormat;
  }
  return kStatusOK;
}

OSStatus Code::CreateWithPid(pid_t pid, std::optional<Code>& out, const std::string& procRoot) {
  out.reset();
  if (pid <= 0) return kStatusParam;
  // An example: pid 42 with the default root opens /proc/42/exe; a pid of zero or below never
  // reaches the filesystem.
  const std::string exe = procRoot + "/" + std::to_string(pid) + "/exe";
  ScopedFD fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return OpenFailure(errno);
  return CreateWithImage(std::move(fd), out);
}

OSStatus Code::CreateWithImage(platform::ScopedFD image, std::optional<Code>& out) {
  out.reset();
  if (!image.valid()) return kStatusParam;
  struct stat st{};
  if (::fstat(image.get(), &st) != 0) return kStatusIO;
  if (!S_ISREG(st.st_mode)) return kStatusBadFormat;
  // A process image keeps no path; its checks read only through the descriptor.
  out.emplace(Code(Kind::kProcess, std::string(), std::move(image)));
  return kStatusOK;
}

OSStatus CopySigningInformation(const Code& code, SigningInformation& out) {
  // `out` is reset first, so on failure it holds defaults rather than a partial earlier result.
  out = SigningInformation{};
  BundleParts bundle;
  int fd = -1;
  std::uint64_t size = 0;
  if (const OSStatus s = ImageOf(code, bundle, fd, size); s != kStatusOK) return s;
  Signature sig;
  if (const OSStatus s = ReadDirectory(fd, size, sig); s != kStatusOK) return s;
  out.identifier = sig.directory.identifier;
  out.team = sig.directory.team;
  // The cdhash is taken over the raw directory bytes, so two codes have equal cdhashes only if
  // their directories match byte for byte.
  out.cdhash = Sha256(sig.block.directory);
  out.bundle = sig.directory.bundle;
  out.codeLimit = sig.directory.codeLimit;
  return kStatusOK;
}

CodeVerifier::CodeVerifier() : anchorPath_(kAnchorPath) {}

// The sysroot is prefixed to kAnchorPath as is, so a sysroot of "/mnt/img" gives
// "/mnt/img/etc/qv-platform/code-anchor.pem".
CodeVerifier CodeVerifier::ForSysroot(const std::string& sysroot) { return CodeVerifier(sysroot + kAnchorPath); }

OSStatus CodeVerifier::CheckValidity(const Code& code, std::uint32_t flags, const Requirement* requirement) const {
  // Any bit outside the two known flags fails before any file is read.
  if ((flags & ~(kCheckAllArchitectures | kStrictValidate)) != 0) return kStatusInvalidFlags;
  BundleParts bundle;
  int fd = -1;
  std::uint64_t size = 0;
  if (const OSStatus s = ImageOf(code, bundle, fd, size); s != kStatusOK) return s;
  Signature sig;
  if (const OSStatus s = ReadDirectory(fd, size, sig); s != kStatusOK) return s;
  ssl::Cert signer;
  ssl::CertStack carried;
  // The CMS is verified before the image is hashed, so the directory whose digests are compared
  // below is known to be signed.
  if (const OSStatus s = VerifyCms(sig, signer, carried); s != kStatusOK) return s;
  Digest image{};
  // The signed code limit must equal where the block says the image ends, so no bytes before the
  // block escape the digest.
  if (sig.directory.codeLimit != sig.imageEnd) return kStatusCodeModified;
  if (!DigestOf(fd, sig.imageEnd, image)) return kStatusIO;
  if (image != sig.directory.codeDigest) return kStatusCodeModified;
  if (code.kind() == Code::Kind::kBundle) {
    if (const OSStatus s = CheckResources(bundle, sig); s != kStatusOK) return s;
  }
  // With no requirement, a valid signature alone suffices and the anchor file is never read.
  if (requirement == nullptr) return kStatusOK;
  // The team is taken from the signing certificate, which VerifyCms has already tied to the
  // directory's team.
  if (sig.directory.identifier != requirement->identifier || SubjectOU(signer.get()) != requirement->team)
    return kStatusRequirementFailed;
  // The anchor is loaded on every check, so replacing the anchor file takes effect at the next
  // call.
  const ssl::Cert anchor = LoadAnchor(anchorPath_);
  if (!anchor || !ChainsToAnchor(signer.get(), carried.get(), anchor.get())) return kStatusRequirementFailed;
  return kStatusOK;
}

OSStatus CheckPath(const CodeVerifier& verifier, const std::string& path, std::string_view requirementText,
                   std::uint32_t flags) {
  std::optional<Code> code;
  if (const OSStatus s = Code::CreateWithPath(path, code); s != kStatusOK) return s;
  std::optional<Requirement> requirement;
  if (const OSStatus s = RequirementCreateWithString(requirementText, requirement); s != kStatusOK) return s;
  // A successful parse always fills `requirement`, so the pointer passed on is never null.
  return verifier.CheckValidity(*code, flags, &*requirement);
}

OSStatus CheckProcess(const CodeVerifier& verifier, pid_t pid, std::string_view requirementText) {
  std::optional<Code> code;
  if (const OSStatus s = Code::CreateWithPid(pid, code); s != kStatusOK) return s;
  std::optional<Requirement> requirement;
  if (const OSStatus s = RequirementCreateWithString(requirementText, requirement); s != kStatusOK) return s;
  // Flags are 0 here, and a process image is never a bundle, so only the image and the requirement
  // are checked.
  return verifier.CheckValidity(*code, 0, &*requirement);
}

}  // namespace qv::codesign
