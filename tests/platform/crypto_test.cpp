/*
 * Checks the crypto and random helpers against fixed expectations. Digests, HMAC, Base64 and hex
 * are compared with known outputs. The streamed SHA-256 must equal the one-shot digest however the
 * input is split, and must start over after each finish. The random source must report a forced
 * failure by returning false with a zeroed buffer, and must work again once that scope ends.
 */
#include "platform/crypto/crypto.h"
#include "platform/random/random.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::platform {
namespace {

TEST(Crypto, DigestsMatchPublishedVectors) {
  EXPECT_EQ(HexEncode(SHA1(AsBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(SHA256(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  auto mac = HMACSHA256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"));
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(HexEncode(*mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, StreamedDigestEqualsOneShotAndStartsOver) {
  // FIPS 180-2's two-block message, given in uneven pieces.
  const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  SHA256Stream stream;
  stream.update(AsBytes(message.substr(0, 1)));
  stream.update(AsBytes(message.substr(1, 0)));
  // The 56-byte message arrives as pieces of 1, 0, 40 and 15 bytes, so an empty update must leave
  // the state unchanged.
  stream.update(AsBytes(message.substr(1, 40)));
  stream.update(AsBytes(message.substr(41)));
  EXPECT_EQ(HexEncode(stream.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // finish() resets the stream: this update alone must give SHA256("abc"), and the finish with no
  // update after it must give the digest of empty input.
  stream.update(AsBytes("abc"));
  EXPECT_EQ(HexEncode(stream.finish()), HexEncode(SHA256(AsBytes("abc"))));
  EXPECT_EQ(HexEncode(stream.finish()), HexEncode(SHA256(AsBytes(""))));
}

TEST(Crypto, ConstantTimeEqualChecksLengthAndEveryBit) {
  std::vector<std::uint8_t> a(32, 0x5a), b = a;
  EXPECT_TRUE(ConstantTimeEqual(a, b));
  for (std::size_t i = 0; i < b.size() * 8; ++i) {
    b[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
    EXPECT_FALSE(ConstantTimeEqual(a, b)) << "bit " << i;
    b[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
  }
  // The first 31 bytes are equal, so only the length tells them apart.
  EXPECT_FALSE(ConstantTimeEqual(a, Bytes(b).first(31)));
}

TEST(Crypto, Base64MatchesRfc4648) {
  const struct { const char* in; const char* out; } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(AsBytes(c.in)), c.out) << c.in;
}

TEST(Crypto, HexIsLowerCaseTwoDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0x10, 0xa5, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000f10a5ff");
  EXPECT_EQ(HexEncode(Bytes()), "");
}

TEST(Random, ForcedFailureIsReportedAndLeavesZeros) {
  std::vector<std::uint8_t> buf(32, 0xff);
  {
    ScopedRandomFailureForTesting fail;
    EXPECT_FALSE(RandomBytes(buf));
    EXPECT_EQ(buf, std::vector<std::uint8_t>(32, 0));
  }
  std::vector<std::uint8_t> other(32, 0);
  ASSERT_TRUE(RandomBytes(buf));
  ASSERT_TRUE(RandomBytes(other));
  // After the failure scope ends, two independent 32-byte draws coming out equal would mean
  // generation did not recover.
  EXPECT_NE(buf, other);
}

}  // namespace
}  // namespace qv::platform
