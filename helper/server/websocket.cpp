/*
 * Implements the server side of the WebSocket upgrade and text-frame exchange over a blocking
 * socket. ReceiveExact polls against an absolute deadline on QVMonotonicMillis's clock in
 * milliseconds, so one budget covers a whole read however the bytes arrive. ReadHandshake, the
 * header helpers and PerformUpgrade use it to take the HTTP head, refuse browser origins and
 * answer 101. After that, ReadWebSocketTextFrame and SendWebSocketTextFrame carry one text message
 * each. Sends take no deadline; they are bounded only by the socket timeouts
 * ConfigureClientTimeouts sets.
 */
#include "helper/server/websocket.h"

#include "helper/auth/monotonic.h"
#include "helper/exchange/foundation.h"
#include "helper/exchange/utf8.h"
#include "platform/crypto/crypto.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

void ConfigureClientTimeouts(int socket) {
  // Five seconds for each single recv or send call; reads are also held to the caller's deadline,
  // sends only to this.
  struct timeval tv = {5, 0};
  (void)setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int ReceiveExact(int socket, void* buffer, std::size_t count, std::uint64_t deadline) {
  auto* out = static_cast<char*>(buffer);
  std::size_t received = 0;
  while (received < count) {
    const std::uint64_t now = QVMonotonicMillis();
    if (now >= deadline) return kReadDeadline;
    // Clamped because poll takes an int timeout: a deadline 3 s away gives 3000 ms, and one
    // further than INT_MAX ms away waits INT_MAX and loops to check again.
    const std::uint64_t remaining = std::min<std::uint64_t>(deadline - now, INT_MAX);
    struct pollfd pfd = {socket, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(remaining));
    // poll timing out means the deadline passed with nothing to read.
    if (ready == 0) return kReadDeadline;
    if (ready < 0) {
      // An interrupted poll is retried, with the remaining time worked out again at the top of the
      // loop.
      if (errno == EINTR) continue;
      return kReadError;
    }
    const ssize_t n = recv(socket, out + received, count - received, 0);
    // Zero from recv is the peer's orderly shutdown.
    if (n == 0) return kReadClosed;
    if (n < 0) {
      if (errno == EINTR) continue;
      return kReadError;
    }
    received += static_cast<std::size_t>(n);
  }
  return kReadOK;
}

// Returns the head including its final empty line; fails on deadline, closed or failing socket,
// invalid UTF-8, or kMaxHandshakeBytes read with no terminator.
std::optional<std::string> ReadHandshake(int socket, std::uint64_t deadline) {
  std::string head;
  head.reserve(1024);
  while (head.size() < kMaxHandshakeBytes) {
    char byte = 0;
    // One byte at a time, so not a byte of the first frame is taken with the head.
    if (ReceiveExact(socket, &byte, 1, deadline) != kReadOK) return std::nullopt;
    head.push_back(byte);
    // Only the last four bytes are compared each time, so the scan stays linear in the head's
    // size.
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
      if (!qv::foundation::IsValidUTF8(head)) return std::nullopt;
      return head;
    }
  }
  return std::nullopt;
}

namespace {

// ASCII only and locale-independent, so header names compare the same everywhere.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// Strips only spaces and tabs, the whitespace allowed around an HTTP header value.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls visit(value) for every header line named `name`, in order, until it returns false.
template <typename Visit>
void ForEachHeader(std::string_view head, std::string_view name, Visit visit) {
  // The colon is part of the match, so "Origin" does not match a longer name such as "Origin-X".
  std::string wanted(name);
  wanted += ':';
  std::size_t pos = 0;
  // Walks the CRLF-separated lines; the empty lines left by the closing CRLFCRLF match no name.
  while (pos <= head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    if (StartsWithIgnoringCase(line, wanted)) {
      if (!visit(Trim(line.substr(wanted.size())))) return;
    }
    if (end == head.size()) break;
    pos = end + 2;
  }
}

}  // namespace

// The first matching header wins; later duplicates are ignored.
std::optional<std::string> HeaderValue(std::string_view head, std::string_view name) {
  std::optional<std::string> found;
  ForEachHeader(head, name, [&](std::string_view value) {
    found = std::string(value);
    return false;
  });
  return found;
}

