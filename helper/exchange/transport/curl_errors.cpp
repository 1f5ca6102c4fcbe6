#include "helper/exchange/transport/curl_errors.h"

namespace qv::exchange {

TransferFailure ClassifyTransferError(CURLcode error, bool responseReceived) {
  switch (error) {
    case CURLE_OPERATION_TIMEDOUT:
      return {"NETWORK_TIMEOUT", true};

    // The secure connection could not be set up: handshake failure, a server certificate
    // that is untrusted, of unknown root, expired or not yet valid or for another name,
    // a client certificate demanded, or local TLS material that cannot be used.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return {"TLS_ERROR", false};

    // The transfer was stopped from our own side (a callback refused it) with no refusal
    // recorded: the equivalent of a task cancelled under us.
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
    case CURLE_RECURSIVE_API_CALL:
      return {"INTERNAL_TRANSPORT_ERROR", false};

    default:
      if (responseReceived) return {"INVALID_SERVER_RESPONSE", false};
      return {"NETWORK_UNAVAILABLE", true};
  }
}

}  // namespace qv::exchange
