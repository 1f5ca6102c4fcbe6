// bench_download_fetch CONNECT_TO CA_FILE OUTPUT
//
// One package download through QVCurlInstallerHTTP into OUTPUT, written chunk by chunk
// as the staging store writes its partial file; prints "status BYTES". For
// bench_download.py, which times whole runs of it against the curl tool.
#include "helper/downloads/client/curl_installer_http.h"
#include "helper/downloads/failure.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_download_fetch CONNECT_TO CA_FILE OUTPUT\n");
    return 2;
  }
  const int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  qv::downloads::CurlInstallerHTTPOptions options;
  options.connectTo = argv[1];
  options.caFile = argv[2];
  qv::downloads::QVCurlInstallerHTTP client(options);
  unsigned long long written = 0;
  const qv::downloads::DownloadSink sink = [&](std::span<const std::uint8_t> chunk) {
    std::size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    written += done;
    return true;
  };
  try {
    const auto response = client.request("GET", {}, std::nullopt, sink, [] { return false; });
    std::printf("%ld %llu\n", response.status, written);
  } catch (const qv::downloads::Failure& failure) {
    std::fprintf(stderr, "%s\n", failure.code().c_str());
    close(fd);
    return 1;
  }
  return close(fd) == 0 ? 0 : 1;
}
