/*
 * Tests for QVRun, QVCommandEnvironment and QVSelf: exit statuses and merged output, the fixed
 * child environment and clean signal state, the output cap, refusals before any child starts,
 * deadlines, loss of the authority channel, the log line, and the canonical self path. Failures
 * are caught as QVStageFailure through Raised or Reason, and their reason string and facts are
 * checked. Several tests change the process-wide globals QVEnd and QVAuthorityFD, the environment,
 * the signal mask or the effective user. Each restores them before its checks, so a failed
 * expectation does not leak into later tests.
 */
#include "engine/commands.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "tests/engine/support.h"

namespace qv::engine {
namespace {

using test::FreshRoot;
using test::Raised;
using test::Reason;

// One table row: a command and the result QVRun is expected to report for it.
struct RunCase {
  const char* name;
  std::vector<std::string> argv;
  int status;
  // Zero when the child exited normally; otherwise the signal that ended it.
  int signal;
  std::string output;
};

TEST(Run, StatusesAndOutput) {
  // A killed child reports 128 plus the signal number as its status, so SIGKILL (9) gives 137 and
  // SIGTERM (15) gives 143. The interleaved row shows that stderr is merged into the same output
  // in write order.
  const RunCase cases[] = {
      {"exit 0", {"/bin/sh", "-c", "echo hello"}, 0, 0, "hello\n"},
      {"exit 3", {"/bin/sh", "-c", "exit 3"}, 3, 0, ""},
      {"SIGKILL", {"/bin/sh", "-c", "kill -KILL $$"}, 137, 9, ""},
      {"SIGTERM", {"/bin/sh", "-c", "kill -TERM $$"}, 143, 15, ""},
      {"both streams interleaved", {"/bin/sh", "-c", "echo a; echo b >&2; echo c"}, 0, 0, "a\nb\nc\n"},
      {"standard input is /dev/null", {"/bin/cat"}, 0, 0, ""},
      {"no PATH search: argv[0] is the program", {"/usr/bin/env", "-0"}, 0, 0, ""},
  };
  for (const RunCase& c : cases) {
    QVCommandResult result;
    // Raised yields the failure when QVRun throws, so the case name can be printed instead of the
    // test aborting.
    const std::optional<QVStageFailure> failure = Raised([&] { result = QVRun(c.argv, 20); });
    ASSERT_FALSE(failure.has_value()) << c.name << ": " << failure->reason() << failure->facts().dump();
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.termination_signal, c.signal) << c.name;
    // env -0 separates its entries with NUL bytes, so its output is not compared; the row only
    // checks that an absolute argv[0] runs.
    if (std::string_view(c.name).starts_with("no PATH")) continue;
    EXPECT_EQ(result.output, c.output) << c.name;
    EXPECT_GE(result.seconds, 0) << c.name;
  }
}

// The child's environment is exactly the fixed list, and it starts with default
// signal dispositions, an empty mask and no descriptor but its three streams.
TEST(Run, ExactChildEnvironment) {
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  // The five expected lines, in order, with HOME, USER and LOGNAME taken from the effective user's
  // password entry.
  const std::string expected = std::string("PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C\nHOME=") + pw->pw_dir +
                               "\nUSER=" + pw->pw_name + "\nLOGNAME=" + pw->pw_name + "\n";
  // Parent variables that must not reach the child, including TMPDIR.
  setenv("TMPDIR", "/should/not/pass", 1);
  setenv("QV_SECRET_SETTING", "x", 1);
  EXPECT_EQ(QVRun({"/usr/bin/env"}, 20).output, expected);
  unsetenv("QV_SECRET_SETTING");
  unsetenv("TMPDIR");
  // Both variables are unset again before the asserts, so a failure does not leave them set.
  EXPECT_EQ(QVCommandEnvironment().size(), 5u);

  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  sigset_t old;
  // The parent blocks SIGUSR1 and SIGTERM and ignores SIGTERM and SIGHUP, so the child must reset
  // all of them.
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldTerm {};
  struct sigaction oldHup {};
  sigaction(SIGTERM, &ignore, &oldTerm);
  sigaction(SIGHUP, &ignore, &oldHup);
  const QVCommandResult masks = QVRun({"/bin/grep", "-E", "^(SigBlk|SigIgn)", "/proc/self/status"}, 20);
  const QVCommandResult killed = QVRun({"/bin/sh", "-c", "kill -TERM $$; exit 5"}, 20);
  // Dispositions and mask are restored before any assertion can return early.
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGHUP, &oldHup, nullptr);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  // Signals 32 and 33 are the C library's own: its spawn leaves them ignored, and no
  // program can set them, so only the others are judged.
  ASSERT_EQ(masks.output.size(), std::string("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n").size());
  // "SigBlk:\t" plus 16 hex digits plus a newline is 25 characters, so the whole blocked mask must
  // be zero.
  EXPECT_EQ(masks.output.substr(0, 25), "SigBlk:\t0000000000000000\n");
  // The SigIgn line starts at 25, and its 16 hex digits start 8 characters later, at 33.
  const unsigned long long ignored = std::stoull(masks.output.substr(33, 16), nullptr, 16);
  // Signal n is bit n-1, so signals 32 and 33 are bits 31 and 32, which make the mask 0x180000000.
  EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << masks.output;
  // Had the ignored SIGTERM been inherited, the shell would reach exit 5 instead of dying with
  // status 143.
  EXPECT_EQ(killed.status, 143) << "the child does not inherit an ignored SIGTERM";

