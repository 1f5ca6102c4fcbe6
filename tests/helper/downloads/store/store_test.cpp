/*
 * Exercises InstallerDownloads and its file helpers against a real staging folder under each
 * test's own HOME. Construction must make or accept a private six-level chain below HOME and
 * refuse links, loose modes and granting ACLs without repairing them. rootGuard must notice later
 * changes, and lock, save and load must refuse unsafe files. Records and contexts are checked for
 * size, shape and type limits, the binding digest for the entries it covers, and the public
 * receipt for its exact keys. Failures are compared by code through CodeOf, where an empty string
 * means no failure.
 */
#include "helper/downloads/store/store.h"

#include "store_fixture.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <vector>

namespace qv::downloads {
namespace {

using namespace qv::downloads::testing;
using nlohmann::json;

// The six folders between HOME and the staging root; Chain(home, 6) equals root_, as
// DefaultRootIsTheLibraryFolder spells out.
const char* const kComponents[] = {"Library", "Application Support", "QV TALVERN", "Installers", "PROD", "Downloads"};

// Joins the first count components onto home, so Chain(home, 0) is home and Chain(home, 2) ends in
// Application Support; count must not exceed six.
std::string Chain(const std::string& home, int count) {
  std::string path = home;
  for (int i = 0; i < count; ++i) path += std::string("/") + kComponents[i];
  return path;
}

// Lists one level of a folder, sorted, so comparisons with expected names do not depend on
// directory order and any leftover temporary file shows up.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- the folder chain

TEST_F(StoreTest, MakesTheMissingChainPrivate) {
  auto store = Make();
  // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so each level
  // must be exactly 0700.
  for (int i = 1; i <= 6; ++i) {
    struct stat st {};
    ASSERT_EQ(::lstat(Chain(home(), i).c_str(), &st), 0) << i;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u) << Chain(home(), i);
  }
  EXPECT_TRUE(Names(root_).empty());  // making the object creates nothing else
  EXPECT_EQ(store->root(), root_);
}

TEST_F(StoreTest, DefaultRootIsTheLibraryFolder) {
  EXPECT_EQ(DefaultStagingRoot(), std::optional<std::string>(root_));
  // DefaultStagingRoot reads HOME on each call, so a trailing slash on HOME must give the same
  // root.
  ASSERT_EQ(::setenv("HOME", (home() + "/").c_str(), 1), 0);
  EXPECT_EQ(DefaultStagingRoot(), std::optional<std::string>(root_));
  EXPECT_EQ(root_, home() + "/Library/Application Support/QV TALVERN/Installers/PROD/Downloads");
  root_ = *DefaultStagingRoot();
  EXPECT_EQ(CodeOf([&] { (void)Make(); }), "") << "a home given with a trailing slash is the same home";
}

// component selects the folder kComponents[component] that the case changes; mode is used only by
// kMode, and acl only by the two ACL kinds.
struct ChainCase {
  const char* name;
  int component;  // index into kComponents
  enum { kMode, kLink, kAcl, kDefaultAcl } change;
  mode_t mode;
  const char* acl;
  bool accepted;
};

class ChainTable : public StoreTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainTable, Verdict) {
  const ChainCase& c = GetParam();
  // The changed folder is Chain(component + 1), so component 2 gives home/Library/Application
  // Support/QV TALVERN. The lines below create its parents, and anything under it is left for the
  // constructor to make.
  const std::string path = Chain(home(), c.component + 1);
  // Library is always made here, so for component 0 it is already the path. That is why the kMode
  // and ACL cases create path only when component is above 0, and why the link case removes it
  // first.
  ASSERT_EQ(::mkdir(Chain(home(), 1).c_str(), 0700), 0);
  for (int i = 2; i <= c.component; ++i) ASSERT_EQ(::mkdir(Chain(home(), i).c_str(), 0700), 0);
  switch (c.change) {
    case ChainCase::kMode:
      if (c.component > 0) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      }
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      break;
    case ChainCase::kLink: {
      // A private folder elsewhere, reached through a link in the chain's place.
      const std::string elsewhere = home() + "/elsewhere";
      ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
      if (c.component == 0) {
        ASSERT_EQ(::rmdir(path.c_str()), 0);
      }
      ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
      break;
    }
    case ChainCase::kAcl:
    case ChainCase::kDefaultAcl:
      if (c.component > 0) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      }
      SetAcl(path, c.change == ChainCase::kAcl ? ACL_TYPE_ACCESS : ACL_TYPE_DEFAULT, c.acl);
      break;
  }
  // lstat reads a link's own mode. The same comparison for accepted cases shows that a looser
  // accepted folder, such as Application Support at 0755, is left as it was.
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  const std::string code = CodeOf([&] { (void)Make(); });
  EXPECT_EQ(code, c.accepted ? "" : "UNSAFE_STAGING");
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode) << "a refused folder is never repaired";
}

