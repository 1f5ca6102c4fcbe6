// The certificate rule shared by the verifier and the signer.
#pragma once

#include <openssl/x509.h>

namespace qv::codesign {

// The certificates are exactly one chain: the signer, each certificate's issuer after
// it, a self-signed root last, every signature in it valid, nothing else.
bool CarriesOneChain(X509* signer, STACK_OF(X509) * carried);

}  // namespace qv::codesign
