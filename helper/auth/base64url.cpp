#include "helper/auth/base64url.h"

#include "platform/crypto/crypto.h"

std::string QVD4D2EncodeBase64URL(std::span<const std::uint8_t> bytes) {
  std::string text = qv::platform::Base64Encode(bytes);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '+') out += '-';
    else if (c == '/') out += '_';
    else if (c != '=') out += c;
  }
  qv::foundation::eraseMemory(text.data(), text.size());
  return out;
}

namespace {
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::optional<qv::foundation::Secret> QVD4D2DecodeBase64URL(std::string_view text, std::size_t n) {
  if (n > (SIZE_MAX - 5) / 8 || text.size() != (8 * n + 5) / 6) return std::nullopt;
  qv::foundation::Secret out(n);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t written = 0;
  for (char c : text) {
    const int v = Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (written == n) return std::nullopt;
      out.mutableData()[written++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, or the text would not re-encode to itself.
  if (written != n || acc != 0) return std::nullopt;
  acc = 0;
  return out;
}
