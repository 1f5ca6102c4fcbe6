// The download unit's HTTPS client over libcurl: one request per call, synchronously on
// the calling thread, with a handle of its own each time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "helper/downloads/client/download_http.h"

namespace qv::downloads {

// Everything a test may change; the defaults are the production values.
struct CurlInstallerHTTPOptions {
  // Scheme and host of both endpoints (no trailing slash).
  std::string base;  // empty: "https://" followed by the vendor host
  // "host:port" to connect to instead of the base's host on 443; the URL, the Host
  // field, SNI and the certificate's name check all keep the base's host.
  std::string connectTo;
  // A PEM bundle that replaces the system trust store.
  std::string caFile;

  std::chrono::milliseconds connectTimeout{15'000};
  std::chrono::milliseconds streamedTimeout{600'000};  // whole transfer, with a sink
  std::chrono::milliseconds bufferedTimeout{30'000};   // whole transfer, without one
  long lowSpeedBytesPerSecond = 1024;
  std::chrono::seconds lowSpeedTime{30};
  std::size_t headerByteLimit = 16'384;   // over every head of the transfer
  std::size_t bufferedBodyLimit = 8'192;  // body kept in memory when there is no sink
};

inline constexpr char kTicketPath[] = "/pluginadmin/api/v1/updates/download-ticket.php";
inline constexpr char kPackagePath[] = "/pluginadmin/api/updates/download.php";

class QVCurlInstallerHTTP final : public QVDownloadHTTP {
 public:
  QVCurlInstallerHTTP() : QVCurlInstallerHTTP(CurlInstallerHTTPOptions{}) {}
  explicit QVCurlInstallerHTTP(CurlInstallerHTTPOptions options);

  DownloadResponse request(std::string_view method, const RequestHeaders& headers,
                           std::optional<std::span<const std::uint8_t>> body, const DownloadSink& sink,
                           const CancelledCallback& cancelled) override;

  const CurlInstallerHTTPOptions& options() const { return options_; }

 private:
  CurlInstallerHTTPOptions options_;
};

// True when the header line "name: value" may be sent as it stands: the name is an
// HTTP token and the value is UTF-8 text without a line break (LF, VT, FF, CR, NEL,
// LS, PS) or NUL. Anything else could end the line early or start a field of its own.
[[nodiscard]] bool IsSendableHeader(std::string_view name, std::span<const std::uint8_t> value);

}  // namespace qv::downloads
