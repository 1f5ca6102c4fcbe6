/*
 * Checks that the base64url encoder and decoder round-trip the 16- and 32-byte values the protocol
 * uses, with no padding and without '+' or '/'. It also checks that the decoder refuses any text
 * other than the single canonical encoding of the requested byte count.
 */
#include "helper/auth/base64url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Base64URL, RoundTripsEveryLengthUsedByTheProtocol) {
  for (std::size_t n : {16u, 32u}) {
    std::vector<std::uint8_t> bytes(n);
    // The cast keeps only the low eight bits, so the values wrap and give each position a
    // different byte across the high range.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0xf0 + i * 37);
    const std::string text = QVD4D2EncodeBase64URL(bytes);
    // This is the unpadded length: 16 bytes give 133 / 6 = 22 characters, and 32 bytes give 261 /
    // 6 = 43.
    EXPECT_EQ(text.size(), (8 * n + 5) / 6);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    auto decoded = QVD4D2DecodeBase64URL(text, n);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(decoded->data(), decoded->data() + n), bytes);
  }
}

// Each case differs from a valid text in one way: length, padding, alphabet, whitespace or unused
// trailing bits. Each one must be refused.
TEST(Base64URL, RefusesEveryNonCanonicalText) {
  const std::string good22 = "AAAAAAAAAAAAAAAAAAAAAA";
  ASSERT_TRUE(QVD4D2DecodeBase64URL(good22, 16).has_value());
  const struct { std::string text; std::size_t n; const char* why; } cases[] = {
      {"AAAAAAAAAAAAAAAAAAAAAB", 16, "unused low bits set"},
      {"AAAAAAAAAAAAAAAAAAAAA", 16, "one character short"},
      {"AAAAAAAAAAAAAAAAAAAAAAA", 16, "one character long"},
      {"AAAAAAAAAAAAAAAAAAAAAA==", 16, "padded"},
      {"AAAAAAAAAAAAAAAAAAAAA+", 16, "standard alphabet"},
      {"AAAAAAAAAAAAAAAAAAAA A", 16, "space"},
      {std::string(43, 'A') + "\n", 32, "trailing newline"},
      {std::string(42, 'A') + "B", 32, "43 chars with stray bits"},
  };
  // 32 bytes are 256 bits, but 43 characters carry 258, so the last character has two spare low
  // bits; 'B' (value 1) sets one of them.
  for (const auto& c : cases) EXPECT_FALSE(QVD4D2DecodeBase64URL(c.text, c.n).has_value()) << c.why;
  // The only valid last characters of a 22-character text carry no stray bits.
  for (char last : std::string("AQgw")) {
    // 16 bytes fill 128 of the 132 bits in 22 characters, so the last character's low four bits
    // must be zero: A, Q, g and w are values 0, 16, 32 and 48.
    EXPECT_TRUE(QVD4D2DecodeBase64URL(std::string(21, 'A') + last, 16).has_value()) << last;
  }
}

}  // namespace
