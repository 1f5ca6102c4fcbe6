#include "engine/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/files.h"
#include "engine/identity.h"
#include "engine/plan.h"
#include "engine/text.h"
#include "platform/codesign/code.h"
#include "platform/posix/scoped_fd.h"
#include "platform/process/process.h"

namespace qv::engine {
namespace {

using platform::ScopedFD;

// The platform's ETIMEDOUT, which the log and the failures carry.
constexpr int kProbeTimedOut = 60;

std::string_view Trim(std::string_view line) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  return line;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Whether the process behind a pidfd has ended.
bool Ended(const ScopedFD& pidfd) {
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Whether the process is gone (its /proc entry no longer exists).
bool ProcessGone(pid_t pid) {
  struct stat st {};
  const std::string entry = "/proc/" + std::to_string(pid);
  return ::stat(entry.c_str(), &st) != 0 && errno == ENOENT;
}

// What the listener proof found. kVanished: the listener went away while it was
// looked at (lsof listed no pid, or the process ended before its path, user or code
// was read); kOutsideJob: inside a wait, a listener that is not the process of the
// loaded job (a moment of a restart); the caller decides what either means.
enum class Proof { kProven, kVanished, kOutsideJob };

struct ListenerProof {
  Proof proof = Proof::kProven;
  QVHelperJob job;  // the job that the listener was judged against
};

// `job` is the job as read before the probe; nothing: read it once the listener is
// pinned.
ListenerProof ProveListener(uid_t uid, bool waiting, const std::optional<QVHelperJob>& job) {
  const QVCommandResult lsof =
      QVRun({QVLsof, "-nP", "-a", "-iTCP:" + std::to_string(QVHelperPort), "-sTCP:LISTEN", "-Fp"},
            kListenerQueryTimeout);
  std::vector<long long> pids;
  std::size_t start = 0;
  const std::string& out = lsof.output;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + start, end - start);
    if (line.size() > 1 && line[0] == 'p') {
      long long value = 0;
      bool digits = true;
      for (const char c : line.substr(1)) {
        if (c < '0' || c > '9' || value > 2147483647) {
          digits = false;
          break;
        }
        value = value * 10 + (c - '0');
      }
      pids.push_back(digits && value <= 2147483647 ? value : -1);
    }
    start = end + 1;
  }
  // lsof ends with 1 and says nothing when no socket matches: the listener closed
  // between the probe and the query.
  if (waiting && lsof.status == 1 && pids.empty() && Trim(out).empty()) return {Proof::kVanished, {}};
  if (lsof.status != 0) QVFail("listener-owner-unavailable", Facts{{"status", lsof.status}});
  if (waiting && pids.empty()) return {Proof::kVanished, {}};
  if (pids.size() != 1 || pids[0] <= 0) QVFail("listener-ambiguous", Facts{{"pids", pids.size()}});
  const auto pid = static_cast<pid_t>(pids[0]);
  // Pinned: while this pidfd shows the process alive, everything read under its pid
  // below is that process's.
  const ScopedFD pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid() && waiting && ProcessGone(pid)) return {Proof::kVanished, {}};

  const std::optional<std::string> path = platform::process::ExecutablePath(pid);
  const std::optional<platform::process::UserIds> ids = platform::process::ProcessUserIds(pid);
  if (!path || !ids || !pidfd.valid()) {
    if (waiting && ProcessGone(pid)) return {Proof::kVanished, {}};
    QVFail("foreign-listener", Facts{{"pid", pid}});
  }
  if (*path != QVHelper || ids->effective != uid) {
    QVFail("foreign-listener", Facts{{"pid", pid}, {"euid", ids->effective}});
  }

  std::optional<codesign::Requirement> requirement;
  OSStatus status = codesign::RequirementCreateWithString(codesign::RequirementText(QVHelperID, QVTeam),
                                                          requirement);
  std::optional<codesign::Code> running;
  if (status == codesign::kStatusOK) status = codesign::Code::CreateWithPid(pid, running);
  if (status == codesign::kStatusNotFound && waiting && ProcessGone(pid)) return {Proof::kVanished, {}};
  if (status == codesign::kStatusOK) status = QVCodeVerifier().CheckValidity(*running, 0, &*requirement);
  if (status != codesign::kStatusOK) QVFail("helper-running-identity", Facts{{"osstatus", status}, {"pid", pid}});

