// Reading, checking and laying the payload archives of a component.
#include "platform/pkg/cpio.h"
#include "platform/pkg/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace qv::pkg {
namespace {

namespace fs = std::filesystem;

// One archive member as handed to GzipCpioWriter: the name as stored, full st_mode bits including
// the file type, and the content.
struct Entry {
  std::string name;
  unsigned mode;
  std::string data;  // a file's bytes or a link's target
};

// Each test gets a fresh folder under /tmp that holds the archives it writes and an install root
// named root, and the folder is removed whole afterwards.
class PayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/qv-install-test.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    root_ = dir_ + "/root";
    fs::create_directory(root_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a gzip'd cpio archive of the entries; returns its path.
  std::string Archive(const std::vector<Entry>& entries) {
    // count_ gives every archive a new name, so a test can build several without overwriting one
    // that is still in use.
    const std::string path = dir_ + "/archive." + std::to_string(count_++);
    GzipCpioWriter w(path, 6);
    for (const Entry& e : entries) w.add(e.name, e.mode, ::getuid(), ::getgid(), e.data);
    w.finish();
    return path;
  }

  // Runs f on the archive's descriptor and size.
  template <typename F>
  auto With(const std::string& path, F f) {
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void, and this one returns f's result.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    EXPECT_TRUE(fd && ::fstat(fd.get(), &st) == 0);
    return f(fd.get(), static_cast<std::uint64_t>(st.st_size));
  }

  // Checks the whole archive, from offset 0 for its full size, and returns the entries the checker
  // accepted; a refusal surfaces as a thrown PkgError.
  std::vector<LaidEntry> Check(const std::vector<Entry>& entries) {
    return With(Archive(entries), [](int fd, std::uint64_t size) { return CheckPayload(fd, 0, size); });
  }

  void Lay(const std::vector<Entry>& entries) {
    With(Archive(entries), [&](int fd, std::uint64_t size) {
      // The payload is checked first, so a refused archive throws before LayPayload runs.
      CheckPayload(fd, 0, size);
      LayPayload(fd, 0, size, root_, false);
      return 0;
    });
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string dir_, root_;
  int count_ = 0;
};

// Every archive here starts with the payload root "." as a folder; a root that is not a folder is
// refused below.
const Entry kRoot{".", S_IFDIR | 0755, ""};

TEST_F(PayloadTest, AcceptsFoldersFilesAndLinksInside) {
  // Names with and without a leading "./" are both accepted. A link may climb with .. as long as
  // it ends inside: "../Library/./a.txt" seen from Library resolves back to Library/a.txt.
  const auto entries = Check({kRoot,
                              {"./Library", S_IFDIR | 0750, ""},
                              {"./Library/a.txt", S_IFREG | 0640, "abc"},
                              {"./Library/current", S_IFLNK | 0755, "a.txt"},
                              {"./Library/up", S_IFLNK | 0755, "../Library/./a.txt"},
                              {"Applications/X.app/Contents/Info.plist", S_IFREG | 0644, "<plist/>"}});
  ASSERT_EQ(entries.size(), 6u);
  // The root entry "." comes back as an empty path, and "./Library/a.txt" loses its "./", so paths
  // are relative to the install root.
  EXPECT_EQ(entries[0].path, "");
  EXPECT_EQ(entries[2].path, "Library/a.txt");
  EXPECT_EQ(entries[2].mode, S_IFREG | 0640u);
  EXPECT_EQ(entries[3].link, "a.txt");
  EXPECT_EQ(entries[5].path, "Applications/X.app/Contents/Info.plist");
}

TEST_F(PayloadTest, RefusesEntriesThatCouldLeaveTheInstallLocation) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* message;
  };
  // Each case pairs entries with a fragment of the expected error text. "../root/x" is refused
  // even though it would land back in a folder named root. A path below a link is caught whether
  // the link comes before or after it.
  const std::vector<Case> cases = {
      {"absolute", {kRoot, {"/etc/x", S_IFREG | 0644, "x"}}, "absolute path"},
      {"dot-dot", {kRoot, {"./a/../../x", S_IFREG | 0644, "x"}}, "\"..\""},
      {"empty component", {kRoot, {"./a//x", S_IFREG | 0644, "x"}}, "malformed"},
      {"dot component", {kRoot, {"./a/./x", S_IFREG | 0644, "x"}}, "malformed"},
      {"absolute link", {kRoot, {"./l", S_IFLNK | 0755, "/etc"}}, "link leaving"},
      {"climbing link", {kRoot, {"./a/l", S_IFLNK | 0755, "../../etc"}}, "link leaving"},
      {"link climbing then back", {kRoot, {"./l", S_IFLNK | 0755, "../root/x"}}, "link leaving"},
      {"through a link", {kRoot, {"./l", S_IFLNK | 0755, "a"}, {"./l/x", S_IFREG | 0644, "x"}}, "below a link"},
      {"link after its contents", {kRoot, {"./l/x", S_IFREG | 0644, "x"}, {"./l", S_IFLNK | 0755, "a"}},
       "below a link"},
      {"fifo", {kRoot, {"./p", S_IFIFO | 0644, ""}}, "kind of entry"},
      {"device", {kRoot, {"./d", S_IFCHR | 0644, ""}}, "kind of entry"},
      {"twice", {kRoot, {"./x", S_IFREG | 0644, "1"}, {"x", S_IFREG | 0644, "2"}}, "twice"},
      {"root not a folder", {{".", S_IFREG | 0644, "x"}}, "root entry"},
  };
  for (const Case& c : cases) {
    try {
      Check(c.entries);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const PkgError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST_F(PayloadTest, RefusesDamagedArchives) {
  // 100000 identical bytes make a stream long enough that cutting it in half or changing its
  // middle byte lands inside the compressed data.
  const std::string good = Archive({kRoot, {"./a", S_IFREG | 0644, std::string(100000, 'a')}});
  const std::string bytes = Read(good);
  // Writes the damaged bytes to one path and checks them from offset with length size - offset.
  // For example, offset 1 skips the first gzip byte and must still be refused.
  auto refused = [&](const std::string& damaged, std::uint64_t offset = 0) {
    const std::string path = dir_ + "/damaged";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
    EXPECT_THROW(With(path, [&](int fd, std::uint64_t size) { return CheckPayload(fd, offset, size - offset); }),
                 PkgError);
  };
  refused(bytes.substr(0, bytes.size() / 2));   // cut short
  refused("not a gzip stream at all");
  refused(bytes, 1);                            // read from the wrong offset
  std::string flipped = bytes;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  refused(flipped);
  // Valid gzip streams whose content is not an odc cpio archive.
  for (const std::string& content : {std::string("070707") + std::string(70, '9'),  // digits beyond octal
                                     std::string("070701") + std::string(70, '0'),  // another cpio format
                                     std::string("070707") + std::string(70, '0')}) {  // a name of size 0
    const std::string path = dir_ + "/junk";
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    gzwrite(gz, content.data(), static_cast<unsigned>(content.size()));
    gzclose(gz);
    EXPECT_THROW(With(path, [](int fd, std::uint64_t size) { return CheckPayload(fd, 0, size); }), PkgError)
        << content;
  }
  // A name longer than the bound.
  EXPECT_THROW(Check({kRoot, {"./" + std::string(kMaxCpioName + 1, 'n'), S_IFREG | 0644, "x"}}), PkgError);
  // The link target is one byte over kMaxCpioLink, like the name one byte over kMaxCpioName above.
  EXPECT_THROW(Check({kRoot, {"./l", S_IFLNK | 0755, std::string(kMaxCpioLink + 1, 'l')}}), PkgError);
}

TEST_F(PayloadTest, LaysModesLinksAndReplacesFilesByRename) {
  fs::create_directory(root_ + "/Library");
  std::ofstream(root_ + "/Library/a.txt") << "old";
  // A second hard link to the existing file is kept outside the root. If laying rewrote the file
  // in place, old-name would read "new" too.
  ASSERT_EQ(::link((root_ + "/Library/a.txt").c_str(), (dir_ + "/old-name").c_str()), 0);
  // Library/Sub and Library/Sub/deep have no entries of their own, so they are created on the way
  // to f and come out with mode 0755.
  Lay({kRoot,
       {"./Library/a.txt", S_IFREG | 0640, "new"},
       {"./Library/current", S_IFLNK | 0755, "a.txt"},
       {"./Library/Sub/deep/f", S_IFREG | 0600, "f"},
       {"./Library/Mode", S_IFDIR | 0711, ""}});
  EXPECT_EQ(Read(root_ + "/Library/a.txt"), "new");
  EXPECT_EQ(Read(dir_ + "/old-name"), "old");  // the old file was replaced, not rewritten
  EXPECT_EQ(fs::status(root_ + "/Library/a.txt").permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(fs::read_symlink(root_ + "/Library/current"), "a.txt");
  EXPECT_EQ(fs::status(root_ + "/Library/Sub").permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(Read(root_ + "/Library/Sub/deep/f"), "f");
  EXPECT_EQ(fs::status(root_ + "/Library/Mode").permissions(), static_cast<fs::perms>(0711));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ + "/Library")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Only the four laid names remain, so nothing is left behind from replacing a.txt.
  EXPECT_EQ(names, (std::vector<std::string>{"Mode", "Sub", "a.txt", "current"}));
}

TEST_F(PayloadTest, NeverLaysThroughALinkAlreadyThere) {
  fs::create_directory(dir_ + "/outside");
  // Library in the root is already a link to a folder outside it. Laying a file below it or a
  // folder at it must throw, and outside must stay empty.
  fs::create_directory_symlink(dir_ + "/outside", root_ + "/Library");
  EXPECT_THROW(Lay({kRoot, {"./Library/x", S_IFREG | 0644, "x"}}), PkgError);
  EXPECT_THROW(Lay({kRoot, {"./Library", S_IFDIR | 0755, ""}}), PkgError);
  EXPECT_TRUE(fs::is_empty(dir_ + "/outside"));
  // A file never replaces a folder.
  fs::create_directory(root_ + "/Folder");
  // A file entry at the path of an existing folder throws and leaves the folder in place and
  // empty.
  EXPECT_THROW(Lay({kRoot, {"./Folder", S_IFREG | 0644, "x"}}), PkgError);
  EXPECT_TRUE(fs::is_directory(root_ + "/Folder"));
  EXPECT_TRUE(fs::is_empty(root_ + "/Folder"));
}

TEST(ApplicationBundles, TopmostBundlesOnly) {
  // Only path and mode matter here; the other fields are zero or empty.
  auto e = [](const char* path, unsigned mode) { return LaidEntry{path, mode, 0, 0, ""}; };
  const std::vector<LaidEntry> entries = {
      e("", S_IFDIR | 0755),
      e("Applications/A.app/Contents/Info.plist", S_IFREG | 0644),
      e("Applications/A.app/Contents/Helpers/B.app", S_IFDIR | 0755),
      e("Applications/C.app", S_IFDIR | 0755),
      e("Library/not.app", S_IFREG | 0644),
      e("Library/.app/x", S_IFREG | 0644),
  };
  // A.app is reported although no entry names it directly, only a file below it. C.app is reported
  // too, while B.app nested in A.app and both entries under Library are left out.
  EXPECT_EQ(ApplicationBundles(entries), (std::vector<std::string>{"Applications/A.app", "Applications/C.app"}));
}

}  // namespace
}  // namespace qv::pkg
