// The helper's side of RFC 6455, limited to what the panel protocol needs:
// one masked text frame per request, one unmasked text frame per reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

constexpr std::size_t kMaxHandshakeBytes = 16384;
constexpr std::uint64_t kMaxFramePayload = 8192;

// Result codes of ReceiveExact and ReadWebSocketTextFrame.
enum QVReadResult : int {
  kReadOK = 0,
  kReadClosed = 1,
  kReadError = 2,
  kReadTooLarge = 3,
  kReadDeadline = 4,
};

void ConfigureClientTimeouts(int socket);
[[nodiscard]] int ReceiveExact(int socket, void* buffer, std::size_t count, std::uint64_t deadline);
std::optional<std::string> ReadHandshake(int socket, std::uint64_t deadline);
std::optional<std::string> HeaderValue(std::string_view head, std::string_view name);
std::string WebSocketAccept(std::string_view key);
[[nodiscard]] bool SendAll(int socket, std::string_view bytes);
[[nodiscard]] int ReadWebSocketTextFrame(int socket, std::string& text, std::uint64_t deadline);
[[nodiscard]] bool SendWebSocketTextFrame(int socket, std::string_view text);

// True when some Origin header of the head names a web origin (http or https,
// any letter case): a page in a browser, which must not reach this service.
bool HasWebOrigin(std::string_view head);

// The whole upgrade: reads the head under the deadline, checks it and answers
// 101. False means the caller closes without a reply.
[[nodiscard]] bool PerformUpgrade(int socket, std::uint64_t deadline);