  std::optional<codesign::Code> file;
  codesign::SigningInformation runningInfo;
  codesign::SigningInformation fileInfo;
  status = codesign::CopySigningInformation(*running, runningInfo);
  if (status == codesign::kStatusOK) status = codesign::Code::CreateWithPath(QVHelper, file);
  if (status == codesign::kStatusOK) status = codesign::CopySigningInformation(*file, fileInfo);
  if (status != codesign::kStatusOK) QVFail("helper-running-image-information", Facts{{"osstatus", status}});
  const codesign::Digest none{};
  if (runningInfo.cdhash == none || fileInfo.cdhash == none || runningInfo.cdhash != fileInfo.cdhash) {
    QVFail("helper-running-image-mismatch", Facts{{"pid", pid}});
  }

  const std::optional<QVHelperJob> loaded =
      QVListenerJob(pid, waiting, job, [uid] { return helperJobForUser(uid); });
  if (!loaded) return {Proof::kOutsideJob, {}};
  if (Ended(pidfd)) {
    if (waiting) return {Proof::kVanished, {}};
    QVFail("foreign-listener", Facts{{"pid", pid}});
  }
  return {Proof::kProven, *loaded};
}

// The state, or nothing when, inside a wait, this round saw a listener that did
// not answer within the probe's time or that went away while it was proven.
std::optional<QVServiceState> ReadState(uid_t uid, bool waiting) {
  const QVHelperJob job = helperJobForUser(uid);
  bool ready = false;
  try {
    ready = QVPortListening(QVHelperPort);
  } catch (const QVStageFailure& failure) {
    const auto code = failure.facts().find("errno");
    if (!waiting || failure.reason() != "listener-probe-failed" || code == failure.facts().end() ||
        *code != kProbeTimedOut) {
      throw;
    }
    QVLog("helper-readiness-unknown", Facts{{"accepted", false}, {"errno", kProbeTimedOut}});
    return std::nullopt;
  }
  if (!ready) return QVServiceState{job.present, job.pid > 0 ? 1 : 0, false};
  const ListenerProof proven = ProveListener(uid, waiting, job);
  if (proven.proof != Proof::kProven) {
    QVLog("helper-readiness-unknown",
          Facts{{"accepted", true}, {"listener", proven.proof == Proof::kVanished ? "gone" : "outside-job"}});
    return std::nullopt;
  }
  return QVServiceState{proven.job.present, proven.job.pid > 0 ? 1 : 0, true};
}

}  // namespace

nlohmann::json QVContinuityJSON(const QVHelperContinuity& c) {
  return nlohmann::json{{"was_running", c.was_running},
                        {"target_bytes", c.target_bytes},
                        {"listener_ready", c.listener_ready},
                        {"stop_requested", c.stop_requested}};
}

std::string QVDomain(uid_t uid) { return "gui/" + std::to_string(uid); }
std::string QVServiceTarget(uid_t uid) { return QVDomain(uid) + "/" + QVLabel; }

bool QVPortListening(int port) {
  ScopedFD fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) QVFail("listener-socket", Facts{{"errno", errno}});
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int error = 0;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      int ready = 0;
      const double until = QVNow() + kProbeMilliseconds / 1000.0;
      for (;;) {
        const double left = std::ceil((until - QVNow()) * 1000.0);
        ready = ::poll(&p, 1, static_cast<int>(std::max(left, 0.0)));
        if (ready >= 0 || errno != EINTR) break;
      }
      if (ready < 0) {
        error = errno;
      } else if (ready == 0) {
        error = kProbeTimedOut;
      } else {
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
  }
  fd.reset();
  if (error == 0) return true;
  if (error == ECONNREFUSED) return false;
  if (error == ETIMEDOUT) error = kProbeTimedOut;
  QVFail("listener-probe-failed", Facts{{"errno", error}});
}

