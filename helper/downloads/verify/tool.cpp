/*
 * Runs one system tool with posix_spawn in a process group of its own, its standard output and
 * error going into a non-blocking pipe. It then polls that pipe and a pidfd for the tool until the
 * pipe has closed and the tool has exited, or until the deadline passes or the output goes over
 * the cap. Child keeps the tool's pid unreaped until its group has been killed, and its destructor
 * kills and reaps the tool on every exception path. The checks on overflow, the pipe and UTF-8 run
 * only after the group has been killed and the tool reaped.
 */
#include "helper/downloads/verify/tool.h"

#include "helper/downloads/failure.h"
#include "helper/exchange/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

namespace qv::downloads {
namespace {

// Owns one descriptor, with -1 meaning none; it cannot be copied, so each descriptor is closed
// once, by reset() or by the destructor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Destroys the file actions on every way out of Tool, whether posix_spawn succeeded or not.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

// Rounds up, so 0.0004 s left gives 1 ms rather than 0, which would make poll return at once and
// spin; 1.2345 s gives 1235.
int Milliseconds(double seconds) {
  if (seconds <= 0) return 0;
  return static_cast<int>(std::ceil(seconds * 1000));
}

// The started tool: its pid stays reserved (it is not reaped) until the group has been
// killed, so that the group id can never name somebody else's processes.
class Child {
 public:
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      KillGroup(SIGKILL);
      Reap();
    }
  }

  int pidfd() const { return pidfd_.get(); }

  // WNOWAIT looks at the exit without reaping, so the pid and with it the group id stay ours.
  bool Exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  // A negative pid names the process group; its id is the tool's pid because the spawn asks for
  // group 0.
  void KillGroup(int signal) const { ::kill(-pid_, signal); }

  // SIGTERM to the group; SIGKILL `grace` seconds later, or at once when the tool
  // has gone by then (what is left of its group gets no more time than it did).
  void Terminate(double grace) {
    KillGroup(SIGTERM);
    pollfd p{pidfd_.get(), POLLIN, 0};
    const double until = Mono() + grace;
    // The pidfd becomes readable when the tool exits, which ends the wait early; EINTR waits
    // again, and any other poll error stops waiting and kills at once.
    for (double left = grace; left > 0 && !Exited(); left = until - Mono()) {
      if (::poll(&p, 1, Milliseconds(left)) < 0 && errno != EINTR) break;
    }
    KillGroup(SIGKILL);
  }

  // Retries on EINTR. The result is the exit code, or the signal number when a signal ended the
  // tool, so 15 can mean either; it is -1 otherwise.
  int Reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    pidfd_.reset();
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

 private:
  pid_t pid_;
  Fd pidfd_;
  bool reaped_ = false;
};

}  // namespace

double Mono() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

ToolResult Tool(const std::string& path, const std::vector<std::string>& arguments, const ToolLimits& limits) {
  int ends[2];
  // Close-on-exec keeps both ends out of the tool; only the dup2 copies on 1 and 2 reach it.
  Need(::pipe2(ends, O_CLOEXEC) == 0, "NATIVE_VERIFIER_UNAVAILABLE");
  Fd readEnd(ends[0]), writeEnd(ends[1]);
  // Non-blocking, so the drain loop below stops at EAGAIN instead of waiting for more output.
  Need(::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) == 0, "NATIVE_VERIFIER_UNAVAILABLE");

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.actions, writeEnd.get(), 2);
  // Descriptors that other threads opened without close-on-exec stay ours too.
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);
  SpawnAttributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and the default for every signal, so nothing the helper blocks or ignores
  // carries into the tool.
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all);  // SIGPIPE is ignored in the helper

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char lcAll[] = "LC_ALL=C";
  char pathVariable[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char* environment[] = {lcAll, pathVariable, nullptr};

  pid_t pid = -1;
  // posix_spawn does not search PATH, and a relative path is refused before any spawn.
  Need(path.size() > 0 && path[0] == '/' &&
           ::posix_spawn(&pid, path.c_str(), &actions.actions, &attributes.attributes, argv.data(), environment) == 0,
       "NATIVE_VERIFIER_UNAVAILABLE");
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Built before the pidfd check, so a failed pidfd_open still kills and reaps the tool that was
  // started.
  Child child(pid, pidfd);
  // Our copy of the write end must close, or read would never see end-of-file and pipeOpen would
  // stay true until the deadline.
  writeEnd.reset();
  Need(pidfd >= 0, "NATIVE_VERIFIER_UNAVAILABLE");

  const double deadline = Mono() + limits.seconds;
  std::string output;
  bool overflow = false, pipeOpen = true, exited = false;
  char block[65536];
  while (!overflow && (pipeOpen || !exited)) {
    const double left = deadline - Mono();
    if (left <= 0) break;
    // An entry of -1 is ignored by poll, so a closed pipe or an exited tool drops out of the wait.
    pollfd fds[2] = {{pipeOpen ? readEnd.get() : -1, POLLIN, 0}, {exited ? -1 : child.pidfd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, Milliseconds(left));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[0].revents != 0) {
      for (;;) {
        const ssize_t n = ::read(readEnd.get(), block, sizeof block);
        if (n > 0) {
          // The cap is checked before appending: exactly outputCap bytes pass, but with 1048000
          // bytes held a read of 1000 overflows and stops the reading.
          if (output.size() + static_cast<std::size_t>(n) > limits.outputCap) {
            overflow = true;
            break;
          }
          output.append(block, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // End-of-file, or any read error other than EAGAIN, counts as the pipe closed.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          pipeOpen = false;
          readEnd.reset();
        }
        break;
      }
    }
    if (fds[1].revents != 0) exited = child.Exited();
  }

  // The loop may have ended on the deadline or on overflow before it saw the exit.
  if (!exited) exited = child.Exited();
  if (!exited) {
    // Still running at the limit or with its output overflowing.
    child.Terminate(limits.grace);
    child.Reap();
    throw Failure("NATIVE_VERIFIER_TIMEOUT");
  }
  // The tool has gone; nothing it left in its group may outlive this call.
  child.KillGroup(SIGKILL);
  const int status = child.Reap();
  // Overflow is refused even when the tool did exit; a pipe still open here means a member of the
  // group held it until the deadline.
  Need(!overflow, "NATIVE_VERIFIER_OUTPUT");
  Need(!pipeOpen, "NATIVE_VERIFIER_TIMEOUT");  // something of its group held the pipe to the limit
  Need(foundation::IsValidUTF8(output), "NATIVE_VERIFIER_OUTPUT");
  return {status, std::move(output)};
}

}  // namespace qv::downloads
