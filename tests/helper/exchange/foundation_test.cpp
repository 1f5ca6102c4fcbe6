/*
 * Tests the binary local record codec and the strict UTF-8 check. encodeLocalRecord lays out
 * magic, version, environment byte, client id, a 32-byte secret and an optional big-endian expiry.
 * It throws "LOCAL_RECORD_INVALID" on bad input. decodeLocalRecord must refuse any record whose
 * length, magic, version, environment or expiry does not match the reading it was asked for, and
 * the codec must leave no copy of the secret in released memory.
 */
#include "helper/exchange/local_record.h"
#include "helper/exchange/utf8.h"

#include "heap_watch.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qv::foundation::decodeLocalRecord;
using qv::foundation::encodeLocalRecord;
using qv::foundation::Secret;
using qv::testing::HeapWatch;

// HeapWatch searches released blocks for these bytes after they are copied into a secret.
constexpr char kMarker[] = "wipe-me-4f1c9a7e2b";

// Local record codec.

const std::array<std::uint8_t, 16> kClient{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                          0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

// Byte i is 0xA0 + i, so a test can find where each secret byte landed. For n up to 32 the largest
// is 0xBF, which still fits in a byte.
Secret secretOf(std::size_t n) {
  Secret s(n);
  for (std::size_t i = 0; i < n; ++i) s.mutableData()[i] = static_cast<std::uint8_t>(0xA0 + i);
  return s;
}

TEST(LocalRecordTest, CurrentRecordLayout) {
  const Secret record = encodeLocalRecord(kClient, secretOf(32), "PROD", std::nullopt);
  // 4 magic + 1 version + 1 environment + 16 client id + 32 secret gives 54 bytes. The client id
  // sits at offsets 6 to 21 and the secret at offsets 22 to 53.
  ASSERT_EQ(record.size(), 54u);
  const std::uint8_t* b = record.data();
  EXPECT_EQ(std::memcmp(b, "QVLA", 4), 0);
  EXPECT_EQ(b[4], 1);
  EXPECT_EQ(b[5], 2);
  EXPECT_EQ(std::memcmp(b + 6, kClient.data(), 16), 0);
  EXPECT_EQ(b[22], 0xA0);
  EXPECT_EQ(b[53], 0xA0 + 31);
}

TEST(LocalRecordTest, PendingRecordWritesExpiryBigEndian) {
  // 253402300799 is the largest expiry accepted. The pending record appends its 8 bytes, so 54 + 8
  // gives 62.
  const Secret record = encodeLocalRecord(kClient, secretOf(32), "DEV", 253402300799ULL);
  ASSERT_EQ(record.size(), 62u);
  // The DEV record has environment byte 1, where the PROD record above has 2.
  EXPECT_EQ(record.data()[5], 1);
  const std::uint8_t expected[8] = {0x00, 0x00, 0x00, 0x3a, 0xff, 0xf4, 0x41, 0x7f};
  EXPECT_EQ(std::memcmp(record.data() + 54, expected, 8), 0);
  const auto decoded = decodeLocalRecord(record, true, "DEV");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->expiry, 253402300799ULL);
  EXPECT_EQ(decoded->clientID, kClient);
  ASSERT_EQ(decoded->secret.size(), 32u);
  EXPECT_EQ(decoded->secret.data()[31], 0xA0 + 31);
}

// Lower-case "dev" is refused, so environment names are matched exactly. The secret must be
// exactly 32 bytes, and the expiry may not pass 253402300799.
TEST(LocalRecordTest, EncodingRefusals) {
  struct Case {
    const char* environment;
    std::size_t secretSize;
    std::optional<std::uint64_t> expiry;
  } cases[] = {
      {"TEST", 32, std::nullopt}, {"dev", 32, std::nullopt}, {"", 32, std::nullopt},
      {"PROD", 31, std::nullopt}, {"PROD", 33, std::nullopt}, {"PROD", 0, std::nullopt},
      {"PROD", 32, 253402300800ULL}, {"PROD", 32, UINT64_MAX},
  };
  for (const auto& c : cases) {
    try {
      (void)encodeLocalRecord(kClient, secretOf(c.secretSize), c.environment, c.expiry);
      // Reached only when encoding did not throw, which is itself the failure.
      ADD_FAILURE() << c.environment << " " << c.secretSize;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "LOCAL_RECORD_INVALID");
    }
  }
}

