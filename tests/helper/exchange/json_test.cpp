/*
 * Tests the qv::v2 JSON reader and writer, plus the base64url helpers. parse must refuse every
 * input past its size, depth, count and string limits, and every input outside strict JSON and
 * strict UTF-8, always by throwing invalid_argument with "REQUEST_INVALID". stringify must produce
 * exact bytes with sorted keys. The wipe tests use HeapWatch and raw storage to check that string
 * bytes held by JSON values are overwritten when a value is destroyed, replaced, copied or refused
 * half-way through parsing.
 */
#include "helper/exchange/contract/json.h"

#include "heap_watch.h"
#include "tests/support/concat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace {

using qv::v2::JSON;
using qv::v2::parse;
using qv::v2::stringify;
using qv::testing::HeapWatch;
using qv::testing::concat;

std::string repeat(std::string_view chunk, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(chunk);
  return out;
}

// nested(7, "") yields seven brackets on each side, so the innermost empty array is at depth 6
// when the outermost array counts as depth 0.
std::string nested(int levels, std::string_view inner) {
  return repeat("[", static_cast<std::size_t>(levels)) + std::string(inner) +
         repeat("]", static_cast<std::size_t>(levels));
}

// Builds members "k0":0 through "k(n-1)":n-1, giving distinct keys so only the count can make
// parse refuse it.
std::string objectWith(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i != 0) text += ",";
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

std::string arrayWith(std::size_t elements) {
  std::string text = "[";
  for (std::size_t i = 0; i < elements; ++i) text += (i != 0 ? ",0" : "0");
  return text + "]";
}

// Turns a refusal into false, and also checks that the refusal carries the REQUEST_INVALID
// message. Any other exception fails the test.
bool reads(const std::string& text) {
  try {
    (void)parse(text);
    return true;
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "REQUEST_INVALID");
    return false;
  }
}

TEST(JSONParseTest, LimitsAtAndPastEachBound) {
  // 1 quote + 1000 letters + 1 quote + 7190 spaces gives 8192 bytes, so trailing white space
  // counts toward the size limit.
  const std::string exact8192 = concat({"\"", std::string(1000, 'a'), "\"", std::string(8192 - 1002, ' ')});
  ASSERT_EQ(exact8192.size(), 8192u);
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"empty text", "", false},
      {"8192 bytes", exact8192, true},
      {"8193 bytes", exact8192 + " ", false},
      {"innermost empty array at depth 6", nested(7, ""), true},
      {"number at depth 6", nested(6, "1"), true},
      {"number at depth 7", nested(7, "1"), false},
      {"8 elements", arrayWith(8), true},
      {"9 elements", arrayWith(9), false},
      {"127 members", objectWith(127), true},
      {"128 members", objectWith(128), false},
      {"string of 1024 bytes", concat({"\"", std::string(1024, 'x'), "\""}), true},
      {"string of 1025 bytes", concat({"\"", std::string(1025, 'x'), "\""}), false},
      {"512 escaped e-acute make 1024 bytes", concat({"\"", repeat("\\u00e9", 512), "\""}), true},
      {"512 escaped e-acute and one byte", concat({"\"", repeat("\\u00e9", 512), "x\""}), false},
      {"key of 1024 bytes", concat({"{\"", std::string(1024, 'k'), "\":1}"}), true},
      {"key of 1025 bytes", concat({"{\"", std::string(1025, 'k'), "\":1}"}), false},
  };
  // The string limit applies to decoded bytes: 512 escapes of U+00E9 decode to 2 bytes each, 1024
  // in all, so one more byte is refused.
  for (const auto& c : cases) EXPECT_EQ(reads(c.text), c.ok) << c.name;
}

// Only non-negative integers up to 9007199254740991 (2^53 − 1) are read. Leading zeros, signs,
// fractions and exponents are all refused, while white space around the number is allowed.
TEST(JSONParseTest, Numbers) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0u},
      {"9007199254740991", 9007199254740991ULL},
      {"9007199254740992", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"00", std::nullopt},
      {"01", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"+1", std::nullopt},
      {" 42 ", 42u},
  };
  for (const auto& c : cases) {
    if (c.value) {
      EXPECT_EQ(parse(c.text).number(), *c.value) << c.text;
    } else {
      EXPECT_FALSE(reads(c.text)) << c.text;
    }
  }
}

