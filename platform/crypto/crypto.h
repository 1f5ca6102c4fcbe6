// Digests, MACs, constant-time comparison and wiping, over OpenSSL 3.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::platform {

using Bytes = std::span<const std::uint8_t>;
using SHA1Digest = std::array<std::uint8_t, 20>;
using SHA256Digest = std::array<std::uint8_t, 32>;

inline Bytes AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

SHA1Digest SHA1(Bytes data);
SHA256Digest SHA256(Bytes data);

// SHA-256 over data given in pieces, for files too large to hold in memory.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void update(Bytes data);
  // The digest of everything given so far; the stream starts over afterwards.
  [[nodiscard]] SHA256Digest finish();

 private:
  void* context_;  // EVP_MD_CTX
};

// HMAC-SHA-256; nothing only when the library itself fails.
[[nodiscard]] std::optional<SHA256Digest> HMACSHA256(Bytes key, Bytes data);

// Equal lengths and equal contents, in time that depends only on the length.
[[nodiscard]] bool ConstantTimeEqual(Bytes a, Bytes b);

// Overwrites with zeros in a way the optimiser may not remove.
void SecureZero(void* data, std::size_t size);

// Standard base64 with padding (RFC 4648 section 4).
std::string Base64Encode(Bytes data);

// Lower-case hexadecimal, two digits per byte. The result is sized once, so encoding
// a secret leaves no partial copies behind.
std::string HexEncode(Bytes data);

}  // namespace qv::platform
