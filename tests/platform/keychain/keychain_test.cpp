/*
 * Tests FileKeychain within one process, together with the command-line tool built on it. It
 * covers the statuses of add, copyMatching, update and remove, the size limits, file and folder
 * modes, the refusal of unsafe folders, links and foreign owners, the detection of damaged item
 * files, forced failures through hooks, and crash safety during a write. Every test gets a fresh
 * TempHome and a keychain sharing a KeychainTestHooks object that the test can fill in afterwards.
 * Tool tests spawn QV_KEYCHAIN_TOOL with only HOME set and talk to it through pipes for standard
 * input, output and error.
 */
#include "platform/keychain/keychain.h"

#include "tests/platform/keychain/temp_home.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using qv::foundation::Secret;

// The text's characters as bytes, with no terminator.
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The status check is an EXPECT so the test continues, and whatever is in data is still returned;
// on a miss the tests compare it with an empty result.
std::vector<std::uint8_t> Read(Keychain& k, std::string_view service, std::string_view account,
                               KeychainStatus expected = KeychainStatus::kSuccess) {
  Secret data;
  EXPECT_EQ(k.copyMatching(service, account, &data), expected);
  return {data.data(), data.data() + data.size()};
}

std::vector<fs::path> FilesIn(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  return out;
}

// lstat does not follow links; the mask keeps the permission bits plus setuid, setgid and sticky,
// and drops the file type.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class KeychainTest : public ::testing::Test {
 protected:
  qv::testing::TempHome home;
  // The keychain holds this same pointer, so hooks assigned later in a test take effect on the
  // already-built keychain.
  std::shared_ptr<KeychainTestHooks> hooks = std::make_shared<KeychainTestHooks>();
  FileKeychain keychain{home.path(), hooks};
};

TEST_F(KeychainTest, StatusesOfTheFourOperations) {
  EXPECT_EQ(Read(keychain, "svc", "acct", KeychainStatus::kItemNotFound), std::vector<std::uint8_t>{});
  EXPECT_EQ(keychain.update("svc", "acct", Bytes("x")), KeychainStatus::kItemNotFound);
  EXPECT_EQ(keychain.remove("svc", "acct"), KeychainStatus::kItemNotFound);
  EXPECT_EQ(keychain.add("svc", "acct", Bytes("one")), KeychainStatus::kSuccess);
  EXPECT_EQ(keychain.add("svc", "acct", Bytes("two")), KeychainStatus::kDuplicateItem);
  EXPECT_EQ(Read(keychain, "svc", "acct"), Bytes("one"));
  EXPECT_EQ(keychain.update("svc", "acct", Bytes("three")), KeychainStatus::kSuccess);
  EXPECT_EQ(Read(keychain, "svc", "acct"), Bytes("three"));
  // Items differ by service and by account, and the split between them matters.
  EXPECT_EQ(Read(keychain, "svc", "acct2", KeychainStatus::kItemNotFound).size(), 0u);
  // "svca" with "cct" joins to the same "svcacct" as "svc" with "acct", so a key built by plain
  // joining would wrongly find the first item here.
  EXPECT_EQ(Read(keychain, "svca", "cct", KeychainStatus::kItemNotFound).size(), 0u);
  EXPECT_EQ(keychain.add("svca", "cct", Bytes("other")), KeychainStatus::kSuccess);
  EXPECT_EQ(Read(keychain, "svc", "acct"), Bytes("three"));
  EXPECT_EQ(keychain.remove("svc", "acct"), KeychainStatus::kSuccess);
  EXPECT_EQ(Read(keychain, "svc", "acct", KeychainStatus::kItemNotFound).size(), 0u);
  EXPECT_EQ(Read(keychain, "svca", "cct"), Bytes("other"));
  // Codes keep the values callers compare against.
  EXPECT_EQ(Code(KeychainStatus::kItemNotFound), -25300);
  EXPECT_EQ(Code(KeychainStatus::kDuplicateItem), -25299);
}