// Duplicate keys are refused even with equal values, trailing commas are refused, and only space,
// tab, CR and LF count as white space. Nothing may follow the value except white space, not even a
// zero byte.
TEST(JSONParseTest, GrammarTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"duplicate key", R"({"a":1,"a":1})", false},
      {"duplicate key, other value", R"({"a":1,"b":2,"a":3})", false},
      {"comma before brace", R"({"a":1,})", false},
      {"comma before bracket", "[1,]", false},
      {"form feed as white space", "[1,\f2]", false},
      {"all four white spaces", " \t\r\n[ 1 ,\t2\r]\n", true},
      {"true then space", "true ", true},
      {"true then letter", "truex", false},
      {"nul", "nul", false},
      {"two values", "1 2", false},
      {"zero byte after the value", std::string("1\0", 2), false},
      {"missing colon", R"({"a" 1})", false},
      {"key not a string", "{1:2}", false},
      {"single quotes", "'a'", false},
      {"raw tab in string", "\"a\tb\"", false},
      {"escaped tab", R"("a\tb")", true},
      {"unknown escape", R"("\x41")", false},
      {"short hex escape", R"("\u12")", false},
      {"non-hex digit", R"("\u12G4")", false},
      {"lone low surrogate", R"("\udc00")", false},
      {"high surrogate alone", R"("\ud800")", false},
      {"high surrogate then letter", R"("\ud800x")", false},
      {"high surrogate then high", R"("\ud800\ud800")", false},
      {"pair", R"("\ud83d\ude00")", true},
      {"overlong C0 80", "\"\xC0\x80\"", false},
      {"surrogate in UTF-8 ED A0 80", "\"\xED\xA0\x80\"", false},
      {"above U+10FFFF F4 90 80 80", "\"\xF4\x90\x80\x80\"", false},
      {"lead F5", "\"\xF5\x80\x80\x80\"", false},
      {"lone continuation", "\"\x80\"", false},
      {"overlong E0 80 80", "\"\xE0\x80\x80\"", false},
      {"overlong F0 80 80 80", "\"\xF0\x80\x80\x80\"", false},
      {"truncated sequence", "\"\xE2\x82\"", false},
      {"largest code point", "\"\xF4\x8F\xBF\xBF\"", true},
      {"unterminated string", "\"abc", false},
      {"unterminated array", "[1", false},
      {"empty containers", R"({"a":[],"b":{}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(reads(c.text), c.ok) << c.name;
}

