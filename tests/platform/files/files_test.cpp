/*
 * Tests the files helpers against real entries in a fresh temporary directory: the verdicts
 * InspectAcl gives for access and default ACLs, the outcomes of RenameExclusive, the names and
 * size bound of ListDirectory, and where HomeDirectory takes its path from. Each test builds its
 * entries with raw POSIX calls and hands the helpers descriptors opened through ScopedFD, not
 * paths. The ACL checks run as one parameterized test, with one AclCase row per instance named
 * after its name field.
 */
#include "platform/files/files.h"

#include "platform/posix/scoped_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace files = qv::platform::files;
using qv::platform::ScopedFD;

namespace {

// Owns a unique directory under the system temp path and removes it, with everything inside, on
// destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-files-XXXXXX").string();
    // mkdtemp rewrites the six X's in place, which is why the pattern is a writable std::string
    // and not a literal.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // Errors from remove_all go into this code and are dropped, so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // Joins with a plain slash and no normalisation, e.g. dir / "entry" gives "<path>/entry".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// open's -1 on failure is passed straight into the ScopedFD, so callers check valid() before use.
ScopedFD OpenRead(const std::string& path) { return ScopedFD(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

void MakeFile(const std::string& path) {
  // O_EXCL fails if the name already exists, and mode 0600 leaves group and other bits clear, so
  // only the ACL under test can grant anything; a failed ASSERT here returns only from this
  // helper.
  ScopedFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid()) << path;
}

// Parses the short text form and sets it as the access or default ACL; the ACL is freed before the
// result is asserted, so a failed set does not leak it.
void SetAcl(const std::string& path, acl_type_t type, const char* text) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  const int set = acl_set_file(path.c_str(), type, acl);
  acl_free(acl);
  ASSERT_EQ(set, 0) << text;
}

// One table row; when access or inheritable is null, that ACL is left unset.
struct AclCase {
  const char* name;
  bool directory;
  const char* access;       // nullptr: mode bits only
  const char* inheritable;  // default ACL, nullptr: none
  files::AclVerdict expected;
};

class AclTable : public ::testing::TestWithParam<AclCase> {};

// Makes a file or directory, applies whichever ACLs the row gives, then opens it read-only and
// checks the verdict InspectAcl computes from the descriptor.
TEST_P(AclTable, Verdict) {
  const AclCase& c = GetParam();
  TempDir dir;
  const std::string path = dir / "entry";
  if (c.directory) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  } else {
    MakeFile(path);
  }
  if (c.access != nullptr) SetAcl(path, ACL_TYPE_ACCESS, c.access);
  if (c.inheritable != nullptr) SetAcl(path, ACL_TYPE_DEFAULT, c.inheritable);
  ScopedFD fd = OpenRead(path);
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(files::InspectAcl(fd.get()), c.expected);
}

constexpr auto kNothing = files::AclVerdict::kGrantsNothing;
constexpr auto kGrants = files::AclVerdict::kGrants;

// The last argument names each instance after its row, e.g. AclTable.Verdict/NamedUserRead, which
// is why every name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Files, AclTable,
    ::testing::Values(
        AclCase{"PlainFile", false, nullptr, nullptr, kNothing},
        AclCase{"PlainDirectory", true, nullptr, nullptr, kNothing},
        // Mode-bit entries, wide open: the caller's mode rules judge them, not this.
        AclCase{"ModeBitsOnly", false, "u::rwx,g::rwx,o::rwx", nullptr, kNothing},
        AclCase{"NamedUserGrantingNothing", false, "u::rw,u:nobody:---,g::---,m::---,o::---", nullptr, kNothing},
        AclCase{"NamedGroupGrantingNothing", true, "u::rwx,g:nogroup:---,g::---,m::---,o::---", nullptr, kNothing},
        AclCase{"NamedUserRead", false, "u::rw,u:nobody:r--,g::---,m::r--,o::---", nullptr, kGrants},
        AclCase{"NamedGroupExecute", true, "u::rwx,g:nogroup:--x,g::---,m::--x,o::---", nullptr, kGrants},
        // The mask does not make a named entry safe: the entry itself allows.
        AclCase{"NamedUserWriteMaskedOff", false, "u::rw,u:nobody:-w-,g::---,m::---,o::---", nullptr, kGrants},
        AclCase{"DefaultGrantingNothing", true, nullptr, "u::---,g::---,o::---", kNothing},
        AclCase{"DefaultGrantingOwner", true, nullptr, "u::rwx,g::---,o::---", kGrants},
        AclCase{"DefaultGrantingOther", true, nullptr, "u::---,g::---,o::r--", kGrants},
        AclCase{"DefaultNamedUser", true, nullptr, "u::---,u:nobody:rwx,g::---,m::rwx,o::---", kGrants}),
    [](const auto& info) { return std::string(info.param.name); });

