#include "helper/exchange/contract/configuration.h"

#include "tests/support/concat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qv::configuration::parseReply;
using qv::v2::JSON;
using qv::testing::concat;

std::string repeat(std::string_view chunk, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(chunk);
  return out;
}

bool reads(const std::string& text) {
  try {
    (void)parseReply(text);
    return true;
  } catch (const qv::configuration::Error& e) {
    EXPECT_STREQ(e.what(), "INVALID_SERVER_RESPONSE");
    return false;
  }
}

std::string objectWith(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i != 0) text += ",";
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

TEST(ReplyReaderTest, LimitsAtAndPastEachBound) {
  const std::string exact8192 = concat({"{\"a\":\"", std::string(4000, 'a'), "\"}", std::string(8192 - 4008, '\n')});
  ASSERT_EQ(exact8192.size(), 8192u);
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"empty text", "", false},
      {"only white space", "  ", false},
      {"8192 bytes", exact8192, true},
      {"8193 bytes", exact8192 + " ", false},
      {"number at depth 8", concat({repeat("[", 8), "1", repeat("]", 8)}), true},
      {"number at depth 9", concat({repeat("[", 9), "1", repeat("]", 9)}), false},
      {"object at depth 8", concat({repeat("[", 8), "{}", repeat("]", 8)}), true},
      {"255 members", objectWith(255), true},
      {"256 members", objectWith(256), false},
      {"8 elements", "[0,1,2,3,4,5,6,7]", true},
      {"9 elements", "[0,1,2,3,4,5,6,7,8]", false},
      {"string of 4096 bytes", concat({"\"", std::string(4096, 's'), "\""}), true},
      {"string of 4097 bytes", concat({"\"", std::string(4097, 's'), "\""}), false},
      {"4096 bytes with escapes", concat({"\"", repeat("\\u00e9", 1000), std::string(2096, 'a'), "\""}), true},
      {"4097 bytes with escapes", concat({"\"", repeat("\\u00e9", 1000), std::string(2097, 'a'), "\""}), false},
      {"4096 bytes of 3-byte characters and one more", concat({"\"", repeat("\xE2\x82\xAC", 1365), "a\""}), true},
      {"key of 4097 bytes", concat({"{\"", std::string(4097, 'k'), "\":1}"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads(c.text), c.ok) << c.name;
}

TEST(ReplyReaderTest, IntegralNumberTokens) {
  struct Case {
    std::string token;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0u},
      {"7", 7u},
      {"1.0", 1u},
      {"1e2", 100u},
      {"1E+2", 100u},
      {"10e-1", 1u},
      {"0.5e1", 5u},
      {"0.0", 0u},
      {"0e5", 0u},
      {"0.000e-99999999999999999999", 0u},
      {"123.4500e2", 12345u},
      {"9007199254740991", 9007199254740991ULL},
      {"9007199254740991.000", 9007199254740991ULL},
      {"900719925474099.1e1", 9007199254740991ULL},
      {"9.007199254740991e15", 9007199254740991ULL},
      {concat({"1", std::string(8000, '0'), "e-8000"}), 1u},
      {concat({"1.", std::string(8000, '0')}), 1u},
      // refused
      {"1.5", std::nullopt},
      {"1e-1", std::nullopt},
      {"1.00000000000000000001", std::nullopt},
      {"9007199254740991.0000000000000000001", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"01", std::nullopt},
      {"00", std::nullopt},
      {"9007199254740992", std::nullopt},
      {"9007199254740992.0", std::nullopt},
      {"1e16", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {concat({"1", std::string(8000, '0')}), std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.e2", std::nullopt},
      {"1x", std::nullopt},
      {"+1", std::nullopt},
      {"0x10", std::nullopt},
      {"1:", std::nullopt},
      {"Infinity", std::nullopt},
      {"NaN", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ASSERT_TRUE(reads(c.token)) << c.token.substr(0, 40);
      EXPECT_EQ(parseReply(c.token).number(), *c.value) << c.token.substr(0, 40);
      EXPECT_EQ(parseReply("[" + c.token + "]").elements()[0].number(), *c.value) << c.token.substr(0, 40);
    } else {
      EXPECT_FALSE(reads(c.token)) << c.token.substr(0, 40);
      EXPECT_FALSE(reads("[" + c.token + "]")) << c.token.substr(0, 40);
    }
  }
}

TEST(ReplyReaderTest, GrammarTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"duplicate names, equal values", R"({"a":1,"a":1})", false},
      {"duplicate names, other values", R"({"a":1,"a":"x"})", false},
      {"lone low surrogate", R"("\udc00")", false},
      {"high surrogate then letter", R"("\ud800a")", false},
      {"high surrogate at the end", R"("\ud800")", false},
      {"overlong C0 80", "\"\xC0\x80\"", false},
      {"surrogate ED A0 80", "\"\xED\xA0\x80\"", false},
      {"lead F5", "\"\xF5\x80\x80\x80\"", false},
      {"raw tab", "\"a\tb\"", false},
      {"escaped tab", R"("a\tb")", true},
      {"second value", "{} {}", false},
      {"trailing comma", "{},", false},
      {"trailing zero byte", std::string("{}\0", 3), false},
      {"trailing white space", "{} \r\n\t", true},
      {"literal followed by letter", "[truex]", false},
      {"comma before brace", R"({"a":1,})", false},
      {"missing value", R"({"a":})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads(c.text), c.ok) << c.name;
}

TEST(ReplyReaderTest, EscapesAndRawBytesAgree) {
  EXPECT_EQ(parseReply(R"("\u00e9")").text(), "\xC3\xA9");
  EXPECT_EQ(parseReply("\"\xC3\xA9\"").text(), "\xC3\xA9");
  EXPECT_EQ(parseReply(R"("\ud83d\ude00")").text(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(parseReply(R"("\u0000")").text(), std::string(1, '\0'));
}

}  // namespace
