// Certificates for the test HTTPS server, made fresh at test time: a test CA, a server
// certificate it signs for the vendor host name and 127.0.0.1, and the certificates that
// a client must refuse (untrusted issuer, expired, wrong name).
#pragma once

#include <string>

namespace qv::test_support {

struct TestCertificates {
  std::string caFile;  // the test CA alone: what a client trusts
  std::string serverCert, serverKey;          // signed by the test CA, valid, right names
  std::string untrustedCert, untrustedKey;    // right names, signed by a CA nobody trusts
  std::string expiredCert, expiredKey;        // signed by the test CA, validity over
  std::string wrongNameCert, wrongNameKey;    // signed by the test CA for another host
};

// Writes the PEM files into `directory` (which must exist). Throws std::runtime_error.
TestCertificates MakeTestCertificates(const std::string& directory);

// Paths of certificates made earlier into `directory`.
TestCertificates TestCertificatesIn(const std::string& directory);

}  // namespace qv::test_support
