/*
 * Tests three groups of store checks against real files and values. Checked takes an open
 * descriptor and either returns its stat or fails with UNSAFE_STAGING. Same decides whether two
 * stat results describe one unchanged file, and Shape and Match vet JSON values. Each table row
 * builds a fresh entry in a temporary folder, sets its mode, ACL and link count, opens it without
 * following links, and compares the verdict with the row's expectation. CodeOf turns a thrown
 * failure into its code and gives an empty string when the call returns.
 */
#include "helper/downloads/store/checks.h"

#include "helper/downloads/failure.h"
#include "support.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::downloads {
namespace {

using namespace qv::downloads::testing;

enum class Kind { kFile, kDirectory };

// One row of the Checked table. askDirectory is the kind Checked is told to expect, and exactMode
// is whether it demands the exact mode. safe is whether Checked must accept the entry.
struct CheckedCase {
  const char* name;
  Kind kind;
  mode_t mode;
  bool askDirectory;
  bool exactMode;
  const char* acl;  // access ACL, nullptr: none
  bool secondLink;
  bool safe;
};

class CheckedTable : public ::testing::TestWithParam<CheckedCase> {};

// A safe verdict must return the same stat the test reads from the same descriptor; any other
// verdict must throw UNSAFE_STAGING.
TEST_P(CheckedTable, Verdict) {
  const CheckedCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "entry";
  if (c.kind == Kind::kDirectory) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // The explicit chmod gives the directory the row's mode, which mkdir's own mode argument would
    // have had masked by the process umask.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
  } else {
    WriteFile(path, "x", c.mode);
  }
  // The ACL is applied before the open, so the descriptor sees it. The two named-user rows differ
  // only in whether that entry grants read.
  if (c.acl != nullptr) SetAcl(path, ACL_TYPE_ACCESS, c.acl);
  if (c.secondLink) {
    // A second hard link raises the link count to 2, which FileTwoLinks expects Checked to refuse
    // even though the mode is exact.
    ASSERT_EQ(::link(path.c_str(), (dir / "again").c_str()), 0);
  }
  // O_NOFOLLOW makes the open fail on a symbolic link, so the descriptor is the entry itself.
  ScopedFD fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  if (c.safe) {
    struct stat expected {};
    ASSERT_EQ(::fstat(fd.get(), &expected), 0);
    const struct stat got = Checked(fd.get(), c.askDirectory, c.exactMode);
    EXPECT_TRUE(Same(got, expected));
  } else {
    EXPECT_EQ(CodeOf([&] { (void)Checked(fd.get(), c.askDirectory, c.exactMode); }), "UNSAFE_STAGING");
  }
}

