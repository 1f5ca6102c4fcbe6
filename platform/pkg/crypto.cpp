/*
 * Wraps OpenSSL for the package layer: it loads PEM certificates and keys, converts certificates
 * to and from DER, signs and checks a table with RSA over SHA-256, makes and reads RFC 3161
 * timestamp tokens, makes and checks CMS notarization tickets, and checks certificate chains. The
 * makers throw PkgError on any failure. The checkers report a rejection as false or nullopt and
 * clear the OpenSSL error queue, so a refused input leaves no stale error behind; StoreOf can
 * still throw from inside a checker. Each checker builds a fresh store from the roots it is given,
 * so no trust state carries over between calls.
 */
#include "platform/pkg/crypto.h"

#include "platform/pkg/xar.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>

namespace qv::pkg {
namespace {

// Opens the file read-only as a BIO. A failure throws with the path in the message, so callers
// never test for null.
ssl::Bio ReadBio(const std::string& path) {
  ssl::Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) throw PkgError("cannot read " + path);
  return bio;
}

ssl::Bio MemBio(std::string_view bytes) {
  // BIO_new_mem_buf reads the caller's bytes in place without copying them, so `bytes` must
  // outlive the returned BIO. In MakeTicket the statement string does.
  ssl::Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) throw PkgError("out of memory");
  return bio;
}

// Copies out whatever a memory BIO holds. An empty BIO, or a failed query, gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Adds every root. A root the store refuses throws, so a verifier never runs with fewer roots than
// it was given.
ssl::Store StoreOf(const std::vector<ssl::Cert>& roots) {
  ssl::Store store(X509_STORE_new());
  if (!store) throw PkgError("out of memory");
  for (const ssl::Cert& root : roots)
    if (X509_STORE_add_cert(store.get(), root.get()) != 1) throw PkgError("bad root");
  return store;
}

// Converts an ASN.1 time to seconds since the epoch, with timegm reading the broken-down time as
// UTC. A null or unparsable time gives 0, which TimestampTime treats as no time at all.
std::time_t TimeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return timegm(&tm);
}

}  // namespace

ssl::Cert LoadCert(const std::string& path) {
  ssl::Bio bio = ReadBio(path);
  // Only the first PEM certificate in the file is read; any others are ignored.
  ssl::Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) throw PkgError("no certificate in " + path);
  return cert;
}

std::vector<ssl::Cert> LoadCerts(const std::string& path) {
  ssl::Bio bio = ReadBio(path);
  std::vector<ssl::Cert> certs;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  ERR_clear_error();
  return certs;
}

ssl::Key LoadKey(const std::string& path) {
  ssl::Bio bio = ReadBio(path);
  ssl::Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) throw PkgError("no key in " + path);
  return key;
}

std::string Der(X509* cert) {
  unsigned char* out = nullptr;
  // With *out null, i2d_X509 allocates the buffer itself and returns its length. The bytes are
  // copied into a string before OPENSSL_free releases the buffer.
  const int n = i2d_X509(cert, &out);
  if (n <= 0) throw PkgError("certificate encoding failed");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

ssl::Cert FromDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ssl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past the bytes it used. If any bytes remain, the result is dropped: 1200
  // bytes of certificate followed by 4 extra bytes gives null.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  // Searching from -1 finds only the first commonName entry; any later ones are ignored.
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return text;
}

// Gives 0 when the certificate has no notAfter or it cannot be parsed.
std::time_t NotAfter(X509* cert) { return TimeOf(X509_get0_notAfter(cert)); }

// gmtime_r formats the time in UTC. The fixed-width output is 25 characters, which fits the
// 40-byte buffer.
std::string UtcText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return text;
}

// Uses the two-call pattern of EVP_DigestSign. The first call, with a null buffer, reports the
// largest possible length; the second writes the signature and the string is trimmed to the real
// length. The key decides the algorithm.
std::string SignTable(EVP_PKEY* key, std::string_view table) {
  ssl::MdCtx ctx(EVP_MD_CTX_new());
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(table.data()),
                     table.size()) != 1)
    throw PkgError("signing failed");
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(table.data()), table.size()) != 1)
    throw PkgError("signing failed");
  signature.resize(length);
  return signature;
}

bool TableSignatureValid(X509* leaf, std::string_view table, std::string_view signature) {
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  // Only an RSA leaf key is accepted. Any other key type, or a leaf without a key, fails before
  // anything is verified.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  ssl::MdCtx ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                   signature.size(), reinterpret_cast<const unsigned char*>(table.data()),
                                   table.size()) == 1;
  // Clears whatever a failed verification left on the queue.
  ERR_clear_error();
  return ok;
}

