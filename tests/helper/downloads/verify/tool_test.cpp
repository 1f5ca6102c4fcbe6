/*
 * Tests Tool, which runs a program named by absolute path and returns its exit status with
 * standard output and error together, or raises Failure with a code when the program cannot start,
 * outlives its deadline, overflows the output cap or writes text that is not UTF-8. The probe
 * program reports what a child sees, and most tests end by checking that no child of this process,
 * running or exited, is left.
 */
#include "helper/downloads/verify/tool.h"

#include "helper/downloads/failure.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qv::downloads {
namespace {

// The third field is the output cap; the first, 1.0 here against 20.0 where a test must fill the
// cap, keeps the timeout tests short.
const ToolLimits kShort{1.0, 0.5, 1048576};

std::string CodeOf(const std::string& path, const std::vector<std::string>& arguments,
                   const ToolLimits& limits = kShort) {
  try {
    Tool(path, arguments, limits);
    return "";
  } catch (const Failure& f) {
    return f.code();
  }
}

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
}

int PidIn(const std::string& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  return pid;
}

// Gone, or a zombie waiting for a parent that is not us: either way it runs no more.
bool Ended(int pid) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The state letter follows the last ')' and a space, since the name in parentheses may hold
    // either: in "812 (sleep) Z 1", close is 10 and text[12] is 'Z'.
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// No child of ours is left, exited or not.
bool NoChildren() {
  // Reset so a stale ECHILD cannot pass the check; a zombie child would be reaped here and its pid
  // returned, which fails it.
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(DownloadTool, TheToolSeesOnlyTheFixedEnvironmentAndThreeDescriptors) {
  const ToolResult r = Tool(QV_TOOL_PROBE, {"report"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.output,
            "to stderr\n"
            "fds: 0 1 2\n"
            "env: LC_ALL=C\n"
            "env: PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"
            "own group: yes\n"
            "stdin: /dev/null\n"
            "SIGPIPE: default\n");
  EXPECT_TRUE(NoChildren());
}

TEST(DownloadTool, ExitStatusAndBothStreamsComeBack) {
  const ToolResult r = Tool("/bin/sh", {"-c", "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(r.exit, 7);
  EXPECT_EQ(r.output, "out\nerr\n");
  // A child killed by a signal comes back with that signal's number as its exit.
  EXPECT_EQ(Tool("/bin/sh", {"-c", "kill -9 $$"}).exit, SIGKILL);
}

TEST(DownloadTool, AHangingToolTimesOutAndIsReaped) {
  const auto start = std::chrono::steady_clock::now();
  // exec makes sleep the child itself, so the deadline must stop the very process holding the
  // pipe.
  EXPECT_EQ(CodeOf("/bin/sh", {"-c", "exec sleep 30"}), "NATIVE_VERIFIER_TIMEOUT");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(NoChildren());
}

TEST(DownloadTool, AToolThatIgnoresSigtermIsKilled) {
  const std::string pidFile = TempPath("qv-tool-term");
  EXPECT_EQ(CodeOf(QV_TOOL_PROBE, {"ignore-term", pidFile}), "NATIVE_VERIFIER_TIMEOUT");
  const int pid = PidIn(pidFile);
  std::filesystem::remove(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie: the pid is gone
  EXPECT_TRUE(NoChildren());
}

TEST(DownloadTool, AGrandchildHoldingThePipeDoesNotOutlastTheDeadline) {
  const std::string pidFile = TempPath("qv-tool-grandchild");
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the pipe and holds it open after the shell exits, so waiting for
  // end of file alone would take 30 seconds.
  EXPECT_EQ(CodeOf("/bin/sh", {"-c", "sleep 30 & echo $! > " + pidFile + "; echo started"}),
            "NATIVE_VERIFIER_TIMEOUT");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const int grandchild = PidIn(pidFile);
  std::filesystem::remove(pidFile);
  ASSERT_GT(grandchild, 0);
  // A zombie counts as ended: the shell that forked it is gone, so this process cannot reap it.
  EXPECT_TRUE(Ended(grandchild));
  EXPECT_TRUE(NoChildren());
}

TEST(DownloadTool, OutputUpToTheCapPassesAndOneByteMoreFails) {
  const ToolLimits limits{20.0, 0.5, 1048576};
  const ToolResult r = Tool("/bin/sh", {"-c", "yes | head -c 1048576"}, limits);
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.output.size(), 1048576u);
  // Still running when its output overflows: stopped at once, well before the limit.
  const auto start = std::chrono::steady_clock::now();
  // One byte over while the program sleeps on: the 10-second bound shows Tool stopped it at once
  // rather than after the 20-second deadline.
  EXPECT_EQ(CodeOf("/bin/sh", {"-c", "yes | head -c 1048577; exec sleep 30"}, limits), "NATIVE_VERIFIER_TIMEOUT");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(NoChildren());
}

TEST(DownloadTool, OutputMustBeUtf8) {
  struct Case {
    const char* printed;  // printf format text
    const char* code;
  };
  const Case cases[] = {
      {"caf\\303\\251 \\342\\202\\254 \\360\\237\\230\\200", ""},
      {"\\377", "NATIVE_VERIFIER_OUTPUT"},
      {"\\300\\257", "NATIVE_VERIFIER_OUTPUT"},      // overlong
      {"\\355\\240\\200", "NATIVE_VERIFIER_OUTPUT"},  // surrogate
      {"ok \\342\\202", "NATIVE_VERIFIER_OUTPUT"},    // cut short
  };
  for (const Case& c : cases)
    EXPECT_EQ(CodeOf("/bin/sh", {"-c", std::string("printf '") + c.printed + "'"}), c.code) << c.printed;
}

TEST(DownloadTool, AToolThatCannotBeStartedIsUnavailable) {
  const std::string notExecutable = TempPath("qv-tool-plain");
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  EXPECT_EQ(CodeOf("/nonexistent/pkgutil", {}), "NATIVE_VERIFIER_UNAVAILABLE");
  EXPECT_EQ(CodeOf(notExecutable, {}), "NATIVE_VERIFIER_UNAVAILABLE");
  EXPECT_EQ(CodeOf("sh", {"-c", "true"}), "NATIVE_VERIFIER_UNAVAILABLE");  // only absolute paths
  std::filesystem::remove(notExecutable);
  EXPECT_TRUE(NoChildren());
}

}  // namespace
}  // namespace qv::downloads
