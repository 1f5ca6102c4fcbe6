/*
 * Checks the server's WebSocket frame reading over connected socket pairs. ReadWebSocketTextFrame
 * reads one masked client text frame into a string. It returns 0 on success, 1 when the peer
 * closes or sends opcode 8, 2 for a refused frame or a failed receive, 3 for a payload over 8192
 * bytes and 4 when the deadline passes. ReceiveExact, which fills a fixed-size buffer before a
 * deadline, gives 0, 1, 2 and 4 in the same sense. Each case writes raw bytes from the client end,
 * then inspects both the returned text and how many bytes remain unread, which shows how far the
 * reader consumed.
 */
#include "helper/auth/monotonic.h"
#include "helper/server/websocket.h"
#include "tests/helper/exchange/heap_watch.h"
#include "tests/helper/server/ws_peer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using qv::test::ClientFrame;
using qv::test::FrameSpec;
using qv::test::LengthForm;
using qv::test::PendingBytes;
using qv::test::SocketPair;
using qv::test::WriteAll;

// Far enough away that only a hung test could reach it.
std::uint64_t Later() { return QVMonotonicMillis() + 60000; }

// The 2 header bytes and the length field of a masked text frame announcing n bytes.
std::string TextHeader(std::uint64_t n, LengthForm form) {
  // 0x81 is FIN with the text opcode. The second byte sets the mask bit plus 126 or 127 to
  // announce a 16-bit or 64-bit big-endian length, so 8193 in the 16-bit form is written as 0x20
  // 0x01.
  std::string h = "\x81";
  if (form == LengthForm::k16) {
    h += static_cast<char>(0x80 | 126);
    h += static_cast<char>((n >> 8) & 0xFF);
    h += static_cast<char>(n & 0xFF);
  } else {
    h += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((n >> shift) & 0xFF);
  }
  return h;
}

// One table row. A leftUnread of -1 means the remaining byte count is not checked.
struct FrameCase {
  const char* name;
  std::string bytes;  // everything the peer sends
  bool peerCloses;    // the peer ends its side after sending
  int result;
  std::string text;   // expected on result 0
  int leftUnread;     // bytes still on the socket after the call
};

