/*
 * Tests the WebSocket handshake helper and frame writer over a connected socket pair. The client
 * end writes a whole request head, and PerformUpgrade runs on the server end. The test then reads
 * back whatever reply reached the client end, and how many bytes the server left unread. The
 * tables fix which request lines, key headers and Origin values are accepted, the 16384-byte head
 * limit, the header lookup rules and the length forms of an outgoing text frame. Each Upgrade call
 * makes its own socket pair, so no case shares state with another.
 */
#include "helper/auth/monotonic.h"
#include "helper/server/websocket.h"
#include "tests/helper/server/ws_peer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::test::PendingBytes;
using qv::test::SocketPair;
using qv::test::WriteAll;

// Default deadline, one minute ahead on the QVMonotonicMillis clock, so only a case that passes
// its own deadline can time out.
std::uint64_t Later() { return QVMonotonicMillis() + 60000; }

constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
// The accept value the helper must derive from kSampleKey; WebSocketAccept is checked against it
// directly, and every accepted reply below embeds it.
constexpr const char* kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The whole reply expected byte for byte; tests compare full strings, so an extra header or a
// different order fails them.
std::string Reply(const std::string& accept) {
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
}

// Callers pass the key header lines, each ending in CR LF, and may replace the request line; the
// other four headers are always present, so a case varies only what it names.
std::string Head(const std::string& lines, const std::string& requestLine = "GET / HTTP/1.1") {
  return requestLine + "\r\nHost: 127.0.0.1:48731\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
         lines + "Sec-WebSocket-Version: 13\r\n\r\n";
}

// A head of exactly `size` bytes, padded with one filler header; with a
// terminator it ends in CR LF CR LF, without one it never contains it.
std::string PaddedHead(std::size_t size, bool terminated) {
  const std::string start =
      std::string("GET /socket HTTP/1.1\r\nSec-WebSocket-Key: ") + kSampleKey + "\r\nX-Filler: ";
  const std::string end = terminated ? "\r\n\r\n" : "\r\n";
  // The filler takes whatever the prefix and ending leave, so size must be larger than both
  // together; PaddedHead(16384, true) is exactly the limit with the terminator as its last four
  // bytes.
  std::string head = start + std::string(size - start.size() - end.size(), 'f') + end;
  return head;
}

struct UpgradeOutcome {
  bool upgraded = false;
  std::string written;  // what the helper sent back
  // Stays -1 when the request could not be written or the FIONREAD query failed, a value no
  // expectation uses.
  int leftUnread = -1;
};

// The whole request is written before PerformUpgrade starts; peerEndsWriting half-closes the
// client so the helper sees end of stream, and a zero deadline means Later().
UpgradeOutcome Upgrade(const std::string& bytes, bool peerEndsWriting = false,
                       std::uint64_t deadline = 0) {
  UpgradeOutcome out;
  SocketPair pair = SocketPair::Make();
  if (!WriteAll(pair.client.get(), bytes)) return out;
  if (peerEndsWriting) shutdown(pair.client.get(), SHUT_WR);
  out.upgraded = PerformUpgrade(pair.server.get(), deadline ? deadline : Later());
  // Counted before anything else reads the server end; this is how the tests see that the helper
  // stopped at the terminator or at the limit.
  out.leftUnread = PendingBytes(pair.server.get());
  // The helper's end stays open here, so "nothing written" is not an end of stream.
  const int waiting = PendingBytes(pair.client.get());
  // Reads only what FIONREAD reported, so a refusal leaves written empty; a short read becomes
  // "?", which fails any comparison.
  if (waiting > 0) out.written = qv::test::ReadExactly(pair.client.get(), waiting).value_or("?");
  return out;
}

TEST(WebSocketAccept, MatchesTheRFC6455Example) {
  EXPECT_EQ(WebSocketAccept(kSampleKey), kSampleAccept);
}

TEST(PerformUpgrade, AnswersWithExactlyTheFourLines) {
  const UpgradeOutcome out = Upgrade(Head(std::string("Sec-WebSocket-Key: ") + kSampleKey + "\r\n"));
  EXPECT_TRUE(out.upgraded);
  EXPECT_EQ(out.written, Reply(kSampleAccept));
}

// The frame sent right behind the head must stay in the socket whole, so the helper may read no
// further than CR LF CR LF.
TEST(PerformUpgrade, TakesNoByteOfTheFirstFrame) {
  const std::string frame = qv::test::ClientFrame("{}");
  const UpgradeOutcome out =
      Upgrade(Head(std::string("Sec-WebSocket-Key: ") + kSampleKey + "\r\n") + frame);
  EXPECT_TRUE(out.upgraded);
  EXPECT_EQ(out.leftUnread, static_cast<int>(frame.size()));
}

TEST(PerformUpgrade, HeadOfExactly16384BytesIsAccepted) {
  const std::string head = PaddedHead(kMaxHandshakeBytes, true);
  ASSERT_EQ(head.size(), 16384u);
  const UpgradeOutcome out = Upgrade(head);
  EXPECT_TRUE(out.upgraded);
  EXPECT_EQ(out.written, Reply(kSampleAccept));
  // Nothing follows the 16384-byte head, so the helper consumed all of it.
  EXPECT_EQ(out.leftUnread, 0);
}

