// How a transfer that libcurl ended with an error is reported to the caller.
#pragma once

#include <curl/curl.h>

#include <string_view>

namespace qv::exchange {

struct TransferFailure {
  std::string_view code;
  bool retryable;
};

// `responseReceived`: a final response head had arrived before the error.
[[nodiscard]] TransferFailure ClassifyTransferError(CURLcode error, bool responseReceived);

}  // namespace qv::exchange
