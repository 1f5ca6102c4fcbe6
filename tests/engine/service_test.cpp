#include "engine/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/launchd/print.h"
#include "platform/posix/scoped_fd.h"
#include "tests/engine/support.h"

namespace qv::engine {
namespace {

using test::Reason;

// The print output of the launchd stand-in for the helper's job, as its own
// formatter writes it; `change` edits the view first.
std::string Printed(const std::function<void(launchd::JobView&)>& change = nullptr) {
  // Baseline: a loaded, running job with pid 4242 whose program and single argument are QVHelper,
  // defined by QVAgent.
  launchd::JobView job;
  job.domain = "gui/61001";
  job.target = job.domain + "/" + QVLabel;
  job.path = QVAgent;
  job.program = QVHelper;
  job.arguments = {QVHelper};
  job.environment = {{"HOME", "/Users/avery"}, {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
  job.exitTimeOut = 20;
  job.runs = 1;
  job.running = true;
  job.pid = 4242;
  job.runAtLoad = true;
  // The change is applied to the view before formatting, so the edited print is still well formed.
  if (change) change(job);
  return launchd::FormatJob(job);
}

// Only the first match is replaced. A missing pattern fails the test and leaves the text as it
// was, so an edit that did not apply cannot pass silently as the baseline.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The not-loaded text must name QVLabel in quotes. The cases below refuse the same sentence with
// another label, without quotes, or with another status.
const std::string kNotFound =
    std::string("Could not find service \"") + QVLabel + "\" in domain for user gui: 61001\n";

struct ParseCase {
  const char* name;
  int status;
  std::string output;
  std::string failure;  // "" when the parse succeeds
  bool present;
  pid_t pid;
};

TEST(HelperJob, ParsesPrintOutputAndRefusesForeignDefinitions) {
  const std::string running = Printed();
  // The pid bounds are those of a signed 32-bit value: 2147483647 is accepted and 2147483648
  // refused. A pid of 0, signs, letters and a second pid line are all refused as
  // startup-pid-shape.
  const ParseCase cases[] = {
      {"running job", 0, running, "", true, 4242},
      {"loaded, no process", 0, Printed([](launchd::JobView& j) { j.running = false; j.pid = 0; }), "", true, 0},
      {"largest pid", 0, Replaced(running, "pid = 4242", "pid = 2147483647"), "", true, 2147483647},
      {"CR line ends", 0, Replaced(running, "\n", "\r\n"), "", true, 4242},
      {"not loaded", 113, kNotFound, "", false, 0},
      {"not loaded, domain missing too", 113, kNotFound + "Could not find domain for user gui: 61001\n",
       "startup-query-unavailable", false, 0},
      {"domain missing", 113, "Could not find domain for user gui: 61001\n", "startup-query-unavailable", false, 0},
      {"service text with another status", 5, kNotFound, "startup-query-unavailable", false, 0},
      {"another label not found", 113, "Could not find service \"com.qvtalvern.plugin.helperx\" in domain",
       "startup-query-unavailable", false, 0},
      {"label without quotes", 113, std::string("Could not find service ") + QVLabel, "startup-query-unavailable",
       false, 0},
      {"two pids", 0, Replaced(running, "\tpid = 4242\n", "\tpid = 4242\n\tpid = 4243\n"), "startup-pid-shape",
       false, 0},
      {"same pid twice", 0, Replaced(running, "\tpid = 4242\n", "\tpid = 4242\n\tpid = 4242\n"),
       "startup-pid-shape", false, 0},
      {"pid 0", 0, Replaced(running, "pid = 4242", "pid = 0"), "startup-pid-shape", false, 0},
      {"pid with a letter", 0, Replaced(running, "pid = 4242", "pid = 42a2"), "startup-pid-shape", false, 0},
      {"negative pid", 0, Replaced(running, "pid = 4242", "pid = -4242"), "startup-pid-shape", false, 0},
      {"pid too large", 0, Replaced(running, "pid = 4242", "pid = 2147483648"), "startup-pid-shape", false, 0},
      {"pid with a sign", 0, Replaced(running, "pid = 4242", "pid = +4242"), "startup-pid-shape", false, 0},
      {"pid with a blank inside", 0, Replaced(running, "pid = 4242", "pid = 42 42"), "startup-pid-shape", false, 0},
      {"library injected through the environment", 0,
       Printed([](launchd::JobView& j) { j.environment.emplace_back("DYLD_INSERT_LIBRARIES", "/tmp/x.dylib"); }),
       "startup-injected-environment", false, 0},
      {"library preloaded through the environment", 0,
       Printed([](launchd::JobView& j) { j.environment.emplace_back("LD_PRELOAD", "/tmp/x.so"); }),
       "startup-injected-environment", false, 0},
      {"library path through the environment", 0,
       Printed([](launchd::JobView& j) { j.environment.emplace_back("LD_LIBRARY_PATH", "/tmp"); }),
       "startup-injected-environment", false, 0},
      {"loader variable behind a no-break space", 0,
       Printed([](launchd::JobView& j) { j.environment.emplace_back("\u00a0LD_PRELOAD", "/tmp/x.so"); }),
       "startup-injected-environment", false, 0},
      {"a variable that only ends like one", 0,
       Printed([](launchd::JobView& j) { j.environment.emplace_back("OLD_PRELOAD", "/tmp/x.so"); }), "", true,
       4242},
      // Unicode's blanks around a line, as launchctl's text may carry them.
      {"ideographic and no-break spaces around the lines", 0,
       Replaced(Replaced(Replaced(running, "\tprogram = ", "\u3000program = "), "\tpath = ", "\u00a0path = "),
                "\tpid = 4242\n", "\tpid = 4242\u2028\n"),
       "", true, 4242},
      {"an argument behind a line separator", 0,
       Replaced(running, std::string("\t\t") + QVHelper + "\n", std::string("\t\t") + QVHelper + "\u2029\n"), "",
       true, 4242},
      {"an extra argument", 0,
       Printed([](launchd::JobView& j) { j.arguments.emplace_back("--verbose"); }),
       "foreign-loaded-startup-definition", false, 0},
      {"no argument", 0, Printed([](launchd::JobView& j) { j.arguments.clear(); }),
       "foreign-loaded-startup-definition", false, 0},
      {"another program", 0,
       Printed([](launchd::JobView& j) {
         j.program = "/tmp/other";
         j.arguments = {"/tmp/other"};
       }),
       "foreign-loaded-startup-definition", false, 0},
      {"argument names another program", 0, Printed([](launchd::JobView& j) { j.arguments = {"/tmp/other"}; }),
       "foreign-loaded-startup-definition", false, 0},
      {"another definition file", 0, Printed([](launchd::JobView& j) { j.path = "/Users/avery/x.plist"; }),
       "foreign-loaded-startup-definition", false, 0},
      {"two path lines", 0, Replaced(running, "\ttype = LaunchAgent\n", std::string("\tpath = ") + QVAgent + "\n"),
       "foreign-loaded-startup-definition", false, 0},
      {"arguments block never closed", 0,
       running.substr(0, running.find("\t}\n", running.find("arguments = {"))),
       "foreign-loaded-startup-definition", false, 0},
      {"two argument blocks", 0,
       Replaced(running, "\tinherited environment = {\n", std::string("\targuments = {\n\t\t") + QVHelper +
                                                              "\n\t}\n\tinherited environment = {\n"),
       "foreign-loaded-startup-definition", false, 0},
      {"output not UTF-8", 0, Replaced(running, "avery", "av\xff" "ry"), "startup-query-encoding", false, 0},
      {"overlong UTF-8", 113, kNotFound + "\xc0\xaf", "startup-query-encoding", false, 0},
  };
  // A failing case checks only the reason. A succeeding case must raise nothing and give the
  // expected presence and pid.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    QVCommandResult result;
    result.status = c.status;
    result.output = c.output;
    if (!c.failure.empty()) {
      EXPECT_EQ(Reason([&] { (void)QVParseHelperJob(result); }), c.failure);
      continue;
    }
    QVHelperJob job;
    ASSERT_EQ(Reason([&] { job = QVParseHelperJob(result); }), "(none)");
    EXPECT_EQ(job.present, c.present);
    EXPECT_EQ(job.pid, c.pid);
  }
}

// The pinned listener is judged against the job as launchd shows it after the pin:
// a print read before the probe that disagrees is read again, and only a second
// disagreement refuses (outside a wait) or gives no state (inside one).
TEST(ListenerJob, AnEarlierPrintThatDisagreesIsReadAgain) {
  constexpr pid_t kListener = 5151;
  // The first field is the status and the second the print text. This print shows pid 4242, not
  // the listener.
  const QVCommandResult earlier{0, Printed(), 0, 0};  // pid 4242
  const QVCommandResult noProcess{0, Printed([](launchd::JobView& j) {
                                    j.running = false;
                                    j.pid = 0;
                                  }),
                                  0, 0};
  const QVCommandResult listener{0, Printed([](launchd::JobView& j) { j.pid = kListener; }), 0, 0};
  const QVCommandResult notLoaded{113, kNotFound, 0, 0};
  const struct {
    const char* name;
    std::optional<QVCommandResult> before;  // nothing: no read before the probe
    std::vector<QVCommandResult> later;     // the prints of the reads after the pin
    pid_t jobPid;                           // -1: refused
    bool present;
  } cases[] = {
      {"first process started after the print", noProcess, {listener}, kListener, true},
      {"restarted after the print", earlier, {listener}, kListener, true},
      {"the print already names the listener", listener, {}, kListener, true},
      {"not loaded: left to the caller", notLoaded, {}, 0, false},
      {"unloaded after the print: left to the caller", earlier, {notLoaded}, 0, false},
      {"no read before the probe", std::nullopt, {listener}, kListener, true},
      {"another process in both prints", earlier, {earlier}, -1, true},
      {"no process in both prints", noProcess, {noProcess}, -1, true},
      {"no process, then another process", noProcess, {earlier}, -1, true},
      {"another process, read only after the pin", std::nullopt, {earlier}, -1, true},
  };
  for (const auto& c : cases) {
    for (const bool waiting : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (waiting ? ", inside a wait" : ""));
      std::size_t reads = 0;
      // Each call takes the next later print in order. Reading past the list fails the case and
      // falls back to notLoaded.
      const auto readJob = [&] {
        EXPECT_LT(reads, c.later.size()) << "read once more than the case needs";
        return QVParseHelperJob(reads < c.later.size() ? c.later[reads++] : notLoaded);
      };
      const std::optional<QVHelperJob> before =
          c.before ? std::optional<QVHelperJob>(QVParseHelperJob(*c.before)) : std::nullopt;
      std::optional<QVHelperJob> judged;
      const std::optional<QVStageFailure> failure =
          test::Raised([&] { judged = QVListenerJob(kListener, waiting, before, readJob); });
      // Exactly as many later reads as the case lists, so a matching earlier print saves a read
      // and a disagreeing one costs exactly one.
      EXPECT_EQ(reads, c.later.size());
      // A job is returned, or a refusal is raised outside a wait, or nothing is returned inside a
      // wait.
      if (c.jobPid >= 0) {
        ASSERT_FALSE(failure.has_value()) << failure->reason();
        ASSERT_TRUE(judged.has_value());
        EXPECT_EQ(judged->pid, c.jobPid);
        EXPECT_EQ(judged->present, c.present);
      } else if (waiting) {
        EXPECT_FALSE(failure.has_value());
        EXPECT_FALSE(judged.has_value());
      } else {
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->reason(), "helper-outside-owned-job");
        // The facts name the listener's pid and the pid from the last read print.
        EXPECT_EQ(failure->facts(), (Facts{{"pid", kListener}, {"job_pid", QVParseHelperJob(c.later.back()).pid}}));
      }
    }
  }
}

// A listening socket on a free loopback port; backlog as given.
platform::ScopedFD Listener(int backlog, int* port) {
  // The port is left at 0 in the address, so bind picks a free one and getsockname reads it back.
  platform::ScopedFD fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  *port = ntohs(address.sin_port);
  return fd;
}

TEST(PortListening, AcceptedRefusedAndSilent) {
  int port = 0;
  {
    platform::ScopedFD listener = Listener(4, &port);
    // While the listener is open, the probe's connection is accepted.
    EXPECT_TRUE(QVPortListening(port));
  }
  // The listener is closed: the same port now refuses.
  EXPECT_FALSE(QVPortListening(port));

  // A listener whose accept queue is full drops further connection attempts
  // without an answer: the probe gives up after its 250 ms.
  platform::ScopedFD silent = Listener(0, &port);
  std::vector<platform::ScopedFD> queued;
  // Nonblocking connects fill the accept queue of the backlog-0 listener. Their results are
  // ignored, since a nonblocking connect normally reports that it is still in progress.
  for (int i = 0; i < 8; ++i) {
    platform::ScopedFD c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(c.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(std::move(c));
  }
  // Raised gives the failure the probe raised, if any.
  const std::optional<QVStageFailure> failure = test::Raised([&] { (void)QVPortListening(port); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->reason(), "listener-probe-failed");
  EXPECT_EQ(failure->facts().value("errno", 0), 60);
}

TEST(ServiceNames, DomainAndTarget) {
  // The domain is "gui/" and the uid, and the target appends QVLabel after another slash.
  EXPECT_EQ(QVDomain(61001), "gui/61001");
  EXPECT_EQ(QVServiceTarget(61001), "gui/61001/com.qvtalvern.plugin.helper");
}

}  // namespace
}  // namespace qv::engine
