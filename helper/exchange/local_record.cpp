#include "helper/exchange/local_record.h"

#include <cstring>
#include <stdexcept>

namespace qv::foundation {
namespace {

// Layout: magic at 0–3, version at 4, environment at 5, client ID at 6–21, secret at 22–53, and
// for a pending record the expiry at 54–61. That makes 54 bytes for a current record and 62 for a
// pending one.
constexpr std::uint8_t kMagic[4] = {'Q', 'V', 'L', 'A'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kClientOffset = 6;
constexpr std::size_t kSecretOffset = 22;
constexpr std::size_t kSecretSize = 32;
constexpr std::size_t kExpiryOffset = 54;

// 1 for DEV, 2 for PROD, 0 for anything else.
std::uint8_t environmentByte(std::string_view environment) {
  if (environment == "DEV") return 1;
  if (environment == "PROD") return 2;
  return 0;
}

}  // namespace

Secret encodeLocalRecord(const std::array<std::uint8_t, 16>& clientID, const SensitiveBuffer& secret,
                         std::string_view environment, std::optional<std::uint64_t> expiry) {
  const std::uint8_t env = environmentByte(environment);
  // `env == 0` covers every environment other than "DEV" and "PROD".
  if (env == 0 || secret.size() != kSecretSize || secret.data() == nullptr ||
      (expiry && *expiry >= kLocalRecordExpiryLimit)) {
    throw std::invalid_argument("LOCAL_RECORD_INVALID");
  }
  // The buffer size alone tells a pending record from a current one.
  Secret record(expiry ? kLocalRecordPendingSize : kLocalRecordCurrentSize);
  std::uint8_t* out = record.mutableData();
  std::memcpy(out, kMagic, sizeof kMagic);
  out[4] = kVersion;
  out[5] = env;
  std::memcpy(out + kClientOffset, clientID.data(), clientID.size());
  std::memcpy(out + kSecretOffset, secret.data(), kSecretSize);
  if (expiry) {
    // Big-endian: byte i takes bits 56−8i of the expiry, so an expiry of 0x0102 puts 0x01 at
    // offset 60 and 0x02 at offset 61.
    for (int i = 0; i < 8; ++i) out[kExpiryOffset + i] = static_cast<std::uint8_t>(*expiry >> (56 - 8 * i));
  }
  return record;
}

std::optional<LocalRecord> decodeLocalRecord(const SensitiveBuffer& bytes, bool pending,
                                             std::string_view environment) {
  const std::uint8_t env = environmentByte(environment);
  if (env == 0) return std::nullopt;
  // The caller states which form it expects; a 62-byte record read as current, or the reverse, is
  // rejected.
  if (bytes.size() != (pending ? kLocalRecordPendingSize : kLocalRecordCurrentSize)) return std::nullopt;
  const std::uint8_t* in = bytes.data();
  if (in == nullptr || std::memcmp(in, kMagic, sizeof kMagic) != 0 || in[4] != kVersion || in[5] != env) {
    return std::nullopt;
  }
  std::uint64_t expiry = 0;
  if (pending) {
    // Reassembles the big-endian expiry that `encodeLocalRecord` wrote.
    for (int i = 0; i < 8; ++i) expiry = (expiry << 8) | in[kExpiryOffset + i];
    if (expiry >= kLocalRecordExpiryLimit) return std::nullopt;
  }
  LocalRecord record;
  std::memcpy(record.clientID.data(), in + kClientOffset, record.clientID.size());
  record.secret = Secret(in + kSecretOffset, kSecretSize);
  // Stays 0 for a current record.
  record.expiry = expiry;
  return record;
}

}  // namespace qv::foundation
