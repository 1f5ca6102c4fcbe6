/*
 * Generates P-256 keys and X.509 certificates in memory with OpenSSL and writes them out as PEM
 * files for HTTPS tests. MakeTestCertificates makes two self-signed CAs, then four leaf
 * certificates through newCertificate: a valid one from the first CA, one from the second CA, one
 * whose validity has ended, and one for another host. It writes them to the paths that
 * TestCertificatesIn derives, so that function alone can find the files later. Keys and
 * certificates live in unique_ptrs with OpenSSL deleters, and every failure throws
 * std::runtime_error through fail.
 */
#include "tests/support/https_server/certificates.h"

#include "helper/exchange/transport/vendor.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace qv::test_support {
namespace {

// Deleters let a Key or Cert free itself on scope exit, including when fail throws partway through
// building a certificate.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test certificates: " + what); }

// EVP_EC_gen returns null on failure, which becomes an exception here rather than a null Key.
Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

// Giving the context both issuer and subject lets "hash" be computed from the subject's public key
// and "keyid:always" be taken from the issuer. The extension is freed whether or not adding it
// succeeded.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) fail("extension");
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) fail("extension");
}

// issuer/issuerKey null: self-signed.
Cert newCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                    long notBeforeDays, long notAfterDays, bool authority, const std::string& altNames) {
  // Static and atomic, so each certificate made in one process gets a distinct serial (1, 2, 3,
  // ...), even across calls from several threads.
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  if (!cert) fail("certificate");
  // Version field value 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Days become seconds relative to now: -1 backdates notBefore by 86400 s, which absorbs small
  // clock differences. The expired certificate uses -30 and -1, so its validity ended a day ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterDays * 86400);
  // The public key must be set before the subject key identifier, because "hash" is computed from
  // it.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, altNames.c_str());
  }
  // X509_sign returns the signature length, so 0 means failure.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) fail("signing");
  return cert;
}

std::FILE* openForWriting(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) fail("cannot write " + path);
  return file;
}

void writeCert(const std::string& path, X509* cert) {
  std::FILE* file = openForWriting(path);
  const int ok = PEM_write_X509(file, cert);
  // fclose runs even when the PEM write failed, so the file is always closed before throwing.
  if (std::fclose(file) != 0 || ok != 1) fail("cannot write " + path);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  std::FILE* file = openForWriting(path);
  // Null cipher and passphrase: the key is stored unencrypted, so the server can load it without a
  // prompt.
  const int ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (std::fclose(file) != 0 || ok != 1) fail("cannot write " + path);
}

}  // namespace

// Only builds path strings; nothing is checked on disk.
TestCertificates TestCertificatesIn(const std::string& directory) {
  TestCertificates c;
  c.caFile = directory + "/ca.pem";
  c.serverCert = directory + "/server.pem";
  c.serverKey = directory + "/server.key";
  c.untrustedCert = directory + "/untrusted.pem";
  c.untrustedKey = directory + "/untrusted.key";
  c.expiredCert = directory + "/expired.pem";
  c.expiredKey = directory + "/expired.key";
  c.wrongNameCert = directory + "/wrong-name.pem";
  c.wrongNameKey = directory + "/wrong-name.key";
  return c;
}

TestCertificates MakeTestCertificates(const std::string& directory) {
  const TestCertificates paths = TestCertificatesIn(directory);
  const std::string vendorNames = "DNS:" + std::string(exchange::kVendorHost) + ",IP:127.0.0.1";

  const Key caKey = newKey();
  const Cert ca = newCertificate("QV Test CA", caKey.get(), nullptr, nullptr, -1, 3650, true, {});
  const Key otherCAKey = newKey();
  const Cert otherCA = newCertificate("QV Untrusted CA", otherCAKey.get(), nullptr, nullptr, -1, 3650, true, {});

  const std::string host(exchange::kVendorHost);
  const Key serverKey = newKey();
  const Cert server = newCertificate(host, serverKey.get(), ca.get(), caKey.get(), -1, 30, false, vendorNames);
  const Key untrustedKey = newKey();
  const Cert untrusted =
      newCertificate(host, untrustedKey.get(), otherCA.get(), otherCAKey.get(), -1, 30, false, vendorNames);
  const Key expiredKey = newKey();
  // Issued by the trusted CA with matching names, so expiry is the only reason for a client to
  // reject it.
  const Cert expired = newCertificate(host, expiredKey.get(), ca.get(), caKey.get(), -30, -1, false, vendorNames);
  const Key wrongNameKey = newKey();
  const Cert wrongName =
      newCertificate("other.example", wrongNameKey.get(), ca.get(), caKey.get(), -1, 30, false, "DNS:other.example");

  // Everything is generated before anything is written, but a failed write leaves the files
  // already written in place.
  writeCert(paths.caFile, ca.get());
  writeCert(paths.serverCert, server.get());
  writeKey(paths.serverKey, serverKey.get());
  writeCert(paths.untrustedCert, untrusted.get());
  writeKey(paths.untrustedKey, untrustedKey.get());
  writeCert(paths.expiredCert, expired.get());
  writeKey(paths.expiredKey, expiredKey.get());
  writeCert(paths.wrongNameCert, wrongName.get());
  writeKey(paths.wrongNameKey, wrongNameKey.get());
  return paths;
}

}  // namespace qv::test_support
