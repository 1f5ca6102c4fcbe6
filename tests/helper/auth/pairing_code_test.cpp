/*
 * Tests for pairing codes: eight symbols from a 32-letter alphabet, each symbol carrying 5 of the
 * 40 bits drawn from five random bytes. The stored form has no hyphen, and 4-hyphen-4 is the only
 * typed form also accepted. Normalization never folds case or maps look-alike characters. Display
 * and equality both go through normalization, so any refused form has no display and equals
 * nothing.
 */
#include "helper/auth/pairing_code.h"

#include "platform/random/random.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The alphabet leaves out I, L, O and U.
TEST(PairingCode, AlphabetIsCrockfordBase32) {
  EXPECT_EQ(QVPairingAlphabet, "0123456789ABCDEFGHJKMNPQRSTVWXYZ");
  EXPECT_EQ(QVPairingAlphabet.size(), 32u);
}

// Worked case: the bytes 01 23 45 67 89 split into 5-bit groups 0, 4, 17, 20, 10, 25, 28, 9, which
// are 0 4 H M A S W 9. Any input that is not exactly five bytes gives nullopt.
TEST(PairingCode, FromFiveBytes) {
  const struct {
    Bytes bytes;
    std::optional<std::string> code;
  } cases[] = {
      {{0x00, 0x00, 0x00, 0x00, 0x00}, "00000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff}, "ZZZZZZZZ"},
      {{0x01, 0x23, 0x45, 0x67, 0x89}, "04HMASW9"},
      // One bit at each end of the 40-bit number: the last and first symbols.
      {{0x00, 0x00, 0x00, 0x00, 0x01}, "00000001"},
      {{0x80, 0x00, 0x00, 0x00, 0x00}, "G0000000"},
      {{0x00, 0x00, 0x00, 0x00}, std::nullopt},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(QVPairingCodeFromFiveBytes(c.bytes), c.code);
  }
}

TEST(PairingCode, GeneratedCodesAreStoredFormsAndVary) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::optional<std::string> code = QVGeneratePairingCode();
    ASSERT_TRUE(code.has_value());
    // Every generated code already comes back unchanged from normalization, so it is in the stored
    // form.
    EXPECT_EQ(QVNormalizePairingCode(*code), code);
    seen.insert(*code);
  }
  // 64 draws of 40 bits: a repeat would mean the bytes are not random.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(PairingCode, GeneratorFailureGivesNothing) {
  qv::platform::ScopedRandomFailureForTesting failing;
  EXPECT_EQ(QVGeneratePairingCode(), std::nullopt);
}

// Only eight alphabet symbols, or four symbols, one hyphen and four more, are accepted; a
// non-ASCII digit or an embedded NUL is refused.
TEST(PairingCode, Normalize) {
  const struct {
    std::string typed;
    std::optional<std::string> stored;
  } cases[] = {
      {"04HMASW9", "04HMASW9"},
      {"04HM-ASW9", "04HMASW9"},
      {"ZZZZ-ZZZZ", "ZZZZZZZZ"},
      {"04hm-asw9", std::nullopt},  // lower case
      {"04hmasw9", std::nullopt},
      {"04HM ASW9", std::nullopt},  // space as separator
      {"04H-MASW9", std::nullopt},  // hyphen elsewhere
      {"04HMA-SW9", std::nullopt},
      {"04HM--ASW9", std::nullopt},
      {"04HM_ASW9", std::nullopt},  // other separator
      {"04HMASW9A", std::nullopt},  // nine symbols, no hyphen
      {"04HMASW", std::nullopt},
      {"-04HMASW9", std::nullopt},
      {"04HMASW9-", std::nullopt},
      {"", std::nullopt},
      {"04HMASWU", std::nullopt},  // U is not a symbol
      {"O4HMASW9", std::nullopt},  // look-alikes are refused, not mapped
      {"I4HMASW9", std::nullopt},
      {"L4HMASW9", std::nullopt},
      {"04HMASW\xef\xbc\x99", std::nullopt},  // full-width nine
      {"04HM-ASW\xd9\xa9", std::nullopt},     // Arabic-Indic nine
      {std::string("04HMASW\0", 8), std::nullopt},
      {std::string("04HM\0ASW9", 9), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.typed));
    EXPECT_EQ(QVNormalizePairingCode(c.typed), c.stored);
  }
}

TEST(PairingCode, Display) {
  EXPECT_EQ(QVDisplayPairingCode("04HMASW9"), "04HM-ASW9");
  EXPECT_EQ(QVDisplayPairingCode("04HM-ASW9"), "04HM-ASW9");
  EXPECT_EQ(QVDisplayPairingCode("04hmasw9"), std::nullopt);
  EXPECT_EQ(QVDisplayPairingCode("04H-MASW9"), std::nullopt);
}

// Two empty strings, or two identical strings that normalization refuses, still compare unequal.
TEST(PairingCode, Equal) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"04HMASW9", "04HMASW9", true},
      {"04HM-ASW9", "04HMASW9", true},
      {"04HM-ASW9", "04HM-ASW9", true},
      {"04HMASW9", "04HMASW8", false},  // last symbol differs
      {"14HMASW9", "04HMASW9", false},  // first symbol differs
      {"04hmasw9", "04HMASW9", false},  // a refused form never equals
      {"04HMASW9", "04hmasw9", false},
      {"O4HMASW9", "04HMASW9", false},
      {"", "", false},
      {"04HM ASW9", "04HM ASW9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(QVPairingCodesEqual(c.a, c.b), c.equal);
  }
}

}  // namespace
