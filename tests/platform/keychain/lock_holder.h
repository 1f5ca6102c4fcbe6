// Another process of this user holding the keychain folder's lock, for the
// tests of what waits on it.
#pragma once

#include "platform/keychain/keychain.h"
#include "platform/posix/scoped_fd.h"
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace qv::testing {

// A forked child, another process of this user, that holds the folder's lock
// file (the same file the layer locks) until it is told to let go.
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& folder, int operation) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    qv::platform::ScopedFD readyRead(ready[0]), readyWrite(ready[1]);
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    qv::platform::ScopedFD releaseRead(release[0]);
    release_.reset(release[1]);
    const std::string path = (folder / std::string(qv::platform::FileKeychain::kLockFileName)).string();
    pid_ = ::fork();
    if (pid_ == 0) {
      release_.reset();
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0 || ::flock(fd, operation) != 0) ::_exit(1);
      const char c = 'L';
      if (::write(readyWrite.get(), &c, 1) != 1) ::_exit(2);
      char ignored;
      while (::read(releaseRead.get(), &ignored, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);  // the lock goes with the process
    }
    readyWrite.reset();
    char c = 0;
    EXPECT_EQ(::read(readyRead.get(), &c, 1), 1) << "the child did not take the lock";
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  void Release() {
    release_.reset();
    if (pid_ > 0) {
      int status = 0;
      EXPECT_TRUE(qv::test_support::ReapChild(pid_, qv::test_support::kChildGrace, &status))
          << "the lock holder did not end when released";
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  qv::platform::ScopedFD release_;
};

}  // namespace qv::testing