// A closed descriptor and an O_PATH one must both give kUnreadable rather than either other
// verdict.
TEST(Files, AclOfBadDescriptorIsUnreadable) {
  EXPECT_EQ(files::InspectAcl(-1), files::AclVerdict::kUnreadable);
  TempDir dir;
  // A path-only descriptor cannot read extended attributes: never read as safe.
  ScopedFD path(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(path.valid());
  EXPECT_EQ(files::InspectAcl(path.get()), files::AclVerdict::kUnreadable);
}

TEST(Files, RenameExclusiveNeverReplaces) {
  TempDir dir;
  ScopedFD d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  MakeFile(dir / "a");
  MakeFile(dir / "b");
  // The inode of b is recorded so the test can prove b was not replaced by a.
  struct stat before {};
  ASSERT_EQ(::stat((dir / "b").c_str(), &before), 0);

  // With b present the call reports kExists, b keeps its inode and a stays in place.
  EXPECT_EQ(files::RenameExclusive(d.get(), "a", d.get(), "b"), files::RenameResult::kExists);
  struct stat after {};
  ASSERT_EQ(::stat((dir / "b").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(::access((dir / "a").c_str(), F_OK), 0);

  // A free target name lets the move go through: a is gone and c exists.
  EXPECT_EQ(files::RenameExclusive(d.get(), "a", d.get(), "c"), files::RenameResult::kDone);
  EXPECT_NE(::access((dir / "a").c_str(), F_OK), 0);
  EXPECT_EQ(::access((dir / "c").c_str(), F_OK), 0);

  // A source that does not exist gives kFailed, not kExists or kUnsupported.
  EXPECT_EQ(files::RenameExclusive(d.get(), "missing", d.get(), "d"), files::RenameResult::kFailed);
}

TEST(Files, RenameExclusiveReportsEinvalAsUnsupported) {
  // The kernel answers EINVAL both for a file system without the exclusive rename and
  // for a directory moved into itself; either way nothing may be renamed.
  TempDir dir;
  ScopedFD d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::mkdir((dir / "x").c_str(), 0700), 0);
  // Renaming x into its own child x/y is the in-itself case, and x must still exist afterwards.
  EXPECT_EQ(files::RenameExclusive(d.get(), "x", d.get(), "x/y"), files::RenameResult::kUnsupported);
  EXPECT_EQ(::access((dir / "x").c_str(), F_OK), 0);
}

TEST(Files, ListDirectorySkipsDotsKeepsHiddenAndBounds) {
  TempDir dir;
  ScopedFD d(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // An empty directory yields an empty vector, not an empty optional.
  auto empty = files::ListDirectory(d.get(), 4);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  MakeFile(dir / ".hidden");
  MakeFile(dir / "plain");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  // A dangling link is still listed, so names come without following or checking targets.
  ASSERT_EQ(::symlink("/nonexistent", (dir / "link").c_str()), 0);
  for (int round = 0; round < 2; ++round) {  // the caller's descriptor is not consumed
    auto names = files::ListDirectory(d.get(), 4);
    ASSERT_TRUE(names.has_value());
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "link", "plain", "sub"}));
  }
  // Four entries with a bound of 3 give no result at all, while the same four with a bound of 4
  // pass, so the bound is an inclusive count.
  EXPECT_FALSE(files::ListDirectory(d.get(), 3).has_value());
  // An invalid descriptor also gives an empty optional.
  EXPECT_FALSE(files::ListDirectory(-1, 10).has_value());
}

TEST(Files, HomeDirectoryFromEnvironmentThenPasswordDatabase) {
  // The value is copied at once, because setenv may invalidate the pointer getenv returned.
  const char* saved = std::getenv("HOME");
  const std::string keep = saved == nullptr ? "" : saved;
  ASSERT_EQ(::setenv("HOME", "/some/home", 1), 0);
  EXPECT_EQ(files::HomeDirectory(), std::optional<std::string>("/some/home"));
  // A relative HOME is not used; the result must instead be some other absolute path.
  ASSERT_EQ(::setenv("HOME", "relative", 1), 0);
  const auto fallback = files::HomeDirectory();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_NE(*fallback, "relative");
  EXPECT_EQ(fallback->front(), '/');
  // Restores HOME, or removes it if it was unset, so later tests see the original environment.
  if (saved != nullptr) {
    ::setenv("HOME", keep.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