// Every Origin header is examined, so a web origin in a second one is still found; returning !web
// stops at the first hit.
bool HasWebOrigin(std::string_view head) {
  bool web = false;
  ForEachHeader(head, "Origin", [&](std::string_view value) {
    web = StartsWithIgnoringCase(value, "http://") || StartsWithIgnoringCase(value, "https://");
    return !web;
  });
  return web;
}

// The fixed GUID is appended to the key as sent, then SHA-1 and Base64: the 20-byte digest becomes
// a 28-character value.
std::string WebSocketAccept(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const auto digest = qv::platform::SHA1(qv::platform::AsBytes(input));
  return qv::platform::Base64Encode(digest);
}

bool SendAll(int socket, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL keeps a peer that has gone from raising SIGPIPE; zero or an error, a send
    // timeout included, ends with false.
    const ssize_t n = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool PerformUpgrade(int socket, std::uint64_t deadline) {
  // Timeouts go on before the first read, so the handshake is already bounded.
  ConfigureClientTimeouts(socket);
  const std::optional<std::string> head = ReadHandshake(socket, deadline);
  // Only the method is checked; the request line's path and version are not looked at.
  if (!head || head->compare(0, 4, "GET ") != 0) return false;
  // Checked before anything is written, so a browser page gets the connection closed with no
  // reply.
  if (HasWebOrigin(*head)) return false;
  const std::optional<std::string> key = HeaderValue(*head, "Sec-WebSocket-Key");
  // Only the key's presence is required; its form and the Upgrade and Connection headers are not
  // checked.
  if (!key || key->empty()) return false;
  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " + WebSocketAccept(*key) + "\r\n\r\n";
  return SendAll(socket, reply);
}

int ReadWebSocketTextFrame(int socket, std::string& text, std::uint64_t deadline) {
  // Cleared first, so text is empty after any failure.
  text.clear();
  unsigned char header[2];
  if (int r = ReceiveExact(socket, header, 2, deadline); r != kReadOK) return r;
  const unsigned opcode = header[0] & 0x0F;
  // A close frame ends the read as a closed connection; its payload is not read.
  if (opcode == 8) return kReadClosed;
  const bool fin = (header[0] & 0x80) != 0;
  const bool masked = (header[1] & 0x80) != 0;
  // Fragments, binary, ping and pong frames, and unmasked client frames are all refused.
  if (!fin || opcode != 1 || !masked) return kReadError;

  // 126 means a 16-bit length follows and 127 a 64-bit one, both big-endian: bytes 0x01 0x2C after
  // 126 give 300.
  std::uint64_t length = header[1] & 0x7F;
  if (length == 126 || length == 127) {
    unsigned char ext[8];
    const std::size_t size = length == 126 ? 2 : 8;
    if (int r = ReceiveExact(socket, ext, size, deadline); r != kReadOK) return r;
    length = 0;
    for (std::size_t i = 0; i < size; ++i) length = (length << 8) | ext[i];
  }
  // Checked before the buffer is made or any payload read, so a huge declared length costs
  // nothing.
  if (length > kMaxFramePayload) return kReadTooLarge;

  unsigned char key[4];
  if (int r = ReceiveExact(socket, key, 4, deadline); r != kReadOK) return r;
  std::string payload(static_cast<std::size_t>(length), '\0');
  // A request can carry a secret: its bytes are erased on every way out, a short
  // read and a rejected frame included (once moved into `text` nothing is left here).
  struct Erase {
    std::string& bytes;
    ~Erase() { qv::foundation::eraseMemory(bytes.data(), bytes.size()); }
  } erase{payload};
  if (length > 0) {
    if (int r = ReceiveExact(socket, payload.data(), payload.size(), deadline); r != kReadOK) {
      return r;
    }
  }
  // Unmasking: each byte is XORed with the key byte at its index mod 4.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  // Checked after unmasking; a refused payload is still erased by the guard.
  if (!qv::foundation::IsValidUTF8(payload)) return kReadError;
  text = std::move(payload);
  return kReadOK;
}

// Server frames go out unmasked, FIN set with the text opcode (0x81), in the shortest length form:
// 300 bytes become 126, 0x01, 0x2C, and more than 65535 use 127 with eight bytes.
bool SendWebSocketTextFrame(int socket, std::string_view text) {
  std::string frame;
  frame.reserve(text.size() + 10);
  frame.push_back(static_cast<char>(0x81));
  const std::uint64_t n = text.size();
  if (n <= 125) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 65535) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  frame.append(text);
  return SendAll(socket, frame);
}