  const QVCommandResult fds = QVRun({"/bin/ls", "/proc/self/fd"}, 20);
  EXPECT_EQ(fds.output, "0\n1\n2\n3\n") << "3 is ls's own listing of the folder";
}

TEST(Run, UserWithoutAccount) {
  ASSERT_EQ(seteuid(test::kUser), 0);  // no password entry for this id
  // Both the run and the direct environment call must fail for lack of an account.
  const std::string reason = Reason([] { (void)QVRun({"/bin/true"}, 5); });
  const std::string direct = Reason([] { (void)QVCommandEnvironment(); });
  // The effective user is restored before the expectations are checked.
  ASSERT_EQ(seteuid(0), 0);
  EXPECT_EQ(reason, "command-user-account");
  EXPECT_EQ(direct, "command-user-account");
}

TEST(Run, OutputCap) {
  // 4194304 bytes is exactly the cap and is accepted; one byte more fails.
  const QVCommandResult exact = QVRun({"/usr/bin/head", "-c", "4194304", "/dev/zero"}, 60);
  EXPECT_EQ(exact.status, 0);
  EXPECT_EQ(exact.output.size(), 4194304u);
  const std::optional<QVStageFailure> over =
      Raised([] { (void)QVRun({"/usr/bin/head", "-c", "4194305", "/dev/zero"}, 60); });
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->reason(), "command-output-limit");
  // A child that never stops writing is killed at the cap, not left running.
  const std::optional<QVStageFailure> endless = Raised([] { (void)QVRun({"/usr/bin/yes"}, 60); });
  ASSERT_TRUE(endless.has_value());
  EXPECT_EQ(endless->reason(), "command-output-limit");
  // The failure reports the pid it killed, so the test can check that no process with that pid
  // remains.
  const pid_t child = static_cast<pid_t>(endless->facts()["owned_child"].get<long long>());
  EXPECT_NE(kill(child, 0), 0) << "the killed child was reaped";
  // ESRCH means the pid no longer exists, so it was reaped and not left as a zombie.
  EXPECT_EQ(errno, ESRCH);
}

