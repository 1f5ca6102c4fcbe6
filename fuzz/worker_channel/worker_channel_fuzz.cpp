// The two readers of the worker channel that take outside bytes: the frame reader
// (receiveRow) over a socket pair, and the reading of launchctl's print of the
// transient job.
//
// The first input byte picks the reader:
//   even: the rest is what the peer sends before it closes its end;
//   odd:  the second byte is the print's exit status (255: none), the rest its output.
#include "engine/channel.h"
#include "engine/failure.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

constexpr std::size_t kMaxInput = 66000;

void Frames(std::string_view bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
  int size = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (!bytes.empty() && ::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  ::close(fds[1]);
  qv::engine::QVEnd = qv::engine::QVNow() + 10;
  try {
    // Every row of the input, until the stream ends or a frame is refused.
    for (;;) {
      const qv::engine::Facts row = qv::engine::receiveRow(fds[0]);
      if (!row.is_object()) std::abort();
    }
  } catch (const qv::engine::QVStageFailure&) {
  }
  ::close(fds[0]);
}

void Print(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto status = static_cast<unsigned char>(bytes[0]);
  const qv::engine::Facts record = qv::engine::QVParseTransientJob(
      status == 255 ? std::nullopt : std::optional<long long>(status), bytes.substr(1));
  if (record.size() != 8 || !record["state"].is_string()) std::abort();
  if (record["exited"] == true && (record["exit_code"].is_null() || record["runs"].get<long long>() <= 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    Frames(rest);
  } else {
    Print(rest);
  }
  return 0;
}
