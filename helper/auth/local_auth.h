// Local authentication of a paired panel: a challenge per connection, and a
// proof that is HMAC-SHA-256 under the panel's secret over a length-prefixed
// byte string binding the challenge to this connection.
//
// MAC input: eight fields, each preceded by its length as a big-endian u16:
//   kLocalAuthLabel (23 bytes), environment ("DEV"), protocol version (u16 BE, 2),
//   client identifier (16), session identifier (32), client nonce (32),
//   helper nonce (32), challenge (32). 188 bytes for "DEV".
#pragma once

#include "helper/auth/answer.h"
#include "helper/auth/credential_record.h"
#include "helper/auth/request_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Opens every MAC input; a panel must use these bytes exactly.
inline constexpr std::string_view kLocalAuthLabel = "qv-talvern-local-auth/1";
static_assert(kLocalAuthLabel.size() == 23);

// The first word of the message keys of the local-auth and pairing errors
// ("localauth.errors.localAuthFailed").
inline constexpr std::string_view kLocalAuthMessageNamespace = "localauth";

inline constexpr std::uint16_t kLocalAuthProtocolVersion = 2;
inline constexpr std::size_t kLocalAuthChallengeLength = 32;
inline constexpr std::uint64_t kLocalAuthChallengeValidityMillis = 10000;
inline constexpr std::size_t kLocalAuthProofLength = 32;

// Results of a proof check.
inline constexpr std::string_view kQVAuthenticated = "AUTHENTICATED";
inline constexpr std::string_view kQVLocalAuthFailed = "LOCAL_AUTH_FAILED";
inline constexpr std::string_view kQVInternalHelperError = "INTERNAL_HELPER_ERROR";

// Each field preceded by its length as a big-endian u16; nothing when a field
// is 65536 bytes or longer.
[[nodiscard]] std::optional<qv::foundation::Secret> QVEncodeLengthPrefixedFields(
    std::span<const QVBytes> fields);

// The MAC input above; nothing unless the environment is "DEV" or "PROD", the
// client identifier is 16 bytes and the other four 32 bytes each.
[[nodiscard]] std::optional<qv::foundation::Secret> QVLocalAuthCanonicalV1(
    std::string_view environment, std::uint16_t version, QVBytes clientID, QVBytes sessionID,
    QVBytes clientNonce, QVBytes helperNonce, QVBytes challenge);

// 32 bytes, or nothing when the crypto library fails.
[[nodiscard]] std::optional<qv::foundation::Secret> QVHMACSHA256(QVBytes key, QVBytes data);

// Both exactly 32 bytes and equal, compared in constant time.
[[nodiscard]] bool QVVerifyMAC32(QVBytes a, QVBytes b);

using QVRateGate = std::function<bool()>;         // true: refuse for now
using QVMillisClock = std::function<std::uint64_t()>;

// One per connection, used by one thread at a time.
class QVD4D2AuthSession {
 public:
  QVD4D2AuthSession(std::string environment, QVBytes sessionID, QVBytes clientNonce,
                    QVBytes helperNonce);
  QVD4D2AuthSession(const QVD4D2AuthSession&) = delete;
  QVD4D2AuthSession& operator=(const QVD4D2AuthSession&) = delete;

  // Issues a challenge for the client_id value. `now` and the issue clock are
  // monotonic milliseconds; without an issue clock the challenge is dated `now`.
  [[nodiscard]] QVAnswer beginWithClientID(const QVRequestJSON& clientID,
                                           const QVD4D2AuthProvider* provider,
                                           const QVRateGate& rateGate, std::uint64_t now,
                                           const QVMillisClock& issuedAtClock = {});
  // "AUTHENTICATED", "LOCAL_AUTH_FAILED" or "INTERNAL_HELPER_ERROR"; `counted`
  // is set when a live challenge was consumed and no internal failure followed.
  [[nodiscard]] std::string verifyProof(const QVRequestJSON& proof, std::uint64_t now,
                                        bool* counted);
  void consumeChallenge();
  void close();

  bool challengeIssued() const { return challenge_.size() != 0; }
  bool authenticated() const { return authenticated_; }
  bool closed() const { return closed_; }
  std::uint64_t issuedAt() const { return issuedAt_; }
  // A copy of the client identifier once authenticated.
  std::optional<qv::foundation::Secret> authenticatedClientID() const;

 private:
  std::string environment_;
  qv::foundation::Secret sessionID_;
  qv::foundation::Secret clientNonce_;
  qv::foundation::Secret helperNonce_;
  qv::foundation::Secret clientID_;
  qv::foundation::Secret secret_;
  qv::foundation::Secret challenge_;  // empty: none outstanding
  std::uint64_t issuedAt_ = 0;
  bool authenticated_ = false;
  bool closed_ = false;
};
