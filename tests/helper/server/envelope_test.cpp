/*
 * Checks the helpers the server builds its messages from: the error descriptor lookup, the shape
 * and type checks on request members, the identifier patterns and random identifiers. It also
 * covers the functions that serialise a reply and send it as one WebSocket frame. The send tests
 * run over a connected socket pair and read back what the server end wrote, so they compare the
 * exact bytes on the wire rather than a returned object.
 */
#include "helper/auth/base64url.h"
#include "helper/auth/monotonic.h"
#include "helper/server/envelope.h"
#include "platform/random/random.h"
#include "tests/helper/server/error_table.h"
#include "tests/helper/server/ws_peer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>

namespace {

using qv::test::ErrorRows;
using qv::test::SocketPair;

// Every code in the independent table must come out with the same category, retryable flag and
// message key. The table must have exactly 30 rows, so a code dropped from it is caught.
TEST(ErrorDescriptor, EveryRowOfTheTable) {
  ASSERT_EQ(ErrorRows().size(), 30u);
  for (const auto& row : ErrorRows()) {
    SCOPED_TRACE(row.code);
    const QVJSON d = ErrorDescriptor(std::string_view(row.code));
    EXPECT_EQ(d, (QVJSON{{"code", row.code},
                         {"category", row.category},
                         {"retryable", row.retryable},
                         {"message_key", row.messageKey}}));
  }
}

// A code the table lacks keeps its own text as code but takes the helper category, retryable true
// and the internal-error message key. The same holds for an empty code, a lowercase spelling of a
// real code, and a non-error answer such as "ADMITTED".
TEST(ErrorDescriptor, UnknownCodeKeepsItsCodeWithTheInternalErrorRow) {
  for (const char* code : {"NOT_A_CODE", "", "command_not_allowed", "ADMITTED"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ErrorDescriptor(std::string_view(code)),
              (QVJSON{{"code", code}, {"category", "helper"}, {"retryable", true},
                      {"message_key", "helper.internalError"}}));
  }
}

// With no code at all, the descriptor names INTERNAL_HELPER_ERROR itself.
TEST(ErrorDescriptor, NoCodeIsInternalHelperError) {
  EXPECT_EQ(ErrorDescriptor(std::nullopt),
            (QVJSON{{"code", "INTERNAL_HELPER_ERROR"}, {"category", "helper"}, {"retryable", true},
                    {"message_key", "helper.internalError"}}));
}

// HasExactKeys holds only for an object whose key set equals the list exactly, in any order and
// with case significant. Arrays and null do not match, and member values are not looked at.
TEST(HasExactKeys, Table) {
  const struct {
    const char* name;
    QVJSON value;
    std::initializer_list<std::string_view> keys;
    bool expected;
  } cases[] = {
      {"empty object, empty list", QVJSON::object(), {}, true},
      {"one key, empty list", {{"a", 1}}, {}, false},
      {"array, empty list", QVJSON::array(), {}, false},
      {"array of the keys", QVJSON::array({"a", "b"}), {"a", "b"}, false},
      {"null", nullptr, {}, false},
      {"same keys, other order", {{"b", 1}, {"a", 2}}, {"a", "b"}, true},
      {"missing key", {{"a", 1}}, {"a", "b"}, false},
      {"extra key", {{"a", 1}, {"b", 2}, {"c", 3}}, {"a", "b"}, false},
      {"same count, other key", {{"a", 1}, {"c", 2}}, {"a", "b"}, false},
      {"key case matters", {{"A", 1}}, {"a"}, false},
      {"values not examined", {{"a", nullptr}}, {"a"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasExactKeys(c.value, c.keys), c.expected);
  }
}

// A number counts as an integer when its value has no fraction, whatever its stored type, so 2.0,
// -0.0 and 1e300 pass. NaN, the infinities, 1e-300, booleans, strings, null and arrays do not.
TEST(IsIntegerNumber, Table) {
  const struct {
    const char* name;
    QVJSON value;
    bool expected;
  } cases[] = {
      {"2", 2, true},
      {"-3", -3, true},
      {"0", 0, true},
      {"2.0", 2.0, true},
      {"-0.0", -0.0, true},
      {"1e300", 1e300, true},
      {"largest unsigned", std::numeric_limits<std::uint64_t>::max(), true},
      {"2.5", 2.5, false},
      {"-2.5", -2.5, false},
      {"tiny fraction", 1e-300, false},
      {"NaN", std::nan(""), false},
      {"infinity", std::numeric_limits<double>::infinity(), false},
      {"-infinity", -std::numeric_limits<double>::infinity(), false},
      {"true", true, false},
      {"false", false, false},
      {"\"2\"", "2", false},
      {"null", nullptr, false},
      {"[2]", QVJSON::array({2}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsIntegerNumber(c.value), c.expected);
  }
}

// The text "2e0" parses as a floating-point 2 and is still accepted. -2, 3 and the uint64 maximum
// are refused, as are a string and a boolean.
TEST(IsSupportedProtocol, OnlyTwoInAnyNumberForm) {
  EXPECT_TRUE(IsSupportedProtocol(2));
  EXPECT_TRUE(IsSupportedProtocol(2u));
  EXPECT_TRUE(IsSupportedProtocol(2.0));
  EXPECT_TRUE(IsSupportedProtocol(QVJSON::parse("2e0")));
  for (const QVJSON& v : {QVJSON(1), QVJSON(3), QVJSON(2.5), QVJSON("2"), QVJSON(true), QVJSON(nullptr),
                          QVJSON(-2), QVJSON(std::numeric_limits<std::uint64_t>::max())}) {
    EXPECT_FALSE(IsSupportedProtocol(v)) << v.dump();
  }
}

// The limit is on UTF-8 bytes. 63 'a' followed by a two-byte sequence is 64 characters but 65
// bytes, so it fails at 64, while 62 'a' plus the same pair is exactly 64 bytes and passes. The
// non-string values in the table all fail.
TEST(IsStringWithinLimit, CountsBytesNotCharacters) {
  const std::string e = "\xC3\xA9";
  const struct {
    const char* name;
    QVJSON value;
    std::size_t limit;
    bool expected;
  } cases[] = {
      {"64 ASCII at 64", std::string(64, 'a'), 64, true},
      {"65 ASCII at 64", std::string(65, 'a'), 64, false},
      {"64 chars, 65 bytes", std::string(63, 'a') + e, 64, false},
      {"63 chars, 64 bytes", std::string(62, 'a') + e, 64, true},
      {"empty at 0", "", 0, true},
      {"one byte at 0", "a", 0, false},
      {"4-byte char at 3", "\xF0\x9D\x84\x9E", 3, false},
      {"4-byte char at 4", "\xF0\x9D\x84\x9E", 4, true},
      {"number", 1, 64, false},
      {"null", nullptr, 64, false},
      {"array of a string", QVJSON::array({"a"}), 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsStringWithinLimit(c.value, c.limit), c.expected);
  }
}

// kRequestIDPattern takes exactly 22 characters and kSessionIDPattern exactly 43. A leading or
// trailing line end, a plus sign, a slash or a non-ASCII byte makes the match fail, so the pattern
// has to cover the whole string.
TEST(MatchesPattern, CoversTheWholeStringAndNoTrailingLineEnd) {
  const std::string id(22, 'a');
  const struct {
    const char* name;
    QVJSON value;
    bool expected;
  } cases[] = {
      {"22 chars", "abcdefghijABCDEFGHIJ-_", true},
      {"22 chars + newline", id + "\n", false},
      {"22 chars + CR LF", id + "\r\n", false},
      {"newline + 22 chars", "\n" + id, false},
      {"21 chars", std::string(21, 'a'), false},
      {"23 chars", std::string(23, 'a'), false},
      {"a plus sign", std::string(21, 'a') + "+", false},
      {"a slash", std::string(21, 'a') + "/", false},
      {"a non-ASCII letter", std::string(20, 'a') + "\xC3\xA9", false},
      {"number", 1234, false},
      {"null", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchesPattern(c.value, kRequestIDPattern), c.expected);
  }
  EXPECT_TRUE(MatchesPattern(std::string(43, 'Z'), kSessionIDPattern));
  EXPECT_FALSE(MatchesPattern(std::string(43, 'Z') + "\n", kSessionIDPattern));
  EXPECT_FALSE(MatchesPattern(std::string(22, 'Z'), kSessionIDPattern));
}

// A request yields its id only when request_id is present and is a string matching the request ID
// pattern. A wrong type, a missing member, an empty object or an array all give nullopt.
TEST(ValidRequestIDFromRequest, Table) {
  const std::string id = "abcdefghijABCDEFGHIJ-_";
  EXPECT_EQ(ValidRequestIDFromRequest({{"request_id", id}}), id);
  EXPECT_EQ(ValidRequestIDFromRequest({{"request_id", id + "\n"}}), std::nullopt);
  EXPECT_EQ(ValidRequestIDFromRequest({{"request_id", 5}}), std::nullopt);
  EXPECT_EQ(ValidRequestIDFromRequest({{"other", id}}), std::nullopt);
  EXPECT_EQ(ValidRequestIDFromRequest(QVJSON::object()), std::nullopt);
  EXPECT_EQ(ValidRequestIDFromRequest(QVJSON::array({id})), std::nullopt);
}

TEST(ParseJSONObject, OnlyObjects) {
  // Compared as the type it returns: clang has no == between the two JSON types.
  EXPECT_EQ(ParseJSONObject("{\"a\":1}"), (QVRequestJSON{{"a", 1}}));
  EXPECT_EQ(ParseJSONObject(" {} "), QVRequestJSON::object());
  // Anything but one whole object is refused: an empty text, other JSON types, a truncated object,
  // an object followed by extra text, and single-quoted keys.
  for (const char* text : {"", "[]", "1", "\"x\"", "null", "true", "{", "{}x", "{\"a\":}", "{'a':1}"}) {
    EXPECT_EQ(ParseJSONObject(text), std::nullopt) << text;
  }
}

// n random bytes are encoded without padding, so 16 bytes give 22 characters and 32 give 43, the
// lengths the two ID patterns take. Each text must be accepted by QVD4D2DecodeBase64URL for n
// bytes. 100 draws with no repeat show the values are not fixed.
TEST(RandomBase64URL, LengthsAndAlphabet) {
  std::set<std::string> seen;
  for (int round = 0; round < 50; ++round) {
    for (std::size_t n : {std::size_t{16}, std::size_t{32}}) {
      const std::optional<std::string> text = RandomBase64URL(n);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(text->size(), n == 16 ? 22u : 43u);
      EXPECT_EQ(text->find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << *text;
      EXPECT_TRUE(QVD4D2DecodeBase64URL(*text, n).has_value()) << *text;
      seen.insert(*text);
    }
  }
  EXPECT_EQ(seen.size(), 100u) << "random identifiers repeat";
}

// While the scoped object is alive the random source fails, and RandomBase64URL then gives nullopt
// instead of any text.
TEST(RandomBase64URL, GeneratorFailureGivesNothing) {
  qv::platform::ScopedRandomFailureForTesting failing;
  EXPECT_EQ(RandomBase64URL(16), std::nullopt);
  EXPECT_EQ(RandomBase64URL(32), std::nullopt);
}

TEST(SuccessReply, FourMembers) {
  // A success reply has exactly these four members, with protocol_version 2 and ok true.
  EXPECT_EQ(SuccessReply("abcdefghijABCDEFGHIJ-_", {{"x", 1}}),
            (QVJSON{{"protocol_version", 2},
                    {"request_id", "abcdefghijABCDEFGHIJ-_"},
                    {"ok", true},
                    {"result", {{"x", 1}}}}));
}

// What SendError puts on the wire, as one server frame.
std::optional<std::string> SentErrorPayload(const std::optional<std::string>& id, std::string_view code) {
  SocketPair pair = SocketPair::Make();
  if (!SendError(pair.server.get(), id, code)) return std::nullopt;
  auto frame = qv::test::ReadServerFrame(pair.client.get());
  // The frame must start with 0x81, a final text frame, and no byte may follow it, so SendError
  // has written exactly one frame.
  if (!frame || frame->byte0 != 0x81 || qv::test::PendingBytes(pair.client.get()) != 0) return std::nullopt;
  return frame->payload;
}

TEST(SendError, CompactFourMemberFailureWithNullOrID) {
  // The expected text is compact and lists keys in alphabetical order at both levels, with
  // request_id null when there is no id.
  EXPECT_EQ(SentErrorPayload(std::nullopt, "PAYLOAD_TOO_LARGE"),
            "{\"error\":{\"category\":\"protocol\",\"code\":\"PAYLOAD_TOO_LARGE\",\"message_key\":"
            "\"helper.payloadTooLarge\",\"retryable\":false},\"ok\":false,\"protocol_version\":2,"
            "\"request_id\":null}");
  const auto text = SentErrorPayload("abcdefghijABCDEFGHIJ-_", "LOCAL_AUTH_REQUIRED");
  ASSERT_TRUE(text);
  EXPECT_EQ(QVJSON::parse(*text),
            (QVJSON{{"protocol_version", 2},
                    {"request_id", "abcdefghijABCDEFGHIJ-_"},
                    {"ok", false},
                    {"error", qv::test::ExpectedErrorObject("LOCAL_AUTH_REQUIRED")}}));
}

// The two-byte sequence is not valid UTF-8, so JSONString cannot serialise it. SendJSON then
// reports failure without writing anything, and the socket still carries the next good object.
TEST(SendJSON, UnserialisableObjectIsNotSent) {
  SocketPair pair = SocketPair::Make();
  const QVJSON bad = {{"text", std::string("\xC0\xAF")}};
  EXPECT_EQ(JSONString(bad), std::nullopt);
  EXPECT_FALSE(SendJSON(pair.server.get(), bad));
  EXPECT_EQ(qv::test::PendingBytes(pair.client.get()), 0);
  EXPECT_TRUE(SendJSON(pair.server.get(), {{"text", "ok"}}));
}

// With the peer closed the write fails, and both SendJSON and SendError return false.
TEST(SendJSON, FailedSendIsReported) {
  SocketPair pair = SocketPair::Make();
  pair.client.reset();
  EXPECT_FALSE(SendJSON(pair.server.get(), {{"text", "ok"}}));
  EXPECT_FALSE(SendError(pair.server.get(), std::nullopt, "REQUEST_INVALID"));
}

}  // namespace