TEST_F(KeychainTest, EmptyDataAndLimits) {
  // An empty account and empty data are both accepted and read back as empty.
  EXPECT_EQ(keychain.add("s", "", {}), KeychainStatus::kSuccess);
  EXPECT_EQ(Read(keychain, "s", "").size(), 0u);
  // Exactly the maximum length is accepted, and one byte more gives kParam and leaves the stored
  // item unchanged.
  const std::vector<std::uint8_t> big(kKeychainMaxDataLength, 0x41);
  EXPECT_EQ(keychain.add("s", "big", big), KeychainStatus::kSuccess);
  EXPECT_EQ(Read(keychain, "s", "big"), big);
  const std::vector<std::uint8_t> tooBig(kKeychainMaxDataLength + 1, 0x41);
  EXPECT_EQ(keychain.update("s", "big", tooBig), KeychainStatus::kParam);
  EXPECT_EQ(Read(keychain, "s", "big"), big);
  // The name limit applies to both service and account, and it is checked even when copyMatching
  // has no output buffer.
  const std::string longName(kKeychainMaxNameLength + 1, 'n');
  EXPECT_EQ(keychain.add(longName, "a", Bytes("x")), KeychainStatus::kParam);
  EXPECT_EQ(keychain.copyMatching("s", longName, nullptr), KeychainStatus::kParam);
}

TEST_F(KeychainTest, FilesAre0600InA0700FolderAndNamedByDigest) {
  ::umask(0);  // the modes must not depend on the caller's umask
  // The service and account contain slashes and dots, yet the file name is a 64-character
  // lowercase hex digest, so neither value ever becomes part of a path.
  ASSERT_EQ(keychain.add("../../etc/passwd", "/x", Bytes("secret-bytes")), KeychainStatus::kSuccess);
  ::umask(022);
  const fs::path folder = home.folder();
  EXPECT_EQ(ModeOf(folder), 0700u);
  // The folder's parent must also be created with mode 0700.
  EXPECT_EQ(ModeOf(folder.parent_path()), 0700u);
  const std::string name = FileKeychain::ItemFileName("../../etc/passwd", "/x");
  ASSERT_EQ(name.size(), 64u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ModeOf(folder / name), 0600u);
  for (const auto& p : FilesIn(folder)) EXPECT_EQ(ModeOf(p), 0600u) << p;
  EXPECT_EQ(FilesIn(folder).size(), 2u);  // the item and the lock file, no temporaries
  EXPECT_EQ(keychain.update("../../etc/passwd", "/x", Bytes("next")), KeychainStatus::kSuccess);
  EXPECT_EQ(ModeOf(folder / name), 0600u);
}

TEST_F(KeychainTest, RefusesUnsafeFolders) {
  ASSERT_EQ(keychain.add("s", "a", Bytes("v")), KeychainStatus::kSuccess);
  const fs::path folder = home.folder();
  const fs::path moved = folder.parent_path() / "elsewhere";

  // The item folder replaced by a link to a folder that holds the item.
  fs::rename(folder, moved);
  // A link stands at the folder's name and points to a real folder that holds a valid item.
  fs::create_directory_symlink(moved, folder);
  // Reading and adding both refuse through the link with kNotAvailable, even though the data
  // behind it is intact.
  EXPECT_EQ(keychain.copyMatching("s", "a", nullptr), KeychainStatus::kNotAvailable);
  EXPECT_EQ(keychain.add("s", "b", Bytes("v")), KeychainStatus::kNotAvailable);
  fs::remove(folder);
  fs::rename(moved, folder);
  EXPECT_EQ(Read(keychain, "s", "a"), Bytes("v"));

  // Group- or world-writable folders, ours or its parent.
  for (const fs::path& p : {folder, folder.parent_path()}) {
    ASSERT_EQ(::chmod(p.c_str(), 0770), 0);
    EXPECT_EQ(keychain.copyMatching("s", "a", nullptr), KeychainStatus::kNotAvailable) << p;
    EXPECT_EQ(keychain.update("s", "a", Bytes("w")), KeychainStatus::kNotAvailable) << p;
    ASSERT_EQ(::chmod(p.c_str(), 0702), 0);
    EXPECT_EQ(keychain.copyMatching("s", "a", nullptr), KeychainStatus::kNotAvailable) << p;
    ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
  }
  EXPECT_EQ(Read(keychain, "s", "a"), Bytes("v"));

  // An item file that is a link, or readable by others, is not trusted.
  const fs::path item = folder / FileKeychain::ItemFileName("s", "a");
  // An item file readable by group and others is refused even though its contents are valid.
  ASSERT_EQ(::chmod(item.c_str(), 0644), 0);
  EXPECT_EQ(keychain.copyMatching("s", "a", nullptr), KeychainStatus::kNotAvailable);
  ASSERT_EQ(::chmod(item.c_str(), 0600), 0);
  const fs::path linked = folder / FileKeychain::ItemFileName("s", "link");
  // The link bears the proper digest name for another account and points at a genuine item file.
  fs::create_symlink(item, linked);
  EXPECT_EQ(keychain.copyMatching("s", "link", nullptr), KeychainStatus::kNotAvailable);

  // A relative or missing home.
  FileKeychain relative("relative/home");
  EXPECT_EQ(relative.add("s", "a", Bytes("v")), KeychainStatus::kNotAvailable);
  FileKeychain none("");
  EXPECT_EQ(none.copyMatching("s", "a", nullptr), KeychainStatus::kNotAvailable);
}

