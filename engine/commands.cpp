/*
 * Runs external programs as children of the engine and gathers what they print, and holds three
 * checks of the session the engine runs in. QVRun builds each child's environment through
 * QVCommandEnvironment, spawns it on a pipe, then drains the pipe and reaps the child in turns
 * until both have ended, while watching the shared deadline QVEnd and the root authority. A
 * failure inside that loop kills and reaps the child before it is raised again. QVSelf gives the
 * engine's canonical path, QVAppsClosed refuses while either application named by identifier is
 * running, and QVConsole names the console's owner.
 */
#include "engine/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/posix/scoped_fd.h"
#include "platform/process/process.h"

namespace qv::engine {
namespace {

using platform::ScopedFD;

// Text after the last slash, or the whole text when there is none: "/usr/bin/ditto" gives "ditto";
// used only as the tool's name in the log line.
std::string LastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A descriptor numbered 3 or above, so that the child's dup2 onto 1 and 2 can never
// meet the pipe itself when the engine was started with a standard stream closed.
int AboveStandard(int fd) {
  if (fd > STDERR_FILENO) return fd;
  // F_DUPFD_CLOEXEC takes the lowest free number at or above 3 and keeps close-on-exec; the
  // original is closed either way, so a failed move gives -1, which QVRun's valid() check turns
  // into command-pipe.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

// Owners of the spawn attribute and action objects, so that a QVFail thrown anywhere after setup
// still destroys them.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

// The child's whole environment comes from the password entry of the effective user, never from
// the engine's own environment. A failed lookup, or an entry without a home or a name, fails with
// command-user-account.
std::vector<std::string> QVCommandEnvironment() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  // An entry that needs more than this buffer makes getpwuid_r return ERANGE, which is treated as
  // a failed lookup.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0' || found->pw_name == nullptr || found->pw_name[0] == '\0') {
    QVFail("command-user-account");
  }
  // No per-user temporary folder exists to name here, so TMPDIR is left out.
  return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C", std::string("HOME=") + found->pw_dir,
          std::string("USER=") + found->pw_name, std::string("LOGNAME=") + found->pw_name};
}

