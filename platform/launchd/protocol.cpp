/*
 * Frames the launchctl conversation as length-prefixed bytes. A request is a 4-byte big-endian
 * length followed by NUL-terminated arguments. An answer is a status followed by two
 * length-prefixed texts. The readers check every length against kMaxRequest or kMaxAnswerText
 * before allocating. They return nothing on any short read, so each connection carries exactly one
 * framed message per direction.
 */
#include "platform/launchd/protocol.h"

#include <cerrno>
#include <unistd.h>

namespace qv::launchd {
namespace {

// Big-endian: 0x00000007 becomes the bytes 00 00 00 07.
void PutU32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

std::uint32_t GetU32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

bool ReadU32(int fd, std::uint32_t& value) {
  unsigned char b[4];
  if (!ReadExact(fd, b, sizeof b)) return false;
  value = GetU32(b);
  return true;
}

bool ReadText(int fd, std::string& text) {
  std::uint32_t n = 0;
  // The length is capped before assign allocates. A zero length skips the read, giving an empty
  // text.
  if (!ReadU32(fd, n) || n > kMaxAnswerText) return false;
  text.assign(n, '\0');
  return n == 0 || ReadExact(fd, text.data(), n);
}

}  // namespace

// For {"list", "x"} the body is "list\0x\0" (7 bytes), so the prefix is 00 00 00 07. An empty argv
// gives length 0, which ReadRequest rejects.
std::string EncodeRequest(const std::vector<std::string>& argv) {
  std::string body;
  for (const auto& a : argv) {
    body += a;
    body.push_back('\0');
  }
  std::string out;
  PutU32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

std::optional<std::vector<std::string>> DecodeRequestBody(const std::string& body) {
  // Because the body must end in a NUL, find below never returns npos. Two adjacent NULs yield an
  // empty argument.
  if (body.empty() || body.size() > kMaxRequest || body.back() != '\0') return std::nullopt;
  std::vector<std::string> argv;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\0', start);
    argv.emplace_back(body, start, end - start);
    start = end + 1;
  }
  return argv;
}

std::string EncodeAnswer(const Answer& answer) {
  std::string out;
  // A negative status travels as its unsigned bit pattern, and ReadAnswer casts it back to int.
  PutU32(out, static_cast<std::uint32_t>(answer.status));
  PutU32(out, static_cast<std::uint32_t>(answer.out.size()));
  out += answer.out;
  PutU32(out, static_cast<std::uint32_t>(answer.err.size()));
  out += answer.err;
  return out;
}

bool ReadExact(int fd, void* buffer, std::size_t length) {
  auto* p = static_cast<char*>(buffer);
  while (length > 0) {
    ssize_t n = ::read(fd, p, length);
    // A read interrupted by a signal is retried. Both end of stream (0) and other errors give
    // false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* buffer, std::size_t length) {
  const auto* p = static_cast<const char*>(buffer);
  while (length > 0) {
    ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::vector<std::string>> ReadRequest(int fd) {
  std::uint32_t n = 0;
  // Zero and oversized lengths are refused before the body buffer is allocated.
  if (!ReadU32(fd, n) || n == 0 || n > kMaxRequest) return std::nullopt;
  std::string body(n, '\0');
  if (!ReadExact(fd, body.data(), n)) return std::nullopt;
  return DecodeRequestBody(body);
}

std::optional<Answer> ReadAnswer(int fd) {
  std::uint32_t status = 0;
  Answer a;
  if (!ReadU32(fd, status) || !ReadText(fd, a.out) || !ReadText(fd, a.err)) return std::nullopt;
  a.status = static_cast<int>(status);
  return a;
}

}  // namespace qv::launchd