TEST_F(KeychainTest, RefusesAFolderOfAnotherOwner) {
  // Changing ownership needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  ASSERT_EQ(keychain.add("s", "a", Bytes("v")), KeychainStatus::kSuccess);
  ASSERT_EQ(::chown(home.folder().c_str(), 65534, 65534), 0);
  EXPECT_EQ(keychain.copyMatching("s", "a", nullptr), KeychainStatus::kNotAvailable);
  EXPECT_EQ(keychain.remove("s", "a"), KeychainStatus::kNotAvailable);
  // The folder is given back to root, the running user, so that only the item file has a foreign
  // owner in the second check.
  ASSERT_EQ(::chown(home.folder().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((home.folder() / FileKeychain::ItemFileName("s", "a")).c_str(), 65534, 65534), 0);
  EXPECT_EQ(keychain.copyMatching("s", "a", nullptr), KeychainStatus::kNotAvailable);
}

TEST_F(KeychainTest, DamagedItemFilesAreReportedNotReturned) {
  ASSERT_EQ(keychain.add("s", "a", Bytes("value")), KeychainStatus::kSuccess);
  const fs::path item = home.folder() / FileKeychain::ItemFileName("s", "a");
  // The valid file's bytes are kept so that each damaged variant is built from them.
  std::vector<char> original(fs::file_size(item));
  std::ifstream(item, std::ios::binary).read(original.data(), static_cast<std::streamsize>(original.size()));
  const struct {
    const char* why;
    std::vector<char> content;
  } cases[] = {
      {"empty", {}},
      {"truncated", {original.begin(), original.end() - 1}},
      {"longer", [&] { auto c = original; c.push_back('x'); return c; }()},
      {"magic", [&] { auto c = original; c[0] = 'X'; return c; }()},
      {"version", [&] { auto c = original; c[4] = 2; return c; }()},
      {"service", [&] { auto c = original; c[7] = 't'; return c; }()},
  };
  for (const auto& c : cases) {
    {
      std::ofstream out(item, std::ios::binary | std::ios::trunc);
      out.write(c.content.data(), static_cast<std::streamsize>(c.content.size()));
    }
    // Secret starts out holding "left", to prove a decode failure empties the output rather than
    // leaving old bytes in it.
    Secret data(Bytes("left"));
    EXPECT_EQ(keychain.copyMatching("s", "a", &data), KeychainStatus::kDecode) << c.why;
    EXPECT_EQ(data.size(), 0u) << c.why;
  }
}

TEST_F(KeychainTest, HooksForceFailuresOfChosenOperations) {
  ASSERT_EQ(keychain.add("s", "a", Bytes("v")), KeychainStatus::kSuccess);
  // Reads are let through with kSuccess; every other operation returns the hook's status unchanged
  // to the caller, and the item keeps its value.
  hooks->beforeOperation = [](KeychainOperation op) {
    return op == KeychainOperation::kCopyMatching ? KeychainStatus::kSuccess
                                                  : static_cast<KeychainStatus>(-25308);
  };
  EXPECT_EQ(Code(keychain.update("s", "a", Bytes("w"))), -25308);
  EXPECT_EQ(Code(keychain.remove("s", "a")), -25308);
  EXPECT_EQ(Read(keychain, "s", "a"), Bytes("v"));
}

TEST_F(KeychainTest, AFailedWriteLeavesTheOldItemAndNoTemporaryFile) {
  ASSERT_EQ(keychain.add("s", "a", Bytes("old")), KeychainStatus::kSuccess);
  int calls = 0;
  // Returning false makes the write stop after the temporary file is written; both update and add
  // reach this point, hence two calls.
  hooks->afterTemporaryWritten = [&] {
    ++calls;
    // The new bytes are complete on disk beside the item at this point.
    EXPECT_EQ(FilesIn(home.folder()).size(), 3u);
    return false;
  };
  EXPECT_EQ(keychain.update("s", "a", Bytes("new")), KeychainStatus::kIO);
  EXPECT_EQ(keychain.add("s", "b", Bytes("new")), KeychainStatus::kIO);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Read(keychain, "s", "a"), Bytes("old"));
  EXPECT_EQ(Read(keychain, "s", "b", KeychainStatus::kItemNotFound).size(), 0u);
  // Afterwards only the item and the lock file remain, with no temporary file left behind.
  EXPECT_EQ(FilesIn(home.folder()).size(), 2u);
}

