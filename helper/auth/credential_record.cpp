/*
 * Packs a DEV or PROD client identifier and secret into the 54-byte current record, or into the
 * 62-byte pending record that appends an expiry, and unpacks either kind back into a QVLARecord.
 * Encoding and decoding apply the same size, magic, version and environment checks, so a record
 * returned by QVLAEncodeCurrent or QVLAEncodePending decodes as its own kind and environment.
 */
#include "helper/auth/credential_record.h"

#include <algorithm>
#include <array>

using qv::foundation::Secret;

namespace {
constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'V', 'L', 'A'};
constexpr std::uint8_t kVersion = 1;
// Offsets follow the header bytes: 4 magic + 1 version + 1 environment = 6, and 6 + 16 identifier
// bytes = 22.
constexpr std::size_t kClientIDOffset = 6;
constexpr std::size_t kSecretOffset = 22;

bool KnownEnvironment(std::uint8_t e) {
  return e == kQVLAEnvironmentDEV || e == kQVLAEnvironmentPROD;
}
}  // namespace

std::optional<Secret> QVLAEncodeCurrent(std::uint8_t environment, QVBytes clientID,
                                        QVBytes secret) {
  if (!KnownEnvironment(environment) || clientID.size() != kQVLAClientIDLength ||
      secret.size() != kQVLASecretLength) {
    return std::nullopt;
  }
  Secret out(kQVLACurrentLength);
  std::uint8_t* p = std::copy(kMagic.begin(), kMagic.end(), out.mutableData());
  *p++ = kVersion;
  *p++ = environment;
  p = std::copy(clientID.begin(), clientID.end(), p);
  std::copy(secret.begin(), secret.end(), p);
  return out;
}

std::optional<Secret> QVLAEncodePending(std::uint8_t environment, QVBytes clientID,
                                        QVBytes secret, std::uint64_t expiresAt) {
  if (expiresAt >= kQVLAExpiresAtLimit) return std::nullopt;
  // The shorter record is built first so its checks are shared; its 54 bytes become the pending
  // record's prefix.
  std::optional<Secret> current = QVLAEncodeCurrent(environment, clientID, secret);
  if (!current) return std::nullopt;
  Secret out(kQVLAPendingLength);
  std::copy(current->data(), current->data() + kQVLACurrentLength, out.mutableData());
  for (std::size_t i = 0; i < 8; ++i) {
    // Big-endian: i = 0 shifts by 56 and writes the top byte at offset 54, and i = 7 shifts by 0
    // and writes the low byte at offset 61.
    out.mutableData()[kQVLACurrentLength + i] = static_cast<std::uint8_t>(expiresAt >> (56 - 8 * i));
  }
  return out;
}

std::optional<QVLARecord> QVLADecode(QVBytes record, std::uint8_t environment, bool pending) {
  if (record.size() != (pending ? kQVLAPendingLength : kQVLACurrentLength)) return std::nullopt;
  if (!std::equal(kMagic.begin(), kMagic.end(), record.begin()) || record[4] != kVersion) {
    return std::nullopt;
  }
  // A well-formed record of the other environment is refused, so a PROD record never decodes as
  // DEV.
  if (!KnownEnvironment(record[5]) || record[5] != environment) return std::nullopt;
  QVLARecord out;
  out.schemaVersion = 1;
  out.environment = record[5] == kQVLAEnvironmentDEV ? "DEV" : "PROD";
  out.clientId = Secret(record.subspan(kClientIDOffset, kQVLAClientIDLength));
  out.secret = Secret(record.subspan(kSecretOffset, kQVLASecretLength));
  if (pending) {
    std::uint64_t expiresAt = 0;
    for (std::size_t i = 0; i < 8; ++i) expiresAt = (expiresAt << 8) | record[kQVLACurrentLength + i];
    if (expiresAt >= kQVLAExpiresAtLimit) return std::nullopt;
    out.expiresAt = expiresAt;
  }
  return out;
}

QVD4D2AuthCurrent::QVD4D2AuthCurrent(std::int64_t status, std::optional<QVBytes> clientID,
                                     std::optional<QVBytes> secret)
    : status_(status) {
  // A buffer left out stays unset, so its accessor returns null.
  if (clientID) clientID_.emplace(*clientID);
  if (secret) secret_.emplace(*secret);
}