std::vector<FrameCase> FrameCases() {
  const std::string max(8192, 'x');
  const std::string over(8193, 'x');
  const std::string key = "\x37\xfa\x21\x3d";
  const std::string next = "\x81";  // the first byte of a following frame, never taken
  // Successful cases append one extra byte, so a leftUnread of 1 proves the reader stops at the
  // end of its own frame. Lengths under 126 written in the longer forms, and nonzero RSV bits, are
  // still accepted.
  std::vector<FrameCase> cases = {
      {"text", ClientFrame("hello") + next, false, 0, "hello", 1},
      {"empty text", ClientFrame("") + next, false, 0, "", 1},
      {"8192 bytes", ClientFrame(max) + next, false, 0, max, 1},
      {"8192 bytes in the 64-bit form", ClientFrame(max, {.form = LengthForm::k64}) + next, false,
       0, max, 1},
      {"16-bit form below 126", ClientFrame("short", {.form = LengthForm::k16}) + next, false, 0,
       "short", 1},
      {"64-bit form below 126", ClientFrame("short", {.form = LengthForm::k64}) + next, false, 0,
       "short", 1},
      {"RSV bits are not examined", ClientFrame("rsv", {.rsv = 7}) + next, false, 0, "rsv", 1},
      {"multi-byte UTF-8", ClientFrame("\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E") + next, false, 0,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E", 1},
      // Over the limit: the masking key and payload stay on the socket.
      {"8193 bytes, 16-bit form", TextHeader(8193, LengthForm::k16) + key + over, false, 3, "",
       static_cast<int>(4 + over.size())},
      {"8193 bytes, 64-bit form", TextHeader(8193, LengthForm::k64) + key + over, false, 3, "",
       static_cast<int>(4 + over.size())},
      {"2^64-1 bytes", TextHeader(UINT64_MAX, LengthForm::k64) + key, false, 3, "", 4},
      {"2^63 bytes", TextHeader(1ull << 63, LengthForm::k64) + key, false, 3, "", 4},
      {"unmasked text", ClientFrame("hello", {.masked = false}), false, 2, "", -1},
      {"FIN 0", ClientFrame("hello", {.fin = false}), false, 2, "", -1},
      {"opcode 0 (continuation)", ClientFrame("hello", {.opcode = 0}), false, 2, "", -1},
      {"opcode 2 (binary)", ClientFrame("hello", {.opcode = 2}), false, 2, "", -1},
      {"opcode 9 (ping)", ClientFrame("hello", {.opcode = 9}), false, 2, "", -1},
      {"opcode 10 (pong)", ClientFrame("hello", {.opcode = 10}), false, 2, "", -1},
      {"opcode 8 masked", ClientFrame("", {.opcode = 8}), false, 1, "", -1},
      {"opcode 8 unmasked", ClientFrame("", {.opcode = 8, .masked = false}), false, 1, "", -1},
      {"opcode 8 with FIN 0", ClientFrame("", {.opcode = 8, .fin = false, .masked = false}), false,
       1, "", -1},
      {"overlong 2-byte", ClientFrame("a\xC0\xAF"), false, 2, "", 0},
      {"overlong 3-byte", ClientFrame("\xE0\x80\xAF"), false, 2, "", 0},
      {"overlong 4-byte", ClientFrame("\xF0\x80\x80\xAF"), false, 2, "", 0},
      {"surrogate", ClientFrame("\xED\xA0\x80"), false, 2, "", 0},
      {"above U+10FFFF", ClientFrame("\xF4\x90\x80\x80"), false, 2, "", 0},
      {"truncated sequence", ClientFrame("ok\xE2\x82"), false, 2, "", 0},
      {"lone continuation byte", ClientFrame("\x80"), false, 2, "", 0},
      {"0xFF byte", ClientFrame("\xFF"), false, 2, "", 0},
      {"peer closed before a byte", "", true, 1, "", 0},
      {"peer closed inside the header", "\x81", true, 1, "", 0},
      {"peer closed inside the length", "\x81\xFE\x00", true, 1, "", 0},
      {"peer closed inside the key", "\x81\x85\x37\xfa", true, 1, "", 0},
      {"peer closed inside the payload", ClientFrame("hello").substr(0, 8), true, 1, "", 0},
  };
  return cases;
}

// Refused lengths are judged from the header alone, leaving the 4 key bytes and any payload
// unread, even for 2^64-1 and 2^63. Invalid UTF-8 cases leave 0 bytes, because the whole frame is
// read before its text is checked.
TEST(ReadWebSocketTextFrame, ResultCodesTable) {
  for (const FrameCase& c : FrameCases()) {
    SCOPED_TRACE(c.name);
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(pair.client.valid());
    ASSERT_TRUE(WriteAll(pair.client.get(), c.bytes));
    if (c.peerCloses) pair.client.reset();
    // Starting from "stale" shows the reader empties the string on every failure and replaces it
    // on success.
    std::string text = "stale";
    EXPECT_EQ(ReadWebSocketTextFrame(pair.server.get(), text, Later()), c.result);
    EXPECT_EQ(text, c.result == 0 ? c.text : "");
    if (c.leftUnread >= 0) {
      EXPECT_EQ(PendingBytes(pair.server.get()), c.leftUnread);
    }
  }
}

// Comparing the result with the plain text checks that byte i of the payload is unmasked with key
// byte i mod 4.
TEST(ReadWebSocketTextFrame, PayloadIsUnmaskedWithEachKeyByteInTurn) {
  // A payload whose masked bytes differ from the plain ones at every position.
  std::string plain;
  for (int i = 0; i < 300; ++i) plain += static_cast<char>('!' + i % 90);
  SocketPair pair = SocketPair::Make();
  ASSERT_TRUE(WriteAll(pair.client.get(), ClientFrame(plain)));
  std::string text;
  ASSERT_EQ(ReadWebSocketTextFrame(pair.server.get(), text, Later()), 0);
  EXPECT_EQ(text, plain);
}

// A deadline of 0, or the current reading of QVMonotonicMillis, already counts as passed. The
// reader returns 4 before taking any byte, and the whole frame stays on the socket.
TEST(ReadWebSocketTextFrame, DeadlineAlreadyPassedGivesFourEvenWithAFrameWaiting) {
  for (std::uint64_t deadline : {std::uint64_t{0}, QVMonotonicMillis()}) {
    SocketPair pair = SocketPair::Make();
    const std::string frame = ClientFrame("hello");
    ASSERT_TRUE(WriteAll(pair.client.get(), frame));
    std::string text = "stale";
    EXPECT_EQ(ReadWebSocketTextFrame(pair.server.get(), text, deadline), 4);
    EXPECT_EQ(text, "");
    EXPECT_EQ(PendingBytes(pair.server.get()), static_cast<int>(frame.size()));
  }
}

TEST(ReadWebSocketTextFrame, PartialFrameThenSilenceGivesFour) {
  const std::string frame = ClientFrame("hello");
  // The cuts stop after one, two and four bytes and one byte short of the full frame, so the
  // reader is waiting at different points when the 20 ms deadline ends it.
  for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{4}, frame.size() - 1}) {
    SCOPED_TRACE(cut);
    SocketPair pair = SocketPair::Make();
    ASSERT_TRUE(WriteAll(pair.client.get(), frame.substr(0, cut)));
    std::string text = "stale";
    // The peer stays connected; only the deadline can end the read.
    EXPECT_EQ(ReadWebSocketTextFrame(pair.server.get(), text, QVMonotonicMillis() + 20), 4);
    EXPECT_EQ(text, "");
  }
}