QVHelperJob QVParseHelperJob(const QVCommandResult& result) {
  const std::string& out = result.output;
  if (!QVValidUTF8(out)) QVFail("startup-query-encoding");
  if (result.status != 0) {
    const std::string missing = std::string("Could not find service \"") + QVLabel + "\"";
    if (result.status == 113 && out.find(missing) != std::string::npos &&
        out.find("Could not find domain") == std::string::npos) {
      return {};
    }
    QVFail("startup-query-unavailable", Facts{{"status", result.status}});
  }
  const std::string pathLine = std::string("path = ") + QVAgent;
  const std::string programLine = std::string("program = ") + QVHelper;
  int paths = 0;
  int programs = 0;
  int blocks = 0;
  bool open = false;
  bool pidSeen = false;
  pid_t pid = 0;
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string_view line = QVTrimBlanks(std::string_view(out).substr(start, end - start));
    start = end + 1;
    if (line == pathLine) ++paths;
    if (line == programLine) ++programs;
    if (StartsWith(line, "pid = ")) {
      const std::string_view rest = line.substr(6);
      long long value = 0;
      bool shaped = !rest.empty() && !pidSeen;
      for (const char c : rest) {
        if (!shaped) break;
        if (c < '0' || c > '9') {
          shaped = false;
          break;
        }
        value = value * 10 + (c - '0');
        if (value > 2147483647) shaped = false;
      }
      if (!shaped || value < 1) QVFail("startup-pid-shape");
      pidSeen = true;
      pid = static_cast<pid_t>(value);
    }
    if (line == "arguments = {") {
      ++blocks;
      open = true;
      continue;
    }
    if (open) {
      if (line == "}") {
        open = false;
        continue;
      }
      if (!line.empty()) arguments.emplace_back(line);
    }
    // The program loader's variables, of the platform's loader and of the one here.
    if (StartsWith(line, "DYLD_") || StartsWith(line, "LD_")) QVFail("startup-injected-environment");
  }
  if (paths != 1 || programs != 1 || blocks != 1 || open || arguments != std::vector<std::string>{QVHelper}) {
    QVFail("foreign-loaded-startup-definition",
           Facts{{"path_lines", paths}, {"program_lines", programs}, {"argument_blocks", blocks}});
  }
  return {true, pid};
}

QVHelperJob helperJobForUser(uid_t uid) {
  return QVParseHelperJob(QVRun({QVLaunchctl, "print", QVServiceTarget(uid)}, kJobQueryTimeout));
}

std::optional<QVHelperJob> QVListenerJob(pid_t listener, bool waiting, const std::optional<QVHelperJob>& before,
                                         const std::function<QVHelperJob()>& readJob) {
  // The installed helper run by the user may still be started outside the job, by
  // the user, with anything preloaded: the listener must be the process that launchd
  // runs for the loaded job. A job that is not loaded leaves that to the callers,
  // which judge the job's presence themselves (and wait out a stopped job's process).
  // A job read before the probe may predate the listener: launchd may have started
  // or restarted the job's process since. So a disagreeing read is not final: the
  // job is read again now that the listener is pinned, and that read decides.
  QVHelperJob loaded = before ? *before : readJob();
  if (before && loaded.present && loaded.pid != listener) loaded = readJob();
  if (loaded.present && loaded.pid != listener) {
    if (waiting) return std::nullopt;
    QVFail("helper-outside-owned-job", Facts{{"pid", listener}, {"job_pid", loaded.pid}});
  }
  return loaded;
}

void verifyListenerForUser(uid_t uid) { (void)ProveListener(uid, false, std::nullopt); }

QVServiceResult service(const std::string& operation, uid_t uid) {
  QVServiceResult result;
  if (operation == "state") {
    result.state = *ReadState(uid, false);
    return result;
  }
  std::vector<std::string> argv{QVLaunchctl};
  if (operation == "stop") {
    argv.insert(argv.end(), {"bootout", QVServiceTarget(uid)});
  } else if (operation == "bootstrap") {
    argv.insert(argv.end(), {"bootstrap", QVDomain(uid), QVAgent});
  } else {
    argv.insert(argv.end(), {"kickstart", QVServiceTarget(uid)});
  }
  result.command = QVRun(argv, kJobControlTimeout);
  if (result.command.status != 0) {
    QVFail(operation == "stop" ? "helper-stop-failed" : "helper-start-failed",
           Facts{{"status", result.command.status}, {"operation", operation}});
  }
  return result;
}

void startService(uid_t uid) {
  const QVServiceState state = service("state", uid).state;
  if (state.ready) {
    if (!state.present) QVFail("helper-outside-owned-job");
    return;
  }
  (void)service(state.present ? "start" : "bootstrap", uid);
  awaitService(uid, true);
}

void awaitService(uid_t uid, bool start) {
  double deadline = QVNow() + kServiceWaitSeconds;
  if (QVEnd != 0 && QVEnd < deadline) deadline = QVEnd;
  for (;;) {
    if (QVNow() >= deadline) QVFail(start ? "helper-start-timeout" : "helper-stop-timeout");
    const std::optional<QVServiceState> state = ReadState(uid, true);
    if (state) {
      if (start && state->ready) return;
      if (!start && !state->present && state->running == 0 && !state->ready) return;
    }
    const double left = std::ceil((deadline - QVNow()) * 1000.0);
    const int wait = static_cast<int>(std::clamp(left, 1.0, static_cast<double>(kServicePollMilliseconds)));
    (void)::poll(nullptr, 0, wait);
  }
}

}  // namespace qv::engine
