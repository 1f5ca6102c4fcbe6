// Codec of the local credential record: the same byte layout as the credential
// records the auth code keeps, with the secret held in self-wiping buffers.
#pragma once

#include "helper/exchange/foundation.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::foundation {

struct LocalRecord {
  std::array<std::uint8_t, 16> clientID{};
  Secret secret;
  std::uint64_t expiry = 0;  // 0 for a current record

  LocalRecord() = default;
  LocalRecord(LocalRecord&&) noexcept = default;
  LocalRecord& operator=(LocalRecord&&) noexcept = default;
  LocalRecord(const LocalRecord&) = delete;
  LocalRecord& operator=(const LocalRecord&) = delete;
};

inline constexpr std::size_t kLocalRecordCurrentSize = 54;
inline constexpr std::size_t kLocalRecordPendingSize = 62;
// Seconds of 10000-01-01T00:00:00Z: the first expiry a record cannot carry.
inline constexpr std::uint64_t kLocalRecordExpiryLimit = 253402300800ULL;

// Throws std::invalid_argument("LOCAL_RECORD_INVALID") for an environment other than
// "DEV"/"PROD", a secret that is not 32 bytes, or an expiry at or past the limit.
[[nodiscard]] Secret encodeLocalRecord(const std::array<std::uint8_t, 16>& clientID,
                                       const SensitiveBuffer& secret, std::string_view environment,
                                       std::optional<std::uint64_t> expiry);

// Never throws for bad input: a record of the wrong size, magic, version or
// environment, or with an expiry past 9999-12-31T23:59:59Z, gives nothing.
[[nodiscard]] std::optional<LocalRecord> decodeLocalRecord(const SensitiveBuffer& bytes, bool pending,
                                                           std::string_view environment);

}  // namespace qv::foundation
