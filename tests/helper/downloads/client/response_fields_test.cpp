// The response head as the download client keeps it: line by line, without a network.
#include "helper/downloads/client/response_fields.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "helper/downloads/client/curl_installer_http.h"

namespace qv::downloads {
namespace {

using Fields = std::map<std::string, std::string>;

// One row of the table: the lines are fed in order to a fresh ResponseFields, accepted is the
// expected combined result, and fields is compared only when accepted is true.
struct HeadCase {
  const char* name;
  std::vector<std::string> lines;
  bool accepted;  // every line taken
  Fields fields;  // the fields at the end, when accepted
};

// Value-parameterised fixture. Each HeadCase row runs as its own test, named by its name field
// through the lambda that closes the instantiation.
class ResponseFieldsCases : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ResponseFieldsCases, KeepsTheLastHeadsFields) {
  const HeadCase& c = GetParam();
  // 16384 is the same limit that ProductionValues pins as headerByteLimit, and every row here
  // stays well under it.
  ResponseFields head(16384);
  bool accepted = true;
  // The && short-circuits, so no line is fed after the first false. In RepeatedFieldStops the
  // second Set-Cookie is therefore the last line ResponseFields sees.
  for (const auto& line : c.lines) accepted = accepted && head.addLine(line);
  EXPECT_EQ(accepted, c.accepted);
  // Refused rows carry an empty map that is never checked, because fields after a refusal are not
  // part of these cases.
  if (c.accepted) {
    EXPECT_EQ(head.fields(), c.fields);
  }
}

// Read together, the rows set these rules: names are lower-cased and values trimmed. A new status
// line drops the fields of the head before it. A repeated name, in any letter case, refuses the
// head. A line without a colon is skipped. Only the first colon splits the name from the value.
INSTANTIATE_TEST_SUITE_P(
    Heads, ResponseFieldsCases,
    ::testing::Values(
        HeadCase{"NamesLowerCasedValuesTrimmed",
                 {"HTTP/1.1 200 OK\r\n", "Content-Length: 123\r\n", "X-Spaced: \t a b \t\r\n", "\r\n"},
                 true,
                 {{"content-length", "123"}, {"x-spaced", "a b"}}},
        HeadCase{"InterimHeadIsForgotten",
                 {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "X-Both: a\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                  "X-Both: b\r\n", "\r\n"},
                 true,
                 {{"x-both", "b"}}},
        HeadCase{
            "RepeatedFieldStops", {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", "Set-Cookie: b=2\r\n"}, false, {}},
        HeadCase{"RepeatInOtherCaseStops",
                 {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "content-LENGTH: 5\r\n"},
                 false,
                 {}},
        HeadCase{
            "LineWithoutColonIgnored", {"HTTP/1.1 200 OK\r\n", "garbage\r\n", "A: 1\r\n", "\r\n"}, true, {{"a", "1"}}},
        HeadCase{"ValueKeepsLaterColons",
                 {"HTTP/1.1 302 Found\r\n", "Location: https://h:1/p\r\n", "\r\n"},
                 true,
                 {{"location", "https://h:1/p"}}},
        HeadCase{"EmptyValue", {"HTTP/1.1 200 OK\r\n", "X-Empty:\r\n", "\r\n"}, true, {{"x-empty", ""}}},
        // ISO Latin-1 on the wire, UTF-8 in the dictionary; upper-case Latin-1 letters
        // in names are lowered too; NEL and no-break space count as white space.
        HeadCase{"Latin1Decoded",
                 {"HTTP/1.1 200 OK\r\n",
                  "X-\xC9t\xE9: \xA0\x85"
                  "caf\xE9\xA0\r\n",
                  "\r\n"},
                 true,
                 {{"x-\xC3\xA9t\xC3\xA9", "caf\xC3\xA9"}}},
        // Trailers after a chunked body are not head fields: a trailing length must not
        // vouch for a body that had none, nor may it count as a repeat.
        HeadCase{"TrailersNotKept",
                 {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "\r\n", "Content-Length: 9\r\n",
                  "Transfer-Encoding: x\r\n", "\r\n"},
                 true,
                 {{"transfer-encoding", "chunked"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Worked numbers: interim is 23 + 2 = 25 bytes and status is 17. fill is 16384 - 25 - 17 - 2 +
// extra = 16340 + extra. So with extra 0 the four lines total exactly 16384 bytes, and with extra
// 1 the closing blank line brings the total to 16385.
TEST(ResponseFields, LimitCoversEveryHeadOfTheTransfer) {
  // 16384 bytes in all pass, one more does not, wherever the byte falls.
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string status = "HTTP/1.1 200 OK\r\n";
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    ResponseFields head(16384);
    ASSERT_TRUE(head.addLine("HTTP/1.1 100 Continue\r\n"));
    ASSERT_TRUE(head.addLine("\r\n"));
    ASSERT_TRUE(head.addLine(status));
    // The - 2 reserves room for the blank line that closes the head, so that line is the one that
    // lands on or crosses the limit.
    const std::size_t fill = 16384 - interim.size() - status.size() - 2 + extra;
    // "X-Fill: " and "\r\n" together take 10 bytes, so fill - 10 filler bytes make the line
    // exactly fill bytes long.
    const std::string line = "X-Fill: " + std::string(fill - 10, 'f') + "\r\n";
    ASSERT_EQ(line.size(), fill);
    ASSERT_TRUE(head.addLine(line));
    // The blank line that ends the head counts too.
    EXPECT_EQ(head.addLine("\r\n"), extra == 0);
    if (extra == 0) {
      // bytesSeen includes the interim head, which shows the count runs across every head of the
      // transfer and is not reset at each status line.
      EXPECT_EQ(head.bytesSeen(), 16384u);
      EXPECT_FALSE(head.addLine("\r\n")) << "a trailer byte past the limit still counts";
    }
  }
}

// A repeat leaves the object refusing everything after it, even a fresh status line. fields still
// holds only what was taken before the repeat, the lower-cased "a" with value 1.
TEST(ResponseFields, NothingIsTakenAfterARepeat) {
  ResponseFields head(16384);
  ASSERT_TRUE(head.addLine("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(head.addLine("A: 1\r\n"));
  EXPECT_FALSE(head.addLine("a: 2\r\n"));
  EXPECT_FALSE(head.addLine("B: 3\r\n"));
  EXPECT_FALSE(head.addLine("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(head.fields(), (Fields{{"a", "1"}}));
}

// The first 16000 bytes fit under 16384, but adding 1000 more would reach 17000, so that line is
// refused. The first line has no colon, so it adds no field.
TEST(ResponseFields, GiantLineRefusedWithoutOverflow) {
  ResponseFields head(16384);
  ASSERT_TRUE(head.addLine(std::string(16000, 'a')));
  EXPECT_FALSE(head.addLine(std::string(1000, 'b')));
  EXPECT_FALSE(head.addLine("c")) << "the limit stays passed";
  EXPECT_TRUE(head.fields().empty());
}

// One IsSendableHeader row: the name and value to send, and whether that pair may go out on a
// request.
struct SendableCase {
  const char* label;
  std::string name;
  std::string value;
  bool sendable;
};

// Refused rows cover values carrying the control or line-breaking characters their labels name,
// values that are not valid UTF-8, and names that are empty or hold a break, a colon or a space.
TEST(SendableHeader, RefusesWhatCouldEndOrSplitTheLine) {
  const std::vector<SendableCase> cases = {
      {"plain", "X-Download-Token", "abc-_09", true},
      {"bearer", "Authorization", "Bearer qvtak_x", true},
      {"utf8", "X-Note", "caf\xC3\xA9 \xE2\x80\xA7", true},
      {"empty value", "X-Empty", "", true},
      {"line feed", "X-A", "a\nInjected: 1", false},
      {"carriage return", "X-A", "a\rb", false},
      {"vertical tab", "X-A", "a\vb", false},
      {"form feed", "X-A", "a\fb", false},
      {"next line", "X-A",
       "a\xC2\x85"
       "b",
       false},
      {"line separator", "X-A",
       "a\xE2\x80\xA8"
       "b",
       false},
      {"paragraph separator", "X-A",
       "a\xE2\x80\xA9"
       "b",
       false},
      {"nul", "X-A", std::string("a\0b", 3), false},
      {"not utf8", "X-A", "a\xFF", false},
      {"lone continuation byte", "X-A", "\x85", false},
      {"break in name", "X-A\r\nX-B", "v", false},
      {"colon in name", "X-A:B", "v", false},
      {"space in name", "X A", "v", false},
      {"empty name", "", "v", false},
  };
  for (const auto& c : cases) {
    // The value is handed over as a byte span with its size passed separately. That keeps the
    // embedded NUL of the "nul" row, which is built with an explicit length of 3.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.value.data());
    EXPECT_EQ(IsSendableHeader(c.name, {bytes, c.value.size()}), c.sendable) << c.label;
  }
}

// Pins the default options. headerByteLimit equals the 16384 used in the ResponseFields tests
// above, and a default-built client has empty connectTo and caFile.
TEST(CurlInstallerHTTPOptions, ProductionValues) {
  const CurlInstallerHTTPOptions options;
  EXPECT_EQ(options.connectTimeout, std::chrono::seconds(15));
  EXPECT_EQ(options.streamedTimeout, std::chrono::seconds(600));
  EXPECT_EQ(options.bufferedTimeout, std::chrono::seconds(30));
  EXPECT_EQ(options.lowSpeedBytesPerSecond, 1024);
  EXPECT_EQ(options.lowSpeedTime, std::chrono::seconds(30));
  EXPECT_EQ(options.headerByteLimit, 16384u);
  EXPECT_EQ(options.bufferedBodyLimit, 8192u);
  const QVCurlInstallerHTTP client;
  EXPECT_EQ(client.options().base, "https://updates.qv-talvern.example");
  EXPECT_TRUE(client.options().connectTo.empty());
  EXPECT_TRUE(client.options().caFile.empty());
}

}  // namespace
}  // namespace qv::downloads
