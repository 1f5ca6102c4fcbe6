#include "platform/codesign/code.h"

#include "platform/codesign/bundle.h"
#include "platform/codesign/openssl.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace qv::codesign {
namespace {

using platform::ScopedFD;

constexpr std::string_view kIdentifierPrefix = "identifier \"";
constexpr std::string_view kMiddle = "\" and anchor apple generic and certificate leaf[subject.OU] = \"";

OSStatus OpenFailure(int error) {
  return error == ENOENT || error == ENOTDIR || error == ESRCH ? kStatusNotFound : kStatusIO;
}

// The one organizational unit of a certificate's subject, or empty when it has none or
// more than one.
std::string SubjectOU(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1);
  if (at < 0 || X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, at) >= 0) return {};
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return text;
}

struct Signature {
  std::uint64_t imageEnd = 0;
  Block block;
  Directory directory;
};

// The image descriptor of a code: the file, the running image, or a bundle's main
// executable (whose parts are left in `bundle`).
OSStatus ImageOf(const Code& code, BundleParts& bundle, int& fd, std::uint64_t& size) {
  if (code.kind() == Code::Kind::kBundle) {
    if (const OSStatus s = OpenBundle(code.fd(), false, bundle); s != kStatusOK) return s;
    fd = bundle.executable.get();
    size = bundle.executableSize;
    return kStatusOK;
  }
  struct stat st{};
  if (::fstat(code.fd(), &st) != 0) return kStatusIO;
  if (!S_ISREG(st.st_mode)) return kStatusBadFormat;
  fd = code.fd();
  size = static_cast<std::uint64_t>(st.st_size);
  return kStatusOK;
}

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
  if (!cms || p != reinterpret_cast<const unsigned char*>(sig.block.cms.data()) + sig.block.cms.size() ||
      OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    ERR_clear_error();
    return kStatusSignatureInvalid;
  }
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
  if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0 ||
      SubjectOU(leaf) != sig.directory.team) {
    ERR_clear_error();
    return kStatusSignatureInvalid;
  }
  if (X509_up_ref(leaf) != 1) return kStatusIO;
  signer.reset(leaf);
  carried.reset(CMS_get1_certs(cms.get()));
  if (!carried) carried.reset(sk_X509_new_null());
  return carried ? kStatusOK : kStatusIO;
}

// The platform anchor: a regular, root-owned file that no one else may write.
ssl::Cert LoadAnchor(const std::string& path) {
  ScopedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size > 64 * 1024)
    return nullptr;
  std::string pem(static_cast<std::size_t>(st.st_size), '\0');
  if (!FileSource(fd.get(), pem.size()).ReadAt(0, pem.data(), pem.size())) return nullptr;
  ssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ssl::Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

bool ChainsToAnchor(X509* leaf, STACK_OF(X509) * carried, X509* anchor) {
  ssl::Store store(X509_STORE_new());
  ssl::StoreCtx ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), anchor) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), leaf, carried) != 1)
    return false;
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

OSStatus CheckResources(const BundleParts& bundle, const Signature& sig) {
  if (!sig.directory.bundle) return kStatusBadBundle;
  if (Sha256(sig.block.seal) != sig.directory.sealDigest) return kStatusSignatureInvalid;
  std::vector<SealEntry> sealed, found;
  if (const OSStatus s = DecodeSeal(sig.block.seal, sealed); s != kStatusOK) return s;
  if (Sha256(bundle.infoPlist) != sig.directory.infoPlistDigest) return kStatusInfoPlistModified;
  if (const OSStatus s = ScanContents(bundle, found); s != kStatusOK) return s;
  // Both lists are sorted by path: the first difference names the fault.
  std::size_t i = 0, j = 0;
  while (i < sealed.size() || j < found.size()) {
    if (j == found.size() || (i < sealed.size() && sealed[i].path < found[j].path)) return kStatusResourceMissing;
    if (i == sealed.size() || found[j].path < sealed[i].path) return kStatusResourceAdded;
    if (!(sealed[i] == found[j])) return kStatusResourceModified;
    ++i, ++j;
  }
  return kStatusOK;
}

}  // namespace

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
  if (!ValidIdentifier(identifier) || !ValidTeam(team)) return kStatusRequirementInvalid;
  out = Requirement{std::string(identifier), std::string(team)};
  return kStatusOK;
}

OSStatus Code::CreateWithPath(const std::string& path, std::optional<Code>& out) {
  out.reset();
  if (path.empty()) return kStatusParam;
  ScopedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return OpenFailure(errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return kStatusIO;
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
  out.emplace(Code(Kind::kProcess, std::string(), std::move(image)));
  return kStatusOK;
}

OSStatus CopySigningInformation(const Code& code, SigningInformation& out) {
  out = SigningInformation{};
  BundleParts bundle;
  int fd = -1;
  std::uint64_t size = 0;
  if (const OSStatus s = ImageOf(code, bundle, fd, size); s != kStatusOK) return s;
  Signature sig;
  if (const OSStatus s = ReadDirectory(fd, size, sig); s != kStatusOK) return s;
  out.identifier = sig.directory.identifier;
  out.team = sig.directory.team;
  out.cdhash = Sha256(sig.block.directory);
  out.bundle = sig.directory.bundle;
  out.codeLimit = sig.directory.codeLimit;
  return kStatusOK;
}

CodeVerifier::CodeVerifier() : anchorPath_(kAnchorPath) {}

CodeVerifier CodeVerifier::ForSysroot(const std::string& sysroot) { return CodeVerifier(sysroot + kAnchorPath); }

OSStatus CodeVerifier::CheckValidity(const Code& code, std::uint32_t flags, const Requirement* requirement) const {
  if ((flags & ~(kCheckAllArchitectures | kStrictValidate)) != 0) return kStatusInvalidFlags;
  BundleParts bundle;
  int fd = -1;
  std::uint64_t size = 0;
  if (const OSStatus s = ImageOf(code, bundle, fd, size); s != kStatusOK) return s;
  Signature sig;
  if (const OSStatus s = ReadDirectory(fd, size, sig); s != kStatusOK) return s;
  ssl::Cert signer;
  ssl::CertStack carried;
  if (const OSStatus s = VerifyCms(sig, signer, carried); s != kStatusOK) return s;
  Digest image{};
  if (sig.directory.codeLimit != sig.imageEnd) return kStatusCodeModified;
  if (!DigestOf(fd, sig.imageEnd, image)) return kStatusIO;
  if (image != sig.directory.codeDigest) return kStatusCodeModified;
  if (code.kind() == Code::Kind::kBundle) {
    if (const OSStatus s = CheckResources(bundle, sig); s != kStatusOK) return s;
  }
  if (requirement == nullptr) return kStatusOK;
  if (sig.directory.identifier != requirement->identifier || SubjectOU(signer.get()) != requirement->team)
    return kStatusRequirementFailed;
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
  return verifier.CheckValidity(*code, flags, &*requirement);
}

OSStatus CheckProcess(const CodeVerifier& verifier, pid_t pid, std::string_view requirementText) {
  std::optional<Code> code;
  if (const OSStatus s = Code::CreateWithPid(pid, code); s != kStatusOK) return s;
  std::optional<Requirement> requirement;
  if (const OSStatus s = RequirementCreateWithString(requirementText, requirement); s != kStatusOK) return s;
  return verifier.CheckValidity(*code, 0, &*requirement);
}

}  // namespace qv::codesign