TEST(JSONParseTest, EscapesDecodeToUTF8) {
  EXPECT_EQ(parse(R"("\ud83d\ude00")").text(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(parse(R"("\u00e9")").text(), "\xC3\xA9");
  EXPECT_EQ(parse("\"\xC3\xA9\"").text(), "\xC3\xA9");
  EXPECT_EQ(parse(R"("\u0000")").text(), std::string(1, '\0'));
  EXPECT_EQ(parse(R"("\"\\\/\b\f\n\r\t")").text(), "\"\\/\b\f\n\r\t");
}

TEST(JSONParseTest, BuildsSortedObjects) {
  const JSON value = parse(R"({"b":[true,false,null],"a":"x","ab":2})");
  // Members come out in byte order of their keys, so "a" < "ab" < "b", whatever order they were
  // read in.
  EXPECT_EQ(stringify(value), R"({"a":"x","ab":2,"b":[true,false,null]})");
  EXPECT_TRUE(value.at("b").elements()[2].isNull());
}

TEST(JSONStringifyTest, ExactBytes) {
  JSON::Object object;
  object.emplace("b", JSON(1));
  object.emplace("a", JSON(std::string("\x1F/\xC3\xA9\x7F\"\\\n")));
  object.emplace("\xC3\xA9", JSON(nullptr));
  object.emplace("ab", JSON(JSON::Array{JSON(true), JSON(std::uint64_t{18446744073709551615ULL}), JSON(false)}));
  object.emplace("c", JSON(JSON::Object{}));
  EXPECT_EQ(stringify(JSON(std::move(object))),
            "{\"a\":\"\\u001f/\xC3\xA9\x7F\\\"\\\\\\u000a\",\"ab\":[true,18446744073709551615,false],\"b\":1,"
            "\"c\":{},\"\xC3\xA9\":null}");
  EXPECT_EQ(stringify(JSON()), "null");
  EXPECT_EQ(stringify(JSON(JSON::Array{})), "[]");
  EXPECT_EQ(stringify(JSON(std::string("\0", 1))), "\"\\u0000\"");
  EXPECT_EQ(stringify(JSON(std::string("\xFF"))), "\"\xFF\"");  // bytes are not checked
}

TEST(JSONValueTest, AccessorsRefuseWrongKinds) {
  const JSON object = parse(R"({"s":"x","n":1,"b":true})");
  // Counts as a refusal only if invalid_argument carries REQUEST_INVALID. Returning normally, or
  // any other message, does not count.
  auto refuses = [](auto&& access) {
    try {
      access();
      return false;
    } catch (const std::invalid_argument& e) {
      return std::string(e.what()) == "REQUEST_INVALID";
    }
  };
  // A missing key, an accessor of the wrong kind, or at() on a non-object all refuse.
  EXPECT_TRUE(refuses([&] { (void)object.at("missing"); }));
  EXPECT_TRUE(refuses([&] { (void)object.at("s").number(); }));
  EXPECT_TRUE(refuses([&] { (void)object.at("n").text(); }));
  EXPECT_TRUE(refuses([&] { (void)object.at("n").boolean(); }));
  EXPECT_TRUE(refuses([&] { (void)object.at("s").at("x"); }));
  EXPECT_TRUE(refuses([&] { (void)JSON().boolean(); }));
  EXPECT_EQ(object.at("s").text(), "x");
  EXPECT_EQ(object.at("n").number(), 1u);
  EXPECT_TRUE(object.at("b").boolean());
}

TEST(JSONValueTest, Exact) {
  // exact() holds only for an object whose keys are exactly the given set, in any order. A string
  // fails even against the empty set.
  EXPECT_TRUE(JSON(JSON::Object{}).exact({}));
  EXPECT_FALSE(JSON("text").exact({}));
  const JSON value = parse(R"({"a":1,"b":2})");
  EXPECT_TRUE(value.exact({"a", "b"}));
  EXPECT_TRUE(value.exact({"b", "a"}));
  EXPECT_FALSE(value.exact({"a"}));
  EXPECT_FALSE(value.exact({"a", "c"}));
  EXPECT_FALSE(value.exact({"a", "b", "c"}));
}

TEST(JSONValueTest, ConstructionKindsAndMoves) {
  EXPECT_TRUE(JSON().isNull());
  EXPECT_TRUE(JSON(nullptr).isNull());
  EXPECT_EQ(JSON(2).number(), 2u);
  EXPECT_EQ(JSON(std::uint64_t{7}).number(), 7u);
  EXPECT_TRUE(JSON(false).isBoolean());
  EXPECT_EQ(JSON("abc").text(), "abc");

  JSON source(std::string(100, 's'));
  JSON copy = source;
  JSON moved = std::move(source);
  // A moved-from string stays a string, but an empty one.
  EXPECT_TRUE(source.isString());
  EXPECT_EQ(source.text(), "");
  EXPECT_EQ(copy, moved);

  JSON array(JSON::Array{JSON(1)});
  JSON array2 = std::move(array);
  // Moved-from arrays and objects likewise keep their kind and become empty.
  EXPECT_TRUE(array.isArray());
  EXPECT_TRUE(array.elements().empty());
  JSON object = parse(R"({"a":1})");
  JSON object2 = std::move(object);
  EXPECT_TRUE(object.isObject());
  EXPECT_TRUE(object.members().empty());
}

// Wiping.

constexpr char kMarker[] = "str-secret-91d0c47b";  // longer than the inline buffer
constexpr char kShort[] = "sso-4c1b";              // fits the inline buffer

// Inputs are made before a HeapWatch starts and outlive it: their own temporaries
// would otherwise count as leftovers.
std::string withMarker(std::string_view before, std::size_t padding, std::string_view after) {
  // Inputs are built before a HeapWatch starts, so their temporaries are released outside it.
  return std::string(before) + kMarker + std::string(padding, 'x') + std::string(after);
}

TEST(JSONWipeTest, StringValuesAreWipedWhenReleased) {
  std::string plain = withMarker("", 40, "");
  std::string inArray = withMarker("", 10, "");
  const std::string text = withMarker(R"({"key":")", 5, R"("})");
  // The string content starts with an escape, so the first content byte parse handles is a
  // backslash.
  const std::string escaped = withMarker(R"({"key":"\")", 50, R"("})");
  HeapWatch watch(kMarker);
  {
    JSON a(std::move(plain));
    JSON b(JSON::Array{JSON(std::move(inArray))});
    JSON c = parse(text);
    JSON e = parse(escaped);  // room is reserved from the first content byte on
    JSON d = c;  // copies are wiped too
    a = JSON(1);  // replacing a string releases it
  }
  // Read after the scope closes, so all five values have been released under the watch.
  EXPECT_EQ(watch.hits(), 0u);
}

TEST(JSONWipeTest, AssignmentWipesTheReplacedString) {
  // The old string is 18 + 60 bytes, and the new one 200 bytes.
  JSON target(withMarker("", 60, ""));
  JSON other(std::string(200, 'o'));
  HeapWatch watch(kMarker);
  target = other;  // a longer string forces a new buffer
  EXPECT_EQ(watch.hits(), 0u);
}

// Each text holds the marker inside a string that parse has already started reading when it finds
// the error, so the partly built string must be wiped before it is released.
TEST(JSONWipeTest, RefusedTextLeavesNoPartialString) {
  const std::string texts[] = {
      withMarker("[\"", 50, ""),                // unterminated
      withMarker("[\"", 50, "\\q\"]"),         // bad escape
      withMarker("[\"", 1100, "\"]"),           // over the limit
      withMarker("{\"a\":\"", 30, "\",\"a\":1}"),  // duplicate key
      withMarker("[\"\\\"", 50, "\\q\"]"),      // opens with an escape
  };
  HeapWatch watch(kMarker);
  for (const auto& text : texts) EXPECT_FALSE(reads(text));
  EXPECT_EQ(watch.hits(), 0u);
}

TEST(JSONWipeTest, ShortStringsAreWipedInPlace) {
  // Placement new into local storage keeps the object's bytes readable after its destructor has
  // run.
  alignas(JSON) unsigned char storage[sizeof(JSON)] = {};
  auto* value = new (storage) JSON(kShort);
  ASSERT_EQ(value->text(), kShort);
  value->~JSON();
  // Hide the storage from the optimiser, which sees its bytes as dead after the destructor.
  unsigned char* bytes = storage;
  asm volatile("" : "+r"(bytes) : : "memory");
  // The short string lives inside the JSON object itself, so the destructor must clear those bytes
  // as well.
  EXPECT_EQ(memmem(bytes, sizeof storage, kShort, sizeof kShort - 1), nullptr);

  std::string source(kShort);
  JSON taken(std::move(source));
  EXPECT_EQ(taken.text(), kShort);
  // Taking a short std::string by move must also clear the copy left in the source object's own
  // bytes.
  EXPECT_EQ(memmem(&source, sizeof source, kShort, sizeof kShort - 1), nullptr);
}

TEST(WipeStringTest, ZeroesBytesAndKeepsLength) {
  std::string text = "abcdef";
  { qv::v2::WipeString guard(text); }
  EXPECT_EQ(text, std::string(6, '\0'));
}

// base64url.

TEST(Base64URLTest, EncodeTable) {
  // The output has no padding: 0xFF is 111111 then 11 padded with zeros to 110000, giving '_' and
  // 'w'. 16 bytes give 22 characters and 32 bytes give 43.
  const std::uint8_t ff[] = {0xFF};
  // FB FF BF splits into 62, 63, 62, 63, which shows '-' and '_' standing for indices 62 and 63.
  const std::uint8_t three[] = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(qv::v2::base64url(nullptr, 0), "");
  EXPECT_EQ(qv::v2::base64url(ff, 1), "_w");
  EXPECT_EQ(qv::v2::base64url(three, 3), "-_-_");
  std::uint8_t sixteen[16] = {};
  std::uint8_t thirtyTwo[32] = {};
  EXPECT_EQ(qv::v2::base64url(sixteen, 16).size(), 22u);
  EXPECT_EQ(qv::v2::base64url(thirtyTwo, 32).size(), 43u);
  const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(qv::v2::base64url(hello, 5), "aGVsbG8");
}

// unbase64url takes the expected decoded length and refuses text of any other length. It also
// refuses padding, the standard '+' and '/' alphabet, spaces, and non-zero unused trailing bits,
// as in "_x".
TEST(Base64URLTest, DecodeTable) {
  const auto ff = qv::v2::unbase64url("_w", 1);
  ASSERT_EQ(ff.size(), 1u);
  EXPECT_EQ(ff.data()[0], 0xFF);
  const auto hello = qv::v2::unbase64url("aGVsbG8", 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hello.data()), hello.size()), "hello");
  EXPECT_EQ(qv::v2::unbase64url("", 0).size(), 0u);
  struct Case {
    const char* text;
    std::size_t n;
  } refused[] = {
      {"_x", 1},       // unused bits not zero
      {"_w", 2},       // wrong length for n
      {"_w_", 1},      // wrong length for n
      {"aGVsbG8=", 5}, // padding
      {"aGVs+G8", 5},  // standard alphabet
      {"aGVs bG", 5},
      {"A", 0},
  };
  for (const auto& c : refused) {
    try {
      (void)qv::v2::unbase64url(c.text, c.n);
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "REQUEST_INVALID");
    }
  }
}

}  // namespace