TEST(LocalRecordTest, DecodingRefusals) {
  const Secret current = encodeLocalRecord(kClient, secretOf(32), "PROD", std::nullopt);
  const Secret pending = encodeLocalRecord(kClient, secretOf(32), "PROD", 1000);
  EXPECT_TRUE(decodeLocalRecord(current, false, "PROD"));
  // A current record has no expiry field, and decoding reports 0 for it.
  EXPECT_EQ(decodeLocalRecord(current, false, "PROD")->expiry, 0u);
  // The pending flag must agree with the record length in both directions.
  EXPECT_FALSE(decodeLocalRecord(current, true, "PROD"));   // 54 bytes read as pending
  EXPECT_FALSE(decodeLocalRecord(pending, false, "PROD"));  // 62 bytes read as current
  EXPECT_FALSE(decodeLocalRecord(current, false, "DEV"));   // written for PROD
  EXPECT_FALSE(decodeLocalRecord(current, false, "QA"));

  // Works on a copy, so current stays intact for the later checks.
  auto altered = [&](const Secret& from, std::size_t offset, std::uint8_t value) {
    Secret copy(from.data(), from.size());
    copy.mutableData()[offset] = value;
    return copy;
  };
  EXPECT_FALSE(decodeLocalRecord(altered(current, 0, 'X'), false, "PROD"));  // magic
  EXPECT_FALSE(decodeLocalRecord(altered(current, 4, 2), false, "PROD"));    // version
  EXPECT_FALSE(decodeLocalRecord(altered(current, 5, 3), false, "PROD"));    // environment byte
  // Expiry bytes of 253402300800 (one past the last second of 9999).
  Secret late(pending.data(), pending.size());
  // Only the last byte differs from the accepted maximum, 0x80 instead of 0x7f.
  const std::uint8_t tooLate[8] = {0x00, 0x00, 0x00, 0x3a, 0xff, 0xf4, 0x41, 0x80};
  std::memcpy(late.mutableData() + 54, tooLate, 8);
  EXPECT_FALSE(decodeLocalRecord(late, true, "PROD"));
}

TEST(LocalRecordTest, CodecLeavesNoSecretBehind) {
  Secret secret(32);
  // Copies the 18 marker characters without the terminating NUL, so the pattern matches any block
  // that holds them.
  std::memcpy(secret.mutableData(), kMarker, sizeof kMarker - 1);
  HeapWatch watch(kMarker);
  {
    const Secret record = encodeLocalRecord(kClient, secret, "DEV", std::nullopt);
    const auto decoded = decodeLocalRecord(record, false, "DEV");
    ASSERT_TRUE(decoded);
  }
  EXPECT_EQ(watch.hits(), 0u);
}

}  // namespace

namespace {

TEST(UTF8, StrictDecodingTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"{\"a\":\"plain\"}", true},
      {"\xc3\xa9", true},                  // U+00E9
      {"\xe2\x82\xac", true},              // U+20AC
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {std::string("a\0b", 3), true},      // NUL is a character
      {"\xef\xbb\xbf{}", true},            // byte order mark
      {"\xff", false},
      {"\x80", false},                     // lone continuation
      {"\xc3", false},                     // truncated
      {"\xe2\x82", false},                 // truncated
      {"\xc0\xaf", false},                 // overlong '/'
      {"\xc1\xbf", false},                 // overlong
      {"\xe0\x80\xaf", false},             // overlong
      {"\xf0\x80\x80\xaf", false},         // overlong
      {"\xed\xa0\x80", false},             // surrogate U+D800
      {"\xed\xbf\xbf", false},             // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xc3\x28", false},                 // bad continuation
  };
  // PrintToString shows the failing bytes in escaped form.
  for (const Case& c : cases) EXPECT_EQ(qv::foundation::IsValidUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