// Every terminator here ends past byte 16384. For example, the third case is 16384 bytes ending in
// one CR LF, followed by another CR LF, 16386 bytes in all; the reader holds 16384 and leaves 2.
TEST(PerformUpgrade, HeadOverTheLimitIsRefusedWithoutAReply) {
  struct {
    const char* name;
    std::string bytes;
    int leftUnread;
  } cases[] = {
      // The reader stops at 16384 bytes: the 16385th is never taken.
      {"16385 bytes, no terminator", PaddedHead(kMaxHandshakeBytes + 1, false), 1},
      {"terminator ending at byte 16385", PaddedHead(kMaxHandshakeBytes + 1, true), 1},
      {"terminator just past the limit", PaddedHead(kMaxHandshakeBytes, false) + "\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpgradeOutcome out = Upgrade(c.bytes);
    EXPECT_FALSE(out.upgraded);
    EXPECT_EQ(out.written, "");
    EXPECT_EQ(out.leftUnread, c.leftUnread);
  }
}

TEST(ReadHandshake, ReturnsTheHeadUpToTheTerminatorAndNotBeyond) {
  SocketPair pair = SocketPair::Make();
  const std::string head = PaddedHead(kMaxHandshakeBytes, true);
  ASSERT_TRUE(WriteAll(pair.client.get(), head + "rest"));
  EXPECT_EQ(ReadHandshake(pair.server.get(), Later()), head);
  // ReadHandshake returns the head with its terminator, and the four bytes of "rest" stay unread.
  EXPECT_EQ(PendingBytes(pair.server.get()), 4);
}

// The request line must begin with exactly "GET ", while its path and version are ignored. The key
// header name matches in any letter case, but only directly before the colon; its value is trimmed
// of spaces and tabs, and an empty or blank value refuses. The first key header is the one used.
TEST(PerformUpgrade, RequestTable) {
  const std::string key = std::string("Sec-WebSocket-Key: ") + kSampleKey + "\r\n";
  struct {
    const char* name;
    std::string head;
    std::optional<std::string> accept;  // nothing: refused, nothing written
  } cases[] = {
      {"plain", Head(key), kSampleAccept},
      {"lower-case method", Head(key, "get / HTTP/1.1"), std::nullopt},
      {"mixed-case method", Head(key, "Get / HTTP/1.1"), std::nullopt},
      {"POST", Head(key, "POST / HTTP/1.1"), std::nullopt},
      {"no space after GET", Head(key, "GET/ HTTP/1.1"), std::nullopt},
      {"leading space", Head(key, " GET / HTTP/1.1"), std::nullopt},
      {"path and version not examined", Head(key, "GET nowhere HTTP/0.9"), kSampleAccept},
      {"key header in lower case", Head(std::string("sec-websocket-key: ") + kSampleKey + "\r\n"),
       kSampleAccept},
      {"key header in upper case", Head(std::string("SEC-WEBSOCKET-KEY:") + kSampleKey + "\r\n"),
       kSampleAccept},
      {"spaces and tabs around the key",
       Head(std::string("Sec-WebSocket-Key: \t  ") + kSampleKey + " \t \r\n"), kSampleAccept},
      {"first key header wins",
       Head(std::string("Sec-WebSocket-Key: ") + kSampleKey + "\r\nSec-WebSocket-Key: other\r\n"),
       kSampleAccept},
      {"key not checked for form", Head("Sec-WebSocket-Key: not a key!\r\n"),
       WebSocketAccept("not a key!")},
      {"no key header", Head(""), std::nullopt},
      {"empty key", Head("Sec-WebSocket-Key:\r\n"), std::nullopt},
      {"blank key", Head("Sec-WebSocket-Key: \t \r\n"), std::nullopt},
      {"space before the colon", Head(std::string("Sec-WebSocket-Key : ") + kSampleKey + "\r\n"),
       std::nullopt},
      {"key name as a prefix of another header",
       Head(std::string("Sec-WebSocket-Key-Extra: ") + kSampleKey + "\r\n"), std::nullopt},
      {"terminator only", "\r\n\r\n", std::nullopt},
      {"invalid UTF-8 in the head", Head(key + "X-Bad: \xC0\xAF\r\n"), std::nullopt},
      // Browsers send their page's origin; the panel host does not send a web one.
      {"Origin https", Head(key + "Origin: https://evil.example\r\n"), std::nullopt},
      {"Origin http", Head(key + "Origin: http://localhost:3000\r\n"), std::nullopt},
      {"Origin in upper case", Head(key + "Origin: HTTPS://evil.example\r\n"), std::nullopt},
      {"Origin in mixed case", Head(key + "oRiGiN: hTtP://evil.example\r\n"), std::nullopt},
      {"Origin with spaces", Head(key + "Origin: \t https://evil.example \r\n"), std::nullopt},
      {"web Origin after another Origin",
       Head(key + "Origin: null\r\nOrigin: https://evil.example\r\n"), std::nullopt},
      {"Origin null", Head(key + "Origin: null\r\n"), kSampleAccept},
      {"Origin file", Head(key + "Origin: file://\r\n"), kSampleAccept},
      {"Origin uxp", Head(key + "Origin: uxp://x\r\n"), kSampleAccept},
      {"Origin empty", Head(key + "Origin:\r\n"), kSampleAccept},
      {"Origin-like header name", Head(key + "X-Origin: https://evil.example\r\n"), kSampleAccept},
  };
  // A web Origin, http or https in any case, refuses wherever it appears, even after another
  // Origin. The values null, file, uxp and an empty Origin pass, as does a header name that merely
  // contains Origin.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpgradeOutcome out = Upgrade(c.head);
    // Upgraded must match whether an accept value is expected, and an accepted reply must carry
    // that value; the "not a key!" case shows the key is hashed as given.
    EXPECT_EQ(out.upgraded, c.accept.has_value());
    EXPECT_EQ(out.written, c.accept ? Reply(*c.accept) : "");
  }
}