// With exactMode, a file must be 0600 and a directory 0700, so 0644, 0400 and 0750 fail; without
// exactMode, 0644 passes. A kind other than the one asked for fails. A named-user ACL entry that
// allows read fails even without exactMode, while one granting nothing passes.
INSTANTIATE_TEST_SUITE_P(
    Store, CheckedTable,
    ::testing::Values(
        CheckedCase{"File0600", Kind::kFile, 0600, false, true, nullptr, false, true},
        CheckedCase{"File0644Exact", Kind::kFile, 0644, false, true, nullptr, false, false},
        CheckedCase{"File0644Loose", Kind::kFile, 0644, false, false, nullptr, false, true},
        CheckedCase{"File0400Exact", Kind::kFile, 0400, false, true, nullptr, false, false},
        CheckedCase{"FileTwoLinks", Kind::kFile, 0600, false, true, nullptr, true, false},
        CheckedCase{"FileAsDirectory", Kind::kFile, 0600, true, true, nullptr, false, false},
        CheckedCase{"Directory0700", Kind::kDirectory, 0700, true, true, nullptr, false, true},
        CheckedCase{"Directory0750Exact", Kind::kDirectory, 0750, true, true, nullptr, false, false},
        CheckedCase{"DirectoryAsFile", Kind::kDirectory, 0700, false, true, nullptr, false, false},
        CheckedCase{"FileNamedEntryGrantingNothing", Kind::kFile, 0600, false, true,
                    "u::rw,u:nobody:---,g::---,m::---,o::---", false, true},
        CheckedCase{"FileNamedEntryAllowingRead", Kind::kFile, 0600, false, false,
                    "u::rw,u:nobody:r--,g::---,m::---,o::---", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoreChecks, CheckedRefusesBadDescriptorAndOtherOwners) {
  // A descriptor of -1 is refused with the same code, not with some other error.
  EXPECT_EQ(CodeOf([] { (void)Checked(-1, false, true); }), "UNSAFE_STAGING");
  // A file of root's, seen by an unprivileged user: the owner rule alone refuses it.
  if (::getuid() == 0) GTEST_SKIP() << "runs as root: every root-owned file is the caller's own";
  ScopedFD fd(::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(CodeOf([&] { (void)Checked(fd.get(), false, false); }), "UNSAFE_STAGING");
}

TEST(StoreChecks, SameComparesTheFileNotItsGroupOrAccessTime) {
  struct stat base {};
  base.st_dev = 1;
  base.st_ino = 2;
  base.st_mode = S_IFREG | 0600;
  base.st_nlink = 1;
  base.st_uid = 1000;
  base.st_gid = 1000;
  base.st_size = 10;
  base.st_mtim = {100, 5};
  base.st_ctim = {200, 6};
  base.st_atim = {300, 7};
  // Changing the group and the access time leaves Same true, so neither field takes part in the
  // comparison.
  EXPECT_TRUE(Same(base, base));
  struct stat unrelated = base;
  unrelated.st_gid = 7;
  unrelated.st_atim = {1, 1};
  EXPECT_TRUE(Same(base, unrelated));

  // Each change touches one field that must matter: device, inode, a permission bit, the file
  // type, link count, owner, size, and each half of both the modification and status-change times.
  // Every one of them must make Same false.
  void (*const changes[])(struct stat&) = {
      [](struct stat& s) { s.st_dev++; },          [](struct stat& s) { s.st_ino++; },
      [](struct stat& s) { s.st_mode ^= 0040; },   [](struct stat& s) { s.st_mode = S_IFDIR | 0600; },
      [](struct stat& s) { s.st_nlink++; },        [](struct stat& s) { s.st_uid++; },
      [](struct stat& s) { s.st_size++; },         [](struct stat& s) { s.st_mtim.tv_sec++; },
      [](struct stat& s) { s.st_mtim.tv_nsec++; }, [](struct stat& s) { s.st_ctim.tv_sec++; },
      [](struct stat& s) { s.st_ctim.tv_nsec++; },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    struct stat other = base;
    changes[i](other);
    EXPECT_FALSE(Same(base, other)) << "change " << i;
  }
}

TEST(StoreChecks, SameSeesAnInPlaceRewrite) {
  TempDir dir;
  const std::string path = dir / "f";
  WriteFile(path, "abc");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  // Moves the modification time 10 s back and leaves the access time alone (UTIME_OMIT). The
  // rewrite below is then sure to set a different mtime even if both writes fall in one clock
  // tick; the second stat records the moved time.
  const struct timespec earlier[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec - 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), earlier, 0), 0);
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  WriteFile(path, "xyz");  // same size, new contents and times
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // With equal sizes, the times are the only difference Same can see.
  ASSERT_EQ(after.st_size, before.st_size);
  EXPECT_FALSE(Same(before, after));
}

TEST(StoreChecks, ShapeRequiresExactlyTheKeys) {
  const nlohmann::json ab = {{"a", 1}, {"b", nullptr}};
  // Key order in the list does not matter, and a key with a null value still counts as present.
  EXPECT_EQ(CodeOf([&] { Shape(ab, {"a", "b"}); }), "");
  EXPECT_EQ(CodeOf([&] { Shape(ab, {"b", "a"}); }), "");
  const struct {
    nlohmann::json value;
    std::initializer_list<std::string_view> keys;
  } refused[] = {
      {ab, {"a"}},
      {ab, {"a", "b", "c"}},
      {ab, {"a", "c"}},
      {ab, {"a", "a"}},
      {nlohmann::json::array({"a", "b"}), {"a", "b"}},
      {nlohmann::json("a"), {"a"}},
      {nlohmann::json(), {}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(CodeOf([&] { Shape(c.value, c.keys); }), "INVALID_REQUEST") << c.value.dump();
  }
  // An empty object with an empty key list is accepted, unlike the null value above.
  EXPECT_EQ(CodeOf([] { Shape(nlohmann::json::object(), {}); }), "");
}

TEST(StoreChecks, MatchCoversWholeValueUnlessMultiLine) {
  const std::string hex32(32, 'a');
  const struct {
    nlohmann::json value;
    const char* pattern;
    bool match;
  } cases[] = {
      {hex32, "^[a-f0-9]{32}$", true},
      {hex32 + "\n", "^[a-f0-9]{32}$", false},  // ICU's $ alone would accept this
      {hex32 + "\r\n", "^[a-f0-9]{32}$", false},
      {hex32 + "\u2028", "^[a-f0-9]{32}$", false},
      {"\n" + hex32, "^[a-f0-9]{32}$", false},
      {hex32.substr(1), "^[a-f0-9]{32}$", false},
      {"A1.b_c-d", "^[A-Za-z0-9][A-Za-z0-9._-]{0,79}$", true},
      {".A1", "^[A-Za-z0-9][A-Za-z0-9._-]{0,79}$", false},
      {42, "^[0-9]+$", false},
      {nullptr, "^.*$", false},
      {nlohmann::json::array({"a"}), "^.*$", false},
      {"Status: ok\n   1. Vendor Installer: QV (Q7TZ3KX2WM)  \n", "(?m)^\\s*1\\.\\s+Vendor Installer: QV \\(Q7TZ3KX2WM\\)\\s*$", true},
      {"   1. Vendor Installer: Other\n", "(?m)^\\s*1\\.\\s+Vendor Installer: QV \\(Q7TZ3KX2WM\\)\\s*$", false},
      {"x\nSigned with a trusted timestamp on: 2026-01-01\ny", "(?m)^\\s*Signed with a trusted timestamp on:\\s+[^\\r\\n]+$", true},
      {"Signed with a trusted timestamp on:\n", "(?m)^\\s*Signed with a trusted timestamp on:\\s+[^\\r\\n]+$", false},
      {"abc", "([", false},  // a pattern that does not compile never matches
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Match(c.value, c.pattern), c.match) << c.value.dump() << " ~ " << c.pattern;
  }
}

}  // namespace
}  // namespace qv::downloads