namespace {
// The authority's clock callback. It reports the std::time_t that `data` points to, with zero
// microseconds, so the token's time equals the `when` passed to MakeTimestamp.
int IssueTime(TS_RESP_CTX*, void* data, long* seconds, long* microseconds) {
  *seconds = static_cast<long>(*static_cast<std::time_t*>(data));
  *microseconds = 0;
  return 1;
}
}  // namespace

std::string MakeTimestamp(X509* authority, EVP_PKEY* key, std::string_view data, std::time_t when) {
  // The request's imprint is the SHA-256 of `data`, so the token covers exactly these bytes.
  const std::string digest = Sha256(data);
  ssl::TsReq request(TS_REQ_new());
  TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
  X509_ALGOR* algorithm = X509_ALGOR_new();
  if (!request || imprint == nullptr || algorithm == nullptr) throw PkgError("out of memory");
  X509_ALGOR_set_md(algorithm, EVP_sha256());
  TS_MSG_IMPRINT_set_algo(imprint, algorithm);
  // The setter keeps its own copy, which is why the local is freed at once; the imprint is freed
  // the same way after it has been attached.
  X509_ALGOR_free(algorithm);
  TS_MSG_IMPRINT_set_msg(imprint, reinterpret_cast<unsigned char*>(const_cast<char*>(digest.data())),
                         static_cast<int>(digest.size()));
  TS_REQ_set_version(request.get(), 1);
  TS_REQ_set_msg_imprint(request.get(), imprint);
  TS_MSG_IMPRINT_free(imprint);
  // Asks for the authority's certificate inside the token. TimestampTime passes no other
  // certificates, so it needs that one to verify the signer.
  TS_REQ_set_cert_req(request.get(), 1);
  unsigned char* der = nullptr;
  const int length = i2d_TS_REQ(request.get(), &der);
  if (length <= 0) throw PkgError("timestamp request failed");
  // TS_RESP_create_response reads its request from a BIO. This one points into `der`, so `der` is
  // freed only after the response has been created.
  ssl::Bio requestBio(BIO_new_mem_buf(der, length));

  ssl::TsRespCtx ctx(TS_RESP_CTX_new());
  // Parses the default policy from dotted numeric text only (the 1 means no name lookup). It is
  // freed just below whether or not setup succeeded.
  ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.99999.1.1", 1);
  std::time_t issued = when;
  const bool ready = ctx && policy != nullptr && TS_RESP_CTX_set_signer_cert(ctx.get(), authority) == 1 &&
                     TS_RESP_CTX_set_signer_key(ctx.get(), key) == 1 &&
                     TS_RESP_CTX_set_def_policy(ctx.get(), policy) == 1 &&
                     TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256()) == 1;
  ASN1_OBJECT_free(policy);
  if (!ready) {
    // `der` is the only raw allocation at this point; the ssl wrappers free everything else when
    // the exception unwinds.
    OPENSSL_free(der);
    throw PkgError("timestamp authority refused");
  }
  // Adds SHA-256 to the imprint algorithms the authority accepts; without it, the request's
  // SHA-256 imprint would be refused.
  TS_RESP_CTX_add_md(ctx.get(), EVP_sha256());
  // `issued` is a local that stays alive through the create_response call below, which is the only
  // place the callback runs.
  TS_RESP_CTX_set_time_cb(ctx.get(), IssueTime, &issued);
  ssl::TsResp response(TS_RESP_create_response(ctx.get(), requestBio.get()));
  OPENSSL_free(der);
  // Status 0 means granted. Any other status, grantedWithMods included, throws.
  if (!response || ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(response.get()))) != 0)
    throw PkgError("timestamp response failed");
  unsigned char* out = nullptr;
  // Keeps only the PKCS#7 token and drops the status wrapper around it.
  const int n = i2d_PKCS7(TS_RESP_get_token(response.get()), &out);
  if (n <= 0) throw PkgError("timestamp encoding failed");
  std::string token(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return token;
}

