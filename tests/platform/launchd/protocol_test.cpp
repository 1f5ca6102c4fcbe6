/*
 * Round-trips launchd requests and answers through a connected Unix socket pair, checks that the
 * readers refuse malformed or cut-short streams, and checks the text layout FormatJob gives a job.
 * Each case writes the encoded bytes on one end and closes that end for writing. It then reads
 * from the other end, so a reader that wants more bytes sees end of stream instead of blocking.
 */
#include "platform/launchd/protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/launchd/fd.h"
#include "platform/launchd/print.h"

namespace qv::launchd {
namespace {

// One connected pair per case. a is the writing end and b the reading end; both are close-on-exec
// and owned by UniqueFd.
struct Pair {
  UniqueFd a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  // Shutting down writing after the last byte lets a reader on b that asks for more than was sent
  // get end of stream rather than wait forever, which is what lets the truncated cases finish.
  void Send(const std::string& bytes) {
    ASSERT_TRUE(WriteAll(a.get(), bytes.data(), bytes.size()));
    ::shutdown(a.get(), SHUT_WR);
  }
};

TEST(LaunchdProtocol, RequestRoundTrip) {
  // The trailing empty argument and the space inside the path check that argument boundaries
  // survive encoding, not only their text.
  std::vector<std::string> argv = {"bootstrap", "gui/61001", "/Library/LaunchAgents/a b.plist", ""};
  Pair p;
  p.Send(EncodeRequest(argv));
  auto got = ReadRequest(p.b.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, argv);
}

TEST(LaunchdProtocol, AnswerRoundTrip) {
  // The error text is five bytes with a NUL inside, so the answer has to carry lengths rather than
  // rely on terminators.
  Answer a{113, "out\n", std::string("err\0x", 5)};
  Pair p;
  p.Send(EncodeAnswer(a));
  auto got = ReadAnswer(p.b.get());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 113);
  EXPECT_EQ(got->out, a.out);
  EXPECT_EQ(got->err, a.err);
}

TEST(LaunchdProtocol, RefusesMalformedRequests) {
  std::string full = EncodeRequest({"print", "gui/1"});
  // A four-byte prefix followed by one byte more than kMaxRequest allows.
  std::string giant = std::string("\x00\x01\x00\x01", 4) + std::string(kMaxRequest + 1, 'a');
  const std::string refused[] = {
      "",
      std::string("\x00\x00\x00\x00", 4),                // empty body
      full.substr(0, full.size() - 1),                    // truncated
      full.substr(0, 3),                                  // truncated length
      std::string("\x00\x00\x00\x03", 4) + "abc",         // not ending in NUL
      giant,                                              // longer than the maximum
      std::string("\xff\xff\xff\xff", 4),                 // a length never allocated
  };
  for (const auto& bytes : refused) {
    Pair p;
    p.Send(bytes);
    EXPECT_FALSE(ReadRequest(p.b.get()).has_value()) << bytes.size();
  }
}

TEST(LaunchdProtocol, RefusesTruncatedAnswers) {
  std::string full = EncodeAnswer({0, "abc", "de"});
  // Every proper prefix must be refused, from zero bytes up to one byte short of the full
  // encoding.
  for (std::size_t n = 0; n < full.size(); ++n) {
    Pair p;
    p.Send(full.substr(0, n));
    EXPECT_FALSE(ReadAnswer(p.b.get()).has_value()) << n;
  }
}

TEST(LaunchdPrint, LayoutThatCallersParse) {
  JobView v;
  v.target = "gui/61001/com.example.job";
  v.domain = "gui/61001";
  v.path = "/Library/LaunchAgents/com.example.job.plist";
  v.running = false;
  v.program = "/usr/bin/job";
  v.arguments = {"/usr/bin/job", "--flag"};
  v.environment = {{"DYLD_INSERT_LIBRARIES", "/x"}};
  v.runs = 2;
  v.lastExitCode = 78;
  std::string out = FormatJob(v);
  for (const char* line : {"gui/61001/com.example.job = {\n", "\tpath = /Library/LaunchAgents/com.example.job.plist\n",
                           "\tstate = not running\n", "\tprogram = /usr/bin/job\n",
                           "\targuments = {\n\t\t/usr/bin/job\n\t\t--flag\n\t}\n",
                           "\t\tDYLD_INSERT_LIBRARIES => /x\n", "\truns = 2\n", "\tlast exit code = 78\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // A job that is not running prints no pid line at all.
  EXPECT_EQ(out.find("pid = "), std::string::npos);
  EXPECT_EQ(out.back(), '\n');

  v.running = true;
  v.pid = 4242;
  v.lastExitCode.reset();
  out = FormatJob(v);
  EXPECT_NE(out.find("\tstate = running\n"), std::string::npos);
  EXPECT_NE(out.find("\tpid = 4242\n"), std::string::npos);
  EXPECT_NE(out.find("\tlast exit code = (never exited)\n"), std::string::npos);
  // One path, one program line and one arguments block, whatever else is printed.
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    // Searching again from at + 1 counts every occurrence, so two path lines would give 2 and fail
    // the check below.
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("\tpath = "), 1u);
  EXPECT_EQ(count("\tprogram = "), 1u);
  EXPECT_EQ(count("\targuments = {"), 1u);
}

}  // namespace
}  // namespace qv::launchd
