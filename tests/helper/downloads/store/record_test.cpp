/*
 * Tests the byte form the store keeps records in. JSON writes a canonical form, as the cases show:
 * keys sorted bytewise with upper case first, '/' written as \/, control characters escaped, and
 * other UTF-8 and 0x7f left as they are. It refuses values that this form cannot hold. ReadRecord
 * accepts only top-level objects within size and depth bounds, and Digest gives a SHA-256 in
 * lower-case hex.
 */
#include "helper/downloads/store/record.h"

#include "helper/downloads/failure.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::downloads {
namespace {

using namespace qv::downloads::testing;
using nlohmann::json;

TEST(StoreJSON, WritesTheStoredByteForm) {
  const struct {
    json value;
    std::string bytes;
  } cases[] = {
      {json::object(), "{}"},
      {json::array(), "[]"},
      {nullptr, "null"},
      {true, "true"},
      {json{{"b", 1}, {"a", "x/y"}, {"B", false}}, R"({"B":false,"a":"x\/y","b":1})"},
      {json{{"k/", json::array({1, "/", nullptr})}}, R"({"k\/":[1,"\/",null]})"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
      {json(-5), "-5"},
      {json(18446744073709551615ULL), "18446744073709551615"},
      {json(1.5), "1.5"},
      // The download record as it is kept on disk.
      {json{{"schema", 1},
            {"releaseSetId", "2026.1-a"},
            {"receiptId", std::string(32, 'e')},
            {"binding", std::string(64, 'b')},
            {"installer",
             {{"kind", "macos_pkg"},
              {"download_url", "https://updates.qv-talvern.example/v1/installers/package"},
              {"size", 1234},
              {"sha256", std::string(64, 'c')},
              {"signature", {{"scheme", "developer_id_installer"}, {"notarized", true}}}}},
            {"state", "PREPARED"}},
       std::string(R"({"binding":")") + std::string(64, 'b') +
           R"(","installer":{"download_url":"https:\/\/updates.qv-talvern.example\/v1\/installers\/package",)" +
           R"("kind":"macos_pkg","sha256":")" + std::string(64, 'c') +
           R"(","signature":{"notarized":true,"scheme":"developer_id_installer"},"size":1234},)" +
           R"("receiptId":")" + std::string(32, 'e') + R"(","releaseSetId":"2026.1-a","schema":1,"state":"PREPARED"})"},
  };
  // Each value must write to exactly its listed bytes. Only objects are read back, because
  // ReadRecord refuses any other top-level value.
  for (const auto& c : cases) {
    EXPECT_EQ(JSON(c.value), c.bytes) << c.value.dump();
    // What the store writes it reads back as the same value.
    if (c.value.is_object()) {
      EXPECT_EQ(ReadRecord(c.bytes), c.value);
    }
  }
}

TEST(StoreJSON, RefusesWhatCannotBeWritten) {
  json deep = json::array();
  // Worked count: [] is level 1, and 64 wraps make 65 levels, which is still written. deeper adds
  // one more level and is refused.
  for (int i = 0; i < 64; ++i) deep = json::array({deep});
  EXPECT_EQ(CodeOf([&] { (void)JSON(deep); }), "");  // 65 levels: the limit
  json deeper = json::array({deep});
  // Refused values are invalid UTF-8 in a string or a key, an encoded surrogate, NaN, infinity,
  // binary data, and 66 levels of nesting.
  const json refused[] = {
      json(std::string("\xff")),
      json{{std::string("\xc3"), 1}},
      json{{"a", std::string("ok\xed\xa0\x80")}},  // a surrogate
      json(std::nan("")),
      json(std::numeric_limits<double>::infinity()),
      json::binary({1, 2}),
      deeper,
  };
  for (const auto& value : refused) {
    EXPECT_EQ(CodeOf([&] { (void)JSON(value); }), "INVALID_PRIVATE_STATE");
  }
}

// The framing {"a":""} is 8 bytes, so size must be at least 8. For example, Padded(10) is
// {"a":"xx"}.
std::string Padded(std::size_t size) {
  // {"a":"xxx..."} of exactly `size` bytes
  return R"({"a":")" + std::string(size - 8, 'x') + R"("})";
}

// Bounds: 32768 bytes is accepted and 32769 is not. An object holding 64 nested arrays makes 65
// levels and passes, while 66 fail. Surrounding whitespace is allowed, but trailing text, comments
// and non-object tops are not.
TEST(StoreJSON, ReadsOnlyBoundedObjects) {
  std::string nested;
  for (int i = 0; i < 65; ++i) nested += "[";
  std::string nestedClose(65, ']');
  const struct {
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"", false},
      {"7", false},
      {"{}", true},
      {" {\"a\":[1,2,{\"b\":null}]}\n", true},
      {"[]", false},
      {"\"text\"", false},
      {"{\"a\":1", false},
      {"{\"a\":1}x", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":1}/*c*/", false},
      {Padded(32768), true},
      {Padded(32769), false},
      {"{\"a\":" + nested.substr(1) + nestedClose.substr(1) + "}", true},
      {"{\"a\":" + nested + nestedClose + "}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf([&] { (void)ReadRecord(c.bytes); }), c.accepted ? "" : "INVALID_PRIVATE_STATE")
        << c.bytes.substr(0, 40) << " (" << c.bytes.size() << " bytes)";
  }
}

TEST(StoreJSON, DigestIsLowerCaseHexOfSHA256) {
  EXPECT_EQ(Digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Even empty input gives the full 64 hex characters.
  EXPECT_EQ(Digest("").size(), 64u);
}

}  // namespace
}  // namespace qv::downloads
