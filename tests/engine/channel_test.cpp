// The channel's pieces that need no second process of another user: the print
// reading, the frames over a socket pair, the row checks, the socket endpoint, the
// kernel, path, job and environment checks of a peer, and the transient agent's
// definition.
#include "engine/channel.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "engine/failure.h"
#include "engine/identity.h"
#include "platform/codesign/sign.h"
#include "platform/pkg/pki.h"
#include "platform/launchd/definition.h"
#include "platform/launchd/print.h"
#include "tests/engine/support.h"

namespace qv::engine {
namespace {

using test::Raised;
using test::Reason;

// A connected, non-blocking Unix stream pair: tests work on a and use b as the far peer. A
// descriptor left at -1 (socketpair failed, or a test closed it) is skipped by the destructor, so
// a test that closes b sets it to -1 to avoid closing it twice.
struct Pair {
  int a = -1;
  int b = -1;
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  void Put(const std::string& bytes) const {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the assertion needs the whole string
    // taken in one send, which holds only while the socket buffer has room.
    ASSERT_EQ(::send(b, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
};

// The big-endian four-byte length prefix of a frame; Header(10) is the bytes 00 00 00 0A.
std::string Header(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>(n & 0xFF)};
}

// Every test here starts with a deadline a minute ahead, so no wait can hang.
class Channel : public ::testing::Test {
 protected:
  void SetUp() override { QVEnd = QVNow() + 60; }
  // Clears the deadline so that it does not carry over into the next test.
  void TearDown() override { QVEnd = 0; }
};

using TransientJob = Channel;

TEST_F(TransientJob, ReadsTheFieldsOfAPrint) {
  struct Case {
    const char* name;
    std::optional<long long> status;
    std::string output;
    std::string state;
    int runs;
    int pid;
    Facts exitCode;
    bool exited;
    int unrecognized;
  };
  // As the table shows, a nonzero or missing status, output that is not UTF-8, or a state longer
  // than 64 characters gives state unknown with zeroes; a malformed or out-of-range number reads
  // as 0 and counts in unrecognized_fields. exited is true only with a stopped state, at least one
  // run, an exit code and no unrecognized field: "pid 12x" has all but the last and reads false.
  const Case cases[] = {
      {"exited", 0, "x = {\n\tstate = not running\n\truns = 1\n\tlast exit code = 78\n}\n", "not running", 1, 0, 78,
       true, 0},
      {"state exited", 0, "state = exited\nruns = 2\npid = 0\nlast exit code = 0", "exited", 2, 0, 0, true, 0},
      {"running", 0, "state = running\nruns = 1\npid = 412\nlast exit code = 0", "running", 1, 412, 0, false, 0},
      {"never ran", 0, "state = not running\nruns = 0\nlast exit code = 0", "not running", 0, 0, 0, false, 0},
      {"no exit code", 0, "state = not running\nruns = 1\n", "not running", 1, 0, nullptr, false, 0},
      {"negative runs", 0, "state = not running\nruns = -1\nlast exit code = 1", "not running", 0, 0, 1, false, 1},
      {"pid 12x", 0, "state = not running\nruns = 1\npid = 12x\nlast exit code = 1", "not running", 1, 0, 1, false,
       1},
      {"negative exit code", 0, "state = not running\nruns = 1\nlast exit code = -9", "not running", 1, 0, -9, true, 0},
      {"never exited", 0, "state = running\nruns = 1\npid = 5\nlast exit code = (never exited)", "running", 1, 5,
       nullptr, false, 1},
      {"beyond 32 bits", 0, "state = not running\nruns = 2147483648\nlast exit code = 1", "not running", 0, 0, 1, false,
       1},
      {"largest", 0, "state = not running\nruns = 2147483647\nlast exit code = -2147483648", "not running", 2147483647,
       0, INT_MIN, true, 0},
      {"leading blanks, plus", 0, "state = not running\nruns =   +3\nlast exit code = 4", "not running", 3, 0, 4, true,
       0},
      // Trimmed, "runs = " with nothing after it is "runs =", no field at all.
      {"empty value", 0, "state = not running\nruns = \nlast exit code = 4", "not running", 0, 0, 4, false, 0},
      {"blank value", 0, "state = not running\nruns = \t x\nlast exit code = 4", "not running", 0, 0, 4, false, 1},
      {"first values win", 0, "state = not running\nstate = running\nruns = 1\nruns = 7\nlast exit code = 3\nlast exit code = 9",
       "not running", 1, 0, 3, true, 0},
      {"no state line", 0, "runs = 1\nlast exit code = 78", "unknown", 1, 0, 78, false, 0},
      {"failed query", 113, "state = not running\nruns = 1\nlast exit code = 78", "unknown", 0, 0, nullptr, false, 0},
      {"no status", std::nullopt, "state = not running\nruns = 1\nlast exit code = 78", "unknown", 0, 0, nullptr, false,
       0},
      {"not UTF-8", 0, "state = not running\nruns = 1\nlast exit code = 78\n\xff", "unknown", 0, 0, nullptr, false, 0},
      {"unicode blanks trimmed", 0, "\xc2\xa0state = not running\xe2\x80\xa8\nruns = 1\nlast exit code = 2",
       "not running", 1, 0, 2, true, 0},
      {"64 characters", 0, "state = " + std::string(64, 's'), std::string(64, 's'), 0, 0, nullptr, false, 0},
      {"65 characters", 0, "state = " + std::string(65, 's'), "unknown", 0, 0, nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Facts record = QVParseTransientJob(c.status, c.output);
    // Every case yields exactly eight keys, whatever the input.
    EXPECT_EQ(record.size(), 8u);
    EXPECT_EQ(record["state"], c.state);
    EXPECT_EQ(record["runs"], c.runs);
    EXPECT_EQ(record["pid"], c.pid);
    EXPECT_EQ(record["exit_code"], c.exitCode);
    EXPECT_EQ(record["exited"], c.exited);
    // query_status repeats the status, with -1 when there was none.
    EXPECT_EQ(record["query_status"], c.status.value_or(-1));
    EXPECT_EQ(record["unrecognized_fields"], c.unrecognized);
    EXPECT_EQ(record["diagnostic_only"], true);
  }
}

// The launchd daemon's own print layout, as it describes a worker that exited
// before it connected and one that is still running.
TEST_F(TransientJob, ReadsTheDaemonsLayout) {
  launchd::JobView job;
  job.target = "gui/61001/com.qvtalvern.installers.native.0123";
  job.domain = "gui/61001";
  job.path = "/private/tmp/qv-native-x/worker.plist";
  job.program = "/x/engine";
  job.arguments = {"/x/engine", "--worker", "/private/tmp/qv-native-x"};
  // A variable whose value imitates a state line must not be taken for the job's state; the print
  // still reads as not running.
  job.environment = {{"state", "= running"}};
  job.runs = 1;
  job.lastExitCode = 78;
  const Facts exited = QVParseTransientJob(0, launchd::FormatJob(job));
  EXPECT_EQ(exited["state"], "not running");
  EXPECT_EQ(exited["exited"], true);
  EXPECT_EQ(exited["exit_code"], 78);

  job.running = true;
  job.pid = 4242;
  // Running with no last exit code gives a print that reads as not exited.
  job.lastExitCode.reset();
  const Facts running = QVParseTransientJob(0, launchd::FormatJob(job));
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["pid"], 4242);
  EXPECT_EQ(running["exited"], false);
}

using Frames = Channel;

// sendRow writes compact JSON with sorted keys and '/' escaped as \/, so the exact bytes can be
// compared; MSG_PEEK leaves them queued for receiveRow to read back.
TEST_F(Frames, RowGoesOverTheWireCompactSortedAndComesBack) {
  Pair pair;
  const Facts row{{"phase", "postinstall"}, {"nonce", "A/B"}, {"n", 3}};
  sendRow(pair.a, row);
  std::array<char, 64> wire{};
  const ssize_t got = ::recv(pair.b, wire.data(), wire.size(), MSG_PEEK);
  const std::string body = R"({"n":3,"nonce":"A\/B","phase":"postinstall"})";
  ASSERT_EQ(got, static_cast<ssize_t>(4 + body.size()));
  EXPECT_EQ(std::string(wire.data(), 4), Header(static_cast<std::uint32_t>(body.size())));
  EXPECT_EQ(std::string(wire.data() + 4, body.size()), body);
  EXPECT_EQ(receiveRow(pair.b), row);
}

TEST_F(Frames, LengthsOutsideOneTo65535AreRefusedBeforeTheBody) {
  // 0, 65536 and the largest 32-bit value are refused on the header alone; the recv afterwards
  // proves the two body bytes are still in the socket.
  for (const std::uint32_t n : {0u, 65536u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    Pair pair;
    pair.Put(Header(n) + "{}");
    const std::optional<QVStageFailure> failure = Raised([&] { (void)receiveRow(pair.a); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason(), "frame-limit");
    // No byte of the body was taken.
    char rest[2] = {};
    EXPECT_EQ(::recv(pair.a, rest, 2, 0), 2);
    EXPECT_EQ(std::string(rest, 2), "{}");
  }
}

TEST_F(Frames, TheLargestFrameIsAccepted) {
  Pair pair;
  // {"k":"xxx..."} of exactly 65535 bytes, written by a thread-free trickle: the
  // socket buffer takes it whole.
  const std::string body = "{\"k\":\"" + std::string(65535 - 8, 'x') + "\"}";
  // The 8 bytes of JSON around the x's make 65535 - 8 of them fill the largest body exactly.
  ASSERT_EQ(body.size(), 65535u);
  // Buffers of 1 MiB on both ends let the whole 65539-byte frame go in with the single send that
  // Put requires.
  int size = 1 << 20;
  ::setsockopt(pair.b, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(pair.a, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  pair.Put(Header(65535) + body);
  EXPECT_EQ(receiveRow(pair.a)["k"].get<std::string>().size(), 65535u - 8);
}

TEST_F(Frames, BodiesThatAreNoObjectAreFrameJson) {
  // Each body has a correct length but is not exactly one JSON object: an array, a string,
  // truncated JSON, a string that is not UTF-8, two objects in a row, and a bare word.
  for (const std::string body : {"[1]", "\"text\"", "{\"a\":", "{\"a\":\"\xff\"}", "{} {}", "nul"}) {
    SCOPED_TRACE(body);
    Pair pair;
    pair.Put(Header(static_cast<std::uint32_t>(body.size())) + body);
    EXPECT_EQ(Reason([&] { (void)receiveRow(pair.a); }), "frame-json");
  }
}

TEST_F(Frames, APeerClosingInsideAFrameIsPeerClosed) {
  // Cuts a frame at three points: nothing sent, half a header, and a header announcing 10 bytes
  // followed by only 4; each ends as peer-closed, not as a timeout.
  for (const std::string& partial : {std::string(), std::string("\0\0", 2), Header(10) + "{\"a\""}) {
    SCOPED_TRACE(partial.size());
    Pair pair;
    if (!partial.empty()) pair.Put(partial);
    ::close(pair.b);
    // With b at -1, Pair's destructor does not close the descriptor again.
    pair.b = -1;
    EXPECT_EQ(Reason([&] { (void)receiveRow(pair.a); }), "channel-peer-closed");
  }
}

TEST_F(Frames, SendingToAClosedPeerFailsWithoutASignal) {
  Pair pair;
  ::close(pair.b);
  pair.b = -1;
  // Without MSG_NOSIGNAL the process would die of SIGPIPE here.
  EXPECT_EQ(Reason([&] { sendRow(pair.a, Facts{{"a", 1}}); }), "channel-send");
}

TEST_F(Frames, TheRunsDeadlineBoundsEveryWait) {
  Pair pair;
  pair.Put(Header(10) + "{");
  // Only 1 of the 10 announced body bytes is there, so the read can end only at this deadline,
  // 0.05 seconds away.
  QVEnd = QVNow() + 0.05;
  EXPECT_EQ(Reason([&] { (void)receiveRow(pair.a); }), "channel-timeout");
  // A deadline already past fails even a send that the socket buffer could take.
  QVEnd = QVNow() - 1;
  EXPECT_EQ(Reason([&] { sendRow(pair.a, Facts{{"a", 1}}); }), "channel-timeout");
}

TEST_F(Frames, RowsTooLargeForAFrameAreNotSent) {
  Pair pair;
  // The string alone is 65535 bytes, so with the JSON around it the body is over the limit; the
  // refusal comes before any byte is written.
  EXPECT_EQ(Reason([&] { sendRow(pair.a, Facts{{"k", std::string(65535, 'x')}}); }), "frame-limit");
  char byte = 0;
  EXPECT_EQ(::recv(pair.b, &byte, 1, 0), -1);  // nothing went out
}

using Rows = Channel;

// The context rows are checked against; uid is part of it but not something a hello repeats.
const Facts kContext{{"phase", "postinstall"}, {"nonce", "0A1B"}, {"uid", 61001}};

TEST_F(Rows, HelloMustCarryExactlyTheContextsNonceAndPhase) {
  EXPECT_NO_THROW(QVCheckHello(Facts{{"nonce", "0A1B"}, {"phase", "postinstall"}}, kContext));
  // A different nonce, a different phase, an extra key, a missing phase, a renamed key and a null
  // nonce: a hello must hold the context's nonce and phase and nothing else.
  const Facts bad[] = {
      Facts{{"nonce", "0A1C"}, {"phase", "postinstall"}},
      Facts{{"nonce", "0A1B"}, {"phase", "preinstall"}},
      Facts{{"nonce", "0A1B"}, {"phase", "postinstall"}, {"extra", 1}},
      Facts{{"nonce", "0A1B"}},
      Facts{{"nonce", "0A1B"}, {"other", "postinstall"}},
      Facts{{"nonce", nullptr}, {"phase", "postinstall"}},
  };
  for (const Facts& hello : bad) {
    SCOPED_TRACE(hello.dump());
    EXPECT_EQ(Reason([&] { QVCheckHello(hello, kContext); }), "worker-replay-or-phase");
  }
}

TEST_F(Rows, TheAnswersOkMustBeABoolean) {
  const Facts result{{"state", "essential-components-verified"}};
  EXPECT_EQ(QVCheckAnswer(Facts{{"nonce", "0A1B"}, {"phase", "postinstall"}, {"ok", true}, {"result", result}}, kContext),
            result);
  // Numbers, including 1 and 0, the string "true", null and an array are all refused: only a JSON
  // boolean counts for ok.
  const Facts okValues[] = {2, 1, 0, "true", nullptr, Facts::array()};
  for (const Facts& ok : okValues) {
    SCOPED_TRACE(ok.dump());
    EXPECT_EQ(Reason([&] {
                (void)QVCheckAnswer(Facts{{"nonce", "0A1B"}, {"phase", "postinstall"}, {"ok", ok}, {"result", result}},
                                    kContext);
              }),
              "worker-result-binding");
  }
  // A missing nonce or a wrong phase is a binding failure, the same reason as a bad ok.
  EXPECT_EQ(Reason([&] { (void)QVCheckAnswer(Facts{{"phase", "postinstall"}, {"ok", true}, {"result", result}}, kContext); }),
            "worker-result-binding");
  EXPECT_EQ(Reason([&] {
              (void)QVCheckAnswer(Facts{{"nonce", "0A1B"}, {"phase", "x"}, {"ok", true}, {"result", result}}, kContext);
            }),
            "worker-result-binding");
  // With nonce, phase and ok all correct, a result that is not an object fails with a different
  // reason, the shape of the result.
  EXPECT_EQ(Reason([&] {
              (void)QVCheckAnswer(Facts{{"nonce", "0A1B"}, {"phase", "postinstall"}, {"ok", true}, {"result", "x"}},
                                  kContext);
            }),
            "worker-result-shape");
}

TEST_F(Rows, AnErrorRowIsRaisedWithTheWorkersCode) {
  // With ok false, the worker's code becomes the failure's reason and its facts are wrapped under
  // details, next to source user-worker and the phase.
  const std::optional<QVStageFailure> own = Raised([&] {
    (void)QVCheckAnswer(Facts{{"nonce", "0A1B"}, {"phase", "postinstall"}, {"ok", false}, {"code", "worker-user"},
                              {"facts", {{"n", 1}}}},
                        kContext);
  });
  ASSERT_TRUE(own);
  EXPECT_EQ(own->reason(), "worker-user");
  EXPECT_EQ(own->facts(), (Facts{{"source", "user-worker"}, {"phase", "postinstall"}, {"details", {{"n", 1}}}}));

  // Without a code the reason falls back to worker-unspecified-error, and the facts are still kept
  // under details.
  const std::optional<QVStageFailure> unnamed = Raised([&] {
    (void)QVCheckAnswer(Facts{{"nonce", "0A1B"}, {"phase", "postinstall"}, {"ok", false}, {"facts", {{"why", "x"}}}},
                        kContext);
  });
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->reason(), "worker-unspecified-error");
  EXPECT_EQ(unnamed->facts()["details"], (Facts{{"why", "x"}}));

  // Without facts the details are an empty object, not null or absent.
  const std::optional<QVStageFailure> bare =
      Raised([&] { (void)QVCheckAnswer(Facts{{"nonce", "0A1B"}, {"phase", "postinstall"}, {"ok", false}}, kContext); });
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->facts()["details"], Facts::object());
}

using Endpoint = Channel;

TEST_F(Endpoint, ListensAndConnectsNonBlockingAndCloseOnExec) {
  const std::string dir = test::FreshRoot();
  const int listener = endpoint(dir, true);
  // The trailing slash on the client's folder still reaches the socket the listener made in that
  // folder.
  const int client = endpoint(dir + "/", false);
  for (const int fd : {listener, client}) {
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // The client's connection is already queued, so the non-blocking listener accepts it at once.
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  ASSERT_GE(accepted, 0);
  sendRow(client, Facts{{"a", 1}});
  EXPECT_EQ(receiveRow(accepted), (Facts{{"a", 1}}));
  // A second listener on the same path cannot bind; with nobody listening a
  // connect fails.
  EXPECT_EQ(Reason([&] { (void)endpoint(dir, true); }), "socket-bind");
  ::close(accepted);
  ::close(client);
  ::close(listener);
  // With the listener closed, nobody is behind the path any more, so connecting fails.
  EXPECT_EQ(Reason([&] { (void)endpoint(dir, false); }), "socket-connect");
}

TEST_F(Endpoint, SocketPathsMustBeShorterThan104Bytes) {
  const std::string base = test::FreshRoot();
  // "<dir>/channel" of exactly 103 and 104 bytes.
  const std::size_t room = 103 - base.size() - 1 - 8;
  const std::string fits = base + "/" + std::string(room, 'd');
  const std::string over = base + "/" + std::string(room + 1, 'd');
  ASSERT_EQ(::mkdir(fits.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(over.c_str(), 0700), 0);
  const int fd = endpoint(fits, true);
  EXPECT_GE(fd, 0);
  ::close(fd);
  const std::optional<QVStageFailure> failure = Raised([&] { (void)endpoint(over, true); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "socket-path");
  // The reported length is that of the refused socket path, one past the longest that fits.
  EXPECT_EQ(failure->facts()["length"], 104);
}

using Peer = Channel;

TEST_F(Peer, TheKernelsRecordMustNameTheExpectedUser) {
  Pair pair;
  // The peer is this very process, running as root.
  const std::optional<QVStageFailure> failure = Raised([&] { peer(pair.a, test::kUser, "/x"); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "peer-kernel-identity");
  EXPECT_EQ(failure->facts()["expected_uid"], test::kUser);
  EXPECT_EQ(failure->facts()["observed_uid"], 0);
  EXPECT_EQ(failure->facts()["pid"], ::getpid());
  // errno 0 shows the credentials were read without error and only the uid differed.
  EXPECT_EQ(failure->facts()["errno"], 0);
}

TEST_F(Peer, ASocketWithoutPeerFailsTheKernelCheck) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // An unconnected socket has no peer for the kernel to report, and it fails under the same reason
  // as a wrong user.
  const std::optional<QVStageFailure> failure = Raised([&] { peer(fd, 0, "/x"); });
  ::close(fd);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "peer-kernel-identity");
}

TEST_F(Peer, ThePeersExecutableMustBeTheExpectedPath) {
  Pair pair;
  char self[4096] = {};
  // readlink does not add a terminator; the zeroed buffer and the size minus one leave room for
  // one.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The path differs only by a trailing x, so a match on a prefix would not be enough to refuse
  // it.
  const std::optional<QVStageFailure> failure = Raised([&] { peer(pair.a, 0, std::string(self) + "x"); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "peer-executable-path");
  EXPECT_EQ(failure->facts()["errno"], 0);
  EXPECT_EQ(failure->facts()["pid"], ::getpid());
  // The right path, but the test program is not the signed engine.
  EXPECT_EQ(Reason([&] { peer(pair.a, 0, self); }), "peer-signed-identity");
}

// The worker's peer as launchd would run it and as a user may forge it: a child
// that connects to the channel and then execs a copy of a small program of the
// build signed as the engine. The child stops at the exec (it is traced), so it
// stays exactly the signed image, alive, while the peer check looks at it.
class PeerJob : public Channel {
 protected:
  void SetUp() override {
    Channel::SetUp();
    root_ = test::FreshRoot();
    engine_ = root_ + "/engine";
    // The probe program is copied and signed as the engine with the build's vendor code key,
    // certificate and chain, so a process running the copy carries the engine's signature.
    std::filesystem::copy_file(QV_ENGINE_WRITE_PROBE, engine_);
    const std::string pki = QV_CODESIGN_BUILD_PKI;
    codesign::Sign(engine_, QVEngineID, "",
                   codesign::LoadIdentity(pki + "/" + pkg::pki::kVendorCode + ".key",
                                          pki + "/" + pkg::pki::kVendorCode + ".pem",
                                          {pki + "/" + pkg::pki::kCodeCA + ".pem", pki + "/" + pkg::pki::kRoot + ".pem"}));
    // The listener exists before any child starts, so a child can connect to root_/channel before
    // the test accepts.
    listener_.reset(endpoint(root_, true));
  }
  void TearDown() override {
    // Traced children stay stopped until killed; killing and reaping each one leaves no stopped
    // process or zombie behind.
    for (const pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    Channel::TearDown();
  }

  // A process running the signed engine, stopped at its start; connected to the
  // channel first when `connect` (its end then waits in the listener's queue).
  pid_t Start(bool connect, std::vector<std::string> environment = {}) {
    // The argument, environment and address arrays are built before fork, so the child only calls
    // socket, connect, ptrace, execve and _exit.
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {engine_.data(), nullptr};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = root_ + "/channel";
    // The value-initialised address is all zeroes, so the copied path needs no terminator of its
    // own.
    std::memcpy(address.sun_path, path.data(), path.size());
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (connect) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The socket has no close-on-exec flag and is never closed, so the connection lives on in
        // the signed image after the exec; 126, 125 and 127 tell which child step failed.
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(126);
      }
      // Being traced makes the exec stop the child, so the waitpid below finds it stopped at the
      // start of the new image.
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
      ::execve(engine_.c_str(), argv, envp.data());
      _exit(127);
    }
    EXPECT_GT(pid, 0);
    if (pid <= 0) return pid;
    children_.push_back(pid);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSTOPPED(status)) << "status " << status;
    return pid;
  }

  // The connection of the one process that connected.
  platform::ScopedFD Accept() {
    // The listener is non-blocking, so this finds only a connection already queued, which
    // Start(true) made before it returned.
    platform::ScopedFD connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(connection.valid());
    return connection;
  }

  static QVPeerJob Job(pid_t pid) {
    QVPeerJob job;
    job.pid = pid;
    // pidfd_open is called through syscall; the descriptor refers to exactly this process.
    job.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    EXPECT_TRUE(job.pidfd.valid());
    return job;
  }

  // Code checks run against the build's sysroot for as long as the fixture lives.
  QVScopedCodeVerifier verifier_{codesign::CodeVerifier::ForSysroot(QV_CODESIGN_BUILD_SYSROOT)};
  std::string root_;
  std::string engine_;
  platform::ScopedFD listener_;
  std::vector<pid_t> children_;
};

// Every case holds with and without the connection's own pidfd (kernels before 6.5
// have none): the job's pidfd does the pinning on every kernel.
TEST_F(PeerJob, OnlyTheProcessLaunchdStartedForTheJobIsTheWorker) {
  // Each pass starts two new children, so four are running by the end and TearDown reaps all of
  // them.
  for (const bool peerPidfd : {true, false}) {
    SCOPED_TRACE(peerPidfd ? "with SO_PEERPIDFD" : "without SO_PEERPIDFD");
    // A process of the user connected and then exec'd the signed engine, while the
    // job's own worker runs late: same user, same path, same code, not the job.
    const pid_t forged = Start(true);
    const pid_t worker = Start(false);
    const platform::ScopedFD connection = Accept();
    const QVPeerJob job = Job(worker);
    // The connected process is the forged one while the job names the worker, so the check fails
    // and reports both pids.
    std::optional<QVStageFailure> failure = Raised([&] { peer(connection.get(), 0, engine_, &job, peerPidfd); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason(), "peer-kernel-identity");
    EXPECT_EQ(failure->facts()["pid"], forged);
    EXPECT_EQ(failure->facts()["job_pid"], worker);

    // launchd names no process of root's own definition.
    QVPeerJob none;
    // A job with only a refusal stands for launchd naming no process; the refusal comes back as
    // launchd_job and job_pid reads 0.
    none.refusal = "foreign-definition";
    failure = Raised([&] { peer(connection.get(), 0, engine_, &none, peerPidfd); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason(), "peer-kernel-identity");
    EXPECT_EQ(failure->facts()["job_pid"], 0);
    EXPECT_EQ(failure->facts()["launchd_job"], "foreign-definition");

    // The job's process itself passes.
    const QVPeerJob itself = Job(forged);
    // Here "(none)" marks the peer passing: the job's pid is the very process that connected.
    EXPECT_EQ(Reason([&] { peer(connection.get(), 0, engine_, &itself, peerPidfd); }), "(none)");
  }
}

TEST_F(PeerJob, AnEnvironmentThatAsksTheLoaderForMoreCodeIsRefused) {
  const struct {
    const char* entry;
    const char* refused;  // the variable named, or nothing when the peer passes
  } cases[] = {
      {"LD_PRELOAD=/Users/avery/inject.so", "LD_PRELOAD"},
      {"LD_LIBRARY_PATH=/Users/avery/lib", "LD_LIBRARY_PATH"},
      {"LD_AUDIT=/Users/avery/audit.so", "LD_AUDIT"},
      {"LD_BIND_NOW=", "LD_BIND_NOW"},
      {"OLD_PRELOAD=/Users/avery/inject.so", nullptr},
      {"DYLD_INSERT_LIBRARIES=/Users/avery/inject.dylib", nullptr},  // nothing here reads it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The entry sits between two ordinary variables, so its place in the environment is not what
    // decides.
    const pid_t pid = Start(true, {"HOME=/Users/avery", c.entry, "PATH=/usr/bin:/bin"});
    const platform::ScopedFD connection = Accept();
    const QVPeerJob job = Job(pid);
    const std::optional<QVStageFailure> failure = Raised([&] { peer(connection.get(), 0, engine_, &job); });
    if (c.refused == nullptr) {
      // The reason is streamed only when the expectation fails, which is exactly when failure
      // holds a value.
      EXPECT_FALSE(failure) << failure->reason();
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->reason(), "peer-signed-identity");
    // LD_BIND_NOW is refused even with an empty value, while OLD_PRELOAD passes, so names are
    // matched whole.
    EXPECT_EQ(failure->facts()["injected_environment"], c.refused);
    EXPECT_EQ(failure->facts()["osstatus"], codesign::kStatusCodeModified);
  }
}

// The job as launchctl prints it: only root's own definition of the worker, running
// exactly the engine with "--worker" and the session, names the worker's process.
TEST_F(TransientJob, TheWorkersProcessIsNamedOnlyByRootsOwnDefinition) {
  const std::string session = "/private/tmp/qv-native-AbCd1234";
  const std::string definition = session + "/worker.plist";
  const std::string engine = "/Library/Application Support/QV TALVERN/Installers/PROD/Native/Assets/engine";
  // Builds the launchctl text of root's definition, running the engine with --worker and the
  // session, after letting a case change one field.
  const auto printed = [&](const std::function<void(launchd::JobView&)>& change) {
    launchd::JobView job;
    job.domain = "gui/61001";
    job.target = job.domain + "/com.qvtalvern.installers.native.0123";
    job.path = definition;
    job.program = engine;
    job.arguments = {engine, "--worker", session};
    job.environment = {{"HOME", "/Users/avery"}};
    job.runs = 1;
    job.running = true;
    job.pid = 4242;
    job.runAtLoad = true;
    if (change) change(job);
    return launchd::FormatJob(job);
  };
  const struct {
    const char* name;
    int status;
    std::string output;
    std::optional<pid_t> pid;
    const char* refusal;
  } cases[] = {
      {"root's job, running", 0, printed(nullptr), 4242, ""},
      {"not loaded", 113, "Could not find service", std::nullopt, "not-loaded"},
      {"not running", 0, printed([](launchd::JobView& j) { j.running = false, j.pid = 0; }), std::nullopt,
       "no-process"},
      {"the user's own definition under the label", 0,
       printed([](launchd::JobView& j) { j.path = "/Users/avery/Library/LaunchAgents/w.plist"; }), std::nullopt,
       "foreign-definition"},
      {"another program", 0, printed([](launchd::JobView& j) { j.program = "/Users/avery/engine"; }), std::nullopt,
       "foreign-definition"},
      {"another session", 0,
       printed([&](launchd::JobView& j) { j.arguments = {engine, "--worker", "/private/tmp/qv-native-x"}; }),
       std::nullopt, "foreign-definition"},
      {"an extra argument", 0, printed([&](launchd::JobView& j) { j.arguments.push_back("-v"); }), std::nullopt,
       "foreign-definition"},
      {"two pid lines", 0,
       printed([](launchd::JobView& j) { j.environment.emplace_back("X", "1\n\tpid = 77"); }), std::nullopt,
       "no-process"},
      {"not UTF-8", 0, printed([](launchd::JobView& j) { j.environment.emplace_back("X", "\xff"); }), std::nullopt,
       "not-utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVCommandResult print;
    print.status = c.status;
    print.output = c.output;
    std::string refusal;
    // A pid comes back only for the unchanged running print, and the refusal is then empty. A
    // value with a newline that adds a second pid line makes the print name no process rather than
    // either pid, and a status of 113 reads as not loaded.
    EXPECT_EQ(QVParseWorkerJob(print, definition, engine, session, &refusal), c.pid);
    EXPECT_EQ(refusal, c.refusal);
  }
}

TEST(WorkerDefinition, IsTheTransientAgentTheDaemonReads) {
  // The session holds &, < and >, so the arguments only match if the definition escapes them in
  // its XML.
  const std::string session = "/private/tmp/qv-native-A&B<C>";
  const std::string xml = QVWorkerDefinition("com.qvtalvern.installers.native.0123", "/Assets/engine", session);
  const auto parsed = launchd::ParseDefinition(xml);
  // When parsing fails, the variant holds the error text, which becomes the failure message.
  ASSERT_TRUE(std::holds_alternative<launchd::Definition>(parsed)) << std::get<std::string>(parsed);
  const auto& d = std::get<launchd::Definition>(parsed);
  EXPECT_EQ(d.label, "com.qvtalvern.installers.native.0123");
  EXPECT_EQ(d.programArguments, (std::vector<std::string>{"/Assets/engine", "--worker", session}));
  EXPECT_TRUE(d.runAtLoad);
  EXPECT_FALSE(d.keepAlive);
  EXPECT_EQ(d.limitLoadToSessionType, std::vector<std::string>{"Aqua"});
  EXPECT_EQ(d.processType, "Background");
  EXPECT_EQ(d.standardOutPath, session + "/worker.log");
  EXPECT_EQ(d.standardErrorPath, session + "/worker.log");
  // The executable is named only by the first of the program arguments; no separate program is
  // set.
  EXPECT_FALSE(d.program);
}

}  // namespace
}  // namespace qv::engine
