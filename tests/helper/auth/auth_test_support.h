// Shared helpers of the local-auth tests: byte helpers, the values the tests
// share, a store over a keychain in a temporary home that the test can make
// fail, and proof computation.
#pragma once

#include "helper/auth/base64url.h"
#include "helper/auth/credential_record.h"
#include "helper/auth/local_auth.h"
#include "helper/auth/local_auth_store.h"
#include "platform/keychain/keychain.h"
#include "tests/platform/keychain/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::testing {

using ByteVector = std::vector<std::uint8_t>;

inline ByteVector Fill(std::size_t n, std::uint8_t first) {
  ByteVector out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

inline ByteVector ToVector(const qv::foundation::SensitiveBuffer& b) {
  return {b.data(), b.data() + b.size()};
}
inline ByteVector ToVector(const std::optional<qv::foundation::Secret>& b) {
  return b ? ToVector(*b) : ByteVector{};
}

// The values the local-auth tests share: two clients, the secret of the
// first, one session's identifiers and a record expiry far in the future.
// Kept apart so that `using namespace qv::testing::auth_values;` brings in
// these and nothing else.
namespace auth_values {
inline const ByteVector kID = Fill(16, 0x10);
inline const ByteVector kOtherID = Fill(16, 0x30);
inline const ByteVector kSecret = Fill(32, 0xa0);
inline const ByteVector kSessionID = Fill(32, 0x40);
inline const ByteVector kClientNonce = Fill(32, 0x60);
inline const ByteVector kHelperNonce = Fill(32, 0x80);
inline const std::string kIDText = QVD4D2EncodeBase64URL(kID);
inline constexpr std::uint64_t kExpiry = 1'800'000'000;
}  // namespace auth_values

inline ByteVector CurrentRecord(const ByteVector& id, const ByteVector& secret) {
  return ToVector(QVLAEncodeCurrent(kQVLAEnvironmentDEV, id, secret));
}
inline ByteVector PendingRecord(const ByteVector& id, const ByteVector& secret, std::uint64_t expiresAt) {
  return ToVector(QVLAEncodePending(kQVLAEnvironmentDEV, id, secret, expiresAt));
}

// A credential store over a real keychain folder in a temporary home.
class StoreFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kService = "com.qvtalvern.plugin.prod.local-auth.v1";
  static constexpr std::string_view kCurrent = "local-auth-current";
  static constexpr std::string_view kPending = "local-auth-pending";

  StoreFixture() {
    hooks->beforeOperation = [this](qv::platform::KeychainOperation op) {
      ++operations;
      for (const auto& [failing, status] : failures) {
        if (failing == op) return status;
      }
      return qv::platform::KeychainStatus::kSuccess;
    };
  }

  // Makes every later `op` fail with `status` (a code other than "not found").
  void FailOn(qv::platform::KeychainOperation op,
              qv::platform::KeychainStatus status = static_cast<qv::platform::KeychainStatus>(-25308)) {
    failures.emplace_back(op, status);
  }

  void Put(std::string_view account, const ByteVector& data) {
    ASSERT_EQ(keychain->add(kService, account, data), qv::platform::KeychainStatus::kSuccess);
  }
  // The item's bytes, or nothing when it is absent.
  std::optional<ByteVector> Get(std::string_view account) {
    qv::foundation::Secret data;
    const auto s = keychain->copyMatching(kService, account, &data);
    if (s == qv::platform::KeychainStatus::kItemNotFound) return std::nullopt;
    EXPECT_EQ(s, qv::platform::KeychainStatus::kSuccess);
    return ToVector(data);
  }

  TempHome home;
  std::shared_ptr<qv::platform::KeychainTestHooks> hooks = std::make_shared<qv::platform::KeychainTestHooks>();
  std::vector<std::pair<qv::platform::KeychainOperation, qv::platform::KeychainStatus>> failures;
  std::atomic<int> operations{0};
  std::shared_ptr<qv::platform::FileKeychain> keychain =
      std::make_shared<qv::platform::FileKeychain>(home.path(), hooks);
  QVLocalAuthStoreDev store{keychain};
};

// The panel's side: the proof for a challenge, computed from the documented bytes.
inline std::string Proof(const ByteVector& secret, const ByteVector& clientID, const ByteVector& sessionID,
                         const ByteVector& clientNonce, const ByteVector& helperNonce,
                         const std::string& challengeText, std::string_view environment = "DEV") {
  auto challenge = QVD4D2DecodeBase64URL(challengeText, 32);
  EXPECT_TRUE(challenge.has_value());
  if (!challenge) return {};
  auto input = QVLocalAuthCanonicalV1(environment, 2, clientID, sessionID, clientNonce, helperNonce,
                                      challenge->bytes());
  EXPECT_TRUE(input.has_value());
  if (!input) return {};
  auto mac = QVHMACSHA256(secret, input->bytes());
  return mac ? QVD4D2EncodeBase64URL(mac->bytes()) : std::string();
}

}  // namespace qv::testing
