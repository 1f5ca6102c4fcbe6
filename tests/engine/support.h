// Fixtures of the engine tests: a private folder on the namespace's tmpfs, files and
// folders of any owner and mode, ACL entries, and the failure a call raised.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "engine/failure.h"

namespace qv::engine::test {

// Owners that no process of the test has: a second and a third user.
inline constexpr uid_t kUser = 2100;
inline constexpr uid_t kOtherUser = 2101;

// A fresh folder below the namespace's tmpfs, root-owned 0755, for one test.
inline std::string FreshRoot() {
  const char* base = std::getenv("QV_ENGINE_TEST_ROOT");
  if (base == nullptr) {
    ADD_FAILURE() << "run through run_private.sh";
    return "/nonexistent";
  }
  std::string templ = std::string(base) + "/t-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp";
    return "/nonexistent";
  }
  chmod(templ.c_str(), 0755);
  return templ;
}

inline void MakeDir(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

inline void MakeFile(const std::string& path, const std::string& content, mode_t mode = 0644, uid_t uid = 0,
                     gid_t gid = 0) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Adds ACL entries in setfacl's text form ("u:2101:rw", "g:50:w") to the access
// ACL, or to the default ACL of a folder.
inline void AddAcl(const std::string& path, const std::string& entries, bool defaultAcl = false) {
  const acl_type_t type = defaultAcl ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const auto bits = [&](int shift) {
    std::string p;
    p += (st.st_mode >> shift) & 4 ? 'r' : '-';
    p += (st.st_mode >> shift) & 2 ? 'w' : '-';
    p += (st.st_mode >> shift) & 1 ? 'x' : '-';
    return p;
  };
  // The mask is the group bits, so adding entries changes no mode bit; an entry's
  // own permissions are what the engine judges.
  const std::string text = "u::" + bits(6) + ",g::" + bits(3) + ",o::" + bits(0) + ",m::" + bits(3) + "," + entries;
  acl_t acl = acl_from_text(text.c_str());
  ASSERT_NE(acl, nullptr) << text;
  ASSERT_EQ(acl_set_file(path.c_str(), type, acl), 0) << path << " " << text;
  acl_free(acl);
}

// Counts the opens of one file or folder that the kernel reports while the watch
// lives (an O_PATH descriptor or a stat is no open).
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path)
      : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_DONT_FOLLOW), 0) << path;
  }
  ~OpenWatch() { close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  // Events are queued when the open happens, so after the call they are all there.
  int Opens() {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return opens;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) != 0) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

// The failure that `call` raised, or nothing when it returned.
inline std::optional<QVStageFailure> Raised(const std::function<void()>& call) {
  try {
    call();
  } catch (const QVStageFailure& failure) {
    return failure;
  }
  return std::nullopt;
}

inline std::string Reason(const std::function<void()>& call) {
  const std::optional<QVStageFailure> failure = Raised(call);
  return failure ? failure->reason() : std::string("(none)");
}

}  // namespace qv::engine::test