std::optional<std::time_t> TimestampTime(std::string_view token, std::string_view data,
                                         const std::vector<ssl::Cert>& roots) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(token.data());
  ssl::Pkcs7 pkcs7(d2i_PKCS7(nullptr, &p, static_cast<long>(token.size())));
  if (!pkcs7) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Bytes after the DER token are allowed only if they are all zero; a single nonzero byte rejects
  // the token.
  for (const char* rest = reinterpret_cast<const char*>(p); rest < token.data() + token.size(); ++rest)
    if (*rest != '\0') return std::nullopt;
  ssl::TsVerifyCtx ctx(TS_VERIFY_CTX_new());
  if (!ctx) return std::nullopt;
  ssl::Store store = StoreOf(roots);
  // The data is copied into a memory BIO because TS_VFY_DATA makes the verifier hash it and
  // compare the result with the token's imprint.
  ssl::Bio dataBio(BIO_new(BIO_s_mem()));
  if (!dataBio || BIO_write(dataBio.get(), data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
    return std::nullopt;
  // Checks the version, the signature (including the signer's chain to the store) and the data
  // imprint. Nonce, authority name and policy are not checked.
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
  TS_VERIFY_CTX_set_store(ctx.get(), store.release());   // the context owns them now
  TS_VERIFY_CTX_set_data(ctx.get(), dataBio.release());
  const bool ok = TS_RESP_verify_token(ctx.get(), pkcs7.get()) == 1;
  ERR_clear_error();
  if (!ok) return std::nullopt;
  // The time is read only after the token has been verified.
  ssl::TstInfo info(PKCS7_to_TS_TST_INFO(pkcs7.get()));
  if (!info) return std::nullopt;
  const std::time_t t = TimeOf(TS_TST_INFO_get_time(info.get()));
  if (t == 0) return std::nullopt;
  return t;
}

bool ChainTrusted(X509* leaf, const std::vector<ssl::Cert>& intermediates, const std::vector<ssl::Cert>& roots,
                  std::time_t when, bool& expired) {
  // Cleared first so that a true left in the caller's variable never survives this call.
  expired = false;
  ssl::Store store = StoreOf(roots);
  ssl::CertStack untrusted(sk_X509_new_null());
  if (!untrusted) return false;
  for (const ssl::Cert& c : intermediates) {
    // Each intermediate gains its own reference before it joins the stack, next to the reference
    // held by the caller's vector.
    if (X509_up_ref(c.get()) != 1) return false;
    sk_X509_push(untrusted.get(), c.get());
  }
  ssl::StoreCtx ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) return false;
  // Pins the validity check to `when` instead of the current time; 0 means no flags.
  X509_STORE_CTX_set_time(ctx.get(), 0, when);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  if (!ok) {
    const int error = X509_STORE_CTX_get_error(ctx.get());
    // Set only when verification failed, and only for a not-after or not-before error.
    expired = error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID;
  }
  ERR_clear_error();
  return ok;
}

// One fixed header line, then a line with the digest in hex, so a 32-byte digest yields 64 hex
// characters.
std::string TicketStatement(std::string_view tableSha256) {
  return "qv-notarization-ticket/1\ntable-sha256: " + Hex(tableSha256) + "\n";
}

std::string MakeTicket(X509* notary, EVP_PKEY* key, std::string_view tableSha256) {
  const std::string statement = TicketStatement(tableSha256);
  ssl::Bio in = MemBio(statement);
  // CMS_BINARY signs the statement byte for byte with no text canonicalisation. The content and
  // the signer's certificate stay inside the structure, which TicketValid relies on since it
  // passes no certificates of its own.
  ssl::Cms cms(CMS_sign(notary, key, nullptr, in.get(), CMS_BINARY));
  if (!cms) throw PkgError("ticket signing failed");
  unsigned char* out = nullptr;
  const int n = i2d_CMS_ContentInfo(cms.get(), &out);
  if (n <= 0) throw PkgError("ticket encoding failed");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

bool TicketValid(std::string_view ticket, std::string_view tableSha256, X509* notary,
                 const std::vector<ssl::Cert>& roots) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(ticket.data());
  ssl::Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(ticket.size())));
  // Refuses a ticket with any bytes after its DER.
  if (!cms || p != reinterpret_cast<const unsigned char*>(ticket.data()) + ticket.size()) {
    ERR_clear_error();
    return false;
  }
  ssl::Store store = StoreOf(roots);
  ssl::Bio out(BIO_new(BIO_s_mem()));
  // Verifies the signature, chains the signer to the roots at the current time, and writes the
  // signed content into `out`.
  if (!out || CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY) != 1) {
    ERR_clear_error();
    return false;
  }
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  // There must be exactly one signer, and X509_cmp must find it equal to `notary`. Another
  // certificate that chains to the same roots is refused.
  const bool byNotary = signers != nullptr && sk_X509_num(signers) == 1 && X509_cmp(sk_X509_value(signers, 0), notary) == 0;
  // sk_X509_free frees only the stack returned by CMS_get0_signers, not the certificates in it.
  sk_X509_free(signers);
  // The content must match the statement rebuilt from `tableSha256` exactly, so a ticket made for
  // another table fails.
  return byNotary && BioText(out.get()) == TicketStatement(tableSha256);
}

}  // namespace qv::pkg
