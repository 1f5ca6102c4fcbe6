/*
 * Tests process inspection with real child processes: copies of /bin/sleep started under chosen
 * user ids. The test then reads back each child's executable path, its ids and its presence in the
 * process list. Bundle detection is checked on bare paths and against fake .app folders that hold
 * an Info.plist. Starting children under other user ids needs the privilege to change ids, so
 * these tests expect to have it.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace qv::platform::process {
namespace {

std::string Root() {
  const char* base = std::getenv("QV_ENGINE_TEST_ROOT");
  std::string templ = std::string(base ? base : "/tmp") + "/p-XXXXXX";
  // mkdtemp creates the folder with mode 0700. Widening it to 0755 lets children running under
  // other user ids reach the executables inside.
  if (mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
  chmod(templ.c_str(), 0755);
  return templ;
}

// Runs `exe` (a copy of sleep) with real and effective ids, until the object goes.
class Sleeper {
 public:
  Sleeper(const std::string& exe, uid_t real, uid_t effective) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) ADD_FAILURE();
    pid_ = fork();
    if (pid_ == 0) {
      // All group ids are set first, while the child is still privileged. The user ids then get
      // real set to `real`, and both effective and saved set to `effective`. Exit code 126 marks a
      // failed id change and 127 a failed exec.
      if (setresgid(real, real, real) != 0 || setresuid(real, effective, effective) != 0) _exit(126);
      execl(exe.c_str(), exe.c_str(), "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent drops its write end so the read below sees end-of-file once the child's copy
    // closes, either at exec or at exit.
    close(ready[1]);
    char byte;
    // The pipe closes at the exec (close-on-exec): the new image is in place.
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
  }
  ~Sleeper() {
    // Killing and then waiting reaps the child, so no zombie outlives the test.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

void Copy(const std::string& to) {
  // The path is single-quoted for the shell, so it must not contain a quote itself.
  ASSERT_EQ(std::system(("/bin/cp /bin/sleep '" + to + "'").c_str()), 0);
}

TEST(Process, PathIdsAndList) {
  const std::string root = Root();
  const std::string exe = root + "/sleeper";
  Copy(exe);
  Sleeper sleeper(exe, 2100, 2101);
  EXPECT_EQ(ExecutablePath(sleeper.pid()), exe);
  const std::optional<UserIds> ids = ProcessUserIds(sleeper.pid());
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->real, 2100u);
  EXPECT_EQ(ids->effective, 2101u);
  // A replaced executable keeps its path, without the kernel's " (deleted)".
  ASSERT_EQ(unlink(exe.c_str()), 0);
  EXPECT_EQ(ExecutablePath(sleeper.pid()), exe);
  const std::optional<std::vector<pid_t>> pids = ListProcesses();
  ASSERT_TRUE(pids.has_value());
  EXPECT_NE(std::find(pids->begin(), pids->end(), getpid()), pids->end());
  EXPECT_NE(std::find(pids->begin(), pids->end(), sleeper.pid()), pids->end());
  // A pid this large is taken to be unused, and pid 0 is no ordinary process, so both lookups must
  // answer nothing.
  EXPECT_EQ(ExecutablePath(999999), std::nullopt);
  EXPECT_EQ(ProcessUserIds(999999), std::nullopt);
  EXPECT_EQ(ExecutablePath(0), std::nullopt);
}

TEST(Process, BundleOfExecutable) {
  struct Case {
    const char* exe;
    std::optional<std::string> bundle;
  };
  // The innermost .app whose Contents/MacOS holds the path is the answer. A path under any other
  // folder, such as Resources, has no bundle.
  for (const Case& c : {Case{"/Applications/Adobe Photoshop 2026/Adobe Photoshop 2026.app/Contents/MacOS/Adobe Photoshop 2026",
                             "/Applications/Adobe Photoshop 2026/Adobe Photoshop 2026.app"},
                        Case{"/A.app/Contents/MacOS/B.app/Contents/MacOS/x", "/A.app/Contents/MacOS/B.app"},
                        Case{"/usr/bin/sleep", std::nullopt}, Case{"/A.app/Contents/Resources/x", std::nullopt},
                        Case{"/A.app/Contents/MacOS/", "/A.app"}}) {
    EXPECT_EQ(BundleOfExecutable(c.exe), c.bundle) << c.exe;
  }
}

TEST(Process, RunningApplicationsAreTheCallersOnly) {
  const std::string root = Root();
  for (const char* sub : {"/Mine.app", "/Mine.app/Contents", "/Mine.app/Contents/MacOS", "/Theirs.app",
                          "/Theirs.app/Contents", "/Theirs.app/Contents/MacOS"}) {
    ASSERT_EQ(mkdir((root + sub).c_str(), 0755), 0);
  }
  const std::string info = R"(<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.example.app</string></dict></plist>)";
  for (const char* bundle : {"/Mine.app", "/Theirs.app"}) {
    std::ofstream(root + bundle + "/Contents/Info.plist") << info;
    Copy(root + bundle + "/Contents/MacOS/app");
  }
  EXPECT_EQ(BundleIdentifier(root + "/Mine.app"), "com.example.app");
  EXPECT_EQ(BundleIdentifier(root + "/Missing.app"), "");
  Sleeper mine(root + "/Mine.app/Contents/MacOS/app", 0, 0);
  Sleeper theirs(root + "/Theirs.app/Contents/MacOS/app", 2100, 2100);
  // Both bundles carry the same identifier, but only the copy running as uid 0 is returned, not
  // the one running as 2100.
  EXPECT_EQ(RunningApplications("com.example.app"), std::vector<pid_t>{mine.pid()});
  EXPECT_TRUE(RunningApplications("com.example.other").empty());
  // A bundle without an Info.plist gives an empty identifier, and an empty identifier matches no
  // running process.
  EXPECT_TRUE(RunningApplications("").empty());
}

}  // namespace
}  // namespace qv::platform::process
