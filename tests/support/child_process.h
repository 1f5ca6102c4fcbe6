// Ending the helper processes that tests start (servers, lock holders, samples)
// without ever waiting on them without bound: a child that does not end within its
// grace is killed, and every child is reaped.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/posix/scoped_fd.h"

namespace qv::test_support {

// How long a child is given to end by itself before it is killed.
inline constexpr std::chrono::milliseconds kChildGrace{10000};

// Waits up to `grace` for the child `pid` to end by itself; one still running then
// gets SIGKILL. Either way the child is reaped and its wait status stored in
// `*status` (when given). False when the child had to be killed.
[[nodiscard]] inline bool ReapChild(pid_t pid, std::chrono::milliseconds grace = kChildGrace,
                                    int* status = nullptr) {
  int ignored = 0;
  int& waited = status != nullptr ? *status : ignored;
  // The child's exit makes its pidfd readable; without one it is killed at once.
  const platform::ScopedFD exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool ended = false;
  if (exited.valid()) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{exited.get(), POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready > 0) {
        ended = true;
        break;
      }
      if (ready < 0 && errno != EINTR) break;
    }
  }
  if (!ended) ::kill(pid, SIGKILL);
  while (::waitpid(pid, &waited, 0) < 0 && errno == EINTR) {
  }
  return ended;
}

// Sends `signal` (SIGTERM) to the child `pid`, then reaps it as ReapChild does.
// False when the child did not end within `grace` and had to be killed.
[[nodiscard]] inline bool StopChild(pid_t pid, std::chrono::milliseconds grace = kChildGrace,
                                    int* status = nullptr, int signal = SIGTERM) {
  ::kill(pid, signal);
  return ReapChild(pid, grace, status);
}

}  // namespace qv::test_support
