/*
 * Checks the timestamp helpers against fixed tables. parseUTC turns a text of the form
 * YYYY-MM-DDTHH:MM:SS, with an optional fraction and a final Z, into signed milliseconds from
 * 1970-01-01T00:00:00Z. formatUTC writes such a count back, and decimal64 reads an unsigned
 * decimal. Both timestamp helpers give a value that tests false when they refuse, and they cover
 * years 0001 through 9999 only. The round-trip test ties the two together, so each must invert the
 * other across that whole range.
 */
#include "helper/exchange/utc.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using qv::foundation::decimal64;
using qv::foundation::formatUTC;
using qv::foundation::parseUTC;

// The fraction takes one to three digits, scaled as tenths, hundredths or thousandths, so ".5"
// gives 500 ms and ".05" gives 50. Times before 1970 come out negative, as
// "1969-12-31T23:59:59.999Z" gives -1.
TEST(ParseUTCTest, AcceptedTexts) {
  struct Case {
    const char* text;
    std::int64_t millis;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"0001-01-01T00:00:00Z", -62135596800000LL},
      {"9999-12-31T23:59:59.999Z", 253402300799999LL},
      {"1970-01-01T00:00:00.5Z", 500},
      {"1970-01-01T00:00:00.05Z", 50},
      {"1970-01-01T00:00:00.000Z", 0},
      {"2000-02-29T00:00:00Z", 951782400000LL},
      {"2024-02-29T12:34:56Z", 1709210096000LL},
      {"2024-12-31T23:59:59Z", 1735689599000LL},
  };
  for (const auto& c : cases) {
    const auto value = parseUTC(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(*value, c.millis) << c.text;
  }
}

// Each text breaks a single rule. Cases include a fraction with zero or four digits, and a month,
// day or time field out of range. Others are February 29 in a year that is not leap (1900 and 2100
// are divisible by 100 but not 400), a lowercase t or z, a space or other separator, a numeric
// offset in place of Z, or a sign where a digit belongs.
TEST(ParseUTCTest, RefusedTexts) {
  const char* cases[] = {
      "",
      "1970-01-01T00:00:00.Z",      // dot without digits (21 bytes)
      "1970-01-01T00:00:00.0000Z",  // four fraction digits
      "0000-01-01T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2100-02-29T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:60Z",
      "2024-01-01t00:00:00Z",
      "2024-01-01T00:00:00z",
      "2024-01-01 00:00:00Z",
      "2024-01-01T00:00:00+00:00",
      "+024-01-01T00:00:00Z",
      "2024-+1-01T00:00:00Z",
      "2024-01-01T00:00:00.+5Z",
      "2024-01-01T00:00:00,5Z",
      "2024/01/01T00:00:00Z",
  };
  for (const char* text : cases) EXPECT_FALSE(parseUTC(text)) << text;
}

// formatUTC writes the fraction only when it is not zero, and then with three digits, so 1 ms
// gives ".001" and 120 ms gives ".120". The last four checks refuse one millisecond past either
// end of the year range, and the int64 extremes.
TEST(FormatUTCTest, Table) {
  struct Case {
    std::int64_t millis;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-62135596800000LL, "0001-01-01T00:00:00Z"},
      {253402300799999LL, "9999-12-31T23:59:59.999Z"},
      {951782400000LL, "2000-02-29T00:00:00Z"},
      {4107542400000LL, "2100-03-01T00:00:00Z"},
      {1709210096120LL, "2024-02-29T12:34:56.120Z"},
  };
  for (const auto& c : cases) {
    const auto text = formatUTC(c.millis);
    ASSERT_TRUE(text) << c.millis;
    EXPECT_EQ(*text, c.text);
  }
  EXPECT_FALSE(formatUTC(253402300800000LL));
  EXPECT_FALSE(formatUTC(-62135596800000LL - 1));
  EXPECT_FALSE(formatUTC(std::numeric_limits<std::int64_t>::min()));
  EXPECT_FALSE(formatUTC(std::numeric_limits<std::int64_t>::max()));
}

// The step is 97 days plus one hour and 7 ms, so the time of day drifts by an hour and the
// milliseconds by 7 at each step. That gives about 37,600 values, from the first millisecond of
// year 1 to the last of year 9999.
TEST(FormatUTCTest, ReadsBackWhatItWrites) {
  // Spread over the whole range, with odd steps so that every month and leap rule shows up.
  for (std::int64_t ms = -62135596800000LL; ms <= 253402300799999LL; ms += 86400000LL * 97 + 3600007LL) {
    const auto text = formatUTC(ms);
    ASSERT_TRUE(text) << ms;
    const auto back = parseUTC(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*back, ms) << *text;
  }
}

// Only the canonical form is read: digits with no sign, space or other character, and no leading
// zero except in "0" itself. A value one past the uint64 maximum, or any twenty-digit value, gives
// nullopt rather than wrapping.
TEST(Decimal64Test, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0u},
      {"7", 7u},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"100000000000000000000", std::nullopt},
      {"00", std::nullopt},
      {"01", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"1a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal64(c.text), c.value) << c.text;
}

}  // namespace
