// Small fixtures of the store's tests: a private temporary folder and file helpers.
#pragma once

#include "platform/posix/scoped_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qv::downloads::testing {

using qv::platform::ScopedFD;

// Owns a fresh folder made by mkdtemp and deletes it, with everything inside, on destruction; when
// creation fails path() stays empty and nothing is removed.
class TempDir {
 public:
  // mkdtemp replaces the six X's with unique characters and creates the folder with mode 0700.
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-store-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
  }
  explicit TempDir(std::string under) {
    std::string pattern = under + "/qv-store-XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The owner's bits come back first so remove_all can read and empty the folder if a test took
    // them away; errors land in `ignored`, so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  // Not copyable: two copies would both remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // A plain join with "/", without normalisation.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  // O_NOFOLLOW makes the open fail on a symbolic link instead of writing through it.
  ScopedFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  ASSERT_TRUE(fd.valid()) << path;
  // open's mode is masked by the umask and ignored for an existing file, so fchmod sets `mode`
  // exactly.
  ASSERT_EQ(::fchmod(fd.get(), mode), 0);
  // A short write fails too; a fatal assertion here returns from this helper only, and the test
  // goes on.
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A file of `size` bytes that occupies no blocks.
inline void SparseFile(const std::string& path, off_t size) {
  ScopedFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

inline void SetAcl(const std::string& path, acl_type_t type, const char* text) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  const int set = acl_set_file(path.c_str(), type, acl);
  // Freed before the last assertion, so a failed set does not leak it.
  acl_free(acl);
  ASSERT_EQ(set, 0) << text << " on " << path;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  // lstat, so a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs `body` and returns the download failure's code it raised ("" for none).
template <class Body>
std::string CodeOf(Body&& body) {
  try {
    body();
  } catch (const Failure& failure) {
    return failure.code();
  }
  // Reached only when body returned; exceptions other than Failure reach the test.
  return "";
}

}  // namespace qv::downloads::testing
