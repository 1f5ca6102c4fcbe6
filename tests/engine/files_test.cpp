/*
 * Tests the engine's file layer on a real filesystem, running as root and switching to a test user
 * where a case needs it. QVPathRejection and QVSafeAncestors walk each component of a literal
 * absolute path and judge its type, owner, mode bits and ACL against an expected owner. QVRead,
 * QVJSON, QVOpenSafeFolder, QVMkdir and QVWrite build on that walk and raise QVStageFailure with a
 * reason and facts. Observer hooks change the filesystem during a read, or between a walk and the
 * open after it. strace runs of a separate write probe show what a killed or failing atomic write
 * leaves behind.
 */
#include "engine/files.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "tests/engine/support.h"

// Handed to posix_spawn so the spawned strace and probe inherit this process's environment.
extern char** environ;

namespace qv::engine {
namespace {

using test::AddAcl;
using test::FreshRoot;
using test::kOtherUser;
using test::kUser;
using test::MakeDir;
using test::MakeFile;
using test::Raised;
using test::Reason;

// One row of the rejection table: walking path for owner expected must stop with predicate at
// component, or find nothing when predicate is null.
struct RejectionCase {
  const char* name;
  // The owner the walk expects: 0 for root, or a test user.
  uid_t expected;
  // Builds the row's files under the fresh root before the walk.
  std::function<void(const std::string& root)> setup;
  std::string path;            // below the test's root unless it starts with '!'
  const char* predicate;       // nullptr: the path is safe
  std::string component;       // below the root
};

// The rows show the rules. For root, each component must be root-owned, not a link, and not
// writable by group, others or an ACL entry; only a sticky 1777 folder is exempt. For a user,
// root-owned components pass. A writable folder of the user passes only below a 0700 folder of
// that user, and the sticky bit exempts nothing. A missing component ends the walk with no
// rejection.
TEST(PathRejection, Table) {
  const RejectionCase cases[] = {
      {"relative path", 0, [](const std::string&) {}, "!relative/file", "nonliteral-absolute-path", ""},
      {"dot component", 0, [](const std::string& r) { MakeDir(r + "/a", 0755); }, "/a/./f", "nonliteral-absolute-path", ""},
      {"dot-dot component", 0, [](const std::string& r) { MakeDir(r + "/a", 0755); }, "/a/../a/f", "nonliteral-absolute-path", ""},
      {"tmp as a link to private/tmp", 0,
       [](const std::string& r) {
         MakeDir(r + "/private", 0755);
         MakeDir(r + "/private/tmp", 01777);
         MakeFile(r + "/private/tmp/f", "x");
         // tmp is a relative link into private/tmp, so the literal path /tmp/f is refused at /tmp
         // itself.
         ASSERT_EQ(symlink("private/tmp", (r + "/tmp").c_str()), 0);
       },
       "/tmp/f", "symlink-component", "/tmp"},
      {"private/tmp is sticky 1777 and passes for root", 0,
       [](const std::string& r) {
         MakeDir(r + "/private", 0755);
         MakeDir(r + "/private/tmp", 01777);
         MakeFile(r + "/private/tmp/f", "x");
       },
       "/private/tmp/f", nullptr, ""},
      {"group-writable root folder", 0,
       [](const std::string& r) {
         MakeDir(r + "/g", 0775);
         MakeFile(r + "/g/f", "x");
       },
       "/g/f", "component-write-permission", "/g"},
      {"other-writable file", 0, [](const std::string& r) { MakeFile(r + "/f", "x", 0646); }, "/f",
       "component-write-permission", "/f"},
      {"folder of another owner", 0,
       [](const std::string& r) {
         MakeDir(r + "/d", 0755, kUser);
         MakeFile(r + "/d/f", "x");
       },
       "/d/f", "component-owner", "/d"},
      {"a FIFO on the way", 0, [](const std::string& r) { ASSERT_EQ(mkfifo((r + "/p").c_str(), 0644), 0); }, "/p",
       "component-type", "/p"},
      {"missing component ends the walk", 0, [](const std::string&) {}, "/missing/deeper/f", nullptr, ""},
      {"folder ACL granting write to another user", 0,
       [](const std::string& r) {
         MakeDir(r + "/a", 0755);
         AddAcl(r + "/a", "u:2101:rwx");
         MakeFile(r + "/a/f", "x");
       },
       "/a/f", "component-ACL", "/a"},
      {"folder ACL granting write to a group", 0,
       [](const std::string& r) {
         MakeDir(r + "/a", 0755);
         AddAcl(r + "/a", "g:50:-w-");
         MakeFile(r + "/a/f", "x");
       },
       "/a/f", "component-ACL", "/a"},
      {"folder default ACL granting write to another user", 0,
       [](const std::string& r) {
         MakeDir(r + "/a", 0755);
         // The true argument sets a default ACL, which only a folder carries. A default entry that
         // grants write is refused even with nothing below it.
         AddAcl(r + "/a", "u:2101:rwx", true);
       },
       "/a", "component-ACL", "/a"},
      {"file ACL granting write to another user", 0,
       [](const std::string& r) {
         MakeFile(r + "/f", "x");
         AddAcl(r + "/f", "u:2101:rw-");
       },
       "/f", "component-ACL", "/f"},
      {"file ACL granting write to a group", 0,
       [](const std::string& r) {
         MakeFile(r + "/f", "x");
         AddAcl(r + "/f", "g:50:rw-");
       },
       "/f", "component-ACL", "/f"},
      {"ACL granting only reading", 0,
       [](const std::string& r) {
         MakeDir(r + "/a", 0755);
         AddAcl(r + "/a", "u:2101:r-x,g:50:r-x");
         AddAcl(r + "/a", "u:2101:r-x", true);
         MakeFile(r + "/a/f", "x");
         AddAcl(r + "/a/f", "u:2101:r--");
       },
       "/a/f", nullptr, ""},
      {"ACL granting write to the owner itself", kUser,
       [](const std::string& r) {
         MakeDir(r + "/u", 0700, kUser);
         MakeFile(r + "/u/f", "x", 0644, kUser);
         AddAcl(r + "/u/f", "u:2100:rw-");
       },
       "/u/f", nullptr, ""},
      {"user: writable folder below a private ancestor", kUser,
       [](const std::string& r) {
         MakeDir(r + "/u", 0700, kUser);
         // The 0700 /u owned by kUser is the private ancestor that lets the wide-open folder and
         // file below it pass.
         MakeDir(r + "/u/shared", 0777, kUser);
         MakeFile(r + "/u/shared/f", "x", 0666, kUser);
       },
       "/u/shared/f", nullptr, ""},
      {"user: writable folder without a private ancestor", kUser,
       [](const std::string& r) {
         MakeDir(r + "/u", 0755, kUser);
         MakeDir(r + "/u/shared", 0777, kUser);
         MakeFile(r + "/u/shared/f", "x", 0644, kUser);
       },
       "/u/shared/f", "component-write-permission", "/u/shared"},
      {"user: a private folder of root is no private ancestor", kUser,
       [](const std::string& r) {
         // A 0700 folder counts as private only when the expected user owns it; root's does not.
         MakeDir(r + "/rootonly", 0700);
         MakeDir(r + "/rootonly/shared", 0777, kUser);
       },
       "/rootonly/shared", "component-write-permission", "/rootonly/shared"},
      {"user: the sticky bit does not help a user", kUser,
       [](const std::string& r) {
         // The same sticky 1777 folder that passes for root is refused when a user is expected.
         MakeDir(r + "/private", 0755);
         MakeDir(r + "/private/tmp", 01777);
       },
       "/private/tmp/f", "component-write-permission", "/private/tmp"},
      {"user: folder of a third user", kUser,
       [](const std::string& r) {
         MakeDir(r + "/u", 0700, kUser);
         MakeDir(r + "/u/x", 0755, kOtherUser);
       },
       "/u/x/f", "component-owner", "/u/x"},
      {"user: root-owned folders pass", kUser,
       [](const std::string& r) {
         // Root-owned folders on the way pass for a user, and the file itself belongs to the user.
         MakeDir(r + "/Library", 0755);
         MakeFile(r + "/Library/f", "x", 0644, kUser);
       },
       "/Library/f", nullptr, ""},
  };
  for (const RejectionCase& c : cases) {
    const std::string root = FreshRoot();
    c.setup(root);
    // A leading "!" marks a path used as written, relative included; the other paths are joined
    // under the fresh root.
    const std::string path = c.path[0] == '!' ? c.path.substr(1) : root + c.path;
    const std::optional<Facts> rejection = QVPathRejection(path, c.expected);
    // QVSafeAncestors must agree with QVPathRejection: true exactly when no rejection is found.
    EXPECT_EQ(QVSafeAncestors(path, c.expected), c.predicate == nullptr) << c.name;
    if (c.predicate == nullptr) {
      EXPECT_FALSE(rejection.has_value()) << c.name << ": " << rejection->dump();
      continue;
    }
    ASSERT_TRUE(rejection.has_value()) << c.name;
    EXPECT_EQ((*rejection)["predicate"], c.predicate) << c.name << ": " << rejection->dump();
    if (!c.component.empty()) {
      // The component is reported as a full path, so it is compared with the root joined in.
      EXPECT_EQ((*rejection)["component"], root + c.component) << c.name;
    }
  }
}

// An owner refusal records the component's uid, gid and full mode (setgid bit included), the
// expected owner, and errno 0, because it is a judgment and not a failed call. A relative path
// gives only predicate and errno. An ACL refusal leaves out expected_owner.
TEST(PathRejection, FactsOfAnOwnerRefusal) {
  const std::string root = FreshRoot();
  // The fourth argument sets the group, which comes back as gid 77.
  MakeDir(root + "/d", 02775, kUser, 77);
  const std::optional<Facts> facts = QVPathRejection(root + "/d/f", 0);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(*facts, (Facts{{"predicate", "component-owner"}, {"component", root + "/d"}, {"uid", kUser},
                           {"gid", 77}, {"mode", 02775}, {"expected_owner", 0}, {"errno", 0}}));
  EXPECT_EQ(*QVPathRejection("a/b", 0), (Facts{{"predicate", "nonliteral-absolute-path"}, {"errno", 0}}));
  MakeDir(root + "/acl", 0755);
  AddAcl(root + "/acl", "g:50:rwx");
  EXPECT_EQ(*QVPathRejection(root + "/acl", 0),
            (Facts{{"predicate", "component-ACL"}, {"component", root + "/acl"}, {"uid", 0}, {"gid", 0},
                   {"mode", 0755}, {"errno", 0}}));
}

// The worker walks as the console user, who may search but not list a 0711 folder.
TEST(PathRejection, SearchOnlyFolderAsUser) {
  const std::string root = FreshRoot();
  MakeDir(root + "/search", 0711);
  MakeDir(root + "/search/u", 0700, kUser);
  MakeFile(root + "/search/u/f", "x", 0600, kUser);
  AddAcl(root + "/search/u/f", "u:2101:rw-");
  // The walk runs under the user's effective uid, so root's rights cannot get past a search-only
  // folder. root is restored before any ASSERT could return early.
  ASSERT_EQ(seteuid(kUser), 0);
  const std::optional<Facts> clean = QVPathRejection(root + "/search/u", kUser);
  const std::optional<Facts> acl = QVPathRejection(root + "/search/u/f", kUser);
  ASSERT_EQ(seteuid(0), 0);
  EXPECT_FALSE(clean.has_value()) << clean->dump();
  ASSERT_TRUE(acl.has_value());
  EXPECT_EQ((*acl)["predicate"], "component-ACL") << "the ACL query works on a search-only descriptor";
}

// QVRead takes a path, a byte limit, an expected owner and whether the path is owned. It accepts a
// regular file of at most the limit with a single link: 100 bytes pass, 101 fail. A hard-linked
// file or a FIFO is file-shape. A final symlink or a missing file fails at the open. An owned path
// is walked first, so the owned FIFO is refused by the walk.
TEST(Read, Shapes) {
  const std::string root = FreshRoot();
  MakeFile(root + "/empty", "");
  MakeFile(root + "/exact", std::string(100, 'e'));
  MakeFile(root + "/over", std::string(101, 'o'));
  MakeFile(root + "/linked", "l");
  // The second hard link gives "linked" a link count of two, refused whether or not the path is
  // owned.
  ASSERT_EQ(link((root + "/linked").c_str(), (root + "/second").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("exact", (root + "/link").c_str()), 0);
  struct Case {
    std::string name;
    bool owned;
    std::string reason;  // empty: read succeeds
    std::size_t size;
  };
  const Case cases[] = {
      {"empty", true, "", 0},        {"exact", true, "", 100},         {"over", true, "file-shape", 0},
      {"linked", true, "file-shape", 0}, {"linked", false, "file-shape", 0}, {"fifo", false, "file-shape", 0},
      {"fifo", true, "unsafe-owned-path", 0}, {"link", false, "file-open", 0}, {"missing", true, "file-open", 0},
  };
  for (const Case& c : cases) {
    Data data;
    // Raised hands back the QVStageFailure the callable throws, or nothing.
    const std::optional<QVStageFailure> failure = Raised([&] { data = QVRead(root + "/" + c.name, 100, 0, c.owned); });
    if (c.reason.empty()) {
      EXPECT_FALSE(failure.has_value()) << c.name << " " << failure->reason() << failure->facts().dump();
      EXPECT_EQ(data.size(), c.size) << c.name;
      continue;
    }
    ASSERT_TRUE(failure.has_value()) << c.name;
    EXPECT_EQ(failure->reason(), c.reason) << c.name << " " << failure->facts().dump();
    // file_role is the last component of the path.
    EXPECT_EQ(failure->facts()["file_role"], c.name) << c.name;
  }
  const std::optional<QVStageFailure> missing = Raised([&] { (void)QVRead(root + "/missing", 100, 0, true); });
  // A failed open reports only errno and the role.
  EXPECT_EQ(missing->facts(), (Facts{{"errno", ENOENT}, {"file_role", "missing"}}));
}

// An owned read turns any walk rejection into unsafe-owned-path. It keeps the walk's facts and
// adds file_role.
TEST(Read, OwnedRules) {
  const std::string root = FreshRoot();
  MakeDir(root + "/g", 0775);
  MakeFile(root + "/g/plan.json", "{}");
  MakeDir(root + "/private", 0755);
  MakeDir(root + "/private/tmp", 01777);
  MakeFile(root + "/private/tmp/plan.json", "{}");
  ASSERT_EQ(symlink("private/tmp", (root + "/tmp").c_str()), 0);
  MakeDir(root + "/u", 0700, kUser);
  MakeFile(root + "/u/root-owned", "r");
  MakeFile(root + "/u/mine", "m", 0600, kUser);
  MakeFile(root + "/acl", "a");
  AddAcl(root + "/acl", "g:50:-w-");

  const std::optional<QVStageFailure> group = Raised([&] { (void)QVRead(root + "/g/plan.json", 100, 0, true); });
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->reason(), "unsafe-owned-path");
  EXPECT_EQ(group->facts()["predicate"], "component-write-permission");
  EXPECT_EQ(group->facts()["file_role"], "plan.json");
  // The sticky 1777 private/tmp passes for root, but the same file reached through the tmp link
  // does not.
  EXPECT_EQ(QVRead(root + "/private/tmp/plan.json", 100, 0, true), "{}");
  const std::optional<QVStageFailure> link = Raised([&] { (void)QVRead(root + "/tmp/plan.json", 100, 0, true); });
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->facts()["predicate"], "symlink-component");
  EXPECT_EQ(link->facts()["component"], root + "/tmp");
  const std::optional<QVStageFailure> acl = Raised([&] { (void)QVRead(root + "/acl", 100, 0, true); });
  EXPECT_EQ(acl->facts()["predicate"], "component-ACL");
  // A user's own read: root may own the folders above, but the file must be theirs.
  EXPECT_EQ(Reason([&] { (void)QVRead(root + "/u/root-owned", 100, kUser, true); }), "file-permissions");
  EXPECT_EQ(QVRead(root + "/u/mine", 100, kUser, true), "m");
  // Not owned: the same group-writable folder and a relative path are opened as given.
  EXPECT_EQ(QVRead(root + "/g/plan.json", 100, 0, false), "{}");
  // The current folder is the process's: it comes back for the tests that follow,
  // whatever these reads do.
  struct CurrentFolder {
    std::string before = std::filesystem::current_path().string();
    ~CurrentFolder() {
      if (chdir(before.c_str()) != 0) ADD_FAILURE() << "back to " << before;
    }
  } current;
  ASSERT_EQ(chdir(root.c_str()), 0);
  // A read that is not owned accepts a relative path with a dot component. An owned read refuses a
  // relative path as nonliteral.
  EXPECT_EQ(QVRead("g/./plan.json", 100, 0, false), "{}");
  EXPECT_EQ(Raised([&] { (void)QVRead("g/plan.json", 100, 0, true); })->facts()["predicate"],
            "nonliteral-absolute-path");
}

// Both files are 100000 bytes, so only identity can tell them apart. The first observer call
// renames "other" over the path while the read is under way, and the read is refused as
// file-changed.
TEST(Read, RenamedOverDuringTheRead) {
  const std::string root = FreshRoot();
  const std::string path = root + "/helper";
  MakeFile(path, std::string(100000, 'a'));
  MakeFile(root + "/other", std::string(100000, 'b'));
  int calls = 0;
  // The counter limits the change to the first observer call.
  QVSetReadObserverForTesting([&] {
    if (calls++ == 0) {
      ASSERT_EQ(rename((root + "/other").c_str(), path.c_str()), 0);
    }
  });
  const std::optional<QVStageFailure> failure = Raised([&] { (void)QVRead(path, kLimitHelper, 0, true); });
  // The observer is cleared before any assertion, so it cannot fire in later reads.
  QVSetReadObserverForTesting({});
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->reason(), "file-changed");
  EXPECT_EQ(failure->facts()["file_role"], "helper");
  // Changed in place (same inode, new modification time): also refused.
  MakeFile(root + "/inplace", std::string(70000, 'c'));
  calls = 0;
  QVSetReadObserverForTesting([&] {
    if (calls++ == 0) {
      // UTIME_OMIT keeps the access time, and only the modification time moves. The inode stays
      // the same, yet the read is still refused.
      const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (root + "/inplace").c_str(), times, 0), 0);
    }
  });
  EXPECT_EQ(Reason([&] { (void)QVRead(root + "/inplace", kLimitHelper, 0, true); }), "file-changed");
  QVSetReadObserverForTesting({});
  // With no observer, the renamed-in content reads normally.
  EXPECT_EQ(QVRead(path, kLimitHelper, 0, true), std::string(100000, 'b'));
}

