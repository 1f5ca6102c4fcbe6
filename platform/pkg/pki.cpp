/*
 * Generates a fresh test certificate hierarchy with OpenSSL and writes each identity as a PEM
 * certificate and a PEM private key. MakeTestPki walks the Rows table in order and keeps each made
 * key and certificate in a map by stem, so later rows can be signed by earlier ones. NewKey picks
 * the key type, AddName fills the subject and AddExtension adds the v3 extensions. When a platform
 * folder is given, it then receives the trust files.
 */
#include "platform/pkg/pki.h"

#include "platform/pkg/crypto.h"
#include "platform/pkg/xar.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <map>
#include <vector>

namespace qv::pkg {
namespace {

// Decides both the key algorithm in NewKey and which constraints and key usages MakeTestPki puts
// on the certificate.
enum class Kind { Root, Intermediate, Installer, Timestamp, Notary, Code };

struct Row {
  const char* stem;
  std::string commonName;
  const char* issuer;  // stem of the issuer; null: self-signed
  Kind kind;
  // For example {-30, 1800} is valid from thirty days ago for 1800 days more, and {-400, -30}
  // expired thirty days ago.
  long fromDays, toDays;  // validity relative to now
  const char* team;       // organizational unit, when the identity has a team
};

// Every identity of the test PKI, issuers before what they issue.
std::vector<Row> Rows() {
  // Order matters because each issuer is looked up among rows already made; naming a later row
  // makes made.at throw std::out_of_range. The expired and untrusted rows reuse the vendor's name
  // and team, so only validity or chain tells them apart.
  return {
      {pki::kRoot, "QV Test Root CA", nullptr, Kind::Root, -3650, 3650, nullptr},
      {pki::kInstallerCA, "QV Test Developer ID Certification Authority", pki::kRoot, Kind::Intermediate, -3000,
       3000, nullptr},
      {pki::kVendor, kVendorInstallerIdentity, pki::kInstallerCA, Kind::Installer, -30, 1800, kVendorTeam},
      {pki::kOther, kOtherInstallerIdentity, pki::kInstallerCA, Kind::Installer, -30, 1800, "K4PL7MN2QX"},
      {pki::kExpired, kVendorInstallerIdentity, pki::kInstallerCA, Kind::Installer, -400, -30, kVendorTeam},
      {pki::kUntrustedRoot, "QV Untrusted Root CA", nullptr, Kind::Root, -3650, 3650, nullptr},
      {pki::kUntrusted, kVendorInstallerIdentity, pki::kUntrustedRoot, Kind::Installer, -30, 1800, kVendorTeam},
      {pki::kTimestamp, "QV Test Timestamp Authority", pki::kRoot, Kind::Timestamp, -3000, 3000, nullptr},
      {pki::kNotary, "QV Test Notary", pki::kRoot, Kind::Notary, -3000, 3000, nullptr},
      {pki::kCodeCA, "QV Test Developer ID Code Signing Authority", pki::kRoot, Kind::Intermediate, -3000, 3000,
       nullptr},
      {pki::kVendorCode, kVendorCodeIdentity, pki::kCodeCA, Kind::Code, -30, 1800, kVendorTeam},
      {pki::kHostMakerCode, kHostMakerCodeIdentity, pki::kCodeCA, Kind::Code, -30, 1800, kHostMakerTeam},
      {pki::kOtherCode, kOtherCodeIdentity, pki::kCodeCA, Kind::Code, -30, 1800, kOtherTeam},
      {pki::kUntrustedCode, kVendorCodeIdentity, pki::kUntrustedRoot, Kind::Code, -30, 1800, kVendorTeam},
  };
}

// The context names the issuer, so authorityKeyIdentifier can copy the issuer's key identifier. It
// names the subject, so "hash" can digest its public key; this is why MakeTestPki sets the public
// key first.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) throw PkgError("certificate extension");
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) throw PkgError("certificate extension");
}

// Names longer than 64 characters are refused by the text interface's length table;
// an explicit UTF8String entry carries them.
void AddName(X509_NAME* name, int nid, const std::string& value) {
  ASN1_STRING* text = ASN1_STRING_type_new(V_ASN1_UTF8STRING);
  if (text == nullptr || ASN1_STRING_set(text, value.data(), static_cast<int>(value.size())) != 1) {
    ASN1_STRING_free(text);
    throw PkgError("certificate name");
  }
  // The entry copies the bytes, so the temporary string is freed at once; X509_NAME_add_entry
  // stores its own copy, so the entry is freed either way.
  X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(nullptr, nid, V_ASN1_UTF8STRING,
                                                         ASN1_STRING_get0_data(text), ASN1_STRING_length(text));
  ASN1_STRING_free(text);
  const int added = entry != nullptr ? X509_NAME_add_entry(name, entry, -1, 0) : 0;
  X509_NAME_ENTRY_free(entry);
  if (added != 1) throw PkgError("certificate name");
}

