// The package layer's cryptography: loading PEM files, the RSA-SHA-256 signature of
// a table, RFC 3161 timestamp tokens, notarization tickets (CMS statements of a
// notary naming a table's SHA-256), and their checks. Checks return verdicts.
#pragma once

#include "platform/pkg/ssl.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::pkg {

ssl::Cert LoadCert(const std::string& path);              // throws PkgError
std::vector<ssl::Cert> LoadCerts(const std::string& path);  // every certificate of a PEM file
ssl::Key LoadKey(const std::string& path);
std::string Der(X509* cert);
ssl::Cert FromDer(std::string_view der);  // null when it is not exactly one certificate
std::string CommonName(X509* cert);       // UTF-8; empty when missing
std::time_t NotAfter(X509* cert);
std::string UtcText(std::time_t t);       // "2026-12-16 18:35:10 +0000"

// RSA PKCS#1 v1.5 with SHA-256.
std::string SignTable(EVP_PKEY* key, std::string_view table);
bool TableSignatureValid(X509* leaf, std::string_view table, std::string_view signature);

// A timestamp token (DER) over `data`, issued at `when` by the authority.
std::string MakeTimestamp(X509* authority, EVP_PKEY* key, std::string_view data, std::time_t when);
// The token's time when it is a valid token over `data` from an authority that
// chains to `roots` (checked now); nothing otherwise. `token` may carry trailing zeros.
std::optional<std::time_t> TimestampTime(std::string_view token, std::string_view data,
                                         const std::vector<ssl::Cert>& roots);

// Whether `leaf` with the `intermediates` chains to one of `roots` at time `when`;
// `expired` is set when the only fault is a certificate's validity.
bool ChainTrusted(X509* leaf, const std::vector<ssl::Cert>& intermediates, const std::vector<ssl::Cert>& roots,
                  std::time_t when, bool& expired);

std::string TicketStatement(std::string_view tableSha256);  // the ticket's signed text
std::string MakeTicket(X509* notary, EVP_PKEY* key, std::string_view tableSha256);
// A ticket (DER, nothing after it) signed by `notary` (which chains to `roots`) and
// naming exactly this table digest.
bool TicketValid(std::string_view ticket, std::string_view tableSha256, X509* notary,
                 const std::vector<ssl::Cert>& roots);

}  // namespace qv::pkg
