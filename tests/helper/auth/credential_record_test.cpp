/*
 * Tests the binary credential records. A current record is 54 bytes: magic "QVLA", version 1, an
 * environment byte, a 16-byte client identifier and a 32-byte secret. A pending record is 62 bytes
 * and adds a big-endian expiry in seconds. Decoders accept each kind only at its exact length and
 * for the expected environment. Encoders refuse wrong sizes, unknown environments and expiries
 * from the year 10000 on. The file also covers QVD4D2AuthCurrent keeping its own copies and the
 * dev provider turning store states into statuses 0 to 3.
 */
#include "helper/auth/credential_record.h"
#include "helper/auth/local_auth_store.h"

#include "tests/helper/auth/auth_test_support.h"

#include <gtest/gtest.h>

namespace {

using qv::testing::ByteVector;
using qv::testing::Fill;
using qv::testing::ToVector;
using namespace qv::testing::auth_values;

TEST(CredentialRecord, CurrentRecordLayout) {
  const auto record = QVLAEncodeCurrent(1, kID, kSecret);
  ASSERT_TRUE(record.has_value());
  // After the four magic bytes come the version and the environment byte, 1 here for DEV.
  ByteVector expected = {'Q', 'V', 'L', 'A', 1, 1};
  expected.insert(expected.end(), kID.begin(), kID.end());
  expected.insert(expected.end(), kSecret.begin(), kSecret.end());
  // 4 magic + 1 version + 1 environment + 16 identifier + 32 secret = 54.
  ASSERT_EQ(expected.size(), 54u);
  EXPECT_EQ(ToVector(*record), expected);

  const auto prod = QVLAEncodeCurrent(2, kID, kSecret);
  ASSERT_TRUE(prod.has_value());
  // Only the environment byte at index 5 changes between DEV and PROD.
  expected[5] = 2;
  EXPECT_EQ(ToVector(*prod), expected);
}

TEST(CredentialRecord, PendingRecordAppendsBigEndianExpiry) {
  // The expiry 0x0000003A05060708 is written as eight bytes, most significant first, after the
  // current record's 54 bytes.
  const auto record = QVLAEncodePending(1, kID, kSecret, 0x0000003A05060708ULL);
  ASSERT_TRUE(record.has_value());
  ASSERT_EQ(record->size(), 62u);
  EXPECT_EQ(ToVector(*record), [] {
    ByteVector v = ToVector(*QVLAEncodeCurrent(1, kID, kSecret));
    v.insert(v.end(), {0x00, 0x00, 0x00, 0x3A, 0x05, 0x06, 0x07, 0x08});
    return v;
  }());
}

TEST(CredentialRecord, DecodesEachKindOnlyAsThatKind) {
  const ByteVector current = ToVector(QVLAEncodeCurrent(1, kID, kSecret));
  const ByteVector pending = ToVector(QVLAEncodePending(1, kID, kSecret, 1700000000));

  auto c = QVLADecodeCurrent(current, 1);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->schemaVersion, 1);
  EXPECT_EQ(c->environment, "DEV");
  EXPECT_EQ(ToVector(c->clientId), kID);
  EXPECT_EQ(ToVector(c->secret), kSecret);
  EXPECT_FALSE(c->expiresAt.has_value());

  auto p = QVLADecodePending(pending, 1);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(ToVector(p->clientId), kID);
  EXPECT_EQ(ToVector(p->secret), kSecret);
  EXPECT_EQ(p->expiresAt, 1700000000u);

  // Length alone separates the kinds, so each decoder refuses a record of the other kind's length.
  EXPECT_FALSE(QVLADecodePending(current, 1).has_value());
  EXPECT_FALSE(QVLADecodeCurrent(pending, 1).has_value());

  auto prod = QVLADecodeCurrent(ToVector(QVLAEncodeCurrent(2, kID, kSecret)), 2);
  ASSERT_TRUE(prod.has_value());
  EXPECT_EQ(prod->environment, "PROD");
}

