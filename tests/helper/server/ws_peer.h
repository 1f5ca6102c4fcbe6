// The panel's side of a connection, for tests: a socket pair, client frames
// built byte by byte, and server frames read back without trusting the
// helper's own reader.
#pragma once

#include "tests/support/socket_pair.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::test {

inline constexpr std::array<std::uint8_t, 4> kMaskKey = {0x37, 0xfa, 0x21, 0x3d};

enum class LengthForm { kShortest, k16, k64 };

struct FrameSpec {
  std::uint8_t opcode = 1;
  bool fin = true;
  bool masked = true;
  LengthForm form = LengthForm::kShortest;
  std::uint8_t rsv = 0;  // bits 4-6 of byte 0
};

// A client frame exactly as a panel would put it on the wire.
inline std::string ClientFrame(std::string_view payload, FrameSpec spec = {}) {
  std::string frame;
  frame.push_back(static_cast<char>((spec.fin ? 0x80 : 0) | (spec.rsv << 4) | spec.opcode));
  const std::uint64_t n = payload.size();
  const char maskBit = spec.masked ? static_cast<char>(0x80) : 0;
  LengthForm form = spec.form;
  if (form == LengthForm::kShortest) form = n <= 125 ? form : (n <= 65535 ? LengthForm::k16 : LengthForm::k64);
  if (form == LengthForm::kShortest) {
    frame.push_back(static_cast<char>(maskBit | static_cast<char>(n)));
  } else if (form == LengthForm::k16) {
    frame.push_back(static_cast<char>(maskBit | 126));
    frame.push_back(static_cast<char>((n >> 8) & 0xFF));
    frame.push_back(static_cast<char>(n & 0xFF));
  } else {
    frame.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  if (spec.masked) {
    for (std::uint8_t k : kMaskKey) frame.push_back(static_cast<char>(k));
    for (std::size_t i = 0; i < payload.size(); ++i) {
      frame.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ kMaskKey[i % 4]));
    }
  } else {
    frame.append(payload);
  }
  return frame;
}

inline bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes waiting unread on the socket.
inline int PendingBytes(int fd) {
  int n = -1;
  if (ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

// Exactly n bytes, or nothing on end of stream or error.
inline std::optional<std::string> ReadExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// True when the peer has closed and nothing more is waiting; blocks until
// one or the other is known. A peer that closes with our bytes still unread
// (a refused frame is never read to its end) resets the connection instead of
// ending it in order; both mean it is gone.
inline bool AtEndOfStream(int fd) {
  char byte;
  for (;;) {
    const ssize_t r = recv(fd, &byte, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
}

// Reads the reply head of an upgrade up to and including CR LF CR LF.
inline std::optional<std::string> ReadHead(int fd) {
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    auto byte = ReadExactly(fd, 1);
    if (!byte) return std::nullopt;
    head += *byte;
  }
  return head;
}

struct ServerFrame {
  std::uint8_t byte0 = 0;
  std::string header;  // every byte before the payload
  std::string payload;
};

// One frame as the helper writes it: unmasked, any of the three length forms.
inline std::optional<ServerFrame> ReadServerFrame(int fd) {
  ServerFrame frame;
  auto start = ReadExactly(fd, 2);
  if (!start) return std::nullopt;
  frame.header = *start;
  frame.byte0 = static_cast<std::uint8_t>((*start)[0]);
  const auto b1 = static_cast<std::uint8_t>((*start)[1]);
  if (b1 & 0x80) return std::nullopt;  // a server frame is never masked
  std::uint64_t n = b1 & 0x7F;
  if (n >= 126) {
    const std::size_t size = n == 126 ? 2 : 8;
    auto ext = ReadExactly(fd, size);
    if (!ext) return std::nullopt;
    frame.header += *ext;
    n = 0;
    for (char c : *ext) n = (n << 8) | static_cast<std::uint8_t>(c);
  }
  if (n > (1u << 24)) return std::nullopt;
  auto payload = ReadExactly(fd, static_cast<std::size_t>(n));
  if (!payload) return std::nullopt;
  frame.payload = std::move(*payload);
  return frame;
}

}  // namespace qv::test