// The walk ends at a missing folder; a link made there before the open must not be
// followed: the read fails as for a missing file, whatever now lies at the path.
TEST(Read, LinkMadeWhereTheWalkFoundNothing) {
  const std::string root = FreshRoot();
  MakeDir(root + "/a", 0755);
  MakeDir(root + "/elsewhere", 0755);
  MakeFile(root + "/elsewhere/plan.json", "{}", 0600);
  // The walk observer runs after the walk and before the open. It makes a link at the component
  // the walk found missing; the open must not follow it and reports ENOENT.
  QVSetWalkObserverForTesting(
      [&] { ASSERT_EQ(symlink((root + "/elsewhere").c_str(), (root + "/a/missing").c_str()), 0); });
  const std::optional<QVStageFailure> failure =
      Raised([&] { (void)QVRead(root + "/a/missing/plan.json", 100, 0, true); });
  QVSetWalkObserverForTesting({});
  ASSERT_TRUE(failure.has_value()) << "read through the link";
  EXPECT_EQ(failure->reason(), "file-open");
  EXPECT_EQ(failure->facts(), (Facts{{"errno", ENOENT}, {"file_role", "plan.json"}}));
  // Once the link is there from the start, the walk itself refuses it.
  EXPECT_EQ(Raised([&] { (void)QVRead(root + "/a/missing/plan.json", 100, 0, true); })->facts()["predicate"],
            "symlink-component");
}

