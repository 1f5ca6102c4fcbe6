/*
 * Tests QVParseRequestJSON and QVRequestText. For each input the parser must accept or refuse
 * exactly as nlohmann::json::parse does, and an accepted result, converted to nlohmann::json, must
 * compare equal. A parsed string, whether a value, an escaped array element or a key, must leave
 * no copy of its bytes in freed heap memory, as HeapWatch reports. QVRequestText gives text only
 * for strings.
 */
#include "helper/auth/request_json.h"
#include "tests/helper/exchange/heap_watch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// The request parser reads its text through a character type of its own; it must
// accept and refuse exactly what the library's own parser does.
TEST(QVParseRequestJSON, AgreesWithTheLibraryParser) {
  // Literals built with the s suffix keep their embedded NUL bytes, which a plain C string would
  // cut off at the first one.
  const std::string cases[] = {
      R"({"a":"b","n":[1,-0,2.5e-3,18446744073709551615,-9223372036854775808,1e400]})",
      R"({"t":true,"f":false,"z":null,"o":{},"l":[]})",
      R"({"e":"\u00e9\ud83d\ude00\n\"\\\/\b\f\r\t"})",
      "{\"u\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\"}",
      "{\"u\":\"\xC0\xAF\"}",
      "{\"u\":\"\x80\"}",
      "{\"u\":\"\xE2\x82\"}",
      "{\"u\":\"\xFF\"}",
      "{\"c\":\"\x01\"}",
      "{\"c\":\"a\0b\"}"s,
      "{\"a\":1}\0"s,
      R"({"s":"\ud83d"})",
      R"({"s":"\x41"})",
      R"({"a":tru})",
      R"({"a":1)",
      R"({"a":1} x)",
      R"(  [1, "two"]  )",
      "",
      "   ",
      "\xFF",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // With a null callback and exceptions off, the library returns a discarded value instead of
    // throwing, so both parsers can be compared on refusal.
    const nlohmann::json expected = nlohmann::json::parse(text, nullptr, false);
    const QVRequestJSON parsed = QVParseRequestJSON(text);
    ASSERT_EQ(parsed.is_discarded(), expected.is_discarded());
    if (!expected.is_discarded()) {
      // Values are compared only when both sides accepted the input.
      EXPECT_EQ(nlohmann::json(parsed), expected);
    }
  }
}

TEST(QVParseRequestJSON, StringsLeaveNoCopyInFreedMemory) {
  // HeapWatch searches for this string's bytes; it appears only in these inputs.
  const std::string secret = "u7Hq2LmZ0xVbN4cR9tWs6YkE1pGdJ3aF8oXiS5eTn_Q";
  struct Case {
    const char* name;
    std::string text;
  };
  // The last token is the one no later token overwrites in the parser's buffers.
  const Case cases[] = {
      {"last value", R"({"id":"x","secret":")" + secret + R"("})"},
      {"escaped, in an array", R"({"a":["\u0041)" + secret + R"("]})"},
      {"as a key", R"({")" + secret + R"(":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own watch, and the parsed value is destroyed inside the inner block
    // before hits() is read, so its own storage is freed too by then.
    qv::testing::HeapWatch watch(secret);
    { const QVRequestJSON value = QVParseRequestJSON(c.text); }
    EXPECT_EQ(watch.hits(), 0u);
  }
}

TEST(QVRequestText, TextOfStringsOnly) {
  EXPECT_EQ(QVRequestText(QVRequestJSON("abc")), "abc");
  EXPECT_EQ(QVRequestText(QVRequestJSON("")), "");
  // A number, and an array holding a string, both give empty text, the same as an empty string
  // does.
  EXPECT_EQ(QVRequestText(QVRequestJSON(7)), "");
  EXPECT_EQ(QVRequestText(QVRequestJSON::array({"abc"})), "");
}

}  // namespace