// A request for 0 bytes returns 0 even with deadline 0. Reading 4 of the 6 waiting bytes succeeds,
// and a second request for 4 with only 2 left waits out its 20 ms and gives 4. Once the peer is
// closed the result is 1.
TEST(ReceiveExact, ResultCodes) {
  SocketPair pair = SocketPair::Make();
  char buffer[8] = {};
  EXPECT_EQ(ReceiveExact(pair.server.get(), buffer, 0, 0), 0) << "nothing asked, nothing checked";
  ASSERT_TRUE(WriteAll(pair.client.get(), "abcdef"));
  EXPECT_EQ(ReceiveExact(pair.server.get(), buffer, 4, Later()), 0);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(ReceiveExact(pair.server.get(), buffer, 4, QVMonotonicMillis() + 20), 4);
  pair.client.reset();
  EXPECT_EQ(ReceiveExact(pair.server.get(), buffer, 4, Later()), 1);
}

// Data waits in the pipe so it reads as ready, but recv on a descriptor that is not a socket
// fails, giving 2.
TEST(ReceiveExact, ReceiveErrorGivesTwo) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  qv::platform::ScopedFD readEnd(fds[0]), writeEnd(fds[1]);
  ASSERT_EQ(write(writeEnd.get(), "x", 1), 1);
  char byte;
  // Readable, but recv on something that is not a socket fails.
  EXPECT_EQ(ReceiveExact(readEnd.get(), &byte, 1, Later()), 2);
}

// The two bytes announce a masked 5-byte text frame, but any receive on the pipe fails, so the
// result is 2 and the text is emptied.
TEST(ReadWebSocketTextFrame, ReadErrorGivesTwo) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  qv::platform::ScopedFD readEnd(fds[0]), writeEnd(fds[1]);
  ASSERT_EQ(write(writeEnd.get(), "\x81\x85", 2), 2);
  std::string text = "stale";
  EXPECT_EQ(ReadWebSocketTextFrame(readEnd.get(), text, Later()), 2);
  EXPECT_EQ(text, "");
}

// Two frames sent back to back, the second in the 16-bit length form, are returned by two separate
// calls, with nothing left over.
TEST(ReadWebSocketTextFrame, ConsecutiveFramesAreReadOneAtATime) {
  SocketPair pair = SocketPair::Make();
  ASSERT_TRUE(WriteAll(pair.client.get(), ClientFrame("one") + ClientFrame("two", {.form = LengthForm::k16})));
  std::string text;
  ASSERT_EQ(ReadWebSocketTextFrame(pair.server.get(), text, Later()), 0);
  EXPECT_EQ(text, "one");
  ASSERT_EQ(ReadWebSocketTextFrame(pair.server.get(), text, Later()), 0);
  EXPECT_EQ(text, "two");
  EXPECT_EQ(PendingBytes(pair.server.get()), 0);
}

}  // namespace

// A frame refused for its UTF-8 was already unmasked, and its text can be a
// secret: it must not reach freed memory unerased.
TEST(ReadWebSocketTextFrame, InvalidUTF8FrameLeavesNoTextInFreedMemory) {
  // The invalid pair sits at the very end, so the whole secret has been unmasked before validation
  // refuses the frame. watch.hits() must still be 0 once the reader has discarded it.
  const std::string secret = "q3Lx9VbT0pRk7mZs2WcYh5NdA8eUoJ4iGfB1tHnKvXr";
  SocketPair pair = SocketPair::Make();
  ASSERT_TRUE(WriteAll(pair.client.get(), ClientFrame(secret + "\xC0\xAF")));
  std::string text;
  qv::testing::HeapWatch watch(secret);
  EXPECT_EQ(ReadWebSocketTextFrame(pair.server.get(), text, Later()), kReadError);
  EXPECT_EQ(watch.hits(), 0u);
}