QVCommandResult QVRun(const std::vector<std::string>& argv, double timeout) {
  if (!QVAuthorityAlive()) QVFail("root-authority-disconnected");
  const double now = QVNow();
  // The negated test also refuses a NaN timeout; a run deadline that has already passed refuses
  // before anything is spawned.
  if (!(timeout > 0) || argv.empty() || (QVEnd != 0 && now >= QVEnd)) QVFail("command-deadline");
  double deadline = now + timeout;
  // The child's deadline never passes the run's: with a timeout of 15 and QVEnd at now + 10, the
  // deadline is now + 10.
  if (QVEnd != 0 && deadline > QVEnd) deadline = QVEnd;
  const std::vector<std::string> environment = QVCommandEnvironment();

  const double began = QVNow();
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) QVFail("command-pipe", Facts{{"errno", errno}});
  ScopedFD readEnd(AboveStandard(ends[0]));
  ScopedFD writeEnd(AboveStandard(ends[1]));
  if (!readEnd.valid() || !writeEnd.valid()) QVFail("command-pipe", Facts{{"errno", errno}});

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  // The child starts clean: every signal at its default and none blocked, whatever
  // the engine itself ignores or blocks.
  SpawnAttr attr;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  SpawnActions actions;
  // Standard input is /dev/null so that no child can wait on the engine's input; output and error
  // share one write end, so they arrive in one stream.
  posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.actions, writeEnd.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions.actions, readEnd.get());
  posix_spawn_file_actions_addclose(&actions.actions, writeEnd.get());
  // What the engine opens is close-on-exec, but descriptors it inherited from the
  // program that started it are not; the child gets its three streams and nothing
  // else.
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);

  const double spawned = QVNow();
  pid_t pid = -1;
  const int spawnError = ::posix_spawn(&pid, args[0], &actions.actions, &attr.attr, args.data(), env.data());
  // The parent's copy of the write end must close at once; otherwise the read end would never see
  // end of file and the loop would only end at the deadline.
  writeEnd.reset();
  if (spawnError != 0) QVFail("command-spawn", Facts{{"errno", spawnError}});

  // The child's exit wakes the poll through its pidfd; without one (an old
  // kernel) the poll's 100 ms ceiling bounds how late the exit is seen.
  ScopedFD pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Non-blocking, so that the drain loop stops at EAGAIN instead of waiting past the deadline.
  const int flags = ::fcntl(readEnd.get(), F_GETFL);
  ::fcntl(readEnd.get(), F_SETFL, flags | O_NONBLOCK);

  // Each round drains the pipe, tries to reap, checks the deadline, then polls; the loop ends only
  // when the child is reaped and its output has ended, since the output can end before the exit or
  // after it.
  bool reaped = false;
  bool outputEnded = false;
  int waitStatus = 0;
  std::string output;
  try {
    char buffer[8192];
    for (;;) {
      if (!QVAuthorityAlive()) QVFail("root-authority-disconnected");
      while (!outputEnded) {
        const ssize_t got = ::read(readEnd.get(), buffer, sizeof buffer);
        if (got > 0) {
          // The check comes before the append: with 4,190,000 bytes held, a read of 8,192 would
          // reach 4,198,192, above 4,194,304, and fails.
          if (output.size() + static_cast<std::size_t>(got) > kCommandOutputLimit) QVFail("command-output-limit");
          output.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        if (got == 0) {
          outputEnded = true;
          break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        QVFail("command-read", Facts{{"errno", errno}});
      }
      if (!reaped) {
        // With WNOHANG, a 0 means the child still runs; waitStatus is kept only when the child
        // itself is returned.
        const pid_t waited = ::waitpid(pid, &waitStatus, WNOHANG);
        if (waited == pid) reaped = true;
        if (waited < 0 && errno != EINTR) QVFail("command-wait", Facts{{"errno", errno}});
      }
      if (reaped && outputEnded) break;
      const double current = QVNow();
      if (current >= deadline) QVFail("command-timeout");
      pollfd fds[2];
      nfds_t count = 0;
      if (!outputEnded) fds[count++] = {readEnd.get(), POLLIN, 0};
      if (!reaped && pidfd.valid()) fds[count++] = {pidfd.get(), POLLIN, 0};
      // Example: 0.4 ms left rounds up to 1 ms, and 3 s left is clamped to 100 ms, so the
      // authority and the deadline are looked at again at least every 100 ms.
      const double leftMs = std::ceil((deadline - current) * 1000.0);
      const int wait = static_cast<int>(std::clamp(leftMs, 1.0, 100.0));
      if (::poll(count > 0 ? fds : nullptr, count, wait) < 0 && errno != EINTR) {
        QVFail("command-read", Facts{{"errno", errno}});
      }
    }
  } catch (QVStageFailure& failure) {
    // A timeout, the output cap or a lost authority leaves the child running; it is killed and
    // waited for here, so no child outlives the call.
    if (!reaped) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
      }
    }
    readEnd.reset();
    Facts facts = failure.facts();
    facts["elapsed_seconds"] = QVNow() - began;
    // The facts gain the elapsed time since before the pipe was made and the child's pid.
    facts["owned_child"] = static_cast<long long>(pid);
    throw QVStageFailure(failure.reason(), std::move(facts));
  }
  readEnd.reset();

  QVCommandResult result;
  // A child ended by SIGKILL (9) gives status 137 with termination_signal 9.
  if (WIFSIGNALED(waitStatus)) {
    result.termination_signal = WTERMSIG(waitStatus);
    result.status = 128 + result.termination_signal;
  } else {
    result.status = WEXITSTATUS(waitStatus);
  }
  result.output = std::move(output);
  // Measured from just before the spawn, so the account lookup and pipe setup are left out.
  result.seconds = QVNow() - spawned;
  QVLog("native-command", Facts{{"tool", LastComponent(argv[0])}, {"result", result.status}, {"seconds", result.seconds}});
  return result;
}

// The canonical form from realpath resolves links and relative parts, so callers compare against
// one spelling of the path.
std::string QVSelf() {
  const std::optional<std::string> path = platform::process::ExecutablePath(::getpid());
  if (!path) QVFail("self-path");
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(path->c_str(), nullptr), &std::free);
  if (!canonical) QVFail("self-canonical", Facts{{"errno", errno}});
  return canonical.get();
}

void QVAppsClosed() {
  const char* const identifiers[] = {kPhotoshopIdentifier, kDeveloperToolIdentifier};
  for (const char* identifier : identifiers) {
    if (!platform::process::RunningApplications(identifier).empty()) {
      QVFail("close-Photoshop-or-UDT-normally", Facts{{"identifier", identifier}});
    }
  }
  // Every user's processes, so that a copy run from anywhere is found too.
  const std::optional<std::vector<pid_t>> pids = platform::process::ListProcesses();
  if (!pids) QVFail("process-list", Facts{{"errno", errno}});
  for (const pid_t pid : *pids) {
    const std::optional<std::string> exe = platform::process::ExecutablePath(pid);
    // A process whose path or bundle cannot be read is skipped, not treated as a failure.
    if (!exe) continue;
    const std::optional<std::string> bundle = platform::process::BundleOfExecutable(*exe);
    if (!bundle) continue;
    const std::string identifier = platform::process::BundleIdentifier(*bundle);
    for (const char* wanted : identifiers) {
      if (identifier == wanted) {
        QVFail("close-Photoshop-or-UDT-normally", Facts{{"identifier", wanted}, {"pid", static_cast<long long>(pid)}});
      }
    }
  }
}

QVConsoleUser QVConsole() {
  struct stat st {};
  // The console's owner stands for the logged-in user; a console owned by root, or one that cannot
  // be read, fails with interactive-session-required.
  if (::stat(QVPath("/dev/console").c_str(), &st) != 0 || st.st_uid == 0) QVFail("interactive-session-required");
  return QVConsoleUser{st.st_uid, st.st_gid};
}

}  // namespace qv::engine
