/*
 * Tests receipt storage: writing a receipt and reading it back, refusing identifiers that could
 * name files outside the folder, treating unreadable or mismatched files as absent, and the plist
 * that PackageInfoPlist produces. It also tests the answers of the pkgutil tool built for tests.
 * Each test works in its own temporary root, with the receipts folder at private/var/db/receipts
 * below it. The tool is copied into that root's usr/sbin and run there, while ReceiptCommand is
 * called directly to check that only root may forget.
 */
#include "platform/pkg/receipts.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qv::pkg {
namespace {

namespace fs = std::filesystem;

class Receipts : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qv-receipts-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    folder_ = root_ + "/private/var/db/receipts";
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A receipt with fixed fields in which only the identifier varies, so tests can write several
  // that differ only in name.
  Receipt Sample(const std::string& id = "com.example.components") {
    Receipt r;
    r.packageIdentifier = id;
    r.packageVersion = "1.2.0";
    r.installPrefixPath = "";
    r.installTime = 1765000000;
    r.packageFileName = "Example.pkg";
    r.installProcessName = "installer";
    r.paths = {".", "Library", "Library/Example", "Library/Example/tool"};
    return r;
  }

  // The built tool, copied into a sysroot of the test's own, run with argv.
  ReceiptAnswer Tool(const std::vector<std::string>& args) {
    const std::string tool = root_ + "/usr/sbin/pkgutil";
    if (!fs::exists(tool)) {
      fs::create_directories(root_ + "/usr/sbin");
      fs::copy_file(QV_STAND_IN_PKGUTIL, tool);
    }
    std::string outPath = root_ + "/out", errPath = root_ + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    char* env[] = {nullptr};
    pid_t pid = 0;
    ReceiptAnswer a{-1, "", ""};
    if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, raw.data(), env) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      a.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream o(outPath), e(errPath);
    a.out.assign(std::istreambuf_iterator<char>(o), {});
    a.err.assign(std::istreambuf_iterator<char>(e), {});
    return a;
  }

  std::string root_, folder_;
};

TEST_F(Receipts, WrittenReceiptReadsBack) {
  ASSERT_EQ(WriteReceipt(folder_, Sample()), ReceiptError::kNone);
  auto r = ReadReceipt(folder_, "com.example.components");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packageVersion, "1.2.0");
  EXPECT_EQ(r->installTime, 1765000000);
  EXPECT_EQ(r->paths, Sample().paths);
  struct stat st {};
  ASSERT_EQ(::stat((folder_ + "/com.example.components.plist").c_str(), &st), 0);
  // Only the permission bits are compared, and the receipt must be 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

TEST_F(Receipts, RefusesIdentifiersThatLeaveTheFolder) {
  // Each identifier is refused both for writing and for reading: empty, dot names, names with a
  // slash, a leading dot or a space, and 256 characters.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a/b", ".hidden", std::string(256, 'a'), "a b"}) {
    EXPECT_EQ(WriteReceipt(folder_, Sample(id)), ReceiptError::kInvalidIdentifier) << id;
    EXPECT_FALSE(ReadReceipt(folder_, id)) << id;
  }
}

TEST_F(Receipts, UnreadableReceiptsAreNoReceipts) {
  ASSERT_EQ(WriteReceipt(folder_, Sample("com.example.real")), ReceiptError::kNone);
  auto put = [&](const std::string& name, const std::string& text) { std::ofstream(folder_ + "/" + name) << text; };
  fs::create_symlink(folder_ + "/com.example.real.plist", folder_ + "/com.example.link.plist");
  put("com.example.garbage.plist", "not a property list");
  put("com.example.empty.plist", "");
  fs::copy_file(folder_ + "/com.example.real.plist", folder_ + "/com.example.other.plist");  // names another id
  fs::create_directory(folder_ + "/com.example.dir.plist");
  // A link to a real receipt, text that is not a plist, an empty file, a copy whose content names
  // com.example.real, a folder and a missing file all read as no receipt, and only the real one is
  // listed.
  for (const char* id : {"com.example.link", "com.example.garbage", "com.example.empty", "com.example.other",
                         "com.example.dir", "com.example.absent"})
    EXPECT_FALSE(ReadReceipt(folder_, id)) << id;
  EXPECT_EQ(ListReceipts(folder_), std::vector<std::string>{"com.example.real"});
}

