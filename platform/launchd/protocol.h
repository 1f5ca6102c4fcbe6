// The conversation between launchctl and the daemon over the daemon's Unix
// socket: one request (an argument vector) and one answer (an exit status and
// the two texts the client prints) per connection. Both sides check lengths
// against fixed maximums before they allocate anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::launchd {

inline constexpr std::uint32_t kMaxRequest = 64 * 1024;
inline constexpr std::uint32_t kMaxAnswerText = 4 * 1024 * 1024;
inline constexpr const char* kSocketPath = "/private/var/run/qv-launchd.socket";

struct Answer {
  int status = 0;
  std::string out;
  std::string err;
};

// The request's bytes: a 4-byte big-endian length, then every argument
// followed by a NUL.
std::string EncodeRequest(const std::vector<std::string>& argv);
// The arguments of the request body (without its length), or nothing when the
// body is empty, too long, or does not end in a NUL.
std::optional<std::vector<std::string>> DecodeRequestBody(const std::string& body);

std::string EncodeAnswer(const Answer& answer);

// Whole reads and writes on a blocking descriptor; false on any failure or an
// early end of the stream.
[[nodiscard]] bool ReadExact(int fd, void* buffer, std::size_t length);
[[nodiscard]] bool WriteAll(int fd, const void* buffer, std::size_t length);

// Reads one request from fd: its arguments, or nothing.
std::optional<std::vector<std::string>> ReadRequest(int fd);
// Reads one answer from fd: the answer, or nothing.
std::optional<Answer> ReadAnswer(int fd);

}  // namespace qv::launchd