// The names in a folder, read through a copy of its descriptor.
std::vector<std::string> Listed(int fd) {
  std::vector<std::string> names;
  // The descriptor is duplicated because fdopendir takes over what it is given and closedir closes
  // it. The caller's descriptor stays open. If the duplicate fails, fdopendir gets -1 and the
  // error marker is returned.
  DIR* dir = fdopendir(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) return {"(cannot list)"};
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// The folder handed back is the one the walk judged; what the walk refuses, or
// finds missing or not a folder, gives no descriptor.
TEST(SafeFolder, OpensOnlyTheJudgedFolder) {
  const std::string root = FreshRoot();
  MakeDir(root + "/home", 0755, kUser, kUser);
  MakeDir(root + "/home/plugin", 0755, kUser, kUser);
  MakeFile(root + "/home/plugin/entry", "x", 0644, kUser, kUser);
  MakeDir(root + "/home/shared", 0777, kUser, kUser);
  MakeFile(root + "/home/file", "x", 0644, kUser, kUser);
  // An absolute link to a folder that would itself pass; the walk still refuses the link.
  ASSERT_EQ(symlink((root + "/home/plugin").c_str(), (root + "/home/link").c_str()), 0);
  const struct {
    const char* path;
    const char* predicate;  // nullptr: no rejection
    int error;              // 0: a descriptor
  } cases[] = {
      {"/home/plugin", nullptr, 0},
      {"/home/missing", nullptr, ENOENT},
      {"/home/missing/below", nullptr, ENOENT},
      {"/home/file", nullptr, ENOTDIR},
      {"/home/link", "symlink-component", 0},
      {"/home/shared", "component-write-permission", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // In every row a descriptor comes only with no rejection and errno 0. A missing folder, even
    // deeper down, gives ENOENT, and a file gives ENOTDIR.
    const QVSafeFolder folder = QVOpenSafeFolder(root + c.path, kUser);
    EXPECT_EQ(folder.rejection ? folder.rejection->value("predicate", "") : "", c.predicate ? c.predicate : "");
    EXPECT_EQ(folder.error, c.error);
    EXPECT_EQ(folder.fd.valid(), c.predicate == nullptr && c.error == 0);
    if (!folder.fd.valid()) continue;
    struct stat opened {};
    struct stat named {};
    ASSERT_EQ(fstat(folder.fd.get(), &opened), 0);
    ASSERT_EQ(stat((root + c.path).c_str(), &named), 0);
    // Matching inodes show the descriptor is the folder at the path. The listing shows it reads as
    // that directory.
    EXPECT_EQ(opened.st_ino, named.st_ino);
    EXPECT_EQ(Listed(folder.fd.get()), std::vector<std::string>{"entry"});
  }
}

// Whatever changes between the walk and the open, the descriptor is the folder
// that the walk judged, or there is none; a root-only folder that a link leads to
// is never opened.
TEST(SafeFolder, ChangedAfterTheWalk) {
  // Each row makes one change between walk and open through the walk observer. OpenWatch counts
  // opens of the root-only private/plugin, which must stay at zero.
  const std::string root = FreshRoot();
  const std::string home = root + "/home";
  const std::string plugin = home + "/plugin";
  MakeDir(root + "/private", 0700);
  MakeDir(root + "/private/plugin", 0700);
  MakeFile(root + "/private/plugin/secret", "x", 0600);
  // RENAME_EXCHANGE swaps two names in one step, so neither path is ever missing. renameat2 is
  // called through syscall.
  const auto exchange = [](const std::string& a, const std::string& b) {
    ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << a;
  };
  const struct {
    const char* name;
    std::function<void()> change;
    int error;  // 0: the judged folder
  } cases[] = {
      {"an ancestor exchanged with a link to a root-only folder", [&] { exchange(home, root + "/link"); }, 0},
      {"the folder exchanged with a link to a root-only folder", [&] { exchange(plugin, home + "/link"); }, ENOTDIR},
      {"the folder replaced by another of the user's",
       [&] {
         ASSERT_EQ(rename(plugin.c_str(), (home + "/old").c_str()), 0);
         MakeDir(plugin, 0755, kUser, kUser);
       },
       ENOENT},
      {"the folder removed", [&] { std::filesystem::remove_all(plugin); }, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row rebuilds home, plugin and both links, so no earlier change carries over.
    std::filesystem::remove_all(home);
    std::filesystem::remove(root + "/link");
    MakeDir(home, 0755, kUser, kUser);
    MakeDir(plugin, 0755, kUser, kUser);
    MakeFile(plugin + "/entry", "x", 0644, kUser, kUser);
    // root/link leads to private and home/link to private/plugin. Exchanging puts a link into
    // root-only space where a real folder stood.
    ASSERT_EQ(symlink((root + "/private").c_str(), (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink((root + "/private/plugin").c_str(), (home + "/link").c_str()), 0);
    struct stat judged {};
    // The inode before the walk is the folder any descriptor must match.
    ASSERT_EQ(stat(plugin.c_str(), &judged), 0);
    test::OpenWatch watch(root + "/private/plugin");
    int changes = 0;
    QVSetWalkObserverForTesting([&] {
      ++changes;
      c.change();
    });
    const QVSafeFolder folder = QVOpenSafeFolder(plugin, kUser);
    QVSetWalkObserverForTesting({});
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(folder.rejection.has_value());
    EXPECT_EQ(watch.Opens(), 0) << "root opened a folder outside the user's tree";
    // An exchanged ancestor is put back, so that the next case starts afresh.
    if (std::filesystem::is_symlink(home)) exchange(home, root + "/link");
    // A folder turned into a link gives ENOTDIR. A different folder or none at the name gives
    // ENOENT and is not opened.
    if (c.error != 0) {
      EXPECT_FALSE(folder.fd.valid());
      EXPECT_EQ(folder.error, c.error);
      continue;
    }
    ASSERT_TRUE(folder.fd.valid()) << folder.error;
    struct stat opened {};
    ASSERT_EQ(fstat(folder.fd.get(), &opened), 0);
    // In the ancestor row, home names a link after the walk, yet the descriptor is still the
    // judged plugin folder: the open does not go back through the changed name.
    EXPECT_EQ(opened.st_ino, judged.st_ino);
    EXPECT_EQ(Listed(folder.fd.get()), std::vector<std::string>{"entry"});
  }
}

// QVJSON accepts only a single top-level object. An array, a bare string, trailing text, a comment
// or empty input is invalid-json.
TEST(Json, Reads) {
  const std::string root = FreshRoot();
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {R"({"a":[1,2],"b":"c"})", ""}, {"[1]", "invalid-json"},   {"\"text\"", "invalid-json"},
      {"{\"a\":1} x", "invalid-json"}, {"{/*c*/}", "invalid-json"}, {"", "invalid-json"},
  };
  for (const Case& c : cases) {
    MakeFile(root + "/plan.json", c.text);
    nlohmann::json value;
    // Reason gives "(none)" when nothing is raised.
    EXPECT_EQ(Reason([&] { value = QVJSON(root + "/plan.json", 0, true); }), c.reason.empty() ? "(none)" : c.reason)
        << c.text;
    if (c.reason.empty()) {
      EXPECT_EQ(value, nlohmann::json::parse(c.text));
    }
  }
}

// Known digests of the empty string and "abc", in lowercase hex.
TEST(Sha, Digests) {
  EXPECT_EQ(QVSHA(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(QVSHA("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Input of kHashRefused bytes is refused as hash-size; one byte fewer is hashed into 64 hex
  // characters.
  const std::string big(kHashRefused, '\0');
  EXPECT_EQ(Reason([&] { (void)QVSHA(big); }), "hash-size");
  EXPECT_EQ(QVSHA(std::string_view(big).substr(0, kHashRefused - 1)).size(), 64u);
}

// Under each umask, QVMkdir creates missing parents as 0755 and owned by root. The last folder
// gets exactly the requested mode, setgid bit included, even under 0777, where the umask alone
// would leave no bits.
TEST(Mkdir, ModesWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
    const std::string root = FreshRoot();
    const mode_t old = umask(mask);
    const std::optional<QVStageFailure> failure = Raised([&] { QVMkdir(root + "/a/b/c", 0700); });
    const std::optional<QVStageFailure> second = Raised([&] { QVMkdir(root + "/a/b/d", 02750); });
    // The umask is restored before the assertions, so a failing row cannot leave it changed for
    // later tests.
    umask(old);
    ASSERT_FALSE(failure.has_value()) << failure->reason() << failure->facts().dump();
    ASSERT_FALSE(second.has_value());
    struct stat st {};
    for (const auto& [sub, mode] : {std::pair{"/a", 0755}, {"/a/b", 0755}, {"/a/b/c", 0700}, {"/a/b/d", 02750}}) {
      ASSERT_EQ(stat((root + sub).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode)) << sub << " umask " << mask;
      EXPECT_EQ(st.st_uid, 0u);
    }
  }
}

// An existing folder on the way must be root-owned and not group-writable, or it fails as
// directory-owner. A file, or a link even to ".", is directory-type, and a name below a file is
// path-inaccessible. Nothing is created inside a refused folder.
TEST(Mkdir, RefusesWhatItFinds) {
  const std::string root = FreshRoot();
  MakeDir(root + "/theirs", 0755, kUser);
  MakeDir(root + "/wide", 0775);
  MakeFile(root + "/file", "x");
  ASSERT_EQ(symlink(".", (root + "/link").c_str()), 0);
  MakeDir(root + "/ok", 0711);
  struct Case {
    const char* sub;
    const char* reason;
  };
  for (const Case& c : {Case{"/theirs", "directory-owner"}, Case{"/theirs/new", "directory-owner"},
                        Case{"/wide", "directory-owner"}, Case{"/file", "directory-type"},
                        Case{"/file/below", "path-inaccessible"}, Case{"/link", "directory-type"},
                        Case{"/ok", "(none)"}}) {
    EXPECT_EQ(Reason([&] { QVMkdir(root + c.sub, 0700); }), c.reason) << c.sub;
  }
  struct stat st {};
  ASSERT_EQ(stat((root + "/ok").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u) << "an existing folder keeps its mode";
  EXPECT_NE(stat((root + "/theirs/new").c_str(), &st), 0) << "nothing created inside another user's folder";
}

// QVWrite creates missing parent folders and gives the file exactly the requested mode under every
// umask. Writing again replaces an existing file.
TEST(Write, ModesAndReplacement) {
  const std::string root = FreshRoot();
  for (const auto& [mask, mode] : {std::pair{mode_t{0}, mode_t{0600}}, {mode_t{077}, mode_t{0644}},
                                   {mode_t{0777}, mode_t{0755}}, {mode_t{022}, mode_t{0400}}}) {
    const std::string path = root + "/made/sub/file" + std::to_string(mode);
    const mode_t old = umask(mask);
    // The init-capture copies the bound mode into the lambda.
    const std::optional<QVStageFailure> failure = Raised([&, mode = mode] { QVWrite(path, "new bytes", mode); });
    umask(old);
    ASSERT_FALSE(failure.has_value()) << failure->reason() << failure->facts().dump();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(QVRead(path, 100, 0, false), "new bytes");
  }
  MakeFile(root + "/target", "old", 0644);
  QVWrite(root + "/target", "replaced", 0600);
  EXPECT_EQ(QVRead(root + "/target", 100, 0, true), "replaced");
  // QVWriteJSON uses the log's encoding, with sorted keys and escaped slashes, and writes the file
  // as 0600.
  QVWriteJSON(root + "/state.json", nlohmann::json{{"z", "/a"}, {"a", 1}});
  EXPECT_EQ(QVRead(root + "/state.json", 100, 0, true), R"({"a":1,"z":"\/a"})");
  struct stat st {};
  ASSERT_EQ(stat((root + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Text that cannot be encoded fails as json-encode before any file appears.
  EXPECT_EQ(Reason([&] { QVWriteJSON(root + "/bad.json", nlohmann::json{{"t", std::string("\xff")}}); }),
            "json-encode");
  // Only the target and the files written above remain: no temporary left behind.
  EXPECT_FALSE(QVExists(root + "/bad.json"));
}

// A refused parent folder stops the write before the file exists. With the authority channel lost,
// QVWrite fails before it creates even the parent folder.
TEST(Write, RefusesFoldersAndLostAuthority) {
  const std::string root = FreshRoot();
  MakeDir(root + "/theirs", 0755, kUser);
  EXPECT_EQ(Reason([&] { QVWrite(root + "/theirs/f", "x", 0644); }), "directory-owner");
  EXPECT_FALSE(QVExists(root + "/theirs/f"));
  MakeFile(root + "/file", "x");
  EXPECT_EQ(Reason([&] { QVWrite(root + "/file/f", "x", 0644); }), "directory-type");
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // With its peer closed, pair[0] reads end of file, so QVAuthorityAlive reports the channel as
  // lost.
  close(pair[1]);
  QVAuthorityFD = pair[0];
  EXPECT_EQ(Reason([&] { QVWrite(root + "/w/f", "x", 0644); }), "root-authority-disconnected");
  QVAuthorityFD = -1;
  close(pair[0]);
  EXPECT_FALSE(QVExists(root + "/w")) << "nothing written, not even the folder";
}

// A dangling link counts as existing, since the link itself is there. A plain missing name is
// false, and a name below a file raises path-inaccessible.
TEST(Exists, Answers) {
  const std::string root = FreshRoot();
  ASSERT_EQ(symlink("nowhere", (root + "/dangling").c_str()), 0);
  EXPECT_TRUE(QVExists(root + "/dangling"));
  EXPECT_FALSE(QVExists(root + "/missing"));
  MakeFile(root + "/file", "x");
  EXPECT_EQ(Reason([&] { (void)QVExists(root + "/file/below"); }), "path-inaccessible");
}

// A writer killed between creating its temporary file and renaming it leaves the
// target as it was: the probe is stopped by a signal at its rename.
TEST(Write, KilledBeforeTheRenameLeavesTheTarget) {
  const std::string root = FreshRoot();
  const std::string target = root + "/agent.plist";
  MakeFile(target, "original", 0644);
  // The probe runs as probe, target, content; without faults it replaces the target with the
  // content.
  const std::string probe = QV_ENGINE_WRITE_PROBE;
  // strace makes each rename call fail with EIO and kills the probe with SIGKILL there, after the
  // temporary file is complete.
  std::vector<std::string> args = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null",
                                   "-e", "trace=rename,renameat,renameat2",
                                   "-e", "inject=rename,renameat,renameat2:error=EIO:signal=KILL",
                                   probe, target, "replacement"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // strace exits as its tracee did: killed by SIGKILL (strace re-raises it on itself).
  EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == SIGKILL : WEXITSTATUS(status) == 128 + SIGKILL) << status;
  EXPECT_EQ(QVRead(target, 100, 0, true), "original");
  // The temporary file is there, complete and with its mode, beside the target.
  DIR* dir = opendir(root.c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> temporaries;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.starts_with("agent.plist.") && name.ends_with(".new")) temporaries.push_back(name);
  }
  closedir(dir);
  ASSERT_EQ(temporaries.size(), 1u);
  // The temporary name is the target's name and a dot, then 36 characters, then ".new".
  EXPECT_EQ(temporaries[0].size(), std::string("agent.plist.").size() + 36 + 4);
  EXPECT_EQ(QVRead(root + "/" + temporaries[0], 100, 0, true), "replacement");
  // Without the fault the same probe replaces the target.
  std::vector<std::string> plain = {probe, target, "replacement"};
  std::vector<char*> plainArgv;
  for (std::string& a : plain) plainArgv.push_back(a.data());
  plainArgv.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&pid, plainArgv[0], nullptr, nullptr, plainArgv.data(), environ), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(QVRead(target, 100, 0, true), "replacement");
}

// The probe's fsync calls fail as the test asks (the file's is the first, the
// folder's the second): only a failure before the rename is a failed write.
TEST(Write, FlushFailures) {
  const std::string root = FreshRoot();
  const std::string probe = QV_ENGINE_WRITE_PROBE;
  // A failing file flush comes before the rename: the probe exits 1, the target stays, and
  // atomic-flush is logged. A failing folder flush comes after the rename: the write stands, the
  // probe exits 0, and an atomic-folder-flush stage is logged.
  const struct {
    const char* name;
    const char* inject;
    int status;
    const char* content;
    const char* logged;
  } cases[] = {
      {"the file's flush fails", "inject=fsync:error=EIO:when=1", 1, "original", "atomic-flush"},
      {"the folder's flush fails", "inject=fsync:error=EIO:when=2", 0, "replacement",
       R"("stage":"atomic-folder-flush")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = root + "/agent.plist";
    const std::string errors = root + "/errors";
    MakeFile(target, "original", 0644);
    std::vector<std::string> args = {"/usr/bin/strace", "-f",     "-qq",  "-o",   "/dev/null", "-e",
                                     "trace=fsync",     "-e",     c.inject, probe, target,      "replacement"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The probe's standard error goes to a file, so its log lines can be read back and matched.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The leak check of a sanitized build cannot run under ptrace; the probe's exit
    // status is what counts here.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // detect_leaks=0 is added to any ASAN_OPTIONS already set, and the original entry is dropped
    // so the child sees only one.
    std::vector<std::string> env = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("ASAN_OPTIONS=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The limit is large because the log can hold several lines.
    const std::string logged = QVRead(errors, 65536, 0, true);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status << " " << logged;
    EXPECT_EQ(QVRead(target, 100, 0, true), c.content);
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace qv::engine
