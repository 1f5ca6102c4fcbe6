// The panel's credential as the helper keeps it: a 16-byte client identifier
// and a 32-byte secret in a small binary record, and the provider through which
// local authentication asks for the current one.
//
// Record layout (big-endian):
//   0  4  "QVLA"
//   4  1  record version 1
//   5  1  environment: 1 "DEV", 2 "PROD"
//   6 16  client identifier
//  22 32  secret
//  54  8  pending records only: expiresAt, Unix seconds, below 253402300800
#pragma once

#include "helper/exchange/foundation.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

using QVBytes = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kQVLAEnvironmentDEV = 1;
inline constexpr std::uint8_t kQVLAEnvironmentPROD = 2;
inline constexpr std::size_t kQVLAClientIDLength = 16;
inline constexpr std::size_t kQVLASecretLength = 32;
inline constexpr std::size_t kQVLACurrentLength = 54;
inline constexpr std::size_t kQVLAPendingLength = 62;
// The first second of the year 10000; expiry times must lie before it.
inline constexpr std::uint64_t kQVLAExpiresAtLimit = 253402300800ULL;

struct QVLARecord {
  std::int64_t schemaVersion = 1;
  std::string environment;  // "DEV" or "PROD"
  qv::foundation::Secret clientId;
  qv::foundation::Secret secret;
  std::optional<std::uint64_t> expiresAt;  // pending records only
};

// Nothing unless the environment byte is 1 or 2, the client identifier is 16
// bytes and the secret 32 bytes (and, pending, expiresAt is below the limit).
[[nodiscard]] std::optional<qv::foundation::Secret> QVLAEncodeCurrent(std::uint8_t environment,
                                                                      QVBytes clientID,
                                                                      QVBytes secret);
[[nodiscard]] std::optional<qv::foundation::Secret> QVLAEncodePending(std::uint8_t environment,
                                                                      QVBytes clientID,
                                                                      QVBytes secret,
                                                                      std::uint64_t expiresAt);

// The record decoded as the kind the caller expects, or nothing. Expiry is not
// judged here.
[[nodiscard]] std::optional<QVLARecord> QVLADecode(QVBytes record, std::uint8_t environment,
                                                   bool pending);
[[nodiscard]] inline std::optional<QVLARecord> QVLADecodeCurrent(QVBytes record,
                                                                 std::uint8_t environment) {
  return QVLADecode(record, environment, false);
}
[[nodiscard]] inline std::optional<QVLARecord> QVLADecodePending(QVBytes record,
                                                                 std::uint8_t environment) {
  return QVLADecode(record, environment, true);
}

// The current credential as a provider reports it. Status: 0 none, 1 present,
// 2 invalid, 3 unavailable; the two buffers are given only with status 1.
class QVD4D2AuthCurrent {
 public:
  QVD4D2AuthCurrent(std::int64_t status, std::optional<QVBytes> clientID,
                    std::optional<QVBytes> secret);

  std::int64_t status() const { return status_; }
  // Null when not set.
  const qv::foundation::Secret* clientID() const { return clientID_ ? &*clientID_ : nullptr; }
  const qv::foundation::Secret* secret() const { return secret_ ? &*secret_ : nullptr; }

 private:
  std::int64_t status_;
  std::optional<qv::foundation::Secret> clientID_;
  std::optional<qv::foundation::Secret> secret_;
};

class QVD4D2AuthProvider {
 public:
  virtual ~QVD4D2AuthProvider() = default;
  // Nothing counts as an unavailable store.
  virtual std::optional<QVD4D2AuthCurrent> readCurrent() const = 0;
};