// Each case differs from a valid DEV record in one byte or in length. The second field is the
// environment the decoder is asked for, so a valid DEV record fails when 2 is expected, and
// environments 0 and 3 fail even when asked for.
TEST(CredentialRecord, RefusesEveryMalformedRecord) {
  const ByteVector good = ToVector(QVLAEncodeCurrent(1, kID, kSecret));
  ASSERT_TRUE(QVLADecodeCurrent(good, 1).has_value());
  // Returns a copy of the valid record with one byte replaced.
  auto with = [&](std::size_t index, std::uint8_t value) {
    ByteVector v = good;
    v[index] = value;
    return v;
  };
  const struct {
    const char* why;
    ByteVector record;
    std::uint8_t expected;
  } cases[] = {
      {"magic byte 0", with(0, 'q'), 1},
      {"magic byte 1", with(1, 'W'), 1},
      {"magic byte 2", with(2, 'M'), 1},
      {"magic byte 3", with(3, 'B'), 1},
      {"version 2", with(4, 2), 1},
      {"version 0", with(4, 0), 1},
      {"environment 2 where 1 is expected", with(5, 2), 1},
      {"environment 1 where 2 is expected", good, 2},
      {"environment 0", with(5, 0), 0},
      {"environment 3", with(5, 3), 3},
      {"53 bytes", ByteVector(good.begin(), good.end() - 1), 1},
      {"55 bytes", [&] { auto v = good; v.push_back(0); return v; }(), 1},
      {"empty", {}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(QVLADecodeCurrent(c.record, c.expected).has_value()) << c.why;
  }
}

// 253402300799 is the last accepted expiry; 253402300800, the first second of the year 10000, is
// refused by the encoder and the decoder alike.
TEST(CredentialRecord, ExpiryLimitIsTheFirstSecondOfTheYear10000) {
  auto encoded = QVLAEncodePending(1, kID, kSecret, 253402300799ULL);
  ASSERT_TRUE(encoded.has_value());
  auto decoded = QVLADecodePending(encoded->bytes(), 1);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->expiresAt, 253402300799ULL);

  EXPECT_FALSE(QVLAEncodePending(1, kID, kSecret, 253402300800ULL).has_value());
  EXPECT_FALSE(QVLAEncodePending(1, kID, kSecret, UINT64_MAX).has_value());
  // Written by hand, as another writer could have.
  ByteVector tooLate = ToVector(*encoded);
  const std::uint64_t limit = 253402300800ULL;
  // Writes the limit big-endian into bytes 54 to 61 directly, bypassing the encoder's check so the
  // decoder's own check is exercised.
  for (int i = 0; i < 8; ++i) tooLate[54 + i] = static_cast<std::uint8_t>(limit >> (56 - 8 * i));
  EXPECT_FALSE(QVLADecodePending(tooLate, 1).has_value());

  // Expiry in the past is not the decoder's concern.
  auto past = QVLAEncodePending(1, kID, kSecret, 1);
  ASSERT_TRUE(past.has_value());
  // The decoder returns whatever expiry the record holds; comparing it with the time is left to
  // the callers.
  EXPECT_EQ(QVLADecodePending(past->bytes(), 1)->expiresAt, 1u);
}

// Identifiers must be exactly 16 bytes, secrets exactly 32, and the environment 1 or 2; either
// encoder refuses anything else.
TEST(CredentialRecord, EncodersRefuseWrongSizesAndEnvironments) {
  for (std::size_t idLength : {0u, 15u, 17u}) {
    EXPECT_FALSE(QVLAEncodeCurrent(1, Fill(idLength, 1), kSecret).has_value()) << idLength;
    EXPECT_FALSE(QVLAEncodePending(1, Fill(idLength, 1), kSecret, 5).has_value()) << idLength;
  }
  for (std::size_t secretLength : {0u, 31u, 33u}) {
    EXPECT_FALSE(QVLAEncodeCurrent(1, kID, Fill(secretLength, 1)).has_value()) << secretLength;
    EXPECT_FALSE(QVLAEncodePending(1, kID, Fill(secretLength, 1), 5).has_value()) << secretLength;
  }
  for (std::uint8_t env : {0, 3, 255}) {
    EXPECT_FALSE(QVLAEncodeCurrent(env, kID, kSecret).has_value()) << int(env);
    EXPECT_FALSE(QVLAEncodePending(env, kID, kSecret, 5).has_value()) << int(env);
  }
}

TEST(CredentialRecord, AuthCurrentKeepsItsOwnCopies) {
  ByteVector id = kID, secret = kSecret;
  QVD4D2AuthCurrent current(1, QVBytes(id), QVBytes(secret));
  // Changing the source vectors after construction leaves the object's identifier and secret
  // unchanged.
  id[0] ^= 0xff;
  secret[0] ^= 0xff;
  EXPECT_EQ(current.status(), 1);
  ASSERT_NE(current.clientID(), nullptr);
  EXPECT_EQ(ToVector(*current.clientID()), kID);
  EXPECT_EQ(ToVector(*current.secret()), kSecret);

  // With no identifier or secret, both accessors return null pointers.
  QVD4D2AuthCurrent none(0, std::nullopt, std::nullopt);
  EXPECT_EQ(none.clientID(), nullptr);
  EXPECT_EQ(none.secret(), nullptr);
}

// The provider reports what the store holds through the status.
class DevProviderTest : public qv::testing::StoreFixture {};

// The provider reports status 0 for no record, 1 for a valid record with its identifier and
// secret, 2 for a malformed record and 3 for an unreadable store. Only status 1 carries an
// identifier and a secret.
TEST_F(DevProviderTest, ReportsEachStoreState) {
  QVD4D2DevProvider provider(store);
  auto none = provider.readCurrent();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->status(), 0);
  EXPECT_EQ(none->clientID(), nullptr);
  EXPECT_EQ(none->secret(), nullptr);

  Put(kCurrent, qv::testing::CurrentRecord(kID, kSecret));
  auto present = provider.readCurrent();
  EXPECT_EQ(present->status(), 1);
  ASSERT_NE(present->clientID(), nullptr);
  EXPECT_EQ(ToVector(*present->clientID()), kID);
  EXPECT_EQ(ToVector(*present->secret()), kSecret);

  // A PROD record is malformed for this helper.
  ASSERT_EQ(keychain->update(kService, kCurrent, ToVector(QVLAEncodeCurrent(2, kID, kSecret))),
            qv::platform::KeychainStatus::kSuccess);
  // This record is well formed but for PROD, which a DEV store decodes as malformed, giving status
  // 2.
  auto invalid = provider.readCurrent();
  EXPECT_EQ(invalid->status(), 2);
  EXPECT_EQ(invalid->clientID(), nullptr);

  FailOn(qv::platform::KeychainOperation::kCopyMatching);
  auto unavailable = provider.readCurrent();
  EXPECT_EQ(unavailable->status(), 3);
  EXPECT_EQ(unavailable->secret(), nullptr);
}

}  // namespace