TEST_F(KeychainTest, AWriterKilledMidWriteLeavesTheOldItemIntact) {
  ASSERT_EQ(keychain.add("s", "a", Bytes("old")), KeychainStatus::kSuccess);
  // The child kills itself with SIGKILL once the temporary file is written, so no cleanup code can
  // run.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto dying = std::make_shared<KeychainTestHooks>();
    dying->afterTemporaryWritten = [] {
      ::raise(SIGKILL);
      return true;
    };
    FileKeychain k(home.path(), dying);
    (void)k.update("s", "a", Bytes("new"));
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(Read(keychain, "s", "a"), Bytes("old"));
  // The dead writer's temporary file holds the new bytes; the next writer removes it.
  EXPECT_EQ(FilesIn(home.folder()).size(), 3u);
  // The count stays at 3: item a, the new item b and the lock file, with the dead writer's
  // temporary file removed.
  EXPECT_EQ(keychain.add("s", "b", Bytes("b")), KeychainStatus::kSuccess);
  EXPECT_EQ(FilesIn(home.folder()).size(), 3u);
  for (const auto& p : FilesIn(home.folder())) {
    // Temporary files are recognised by the ".tmp-" prefix on their name.
    EXPECT_FALSE(p.filename().string().starts_with(".tmp-")) << p;
  }
}

// The command-line tool, run as a user would with HOME pointing at the test home.
struct ToolRun {
  int exitCode = -1;
  std::string out, err;
};

