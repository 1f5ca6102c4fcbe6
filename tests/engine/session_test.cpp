/*
 * Tests the engine's check that no matching bundle program is running, and its lookup of the
 * console's owner, on a private tmpfs tree that is built fresh for each case. For each bundle
 * case, a copy of sleep is started as the bundle's main executable under the case's uid. The case
 * then lays out Info.plist as a regular file, a binary list, a link, a FIFO, a device node, an
 * oversized file or a folder. QVAppsClosed is expected to raise only for the rows marked as a
 * match. Where a row names a file elsewhere, an inotify watch shows that the check never opened
 * it. The console test bind-mounts a file over /dev/console and expects that file's owner back, or
 * a failure when root owns it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/commands.h"
#include "platform/plist/plist.h"
#include "tests/engine/support.h"

namespace qv::engine {
namespace {

using test::FreshRoot;
using test::MakeDir;
using test::MakeFile;
using test::OpenWatch;
using test::Raised;
using test::Reason;

// Builds an XML property list around `identifier`, plus a Padding string of `padding` bytes of
// 'p'. This lets a case push the file's size past any read limit without changing the identifier;
// padding 2*1024*1024 gives a list just over 2 MiB.
std::string InfoPlist(const std::string& identifier, std::size_t padding = 0) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key>\n<string>" + identifier + "</string>\n<key>Padding</key>\n<string>" +
         std::string(padding, 'p') + "</string>\n</dict>\n</plist>\n";
}

// A copy of sleep run as the main executable of a bundle, as `uid`, killed and
// reaped when the object goes.
class BundleProcess {
 public:
  // Copies /bin/sleep into Contents/MacOS and forks. The child drops to `uid` and execs the copy
  // with argument 60, so the process outlives the check; exit codes 126 and 127 mark a failed drop
  // or a failed exec.
  BundleProcess(const std::string& bundle, uid_t uid) {
    const std::string exe = bundle + "/Contents/MacOS/Photoshop";
    const std::string copy = "/bin/cp /bin/sleep '" + exe + "'";
    if (std::system(copy.c_str()) != 0) ADD_FAILURE() << copy;
    pid_ = fork();
    if (pid_ == 0) {
      // uid 0 keeps the test's own identity. Otherwise the same number is used as both the group
      // and user id, and setgid must come first because after setuid the process could no longer
      // change its group.
      if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
      execl(exe.c_str(), exe.c_str(), "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The exec has happened once /proc shows the new image.
    for (int i = 0; i < 2000; ++i) {
      char link[4096] = {};
      const std::string proc = "/proc/" + std::to_string(pid_) + "/exe";
      const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
      // Until exec, /proc/<pid>/exe still names the test binary, so a match with the copy's path
      // means the bundle image is running. The loop polls 2000 times at 1 ms, about two seconds.
      if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == exe) return;
      usleep(1000);
    }
    ADD_FAILURE() << "the bundle process did not start";
  }
  // SIGKILL followed by waitpid reaps the child, so no sleep process outlives its case.
  ~BundleProcess() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  BundleProcess(const BundleProcess&) = delete;
  BundleProcess& operator=(const BundleProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

// One row of the table: the uid that owns the bundle folders and runs the program, a callback that
// lays out Info.plist given its path and the case's root, and whether QVAppsClosed must raise.
struct BundleCase {
  const char* name;
  uid_t runAs;
  std::function<void(const std::string& infoPlist, const std::string& root)> info;
  bool match;
  // A file elsewhere that the check must never open (its inotify IN_OPEN is
  // watched), relative to the test's folder; none when empty.
  const char* untouched = "";
};

TEST(AppsClosed, ProcessScanOfBundleCopies) {
  // Before any bundle exists, the test's own process list must not trip the check.
  EXPECT_NO_THROW(QVAppsClosed()) << "nothing of Adobe's runs in the test's own process list";
  const BundleCase cases[] = {
      {"Photoshop copy outside /Applications", 0,
       [](const std::string& p, const std::string&) { MakeFile(p, InfoPlist("com.adobe.Photoshop")); }, true},
      {"UXP Developer Tool copy, binary list", 0,
       [](const std::string& p, const std::string&) {
         platform::plist::Document doc = platform::plist::Document::Dictionary();
         doc.SetString("CFBundleIdentifier", "com.adobe.uxp.devtools.app");
         MakeFile(p, *doc.ToBinary());
       },
       true},
      {"Photoshop run by another user", test::kUser,
       [](const std::string& p, const std::string&) { MakeFile(p, InfoPlist("com.adobe.Photoshop")); }, true},
      // Root never reads through a link of the bundle's owner: the identifier in
      // root's own file stays unknown to her, and nothing but a regular file is opened.
      {"Info.plist the user's link to a root-only list", test::kUser,
       [](const std::string& p, const std::string& root) {
         // The target sits in a 0700 root folder the user cannot read, and the user's link sits at
         // the bundle's path.
         MakeDir(root + "/private", 0700);
         MakeFile(root + "/private/Info.plist", InfoPlist("com.adobe.Photoshop"), 0600);
         ASSERT_EQ(symlink((root + "/private/Info.plist").c_str(), p.c_str()), 0);
       },
       false, "/private/Info.plist"},
      {"Contents the user's link to a root-only folder", test::kUser,
       [](const std::string& p, const std::string& root) {
         // Strips "/Info.plist" from the path to get the Contents folder.
         const std::string contents = p.substr(0, p.size() - std::string("/Info.plist").size());
         MakeDir(root + "/private", 0700);
         MakeFile(root + "/private/Info.plist", InfoPlist("com.adobe.Photoshop"), 0600);
         // The running program's file and folders go; its path in /proc stays the
         // bundle's, and Contents is now her link.
         ASSERT_EQ(unlink((contents + "/MacOS/Photoshop").c_str()), 0);
         // The folders are removed innermost first, since rmdir only succeeds on an empty folder.
         ASSERT_EQ(rmdir((contents + "/MacOS").c_str()), 0);
         ASSERT_EQ(rmdir(contents.c_str()), 0);
         // Contents becomes a link to the private folder, so bundle/Contents/Info.plist now
         // resolves into root's 0600 file.
         ASSERT_EQ(symlink((root + "/private").c_str(), contents.c_str()), 0);
       },
       false, "/private/Info.plist"},
      {"Info.plist a link to a list elsewhere", 0,
       [](const std::string& p, const std::string& root) {
         // Root owns both the link and its target here, so the refusal must come from the link
         // itself and not from ownership.
         MakeFile(root + "/elsewhere.plist", InfoPlist("com.adobe.Photoshop"));
         ASSERT_EQ(symlink((root + "/elsewhere.plist").c_str(), p.c_str()), 0);
       },
       false, "/elsewhere.plist"},
      {"another identifier", 0,
       [](const std::string& p, const std::string&) { MakeFile(p, InfoPlist("com.adobe.Photoshop.helper")); }, false},
      {"no Info.plist", 0, [](const std::string&, const std::string&) {}, false},
      {"Info.plist a FIFO", test::kUser,
       [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, false,
       "/Copies/Photoshop 2026.app/Contents/Info.plist"},
      {"Info.plist a link to a root-only FIFO", test::kUser,
       [](const std::string& p, const std::string& root) {
         // A root-only FIFO behind a user's link. The watch shows it was never opened, which
         // matters because opening a FIFO for reading can block until a writer appears.
         ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
         ASSERT_EQ(symlink((root + "/fifo").c_str(), p.c_str()), 0);
       },
       false, "/fifo"},
      {"Info.plist a device node", test::kUser,
       [](const std::string& p, const std::string&) {
         // A character device node placed directly at the Info.plist path.
         ASSERT_EQ(mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
       },
       false, "/Copies/Photoshop 2026.app/Contents/Info.plist"},
      {"Info.plist of 2 MiB naming Photoshop", 0,
       [](const std::string& p, const std::string&) {
         // The identifier matches, but a file this large must not count as a match.
         MakeFile(p, InfoPlist("com.adobe.Photoshop", 2 * 1024 * 1024));
       },
       false},
      {"Info.plist a folder", 0, [](const std::string& p, const std::string&) { MakeDir(p, 0755); }, false},
  };
  // Each case gets its own fresh root, so nothing one case leaves behind reaches the next.
  for (const BundleCase& c : cases) {
    const std::string root = FreshRoot();
    const std::string bundle = root + "/Copies/Photoshop 2026.app";
    for (const char* sub : {"/Copies", "/Copies/Photoshop 2026.app", "/Copies/Photoshop 2026.app/Contents",
                            "/Copies/Photoshop 2026.app/Contents/MacOS"}) {
      // The folders are owned by runAs, so in the kUser cases the user is able to replace what
      // lies inside them, as the link cases do.
      MakeDir(root + sub, 0755, c.runAs, c.runAs);
    }
    // The program is laid before Info.plist, which may move the folder it lies in.
    BundleProcess process(bundle, c.runAs);
    c.info(bundle + "/Contents/Info.plist", root);
    std::optional<OpenWatch> watch;
    // The watch is placed after the layout, so the setup's own writes are not counted, and before
    // the check runs.
    if (*c.untouched != '\0') watch.emplace(root + c.untouched);
    const std::optional<QVStageFailure> failure = Raised([] { QVAppsClosed(); });
    if (watch) {
      // Any single open fails the case, even if the check afterwards rejected the file.
      EXPECT_EQ(watch->Opens(), 0) << c.name << ": root opened " << c.untouched;
    }
    // Non-matching cases must return normally; any raise is reported together with its facts.
    if (!c.match) {
      EXPECT_FALSE(failure.has_value()) << c.name << ": " << failure->facts().dump();
      continue;
    }
    ASSERT_TRUE(failure.has_value()) << c.name;
    EXPECT_EQ(failure->reason(), "close-Photoshop-or-UDT-normally") << c.name;
  }
}

// Bind-mounts a file over /dev/console for the object's lifetime, so QVConsole sees that file's
// owner. Mounting needs privilege; errno is reported when it fails, and the destructor only
// detaches a mount that succeeded.
class ConsoleBind {
 public:
  explicit ConsoleBind(const std::string& file) {
    ok_ = mount(file.c_str(), "/dev/console", nullptr, MS_BIND, nullptr) == 0;
    EXPECT_TRUE(ok_) << "bind over /dev/console: " << errno;
  }
  ~ConsoleBind() {
    if (ok_) umount2("/dev/console", MNT_DETACH);
  }
  ConsoleBind(const ConsoleBind&) = delete;
  ConsoleBind& operator=(const ConsoleBind&) = delete;

 private:
  bool ok_ = false;
};

TEST(Console, OwnerOfTheConsole) {
  const std::string root = FreshRoot();
  // The user-owned console carries gid 20, which must come back as the console user's group.
  MakeFile(root + "/user-console", "", 0600, test::kUser, 20);
  MakeFile(root + "/root-console", "", 0600, 0, 0);
  {
    ConsoleBind bind(root + "/user-console");
    const QVConsoleUser user = QVConsole();
    EXPECT_EQ(user.uid, test::kUser);
    EXPECT_EQ(user.gid, 20u);
  }
  {
    ConsoleBind bind(root + "/root-console");
    // A root-owned console means no interactive user, and the failure must carry an empty facts
    // object.
    const std::optional<QVStageFailure> failure = Raised([] { (void)QVConsole(); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->reason(), "interactive-session-required");
    EXPECT_EQ(failure->facts(), Facts::object());
  }
}

}  // namespace
}  // namespace qv::engine