TEST(Run, RefusalsBeforeAnyChild) {
  const std::string root = FreshRoot();
  const std::string marker = root + "/started";
  const std::vector<std::string> touch = {"/usr/bin/touch", marker};
  // A timeout of zero or less, and an empty argv, are refused with the same reason.
  EXPECT_EQ(Reason([&] { (void)QVRun(touch, 0); }), "command-deadline");
  EXPECT_EQ(Reason([&] { (void)QVRun(touch, -1); }), "command-deadline");
  EXPECT_EQ(Reason([&] { (void)QVRun({}, 5); }), "command-deadline");
  // A run deadline already in the past also refuses; 0 is the value these tests restore
  // afterwards.
  QVEnd = QVNow() - 1;
  EXPECT_EQ(Reason([&] { (void)QVRun(touch, 5); }), "command-deadline");
  QVEnd = 0;
  // touch would have created the marker if any refused call had spawned it.
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "no child was started";
  const std::optional<QVStageFailure> missing = Raised([&] { (void)QVRun({root + "/no-such-program"}, 5); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->reason(), "command-spawn");
  // The spawn failure carries only the errno.
  EXPECT_EQ(missing->facts(), (Facts{{"errno", ENOENT}}));
  // A bare "touch" is not looked up in PATH, so it fails to spawn.
  EXPECT_EQ(Raised([&] { (void)QVRun({"touch", marker}, 5); })->reason(), "command-spawn") << "no PATH search";
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // With the peer end closed, the authority socket reads as disconnected before the run starts.
  close(pair[1]);
  QVAuthorityFD = pair[0];
  EXPECT_EQ(Reason([&] { (void)QVRun(touch, 5); }), "root-authority-disconnected");
  QVAuthorityFD = -1;
  close(pair[0]);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(Run, Deadlines) {
  const std::optional<QVStageFailure> timeout = Raised([] { (void)QVRun({"/bin/sleep", "30"}, 0.3); });
  ASSERT_TRUE(timeout.has_value());
  EXPECT_EQ(timeout->reason(), "command-timeout");
  ASSERT_TRUE(timeout->facts().contains("elapsed_seconds"));
  const pid_t child = static_cast<pid_t>(timeout->facts()["owned_child"].get<long long>());
  EXPECT_GT(child, 0);
  // The timed-out child was killed and reaped, so signal 0 finds no process.
  EXPECT_NE(kill(child, 0), 0) << "killed and reaped";
  // The run's deadline caps a longer timeout.
  QVEnd = QVNow() + 0.3;
  EXPECT_EQ(Reason([] { (void)QVRun({"/bin/sleep", "30"}, 600); }), "command-timeout");
  QVEnd = 0;
}

// A child that exits while its own child holds the pipe: the run reads until the
// pipe closes, or fails at the deadline without signalling the reaped child's
// descendant, which it does not track.
TEST(Run, DescendantHoldingThePipe) {
  // The backgrounded subshell keeps the pipe open after sh exits, so "late" still arrives.
  const QVCommandResult late = QVRun({"/bin/sh", "-c", "(sleep 0.3; echo late) & echo early"}, 20);
  EXPECT_EQ(late.status, 0);
  EXPECT_EQ(late.output, "early\nlate\n");

  const std::string root = FreshRoot();
  const std::string pidFile = root + "/descendant";
  const std::optional<QVStageFailure> held = Raised([&] {
    (void)QVRun({"/bin/sh", "-c", "sleep 30 & echo $! > " + pidFile + "; exit 0"}, 0.5);
  });
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->reason(), "command-timeout");
  std::ifstream in(pidFile);
  pid_t descendant = 0;
  in >> descendant;
  ASSERT_GT(descendant, 0);
  EXPECT_EQ(kill(descendant, 0), 0) << "the descendant was left alone";
  // The test kills the leftover sleep itself.
  kill(descendant, SIGKILL);
}

// Root's end of the worker's channel closes while a command runs: the run stops
// and its child is killed and reaped.
TEST(Run, AuthorityLostDuringTheRun) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The forked child holds the peer end for 0.3 seconds and then exits, closing the channel
  // mid-run.
  const pid_t root = fork();
  if (root == 0) {
    close(pair[0]);
    usleep(300000);  // holds root's end for a moment, then goes away
    _exit(0);
  }
  // The parent closes its copy of the peer end so that the child's exit really disconnects the
  // socket.
  close(pair[1]);
  QVAuthorityFD = pair[0];
  const std::optional<QVStageFailure> failure = Raised([] { (void)QVRun({"/bin/sleep", "30"}, 20); });
  QVAuthorityFD = -1;
  close(pair[0]);
  // The forked holder is reaped so it does not linger as a zombie.
  waitpid(root, nullptr, 0);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->reason(), "root-authority-disconnected");
  const pid_t child = static_cast<pid_t>(failure->facts()["owned_child"].get<long long>());
  EXPECT_NE(kill(child, 0), 0) << "killed and reaped";
}

TEST(Run, LogsTheCommand) {
  testing::internal::CaptureStderr();
  (void)QVRun({"/bin/sh", "-c", "exit 4"}, 20);
  const std::string line = testing::internal::GetCapturedStderr();
  // The captured stderr must be one JSON object describing the command.
  const nlohmann::json parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["stage"], "native-command");
  // The tool is the last path component of argv[0], and the result is the exit status.
  EXPECT_EQ(parsed["facts"]["tool"], "sh");
  EXPECT_EQ(parsed["facts"]["result"], 4);
  EXPECT_TRUE(parsed["facts"]["seconds"].is_number());
}

TEST(Self, CanonicalPathOfTheRunningFile) {
  const std::string self = QVSelf();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self[0], '/');
  // QVSelf must already be canonical, so realpath returns it unchanged.
  char* canonical = realpath(self.c_str(), nullptr);
  ASSERT_NE(canonical, nullptr);
  EXPECT_EQ(self, canonical);
  free(canonical);
  struct stat mine {};
  struct stat found {};
  ASSERT_EQ(stat("/proc/self/exe", &mine), 0);
  ASSERT_EQ(stat(self.c_str(), &found), 0);
  // The same device and inode prove it names the running executable.
  EXPECT_EQ(mine.st_ino, found.st_ino);
  EXPECT_EQ(mine.st_dev, found.st_dev);
}

}  // namespace
}  // namespace qv::engine