TEST_F(Receipts, PackageInfoPlistIsWhatTheEngineReads) {
  std::string xml = PackageInfoPlist(Sample());
  plist_t raw = nullptr;
  // raw starts null, so a parse that yields nothing fails the next check.
  plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &raw);
  ASSERT_NE(raw, nullptr);
  // Returns a key's string value, or "<missing>" when the key is absent or not a string, so a
  // wrong type shows up as a mismatch.
  auto text = [&](const char* key) {
    plist_t n = plist_dict_get_item(raw, key);
    uint64_t len = 0;
    const char* p = n && plist_get_node_type(n) == PLIST_STRING ? plist_get_string_ptr(n, &len) : nullptr;
    return p ? std::string(p, len) : std::string("<missing>");
  };
  EXPECT_EQ(text("pkgid"), "com.example.components");
  EXPECT_EQ(text("pkg-version"), "1.2.0");
  EXPECT_EQ(text("volume"), "/");
  EXPECT_EQ(text("install-location"), "");
  plist_free(raw);
}

TEST_F(Receipts, ToolAnswers) {
  // b is written before a, yet --pkgs is expected to list a first: alphabetical order, not the
  // order of writing.
  ASSERT_EQ(WriteReceipt(folder_, Sample("com.example.b")), ReceiptError::kNone);
  ASSERT_EQ(WriteReceipt(folder_, Sample("com.example.a")), ReceiptError::kNone);
  // Any lookup of a missing receipt answers with this line on standard error and status 1. An
  // identifier that climbs out of the folder gets the same answer with its own text quoted.
  const std::string none = "No receipt for 'com.example.none' found at '/'.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--pkgs"}, 0, "com.example.a\ncom.example.b\n", ""},
      {{"--pkg-info", "com.example.a"}, 0,
       "package-id: com.example.a\nversion: 1.2.0\nvolume: /\nlocation: \ninstall-time: 1765000000\n", ""},
      {{"--files", "com.example.a"}, 0, ".\nLibrary\nLibrary/Example\nLibrary/Example/tool\n", ""},
      {{"--pkg-info-plist", "com.example.none"}, 1, "", none},
      {{"--pkg-info", "com.example.none"}, 1, "", none},
      {{"--files", "com.example.none"}, 1, "", none},
      {{"--forget", "com.example.none"}, 1, "", none},
      {{"--pkg-info-plist", "../receipts/com.example.a"}, 1, "", "No receipt for '../receipts/com.example.a' found at '/'.\n"},
      {{"--pkg-info-plist"}, 1, "", "usage: pkgutil --pkg-info-plist PACKAGE-ID\n"},
  };
  for (const auto& c : cases) {
    auto a = Tool(c.args);
    EXPECT_EQ(a.status, c.status) << c.args[0];
    EXPECT_EQ(a.out, c.out) << c.args[0];
    EXPECT_EQ(a.err, c.err) << c.args[0];
  }
  auto plistAnswer = Tool({"--pkg-info-plist", "com.example.b"});
  EXPECT_EQ(plistAnswer.status, 0);
  // The tool's plist output must equal the library's, byte for byte.
  EXPECT_EQ(plistAnswer.out, PackageInfoPlist(Sample("com.example.b")));
}

TEST_F(Receipts, ForgetIsForRootOnly) {
  ASSERT_EQ(WriteReceipt(folder_, Sample("com.example.a")), ReceiptError::kNone);
  // The last argument says whether the caller is root. When refused, the receipt stays; a second
  // forget by root finds nothing and fails with the usual message.
  auto refused = ReceiptCommand({"pkgutil", "--forget", "com.example.a"}, folder_, false);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(ReadReceipt(folder_, "com.example.a"));
  auto done = ReceiptCommand({"pkgutil", "--forget", "com.example.a"}, folder_, true);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out, "Forgot package 'com.example.a' on '/'.\n");
  EXPECT_FALSE(ReadReceipt(folder_, "com.example.a"));
  auto again = ReceiptCommand({"pkgutil", "--forget", "com.example.a"}, folder_, true);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "No receipt for 'com.example.a' found at '/'.\n");
}

}  // namespace
}  // namespace qv::pkg