// Installer identities sign tables with RSA, as the package format has it, and the
// notary too, so that a ticket's length never changes between two builds (padded
// packages rely on it); the other authorities and the code-signing leaves use P-256,
// which is quicker to make.
ssl::Key NewKey(Kind kind) {
  const bool rsa = kind == Kind::Installer || kind == Kind::Notary;
  ssl::Key key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  if (!key) throw PkgError("key generation failed");
  return key;
}

// Writes the certificate when cert is not null, otherwise the unencrypted private key. The fclose
// result is checked as well, so a buffered write that fails on flush is still reported.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) throw PkgError("cannot write " + path);
  const int ok = cert != nullptr ? PEM_write_X509(file, cert) : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (std::fclose(file) != 0 || ok != 1) throw PkgError("cannot write " + path);
}

}  // namespace

std::string PlatformFolderOf(const std::string& sysroot) { return sysroot + "/etc/qv-platform"; }

void MakeTestPki(const std::string& folder, const std::string& platformFolder) {
  struct Made {
    ssl::Key key;
    ssl::Cert cert;
  };
  std::map<std::string, Made> made;
  long serial = 1;
  for (const Row& row : Rows()) {
    Made m{NewKey(row.kind), ssl::Cert(X509_new())};
    X509* cert = m.cert.get();
    if (cert == nullptr) throw PkgError("out of memory");
    // Version value 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert, 2);
    // Serials count up from 1 in table order, so certificates of one run never share a serial.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Days become seconds from now: -30 days is -2592000 seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert), row.fromDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), row.toDays * 86400L);
    X509_set_pubkey(cert, m.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    AddName(name, NID_commonName, row.commonName);
    if (row.team != nullptr) AddName(name, NID_organizationalUnitName, row.team);
    // A row without an issuer is its own signer: its issuer name is its own subject and its own
    // key signs it.
    const Made* issuer = row.issuer != nullptr ? &made.at(row.issuer) : nullptr;
    X509* signer = issuer != nullptr ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    AddExtension(cert, signer, NID_subject_key_identifier, "hash");
    // "keyid:always" fails unless the issuer already has a subject key identifier, which every
    // earlier row received above.
    if (issuer != nullptr) AddExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    switch (row.kind) {
      case Kind::Root:
      case Kind::Intermediate:
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
      case Kind::Installer:
      case Kind::Code:
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
        AddExtension(cert, signer, NID_ext_key_usage, "codeSigning");
        break;
      case Kind::Timestamp:
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
        AddExtension(cert, signer, NID_ext_key_usage, "critical,timeStamping");
        break;
      // Unlike the other leaves, the notary gets no extended key usage.
      case Kind::Notary:
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
        break;
    }
    if (X509_sign(cert, issuer != nullptr ? issuer->key.get() : m.key.get(), EVP_sha256()) == 0)
      throw PkgError("certificate signing failed");
    WritePem(folder + "/" + row.stem + ".pem", cert, nullptr);
    WritePem(folder + "/" + row.stem + ".key", nullptr, m.key.get());
    made.emplace(row.stem, std::move(m));
  }
  if (platformFolder.empty()) return;
  std::string path;
  // Tries each parent prefix in turn: "/s/etc/qv-platform" gives "/", "/s" and "/s/etc". Results
  // are ignored because existing folders are expected; a real failure surfaces when WritePem
  // cannot open its file.
  for (std::size_t at = 1; at != std::string::npos; at = platformFolder.find('/', at + 1)) {
    path = platformFolder.substr(0, at == std::string::npos ? platformFolder.size() : at);
    ::mkdir(path.c_str(), 0755);
    if (at == std::string::npos) break;
  }
  ::mkdir(platformFolder.c_str(), 0755);
  // Both anchors hold the test root, and the untrusted root is written to neither, which is what
  // makes the untrusted rows fail to chain.
  WritePem(platformFolder + "/roots.pem", made.at(pki::kRoot).cert.get(), nullptr);
  WritePem(platformFolder + "/notary.pem", made.at(pki::kNotary).cert.get(), nullptr);
  WritePem(platformFolder + "/code-anchor.pem", made.at(pki::kRoot).cert.get(), nullptr);
  // Mode "w" creates or truncates the list, so each run starts with no revoked tickets.
  FILE* revoked = std::fopen((platformFolder + "/revoked-tickets").c_str(), "we");
  if (revoked == nullptr || std::fclose(revoked) != 0) throw PkgError("cannot write the revoked-tickets list");
}

}  // namespace qv::pkg