// Two ways of never reaching the terminator: a half-closed client gives end of stream, and a
// client that stays open and silent lets the deadline run out. Neither may produce a reply.
TEST(PerformUpgrade, PeerGoneOrSilentBeforeTheTerminatorIsRefused) {
  const std::string partial = "GET / HTTP/1.1\r\nSec-WebSocket-Key: x\r\n";
  UpgradeOutcome out = Upgrade(partial, /*peerEndsWriting=*/true);
  EXPECT_FALSE(out.upgraded);
  EXPECT_EQ(out.written, "");
  // A non-zero deadline replaces Later(), so this case gives up after about 20 ms.
  out = Upgrade(partial, false, QVMonotonicMillis() + 20);
  EXPECT_FALSE(out.upgraded);
  EXPECT_EQ(out.written, "");
}

// HeaderValue takes the first line whose name matches case-insensitively and is followed directly
// by a colon. It trims outer spaces and tabs but keeps inner ones. Host and Hostname each find
// only their own line, and the request line never counts as a header.
TEST(HeaderValue, Table) {
  const std::string head =
      "GET / HTTP/1.1\r\n"
      "Host:  127.0.0.1 \r\n"
      "X-Spaced : no\r\n"
      "X-Twice: first\r\n"
      "x-twice: second\r\n"
      "X-Inner: a  b\t c\r\n"
      "X-Empty:\r\n"
      "X-Tabs:\t\tvalue\t\r\n"
      "Hostname: other\r\n"
      "\r\n";
  struct {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"Host", "127.0.0.1"},
      {"HOST", "127.0.0.1"},
      {"X-Spaced", std::nullopt},  // a space between name and colon does not match
      {"X-Twice", "first"},
      {"X-Inner", "a  b\t c"},
      {"X-Empty", ""},
      {"X-Tabs", "value"},
      {"Hostname", "other"},
      {"Missing", std::nullopt},
      {"GET / HTTP/1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty value comes back as an empty string, distinct from nullopt for no match.
    EXPECT_EQ(HeaderValue(head, c.name), c.value);
  }
}

// The frame as written to a socket pair, read back whole on another thread so
// that large frames never fill the socket buffer.
std::string SentFrame(const std::string& text, std::size_t expectedSize, bool* sent, int* extra) {
  SocketPair pair = SocketPair::Make();
  std::thread writer([&] { *sent = SendWebSocketTextFrame(pair.server.get(), text); });
  // Blocks until expectedSize bytes arrive; on end of stream or error the frame is empty and the
  // size check fails.
  std::string frame = qv::test::ReadExactly(pair.client.get(), expectedSize).value_or("");
  writer.join();
  *extra = PendingBytes(pair.client.get());
  return frame;
}

// The sizes sit on each side of the points where the length form changes, the same 125 and 65535
// bounds ClientFrame uses. The payload must follow the header exactly as given.
TEST(SendWebSocketTextFrame, LengthFormsAndHeaderBytes) {
  struct {
    std::size_t size;
    std::string header;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, "\x81\x7E\xFF\xFF"},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, 'r');
    // Every seventh byte differs, so a payload that is shifted or altered cannot still compare
    // equal.
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = 'q';
    bool sent = false;
    int extra = -1;
    // The expected size is header plus payload; for example, 4 + 126 = 130 for the 126-byte case.
    const std::string frame = SentFrame(text, c.header.size() + c.size, &sent, &extra);
    EXPECT_TRUE(sent);
    EXPECT_EQ(extra, 0);
    ASSERT_EQ(frame.size(), c.header.size() + c.size);
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header);
    EXPECT_TRUE(frame.compare(c.header.size(), std::string::npos, text) == 0) << "payload unmasked";
  }
}

TEST(SendWebSocketTextFrame, FailsWhenThePeerIsGone) {
  SocketPair pair = SocketPair::Make();
  // With the client end closed before the send, there is no peer, and the send must report false.
  pair.client.reset();
  EXPECT_FALSE(SendWebSocketTextFrame(pair.server.get(), "reply"));
}

}  // namespace