// Runs the tool with one argument vector and standard input, and returns its exit code and
// captured output.
ToolRun RunTool(const std::string& home, std::vector<std::string> args, const std::string& input = "") {
  int outPipe[2], errPipe[2], inPipe[2];
  // O_CLOEXEC keeps stray pipe ends out of the child; only the dup2 copies on descriptors 0, 1 and
  // 2 survive exec.
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(inPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  args.insert(args.begin(), QV_KEYCHAIN_TOOL);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string homeVar = "HOME=" + home;
  // The environment holds only HOME, so the tool sees no other variables from the test process.
  char* envp[] = {homeVar.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, QV_KEYCHAIN_TOOL, &actions, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(inPipe[0]);
  // The parent closes its copies of the child's ends first, so reading output sees end of file
  // once the child exits.
  EXPECT_EQ(::write(inPipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(inPipe[1]);
  ToolRun run;
  for (auto [fd, text] : {std::pair{outPipe[0], &run.out}, std::pair{errPipe[0], &run.err}}) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal is reported as -1.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST_F(KeychainTest, ToolAddsFindsAndDeletesWithoutEchoingTheData) {
  const std::string hex = "00ff10abcdef";
  // -X takes the data as hex, and a successful add prints nothing on either stream.
  auto r = RunTool(home.path(), {"add-generic-password", "-s", "svc", "-a", "acct", "-X", hex});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(Read(keychain, "svc", "acct"), (std::vector<std::uint8_t>{0x00, 0xff, 0x10, 0xab, 0xcd, 0xef}));

  r = RunTool(home.path(), {"add-generic-password", "-s", "svc", "-a", "acct", "-X", "0102"});
  // A second add of the same item without -U exits with 45.
  EXPECT_EQ(r.exitCode, 45);

  r = RunTool(home.path(), {"find-generic-password", "-s", "svc", "-a", "acct"});
  EXPECT_EQ(r.exitCode, 0);
  // Without -w or -W, find prints the service, account and length but never the data.
  EXPECT_EQ(r.out, "service: \"svc\"\naccount: \"acct\"\nlength: 6\n");

  r = RunTool(home.path(), {"find-generic-password", "-s", "svc", "-a", "acct", "-w"});
  EXPECT_EQ(r.out, hex + "\n");
  r = RunTool(home.path(), {"find-generic-password", "-s", "svc", "-a", "acct", "-W"});
  EXPECT_EQ(r.out, "AP8Qq83v\n");

  // Base64 from standard input replaces the item with -U.
  r = RunTool(home.path(), {"add-generic-password", "-s", "svc", "-a", "acct", "-B", "-", "-U"}, "AP8=\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Read(keychain, "svc", "acct"), (std::vector<std::uint8_t>{0x00, 0xff}));

  r = RunTool(home.path(), {"delete-generic-password", "-s", "svc", "-a", "acct"});
  EXPECT_EQ(r.exitCode, 0);
  r = RunTool(home.path(), {"find-generic-password", "-s", "svc", "-a", "acct", "-w"});
  // A missing item exits with 44, prints nothing on standard output and shows the status code on
  // standard error.
  EXPECT_EQ(r.exitCode, 44);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("-25300"), std::string::npos) << r.err;
}

TEST_F(KeychainTest, ToolRefusesMalformedDataAndArguments) {
  // Each row is malformed: odd or non-hex digits, bad base64, a missing data or account option,
  // both -w and -W, a data option given to find, or an unknown command.
  const std::vector<std::vector<std::string>> bad = {
      {"add-generic-password", "-s", "s", "-a", "a", "-X", "abc"},
      {"add-generic-password", "-s", "s", "-a", "a", "-X", "zz"},
      {"add-generic-password", "-s", "s", "-a", "a", "-B", "AP9="},  // stray bits
      {"add-generic-password", "-s", "s", "-a", "a", "-B", "AP8"},
      {"add-generic-password", "-s", "s", "-a", "a"},
      {"add-generic-password", "-s", "s", "-X", "00"},
      {"find-generic-password", "-s", "s", "-a", "a", "-w", "-W"},
      {"find-generic-password", "-s", "s", "-a", "a", "-X", "00"},
      {"list"},
  };
  for (const auto& args : bad) {
    auto r = RunTool(home.path(), args);
    EXPECT_EQ(r.exitCode, 2) << args.back();
  }
  // None of the rejected runs may have created the item.
  EXPECT_FALSE(fs::exists(home.folder() / FileKeychain::ItemFileName("s", "a")));
}

TEST_F(KeychainTest, ToolKeepsTheItemWhenStandardInputIsEmpty) {
  auto r = RunTool(home.path(), {"add-generic-password", "-s", "svc", "-a", "acct", "-X", "00ff"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* kind : {"-X", "-B"}) {
    // A "-" argument reads the data from standard input; completely empty input is refused with
    // exit 2 and "no data", and the item is kept.
    r = RunTool(home.path(), {"add-generic-password", "-s", "svc", "-a", "acct", kind, "-", "-U"}, "");
    EXPECT_EQ(r.exitCode, 2) << kind;
    EXPECT_NE(r.err.find("no data"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Read(keychain, "svc", "acct"), (std::vector<std::uint8_t>{0x00, 0xff}));

  // An empty line is data: an explicitly empty item.
  r = RunTool(home.path(), {"add-generic-password", "-s", "svc", "-a", "acct", "-X", "-", "-U"}, "\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The single newline gives an item of zero bytes.
  EXPECT_EQ(Read(keychain, "svc", "acct"), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace qv::platform
