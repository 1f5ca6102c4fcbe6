#include "helper/auth/base64url.h"

#include "helper/exchange/contract/json.h"

#include <stdexcept>

// One canonical codec serves the panel protocol and the vendor contract alike.
std::string QVD4D2EncodeBase64URL(std::span<const std::uint8_t> bytes) {
  return qv::v2::base64url(bytes.data(), bytes.size());
}

std::optional<qv::foundation::Secret> QVD4D2DecodeBase64URL(std::string_view text, std::size_t n) {
  try {
    return qv::v2::unbase64url(text, n);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}
