// The download unit's view of the vendor's server: one blocking HTTPS request that
// returns the status, the header fields and the body of the last response.
//
// The staging store talks to the server only through QVDownloadHTTP, so tests can hand
// it a client of their own; QVCurlInstallerHTTP is the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "helper/exchange/foundation.h"

namespace qv::downloads {

// Request header fields by name. Values are wiping buffers: the bearer credential and
// the download token travel here.
using RequestHeaders = std::map<std::string, foundation::Secret>;

// Takes one chunk of the body; false stops the transfer. Must not throw.
using DownloadSink = std::function<bool(std::span<const std::uint8_t>)>;

// Asked often during a transfer; true ends it. Must not throw.
using CancelledCallback = std::function<bool()>;

struct DownloadResponse {
  long status = 0;
  // The last response's fields: names in lower case, values trimmed of white space and
  // line breaks, each name once.
  std::map<std::string, std::string> headers;
  // The body when no sink was given; empty otherwise. Wiped: the ticket reply carries
  // the download token.
  foundation::Secret body;
};

class QVDownloadHTTP {
 public:
  virtual ~QVDownloadHTTP() = default;

  // "POST" sends `body` to the ticket endpoint; any other method is a GET of the
  // package endpoint (the body is ignored). With a sink the body is streamed into it;
  // without one it is kept, up to a small limit. Any HTTP status is returned, not
  // raised. Raises Failure with NETWORK_UNAVAILABLE, INVALID_PRIVATE_CONTEXT or
  // DOWNLOAD_UNCONFIRMED (also, before anything is sent, when `cancelled` is empty).
  virtual DownloadResponse request(std::string_view method, const RequestHeaders& headers,
                                   std::optional<std::span<const std::uint8_t>> body, const DownloadSink& sink,
                                   const CancelledCallback& cancelled) = 0;
};

// Convenience for callers that hold a value as text.
inline foundation::Secret HeaderValue(std::string_view text) { return foundation::Secret(text.data(), text.size()); }

}  // namespace qv::downloads
