// Drives one whole panel connection per input through HandleClient over a
// socket pair, so that the frame reader, the upgrade and the envelope checks
// all see hostile bytes.
//
// The first input byte picks the mode:
//   even: the rest is raw client bytes sent after a valid upgrade head, so the
//         fuzzer shapes frames itself (lengths, opcodes, masks, UTF-8).
//   odd:  a valid HELLO goes first; the rest is split at NUL bytes and each
//         chunk is sent as the payload of one well-formed masked text frame,
//         with every "$SID" replaced by the session identifier of the HELLO
//         reply, so the checks after HELLO are reachable too.
#include "helper/auth/monotonic.h"
#include "helper/server/globals.h"
#include "helper/server/session.h"
#include "platform/posix/scoped_fd.h"
#include "platform/ui/headless_screen.h"
#include "platform/ui/run_loop.h"

#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::size_t kMaxInput = 1 << 16;

constexpr std::string_view kUpgrade =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1:48731\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

constexpr std::string_view kHello =
    R"({"protocol_version":2,"request_id":"fuzzfuzzfuzzfuzzfuzz00","command":"HELLO",)"
    R"("payload":{"client_nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","plugin_id":"p",)"
    R"("plugin_version":"1","host_app":"PS","host_version":"1",)"
    R"("requested_capabilities":["installer_download_v1"]}})";

std::string MaskedTextFrame(std::string_view payload) {
  static constexpr unsigned char kKey[4] = {0x5a, 0xc3, 0x0f, 0x96};
  std::string frame = "\x81";
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 65535) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  frame.append(reinterpret_cast<const char*>(kKey), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ kKey[i % 4]);
  }
  return frame;
}

// False once the helper has gone; the rest of the input is then moot.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadExactly(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, out, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Reads the 101 head and the HELLO reply; the session identifier, if any.
std::optional<std::string> ReadHelloSession(int fd) {
  std::string head;
  char c;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() > 4096 || !ReadExactly(fd, &c, 1)) return std::nullopt;
    head += c;
  }
  unsigned char start[2];
  if (!ReadExactly(fd, reinterpret_cast<char*>(start), 2)) return std::nullopt;
  std::size_t n = start[1] & 0x7F;
  if (n == 126) {
    unsigned char ext[2];
    if (!ReadExactly(fd, reinterpret_cast<char*>(ext), 2)) return std::nullopt;
    n = (std::size_t{ext[0]} << 8) | ext[1];
  } else if (n == 127) {
    return std::nullopt;  // a HELLO reply is never that long
  }
  std::string payload(n, '\0');
  if (!ReadExactly(fd, payload.data(), n)) return std::nullopt;
  const nlohmann::json reply = nlohmann::json::parse(payload, nullptr, false);
  if (!reply.is_object() || !reply.contains("result")) return std::nullopt;
  const nlohmann::json& result = reply["result"];
  if (!result.is_object() || !result.contains("session_id") || !result["session_id"].is_string()) {
    return std::nullopt;
  }
  return result["session_id"].get<std::string>();
}

std::string FramesFromChunks(std::string_view rest, const std::string& session) {
  std::string frames;
  for (;;) {
    const std::size_t end = rest.find('\0');
    std::string chunk(rest.substr(0, end));
    for (std::size_t at = chunk.find("$SID"); at != std::string::npos;
         at = chunk.find("$SID", at + session.size())) {
      chunk.replace(at, 4, session);
    }
    frames += MaskedTextFrame(chunk);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return frames;
}

void Drain(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The pairing window lives on the main run loop. A headless loop with no
  // display, driven by a thread of its own, reports at once that the window
  // cannot be shown, so a pairing begin fails straight away instead of
  // waiting out the coordinator's deadline for a window nobody draws. All of
  // it is leaked on purpose: connection threads may still post to the loop
  // while the process exits.
  using qv::platform::RunLoop;
  static RunLoop* const loop = RunLoop::Create(qv::platform::RunLoopBackend::Headless).release();
  static qv::platform::HeadlessScreen* const screen = new qv::platform::HeadlessScreen(*loop);
  screen->SetDisplayAvailable(false);
  static qv::platform::ScopedMainRunLoopForTesting* const main =
      new qv::platform::ScopedMainRunLoopForTesting(*loop);
  (void)main;
  std::thread([] { loop->Run(); }).detach();
  QVCreateProcessObjects();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const bool payloadMode = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  qv::platform::ScopedFD client(fds[0]);
  // Never expected to fire: a stuck helper shows up as a libFuzzer timeout
  // rather than a silent hang of the reads below.
  struct timeval guard = {30, 0};
  (void)setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);

  const std::uint64_t acceptTime = QVMonotonicMillis();
  std::thread helper([fd = fds[1], acceptTime] { HandleClient(fd, acceptTime); });

  std::string input(kUpgrade);
  std::thread drain;
  if (payloadMode) {
    input += MaskedTextFrame(kHello);
    std::optional<std::string> session;
    if (WriteAll(client.get(), input)) session = ReadHelloSession(client.get());
    drain = std::thread(Drain, client.get());
    if (session) (void)WriteAll(client.get(), FramesFromChunks(rest, *session));
  } else {
    drain = std::thread(Drain, client.get());
    input += rest;
    (void)WriteAll(client.get(), input);
  }
  // End of input: the helper sees the end of stream after the last byte.
  shutdown(client.get(), SHUT_WR);
  drain.join();
  helper.join();
  return 0;
}