// Others may read an intermediate folder but not write it, and Downloads itself must be exactly
// 0700. A link at any of the six levels is refused. An access ACL whose named entry grants r-x is
// refused, one granting nothing is accepted, and a granting default ACL on Library is refused.
INSTANTIATE_TEST_SUITE_P(
    Store, ChainTable,
    ::testing::Values(
        ChainCase{"ExistingDownloads0755", 5, ChainCase::kMode, 0755, nullptr, false},
        ChainCase{"ExistingDownloads0700", 5, ChainCase::kMode, 0700, nullptr, true},
        ChainCase{"IntermediateGroupWrite", 2, ChainCase::kMode, 0770, nullptr, false},
        ChainCase{"IntermediateOtherWrite", 3, ChainCase::kMode, 0703, nullptr, false},
        ChainCase{"IntermediateReadableByOthers", 1, ChainCase::kMode, 0755, nullptr, true},
        ChainCase{"LinkAtLibrary", 0, ChainCase::kLink, 0, nullptr, false},
        ChainCase{"LinkAtApplicationSupport", 1, ChainCase::kLink, 0, nullptr, false},
        ChainCase{"LinkAtVendor", 2, ChainCase::kLink, 0, nullptr, false},
        ChainCase{"LinkAtInstallers", 3, ChainCase::kLink, 0, nullptr, false},
        ChainCase{"LinkAtPROD", 4, ChainCase::kLink, 0, nullptr, false},
        ChainCase{"LinkAtDownloads", 5, ChainCase::kLink, 0, nullptr, false},
        ChainCase{"AclAllowEntry", 4, ChainCase::kAcl, 0, "u::rwx,u:nobody:r-x,g::---,m::r-x,o::---", false},
        ChainCase{"AclNamedEntryGrantingNothing", 5, ChainCase::kAcl, 0, "u::rwx,u:nobody:---,g::---,m::---,o::---",
                  true},
        ChainCase{"DefaultAclGranting", 0, ChainCase::kDefaultAcl, 0, "u::rwx,g::---,o::---", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, RootMustLieBelowHome) {
  // Each root is refused by its text: home itself, a sibling whose name merely starts with home, a
  // path outside home, and any "..", ".", doubled slash or trailing slash.
  const std::string refused[] = {
      home(),
      home() + "/",
      home() + "x/Downloads",
      "/tmp/Downloads",
      home() + "/Library/../Downloads",
      home() + "/Library//Downloads",
      home() + "/Library/./Downloads",
      home() + "/Library/Downloads/",
  };
  for (const std::string& root : refused) {
    root_ = root;
    EXPECT_EQ(CodeOf([&] { (void)Make(); }), "UNSAFE_STAGING") << root;
  }
  // No folder is made for a refused root, so the check comes before any creation; a plain folder
  // directly below home is accepted.
  EXPECT_FALSE(Exists(home() + "/Library/Downloads"));
  root_ = home() + "/Other";
  EXPECT_EQ(CodeOf([&] { (void)Make(); }), "");
}

TEST_F(StoreTest, EveryCollaboratorIsRequired) {
  const auto snapshot = [] { return json::object(); };
  const auto offer = [](const std::string&) { return std::optional<json>(); };
  const auto cancelled = [] { return false; };
  const auto verifier = [](const std::string&, const json&) { return json::object(); };
  // missing names the constructor argument to pass as null, from 0 for the snapshot to 4 for the
  // verifier; -1 passes all five.
  const auto attempt = [&](int missing) {
    return CodeOf([&] {
      InstallerDownloads store(root_, missing == 0 ? nullptr : InstallerDownloads::Snapshot(snapshot),
                               missing == 1 ? nullptr : InstallerDownloads::Offer(offer),
                               missing == 2 ? nullptr : InstallerDownloads::Cancelled(cancelled),
                               missing == 3 ? nullptr : StandInClient(),
                               missing == 4 ? nullptr : InstallerDownloads::Verifier(verifier));
    });
  };
  for (int missing = 0; missing < 5; ++missing) EXPECT_EQ(attempt(missing), "INVALID_PRIVATE_CONTEXT") << missing;
  // Library is absent after all five refusals, so collaborators are checked before the chain is
  // made.
  EXPECT_FALSE(Exists(home() + "/Library"));
  EXPECT_EQ(attempt(-1), "");
}

// The wrapper runs this under chosen real and effective ids and says what they must give.
TEST_F(StoreTest, IdentityRule) {
  const char* expect = std::getenv("QV_STORE_EXPECT");
  // Any value other than "accepted" in QV_STORE_EXPECT expects INVALID_PRIVATE_CONTEXT.
  if (expect == nullptr) GTEST_SKIP() << "run by ctest's store_identity_* tests under chosen user ids";
  const std::string code = CodeOf([&] { (void)Make(); });
  EXPECT_EQ(code, std::string(expect) == "accepted" ? "" : "INVALID_PRIVATE_CONTEXT")
      << "ruid " << ::getuid() << " euid " << ::geteuid();
}

// ---------------------------------------------------------------- rootGuard

struct GuardCase {
  const char* name;
  // change gets home and root and alters the already-made chain between the two rootGuard calls.
  void (*change)(const std::string& home, const std::string& root);
};

class GuardTable : public StoreTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardTable, RefusesAChangedFolder) {
  auto store = Make();
  EXPECT_EQ(CodeOf([&] { store->rootGuard(); }), "");
  GetParam().change(home(), root_);
  // lock and save also refuse after the change, so each repeats the guard before touching the
  // folder.
  EXPECT_EQ(CodeOf([&] { store->rootGuard(); }), "UNSAFE_STAGING");
  EXPECT_EQ(CodeOf([&] { (void)store->lock(); }), "UNSAFE_STAGING");
  EXPECT_EQ(CodeOf([&] { store->save(json{{"schema", 1}}, std::string(64, 'a') + ".json"); }), "UNSAFE_STAGING");
}

INSTANTIATE_TEST_SUITE_P(
    Store, GuardTable,
    ::testing::Values(
        GuardCase{"Moved", [](const std::string&, const std::string& root) {
                    ASSERT_EQ(::rename(root.c_str(), (root + "-moved").c_str()), 0);
                  }},
        GuardCase{"Replaced", [](const std::string&, const std::string& root) {
                    ASSERT_EQ(::rename(root.c_str(), (root + "-moved").c_str()), 0);
                    // A new 0700 folder at the same path is still refused, so the guard compares
                    // more than the path and mode it saw at construction.
                    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
                  }},
        GuardCase{"IntermediateReplacedByLink", [](const std::string& home, const std::string&) {
                    // Chain(home, 4) is the Installers folder, replaced by a link to its moved
                    // self so every path still resolves.
                    const std::string installers = Chain(home, 4);
                    ASSERT_EQ(::rename(installers.c_str(), (installers + "-moved").c_str()), 0);
                    ASSERT_EQ(::symlink((installers + "-moved").c_str(), installers.c_str()), 0);
                  }},
        GuardCase{"Chmod", [](const std::string&, const std::string& root) {
                    ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
                  }},
        GuardCase{"ChmodIntermediate", [](const std::string& home, const std::string&) {
                    ASSERT_EQ(::chmod(Chain(home, 3).c_str(), 0770), 0);
                  }},
        GuardCase{"AclAdded", [](const std::string&, const std::string& root) {
                    SetAcl(root, ACL_TYPE_ACCESS, "u::rwx,u:nobody:r-x,g::---,m::---,o::---");
                  }},
        GuardCase{"AclAllowOnIntermediate", [](const std::string& home, const std::string&) {
                    SetAcl(Chain(home, 2), ACL_TYPE_ACCESS, "u::rwx,g:nogroup:r-x,g::---,m::r-x,o::---");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- lock

TEST_F(StoreTest, SecondOperationInThisProcessIsBusyAtOnce) {
  auto store = Make();
  auto other = Make();
  {
    // Both the same store and a second store on the same root fail at once with DOWNLOAD_BUSY
    // instead of waiting. Moving the Lock keeps the lock held, and it is released only when the
    // moved-to Lock leaves the block.
    Lock held = store->lock();
    EXPECT_EQ(CodeOf([&] { (void)store->lock(); }), "DOWNLOAD_BUSY");
    EXPECT_EQ(CodeOf([&] { (void)other->lock(); }), "DOWNLOAD_BUSY");
    Lock moved = std::move(held);
    EXPECT_EQ(CodeOf([&] { (void)other->lock(); }), "DOWNLOAD_BUSY");
  }
  EXPECT_EQ(CodeOf([&] { (void)other->lock(); }), "");
  struct stat st {};
  ASSERT_EQ(::lstat(at("broker.lock").c_str(), &st), 0);
  // The lock file is created with mode 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StoreTest, AnotherProcessIsBusyUntilTheHolderDies) {
  auto store = Make();
  // The parent closes its copy of ready's write end, so a child that fails before writing makes
  // the parent's read return 0 instead of hanging. The parent keeps hold's write end open, so the
  // child stays blocked.
  int ready[2];
  int hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 1;
    // status stays 1 if lock throws, and _exit leaves the forked copy without running
    // test-framework teardown or destructors.
    try {
      Lock held = store->lock();
      status = 0;
      (void)!::write(ready[1], "L", 1);
      char byte;
      (void)!::read(hold[0], &byte, 1);  // blocks until the parent kills this process
    } catch (...) {
    }
    ::_exit(status);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not take the lock";
  EXPECT_EQ(CodeOf([&] { (void)store->lock(); }), "DOWNLOAD_BUSY");
  auto other = Make();
  EXPECT_EQ(CodeOf([&] { (void)other->lock(); }), "DOWNLOAD_BUSY");
  // Killing the holder with SIGKILL, which cannot run any cleanup, still frees the lock once the
  // process is reaped.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(CodeOf([&] { (void)store->lock(); }), "");
  ::close(ready[0]);
  ::close(hold[1]);
}

TEST_F(StoreTest, UnsafeLockFileIsRefused) {
  auto store = Make();
  // A lock file that is a link, even to /dev/null, or a regular file with mode 0644 is refused
  // rather than used.
  ASSERT_EQ(::symlink("/dev/null", at("broker.lock").c_str()), 0);
  EXPECT_EQ(CodeOf([&] { (void)store->lock(); }), "UNSAFE_STAGING");
  ASSERT_EQ(::unlink(at("broker.lock").c_str()), 0);
  WriteFile(at("broker.lock"), "", 0644);
  EXPECT_EQ(CodeOf([&] { (void)store->lock(); }), "UNSAFE_STAGING");
}

// ---------------------------------------------------------------- records

const std::string kRecordName = std::string(64, 'f') + ".json";

// The wrapper adds eight bytes, six before and two after the padding, so PaddedRecord(32768) is
// exactly 32768 bytes; size must be at least 8.
std::string PaddedRecord(std::size_t size) { return R"({"a":")" + std::string(size - 8, 'x') + R"("})"; }

struct LoadCase {
  const char* name;
  // kLink makes the record name a symbolic link to a file named target, and kSecondLink gives the
  // record a second hard link named again.
  enum { kMissing, kBytes, kLink, kSecondLink, kDirectory, kFifo } form;
  std::string bytes;
  mode_t mode;
  const char* code;  // "" accepted
};

class LoadTable : public StoreTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTable, Verdict) {
  const LoadCase& c = GetParam();
  auto store = Make();
  const std::string path = at(kRecordName);
  switch (c.form) {
    case LoadCase::kMissing: break;
    case LoadCase::kBytes: WriteFile(path, c.bytes, c.mode); break;
    case LoadCase::kLink:
      WriteFile(at("target"), c.bytes, c.mode);
      ASSERT_EQ(::symlink("target", path.c_str()), 0);
      break;
    case LoadCase::kSecondLink:
      WriteFile(path, c.bytes, c.mode);
      ASSERT_EQ(::link(path.c_str(), at("again").c_str()), 0);
      break;
    case LoadCase::kDirectory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
    case LoadCase::kFifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
  }
  std::optional<json> loaded;
  // A missing record is not a failure: load returns no value.
  EXPECT_EQ(CodeOf([&] { loaded = store->load(kRecordName); }), c.code);
  if (std::string(c.code).empty() && c.form == LoadCase::kBytes) {
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, json::parse(c.bytes));
  }
  if (c.form == LoadCase::kMissing) {
    EXPECT_FALSE(loaded.has_value());
  }
}

// Records up to 32768 bytes load, and one more byte is refused; only a JSON object is accepted.
// Mode 0644, a second hard link, a directory or a FIFO give UNSAFE_STAGING, while a symbolic link
// at the name gives INVALID_PRIVATE_STATE.
INSTANTIATE_TEST_SUITE_P(
    Store, LoadTable,
    ::testing::Values(LoadCase{"Missing", LoadCase::kMissing, "", 0600, ""},
                      LoadCase{"Object", LoadCase::kBytes, R"({"schema":1,"state":"PREPARED"})", 0600, ""},
                      LoadCase{"Empty", LoadCase::kBytes, "", 0600, "INVALID_PRIVATE_STATE"},
                      LoadCase{"OneByte", LoadCase::kBytes, "7", 0600, "INVALID_PRIVATE_STATE"},
                      LoadCase{"Largest", LoadCase::kBytes, PaddedRecord(32768), 0600, ""},
                      LoadCase{"OneTooLarge", LoadCase::kBytes, PaddedRecord(32769), 0600, "INVALID_PRIVATE_STATE"},
                      LoadCase{"Array", LoadCase::kBytes, "[]", 0600, "INVALID_PRIVATE_STATE"},
                      LoadCase{"NotJSON", LoadCase::kBytes, "{schema}", 0600, "INVALID_PRIVATE_STATE"},
                      LoadCase{"Mode0644", LoadCase::kBytes, "{}", 0644, "UNSAFE_STAGING"},
                      LoadCase{"SecondLink", LoadCase::kSecondLink, "{}", 0600, "UNSAFE_STAGING"},
                      LoadCase{"SymbolicLink", LoadCase::kLink, "{}", 0600, "INVALID_PRIVATE_STATE"},
                      LoadCase{"Directory", LoadCase::kDirectory, "", 0700, "UNSAFE_STAGING"},
                      LoadCase{"Fifo", LoadCase::kFifo, "", 0600, "UNSAFE_STAGING"}),
    [](const auto& info) { return std::string(info.param.name); });

// A valid record in the given state; the defaults are a binding of 64 'b' characters and a receipt
// id of 32 'e' characters.
json Record(const std::string& state, const std::string& binding = std::string(64, 'b'),
            const std::string& receipt = std::string(32, 'e')) {
  return {{"schema", 1},
          {"releaseSetId", "2026.1"},
          {"receiptId", receipt},
          {"binding", binding},
          {"installer",
           {{"kind", "macos_pkg"},
            {"download_url", "https://updates.qv-talvern.example/v1/package"},
            {"size", 1234},
            {"sha256", std::string(64, 'c')},
            {"signature", json::object()}}},
          {"state", state}};
}

TEST_F(StoreTest, SavedTwiceLeavesOneFileAndNoTemporary) {
  auto store = Make();
  store->save(Record("PREPARED"), kRecordName);
  store->save(Record("TICKET_DISPATCHED"), kRecordName);
  // Only the record remains after two saves, with mode 0600, one link and exactly the bytes JSON
  // gives for the second record, so the second save replaced the first whole.
  EXPECT_EQ(Names(root_), std::vector<std::string>{kRecordName});
  struct stat st {};
  ASSERT_EQ(::lstat(at(kRecordName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  const auto loaded = store->load(kRecordName);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, Record("TICKET_DISPATCHED"));
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), JSON(Record("TICKET_DISPATCHED")).size());
}

TEST_F(StoreTest, RecordThatCannotBeWrittenLeavesNothing) {
  auto store = Make();
  store->save(Record("PREPARED"), kRecordName);
  json unwritable = Record("VERIFYING");
  // A lone 0xff byte is not valid UTF-8, and the save refuses the record; the 32768-byte pad
  // pushes the other record past 32768 bytes.
  unwritable["releaseSetId"] = std::string("\xff");
  EXPECT_EQ(CodeOf([&] { store->save(unwritable, kRecordName); }), "INVALID_PRIVATE_STATE");
  json huge = Record("VERIFYING");
  huge["installer"]["signature"]["pad"] = std::string(32768, 'p');
  EXPECT_EQ(CodeOf([&] { store->save(huge, kRecordName); }), "INVALID_PRIVATE_STATE");
  // Neither refusal leaves a temporary file or changes the earlier record.
  EXPECT_EQ(Names(root_), std::vector<std::string>{kRecordName});
  EXPECT_EQ(store->load(kRecordName), Record("PREPARED"));
}

TEST_F(StoreTest, FailedRenameRemovesTheTemporaryFile) {
  auto store = Make();
  ASSERT_EQ(::mkdir(at(kRecordName).c_str(), 0700), 0);
  // A directory with an entry cannot be replaced by a rename onto its name, so the save fails at
  // its final step.
  ASSERT_EQ(::mkdir(at(kRecordName + "/occupied").c_str(), 0700), 0);  // a non-empty folder cannot be replaced
  EXPECT_EQ(CodeOf([&] { store->save(Record("PREPARED"), kRecordName); }), "STAGING_WRITE_FAILED");
  // The only name left is that directory, so the temporary written before the rename was removed.
  EXPECT_EQ(Names(root_), std::vector<std::string>{kRecordName});
}

class FullDiskTest : public StoreTest {
 protected:
  void SetUp() override {
    // QV_STORE_SMALL_HOME names the small file system to make the home under; it is set before the
    // base SetUp, which reads under_.
    const char* small = std::getenv("QV_STORE_SMALL_HOME");
    if (small == nullptr) {
      GTEST_SKIP() << "needs the small tmpfs that run_as_user.sh mounts when it runs as root "
                      "(a private mount namespace); not available here";
    }
    under_ = small;
    StoreTest::SetUp();
  }
};

TEST_F(FullDiskTest, SaveOnAFullDiskLeavesNoTemporaryFile) {
  auto store = Make();
  store->save(Record("PREPARED"), kRecordName);
  {
    // Fill the file system to the last block.
    ScopedFD filler(::open((home() + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(filler.valid());
    const std::string block(4096, 'f');
    // Writes 4096-byte blocks until write fails, which must be with ENOSPC; a short write keeps
    // looping until no space is left. The filler file stays on disk after its descriptor closes.
    for (;;) {
      const ssize_t wrote = ::write(filler.get(), block.data(), block.size());
      if (wrote < 0) {
        ASSERT_EQ(errno, ENOSPC);
        break;
      }
      ASSERT_GT(wrote, 0);
    }
  }
  // With no space left, the save fails, leaves no temporary, and the earlier record still loads.
  EXPECT_EQ(CodeOf([&] { store->save(Record("VERIFYING"), kRecordName); }), "STAGING_WRITE_FAILED");
  EXPECT_EQ(Names(root_), std::vector<std::string>{kRecordName});
  EXPECT_EQ(store->load(kRecordName), Record("PREPARED"));
}

// ---------------------------------------------------------------- context, binding, receipt

TEST_F(StoreTest, CancelledLeaseStopsBeforeTheSnapshotIsTaken) {
  auto store = Make();
  cancelled_ = true;
  // Cancellation is checked before the snapshot callback runs, in context and bound alike, so
  // snapshots_ stays 0.
  EXPECT_EQ(CodeOf([&] { (void)store->context(); }), "DOWNLOAD_CANCELLED");
  EXPECT_EQ(CodeOf([&] { store->bound(Snapshot()); }), "DOWNLOAD_CANCELLED");
  EXPECT_EQ(snapshots_, 0);
}

TEST_F(StoreTest, SnapshotFailuresPropagateUnchanged) {
  auto store = std::make_unique<InstallerDownloads>(
      root_, []() -> json { throw Failure("BINDING_CHANGED"); },
      [](const std::string&) { return std::optional<json>(); }, [] { return false; }, StandInClient(),
      [](const std::string&, const json&) { return json::object(); });
  // A Failure thrown by the snapshot callback reaches the caller with its own code.
  EXPECT_EQ(CodeOf([&] { (void)store->context(); }), "BINDING_CHANGED");
}

struct ContextCase {
  const char* name;
  void (*change)(json& snapshot);
  const char* code;
};

class ContextTable : public StoreTest, public ::testing::WithParamInterface<ContextCase> {};

TEST_P(ContextTable, Verdict) {
  auto store = Make();
  GetParam().change(snapshot_);
  json context;
  // Each case calls the snapshot exactly once, and a valid context is the snapshot unchanged.
  EXPECT_EQ(CodeOf([&] { context = store->context(); }), GetParam().code);
  if (std::string(GetParam().code).empty()) {
    EXPECT_EQ(context, snapshot_);
  }
  EXPECT_EQ(snapshots_, 1);
}

// Snapshot shape, generation and credential faults give PRIVATE_AUTH_UNAVAILABLE. A request with
// missing or extra keys gives INVALID_REQUEST, and wrong request values give
// INVALID_PRIVATE_CONTEXT. Types are strict, so "1" and true are refused where numbers are
// required.
INSTANTIATE_TEST_SUITE_P(
    Store, ContextTable,
    ::testing::Values(
        ContextCase{"Valid", [](json&) {}, ""},
        ContextCase{"NotAnObject", [](json& s) { s = json::array(); }, "PRIVATE_AUTH_UNAVAILABLE"},
        ContextCase{"Nothing", [](json& s) { s = nullptr; }, "PRIVATE_AUTH_UNAVAILABLE"},
        ContextCase{"NoGeneration", [](json& s) { s.erase("generation"); }, "PRIVATE_AUTH_UNAVAILABLE"},
        ContextCase{"GenerationNumber", [](json& s) { s["generation"] = 1; }, "PRIVATE_AUTH_UNAVAILABLE"},
        ContextCase{"NoCredential", [](json& s) { s.erase("credential"); }, "PRIVATE_AUTH_UNAVAILABLE"},
        ContextCase{"EmptyCredential", [](json& s) { s["credential"] = ""; }, "PRIVATE_AUTH_UNAVAILABLE"},
        ContextCase{"NoRequest", [](json& s) { s.erase("request"); }, "INVALID_REQUEST"},
        ContextCase{"RequestExtraKey", [](json& s) { s["request"]["extra"] = 1; }, "INVALID_REQUEST"},
        ContextCase{"RequestMissingKey", [](json& s) { s["request"].erase("device_hash"); }, "INVALID_REQUEST"},
        ContextCase{"OtherSystem", [](json& s) { s["request"]["operating_system"] = "linux"; },
                    "INVALID_PRIVATE_CONTEXT"},
        ContextCase{"ContractTwo", [](json& s) { s["request"]["release_set_contract_version"] = 2; },
                    "INVALID_PRIVATE_CONTEXT"},
        ContextCase{"ContractText", [](json& s) { s["request"]["release_set_contract_version"] = "1"; },
                    "INVALID_PRIVATE_CONTEXT"},
        ContextCase{"ProtocolThree", [](json& s) { s["request"]["helper_protocol_version"] = 3; },
                    "INVALID_PRIVATE_CONTEXT"},
        ContextCase{"ProtocolTrue", [](json& s) { s["request"]["helper_protocol_version"] = true; },
                    "INVALID_PRIVATE_CONTEXT"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, BoundSeesEveryChange) {
  auto store = Make();
  // bound takes a fresh context and compares it whole with the expected one.
  const json expected = store->context();
  EXPECT_EQ(CodeOf([&] { store->bound(expected); }), "");
  snapshot_["clientID"] = json::binary({9});
  EXPECT_EQ(CodeOf([&] { store->bound(expected); }), "BINDING_CHANGED");
  snapshot_ = Snapshot();
  // An added key anywhere, even one nothing else reads, therefore counts as a change.
  snapshot_["installation_context"]["x"] = 1;  // carried along and compared, never read
  EXPECT_EQ(CodeOf([&] { store->bound(expected); }), "BINDING_CHANGED");
}

TEST_F(StoreTest, BindingDigestIsStable) {
  auto store = Make();
  const json context = store->context();
  // SHA-256 of {"device":"d…d","generation":"0123…","installation_id":"a1…a1"}: the key
  // names and byte form that stored records depend on.
  const std::string expected = "4dc4eced3d1e59eff7b1367fd7b1b2ea44ebe786ceb9842ef219fed993ec1aad";
  EXPECT_EQ(store->binding(context), expected);
  EXPECT_EQ(store->binding(store->context()), expected);

  json other = context;
  other["request"]["photoshop_version"] = "27.0.0";
  other["credential"] = "qvtak_other";
  EXPECT_EQ(store->binding(other), expected) << "only three entries are bound";
  // Each of the three bound entries is set in turn to 64 '9' characters and must change the
  // digest. generation sits at the top level, and the other two inside request.
  for (const char* key : {"generation", "device_hash", "installation_id"}) {
    json changed = context;
    json& slot = std::string(key) == "generation" ? changed["generation"] : changed["request"][key];
    slot = std::string(64, '9');
    EXPECT_NE(store->binding(changed), expected) << key;
  }
  // A context without those entries is refused rather than digested.
  EXPECT_EQ(CodeOf([&] { (void)store->binding(json::object()); }), "INVALID_PRIVATE_CONTEXT");
}

TEST_F(StoreTest, ReceiptHasExactlySevenEntries) {
  auto store = Make();
  const json receipt = store->publicReceipt(Record("VERIFIED"));
  // bytes and sha256 come from the record's installer, and both verified flags read true here.
  EXPECT_EQ(receipt, (json{{"status", "VERIFIED"},
                           {"releaseSetId", "2026.1"},
                           {"sha256", std::string(64, 'c')},
                           {"bytes", 1234},
                           {"signatureVerified", true},
                           {"notarizationVerified", true},
                           {"receiptId", std::string(32, 'e')}}));
  json broken = Record("VERIFIED");
  broken.erase("installer");
  // Without an installer the receipt cannot be built.
  EXPECT_EQ(CodeOf([&] { (void)store->publicReceipt(broken); }), "INVALID_PRIVATE_STATE");
}

// ---------------------------------------------------------------- HashFD and Put

TEST_F(StoreTest, HashFDDigestsAndRefuses) {
  auto store = Make();
  WriteFile(at("a.pkg"), "abc");
  ScopedFD fd(::open(at("a.pkg").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(HashFD(fd.get()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  WriteFile(at("empty.pkg"), "");
  ScopedFD empty(::open(at("empty.pkg").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(HashFD(empty.get()), Digest(""));

  // A file of 536870913 bytes is refused by size instead of being digested.
  SparseFile(at("big.pkg"), 536870913);
  ScopedFD big(::open(at("big.pkg").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(CodeOf([&] { (void)HashFD(big.get()); }), "SIZE_MISMATCH");
  WriteFile(at("open.pkg"), "abc", 0644);
  ScopedFD open(::open(at("open.pkg").c_str(), O_RDONLY | O_CLOEXEC));
  // A file readable by others is refused before hashing, a write-only descriptor fails on read,
  // and -1 is refused as unsafe.
  EXPECT_EQ(CodeOf([&] { (void)HashFD(open.get()); }), "UNSAFE_STAGING");
  ScopedFD writeOnly(::open(at("a.pkg").c_str(), O_WRONLY | O_CLOEXEC));
  EXPECT_EQ(CodeOf([&] { (void)HashFD(writeOnly.get()); }), "STAGING_READ_FAILED");
  EXPECT_EQ(CodeOf([&] { (void)HashFD(-1); }), "UNSAFE_STAGING");
}

TEST_F(StoreTest, PutWritesEverythingOrFails) {
  auto store = Make();
  WriteFile(at("p"), "");
  {
    ScopedFD fd(::open(at("p").c_str(), O_WRONLY | O_CLOEXEC));
    const std::string data(300000, 'q');
    // All 300000 bytes land in the file, so Put keeps writing until the whole buffer is out.
    Put(fd.get(), data);
  }
  struct stat st {};
  ASSERT_EQ(::stat(at("p").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 300000);
  ScopedFD readOnly(::open(at("p").c_str(), O_RDONLY | O_CLOEXEC));
  // A descriptor opened read-only makes Put fail.
  EXPECT_EQ(CodeOf([&] { Put(readOnly.get(), "x"); }), "STAGING_WRITE_FAILED");
}

}  // namespace
}  // namespace qv::downloads
