// The current credential as the tests want it: present for a fixed client and
// secret, or in another state.
#pragma once

#include "helper/auth/credential_record.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace qv::downloads::test {

inline constexpr std::array<std::uint8_t, 16> kClient = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

inline std::array<std::uint8_t, 32> Secret(std::uint8_t fill) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(fill);
  return secret;
}

class FakeProvider final : public QVD4D2AuthProvider {
 public:
  std::optional<QVD4D2AuthCurrent> readCurrent() const override {
    std::lock_guard guard(mutex);
    if (status != 1) return QVD4D2AuthCurrent(status, std::nullopt, std::nullopt);
    return QVD4D2AuthCurrent(1, QVBytes(client), QVBytes(secret));
  }
  mutable std::mutex mutex;
  std::int64_t status = 1;
  std::vector<std::uint8_t> client{kClient.begin(), kClient.end()};
  std::vector<std::uint8_t> secret = [] {
    auto s = Secret(7);
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }();
};

}  // namespace qv::downloads::test
