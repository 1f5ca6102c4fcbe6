/*
 * Sets up, authenticates and carries one request and one answer over a local stream socket between
 * a root process and a worker that launchd starts in a user's GUI session. On the root side,
 * QVExchange binds the socket in the session folder, writes and bootstraps a job definition, and
 * polls for a connection while watching the job. It then checks the peer with peer() before the
 * hello, the work row and the answer pass. On the worker side, QVWorkerConnect reads route.json,
 * connects, checks the root peer, sends the hello, runs the job and reports the outcome. Each
 * frame is a 4-byte big-endian length followed by JSON text, moved by io() within the run deadline
 * held in QVEnd.
 */
#include "engine/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/files.h"
#include "engine/identity.h"
#include "engine/text.h"
#include "platform/codesign/code.h"
#include "platform/posix/scoped_fd.h"
#include "platform/process/process.h"

#ifndef SO_PEERPIDFD
// Older system headers lack this option; defining it lets the getsockopt call build, and a kernel
// without it answers ENOPROTOOPT, which peer() tolerates.
#define SO_PEERPIDFD 77
#endif

namespace qv::engine {
namespace {

using platform::ScopedFD;

// Joins with exactly one slash: "/tmp//" with "channel" gives "/tmp/channel", and "/" gives
// "/channel". An empty directory also gives "/channel", because only "/" skips the added slash.
std::string Join(const std::string& directory, const std::string& name) {
  std::string path = directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path != "/") path += '/';
  return path + name;
}

// Milliseconds to wait for one poll slice: the slice, or what is left of the run
// (at least 1 ms), truncated to whole milliseconds.
int SliceMs(int slice) {
  double left = 1;
  // QVEnd of 0 means no run deadline, so the whole slice is used. Otherwise a 200 ms slice with
  // 0.05 s left gives 50, and 0.0002 s left is raised to 1, so poll never gets a zero timeout and
  // turns into a busy loop.
  if (QVEnd != 0) left = std::max(1.0, (QVEnd - QVNow()) * 1000.0);
  else left = slice;
  return static_cast<int>(std::min(static_cast<double>(slice), left));
}

bool BeforeDeadline() { return QVEnd == 0 || QVNow() < QVEnd; }

std::size_t CodePoints(std::string_view text) {
  std::size_t count = 0;
  // Counts each decoded sequence once, and each byte that does not decode as one code point, so
  // invalid text still advances and the loop ends.
  for (std::size_t at = 0; at < text.size(); ++count) {
    const auto one = QVDecodeUTF8(text, at);
    at += one ? one->second : 1;
  }
  return count;
}

// A signed decimal integer after optional blanks that fills the text entirely and
// fits in 32 bits.
std::optional<std::int32_t> ScanInteger(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  bool negative = false;
  // Only one sign is taken; a bare "+" or "-" is refused by the next check, as is empty or
  // all-blank text.
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  if (at == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    // Any other character, trailing blanks included, rejects the whole text.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Stops at one past INT32_MAX, so "-2147483648" still fits while long digit runs cannot
    // overflow the accumulator; "2147483648" is then rejected once the sign is applied.
    if (value > static_cast<std::int64_t>(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Escapes only &, < and >, which is enough for element content, the only place QVWorkerDefinition
// puts the result; quotes pass through unchanged.
std::string XMLText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string WithoutDashes(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

// Gives null both for a missing key and for a non-object, so two absent members compare equal;
// callers that compare members also test contains() for that reason.
Facts Member(const Facts& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? Facts(nullptr) : *found;
}

// The engine's identity requirement checked against a running image.
codesign::OSStatus CheckEngineCode(std::optional<codesign::Code>& code) {
  // A failed requirement creation is returned before any check; code must already hold a value.
  std::optional<codesign::Requirement> requirement;
  codesign::OSStatus status = codesign::RequirementCreateWithString(
      codesign::RequirementText(QVEngineID, kEngineTeam), requirement);
  if (status != codesign::kStatusOK) return status;
  return QVCodeVerifier().CheckValidity(*code, 0, &*requirement);
}

// Whether the process behind a pidfd has ended; false without a pidfd.
bool Ended(const ScopedFD& pidfd) {
  if (!pidfd.valid()) return false;
  // A pidfd polls readable once its process has exited; the zero timeout makes this a snapshot,
  // not a wait.
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A function-local static that QVSetPeerQuery replaces whole; peer() uses whatever was set before
// it runs.
QVPeerQuery& PeerQuery() {
  static QVPeerQuery query;
  return query;
}

}  // namespace

void QVSetPeerQuery(QVPeerQuery query) { PeerQuery() = std::move(query); }

int endpoint(const std::string& directory, bool listen) {
  const std::string path = Join(directory, "channel");
  // The test leaves room for a terminating zero, since address is zero-filled and memcpy copies
  // none.
  if (path.size() >= kSocketPathLimit) QVFail("socket-path", Facts{{"length", path.size()}});
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ScopedFD fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) QVFail("socket-create", Facts{{"errno", errno}});
  // Linux has no per-socket SIGPIPE switch: every send passes MSG_NOSIGNAL.
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if (listen) {
    if (::bind(fd.get(), raw, sizeof address) != 0 || ::listen(fd.get(), 1) != 0) {
      QVFail("socket-bind", Facts{{"errno", errno}});
    }
  } else {
    int result = 0;
    do {
      result = ::connect(fd.get(), raw, sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) QVFail("socket-connect", Facts{{"errno", errno}});
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Made nonblocking only after a blocking connect has finished; io() then waits with poll and
  // treats EAGAIN as a retry.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    QVFail("socket-nonblocking", Facts{{"errno", errno}});
  }
  return fd.release();
}

std::optional<pid_t> QVParseWorkerJob(const QVCommandResult& print, const std::string& definition,
                                     const std::string& engine, const std::string& session, std::string* refusal) {
  // Records why only when the caller passed a place for it, and yields no pid.
  const auto refuse = [&](const char* why) -> std::optional<pid_t> {
    if (refusal != nullptr) *refusal = why;
    return std::nullopt;
  };
  const std::string& out = print.output;
  if (print.status != 0) return refuse("not-loaded");
  if (!QVValidUTF8(out)) return refuse("not-utf8");
  const std::string pathLine = "path = " + definition;
  const std::string programLine = "program = " + engine;
  int paths = 0;
  int programs = 0;
  int blocks = 0;
  int pids = 0;
  bool open = false;
  std::optional<std::int32_t> pid;
  std::vector<std::string> arguments;
  std::size_t at = 0;
  // Using <= also handles a last line without a newline; a trailing newline yields one extra empty
  // line, which matches nothing.
  while (at <= out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string_view line = QVTrimBlanks(std::string_view(out).substr(at, end - at));
    at = end + 1;
    // Inside an arguments block every nonblank line is an argument until a bare "}", so a "path =
    // " or "pid = " line there is not counted.
    if (open) {
      if (line == "}") {
        open = false;
      } else if (!line.empty()) {
        arguments.emplace_back(line);
      }
      continue;
    }
    if (line == pathLine) ++paths;
    if (line == programLine) ++programs;
    if (line == "arguments = {") {
      ++blocks;
      open = true;
    }
    if (line.substr(0, 6) == "pid = ") {
      ++pids;
      pid = ScanInteger(line.substr(6));
    }
  }
  // Each marker must appear once, and the closed block must list exactly engine, "--worker",
  // session, the list QVWorkerDefinition writes; a second "path = " line or an extra argument
  // makes the definition foreign.
  if (paths != 1 || programs != 1 || blocks != 1 || open ||
      arguments != std::vector<std::string>{engine, "--worker", session}) {
    return refuse("foreign-definition");
  }
  // Two "pid = " lines, an unparsable value, or a pid below 1 all count as no process.
  if (pids != 1 || !pid || *pid < 1) return refuse("no-process");
  return static_cast<pid_t>(*pid);
}

QVPeerJob QVWorkerJobProcess(const std::string& target, const std::string& definition, const std::string& engine,
                             const std::string& session) {
  QVPeerJob job;
  // Parsing writes its refusal into job.refusal, so a caller that gets no pid still learns why.
  const std::optional<pid_t> pid =
      QVParseWorkerJob(QVRun({kLaunchctl, "print", target}, kPrintLimit), definition, engine, session, &job.refusal);
  if (!pid) return job;
  // Pinned from here on: while this pidfd shows the process alive, its pid names it.
  job.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (!job.pidfd.valid()) {
    // job.pid stays unset here; peer() refuses a job without a valid pidfd.
    job.refusal = "pidfd-" + std::to_string(errno);
    return job;
  }
  job.pid = *pid;
  return job;
}

void peer(int fd, uid_t expectedUID, const std::string& expectedPath, const QVPeerJob* job, bool peerPidfd) {
  // The kernel's record of the peer: pid and effective uid when it connected, and
  // a pidfd that tells whether that very process is still the one behind the pid.
  ucred cred{};
  socklen_t credLength = sizeof cred;
  const bool credOK = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) == 0;
  const int credErrno = credOK ? 0 : errno;
  int rawPidfd = -1;
  socklen_t pidfdLength = sizeof rawPidfd;
  int pidfdErrno = 0;
  // Asked only when peerPidfd is set; otherwise rawPidfd stays -1 and the final liveness check
  // rests on the job's pidfd alone.
  if (peerPidfd && ::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &rawPidfd, &pidfdLength) != 0) {
    // Kernels before 6.5 have no such option; anything else is a real failure.
    if (errno != ENOPROTOOPT) pidfdErrno = errno;
    rawPidfd = -1;
  }
  ScopedFD pidfd(rawPidfd);
  const pid_t pid = credOK ? cred.pid : 0;

  const bool root = ::geteuid() == 0;
  std::optional<platform::process::UserIds> ids;
  std::optional<launchd::PeerIdentity> service;
  std::string serviceError;
  // A short credential record or a pid of 0 leaves ids empty, which fails the test below.
  if (credOK && credLength == sizeof cred && pid > 0) {
    // Root reads the ids from the process table. Otherwise the identity service answers, and its
    // answer counts only when its pid equals the kernel's, so it cannot vouch for another process.
    if (root) {
      ids = platform::process::ProcessUserIds(pid);
    } else {
      if (PeerQuery()) {
        service = PeerQuery()(fd, &serviceError);
      } else {
        serviceError = "no identity service";
      }
      if (service && service->pid == pid) ids = platform::process::UserIds{service->uid, service->euid};
    }
  }
  // The kernel's uid and both the real and effective ids must all equal expectedUID, which is 0
  // when the worker checks the root side.
  const bool kernelOK = credOK && credLength == sizeof cred && pidfdErrno == 0 && ids &&
                        cred.uid == expectedUID && ids->real == expectedUID && ids->effective == expectedUID;
  if (!kernelOK) {
    // With credentials read, the reported errno is the pidfd error, which is 0 when the mismatch
    // lies in the ids; 4294967295 marks an unread uid.
    Facts facts{{"errno", credOK ? pidfdErrno : credErrno},
                {"expected_uid", expectedUID},
                {"observed_uid", credOK ? static_cast<std::uint64_t>(cred.uid) : 4294967295ULL},
                {"pid", pid}};
    if (!serviceError.empty()) facts["identity_service"] = serviceError;
    QVFail("peer-kernel-identity", std::move(facts));
  }

  // For a non-root caller, service holds a value here, because kernelOK needed ids and only a
  // matching service answer sets them.
  std::optional<std::string> path = root ? platform::process::ExecutablePath(pid) : std::optional(service->path);
  if (!path || path->empty()) {
    // errno separates a failed lookup from a plain mismatch, which follows with errno 0 under the
    // same code.
    QVFail("peer-executable-path", Facts{{"errno", errno}, {"pid", pid}, {"expected_path", expectedPath}});
  }
  if (*path != expectedPath) {
    QVFail("peer-executable-path", Facts{{"errno", 0}, {"pid", pid}, {"expected_path", expectedPath}});
  }

  std::optional<codesign::Code> code;
  // Root builds the code object from the live pid, others from the image the service returned;
  // CheckEngineCode runs only if creation succeeded.
  codesign::OSStatus status = root ? codesign::Code::CreateWithPid(pid, code)
                                   : codesign::Code::CreateWithImage(std::move(service->image), code);
  if (status == codesign::kStatusOK) status = CheckEngineCode(code);
  if (status != codesign::kStatusOK) QVFail("peer-signed-identity", Facts{{"osstatus", status}});

  // Any process of the user can run the signed engine, and one that connected
  // before it exec'd the engine keeps its pid: only the process that launchd
  // started for the job is the worker.
  if (job != nullptr && (job->pid <= 0 || !job->pidfd.valid() || job->pid != pid)) {
    Facts facts{{"errno", 0}, {"expected_uid", expectedUID}, {"observed_uid", cred.uid}, {"pid", pid},
                {"job_pid", job->pid}};
    if (!job->refusal.empty()) facts["launchd_job"] = job->refusal;
    QVFail("peer-kernel-identity", std::move(facts));
  }
  // The signed image runs as signed only when the program loader was asked to map
  // nothing else into it.
  if (root) {
    // An unreadable environment is refused rather than passed unchecked.
    const std::optional<std::vector<std::string>> environment = platform::process::Environment(pid);
    if (!environment) {
      QVFail("peer-kernel-identity", Facts{{"errno", errno}, {"expected_uid", expectedUID},
                                           {"observed_uid", cred.uid}, {"pid", pid}});
    }
    for (const std::string& entry : *environment) {
      // Any variable starting with LD_ fails the peer; only its name up to '=' is reported.
      if (entry.rfind("LD_", 0) != 0) continue;
      QVFail("peer-signed-identity", Facts{{"osstatus", codesign::kStatusCodeModified},
                                           {"injected_environment", QVUTF8Text(entry.substr(0, entry.find('=')))}});
    }
  }

  // What was read under the pid belongs to the peer only while the peer lives.
  if (Ended(pidfd) || (job != nullptr && Ended(job->pidfd))) {
    // Checked last, so the reads above count only if the same process still held the pid
    // afterwards.
    QVFail("peer-kernel-identity", Facts{{"errno", ESRCH}, {"expected_uid", expectedUID},
                                         {"observed_uid", cred.uid}, {"pid", pid}});
  }
  QVLog("peer-authenticated", Facts{{"uid", expectedUID}, {"pid", pid}, {"osstatus", 0}});
}

void io(int fd, char* buffer, std::size_t length, bool sending) {
  // Loops until every byte has moved, since send and recv may move fewer than asked.
  while (length > 0) {
    // Tested on each pass, so a peer that never becomes ready ends the run at QVEnd instead of
    // stalling it.
    if (!BeforeDeadline()) QVFail("channel-timeout");
    pollfd p{fd, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&p, 1, SliceMs(kChannelSliceMs));
    if (ready < 0) {
      if (errno == EINTR) continue;
      QVFail("channel-poll", Facts{{"errno", errno}});
    }
    if (ready == 0) continue;
    const ssize_t moved = sending ? ::send(fd, buffer, length, MSG_NOSIGNAL) : ::recv(fd, buffer, length, 0);
    // Interrupted calls or readiness that moved nothing are retried.
    if (moved < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // recv returning 0 means the peer closed its end; a send that moves nothing also fails.
    if (moved <= 0) {
      QVFail(sending ? "channel-send" : "channel-peer-closed", Facts{{"errno", moved < 0 ? errno : 0}});
    }
    buffer += moved;
    length -= static_cast<std::size_t>(moved);
  }
}

void sendRow(int fd, const Facts& row) {
  const std::optional<std::string> text = QVEncodeJSON(row);
  if (!text) QVFail("json-encode");
  // The same bounds receiveRow enforces, checked before any byte is sent.
  if (text->empty() || text->size() > kFrameMax) QVFail("frame-limit", Facts{{"length", text->size()}});
  const auto n = static_cast<std::uint32_t>(text->size());
  // Length in big-endian order: a 300-byte body gives header bytes 0, 0, 1, 44.
  std::array<char, 4> header{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                             static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
  io(fd, header.data(), header.size(), true);
  // Copied because io() writes through a non-const pointer.
  std::string body = *text;
  io(fd, body.data(), body.size(), true);
}

Facts receiveRow(int fd) {
  std::array<unsigned char, 4> header{};
  io(fd, reinterpret_cast<char*>(header.data()), header.size(), false);
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // A zero or oversized length fails before the body is allocated, so a bad header cannot force a
  // large allocation.
  if (n < 1 || n > kFrameMax) QVFail("frame-limit", Facts{{"length", n}});
  std::string body(n, '\0');
  io(fd, body.data(), body.size(), false);
  // Parsed without exceptions; malformed text comes back discarded and, like a non-object, fails
  // as frame-json.
  Facts row = Facts::parse(body, nullptr, false);
  if (row.is_discarded() || !row.is_object()) QVFail("frame-json");
  return row;
}

Facts QVParseTransientJob(std::optional<long long> status, std::string_view output) {
  std::string state = "unknown";
  bool haveState = false;
  std::optional<std::int32_t> runs;
  std::optional<std::int32_t> pid;
  std::optional<std::int32_t> exitCode;
  long long unrecognized = 0;
  // A missing status becomes -1. That, any nonzero status, or non-UTF-8 output skips parsing,
  // leaving state "unknown" and the counts empty.
  const long long queryStatus = status.value_or(-1);
  if (queryStatus == 0 && QVValidUTF8(output)) {
    struct Field {
      std::string_view prefix;
      std::optional<std::int32_t>* value;
      bool signedValue;
    };
    const Field fields[] = {{"runs = ", &runs, false}, {"pid = ", &pid, false}, {"last exit code = ", &exitCode, true}};
    std::size_t at = 0;
    while (at <= output.size()) {
      std::size_t end = output.find('\n', at);
      if (end == std::string_view::npos) end = output.size();
      const std::string_view line = QVTrimBlanks(output.substr(at, end - at));
      at = end + 1;
      // Only the first state line counts.
      if (!haveState && line.substr(0, 8) == "state = ") {
        haveState = true;
        state = std::string(line.substr(8));
      }
      for (const Field& field : fields) {
        if (line.substr(0, field.prefix.size()) != field.prefix) continue;
        const std::optional<std::int32_t> value = ScanInteger(line.substr(field.prefix.size()));
        // A value that fails to parse, or is negative where signedValue is false, counts as
        // unrecognized even after an earlier valid line; otherwise the first valid value wins.
        if (!value || (!field.signedValue && *value < 0)) {
          ++unrecognized;
        } else if (!*field.value) {
          *field.value = value;
        }
      }
    }
    // An overlong state is reported as "unknown".
    if (CodePoints(state) > kStateTextLimit) state = "unknown";
  }
  // Needs a clean parse. For example, "state = not running", "runs = 1", no pid line and "last
  // exit code = 78" gives true, but adding one "pid = abc" line makes it false through
  // unrecognized.
  const bool exited = queryStatus == 0 && (state == "not running" || state == "exited") && runs.value_or(0) > 0 &&
                      pid.value_or(0) == 0 && exitCode.has_value() && unrecognized == 0;
  return Facts{{"state", state},
               {"runs", runs.value_or(0)},
               {"pid", pid.value_or(0)},
               {"exit_code", exitCode ? Facts(*exitCode) : Facts(nullptr)},
               {"exited", exited},
               {"query_status", queryStatus},
               {"unrecognized_fields", unrecognized},
               {"diagnostic_only", true}};
}

Facts QVParseTransientJob(const QVCommandResult& run) { return QVParseTransientJob(run.status, run.output); }

// RunAtLoad starts the worker once at bootstrap, KeepAlive false stops launchd restarting it, and
// both output streams go to the session's worker.log.
std::string QVWorkerDefinition(const std::string& label, const std::string& engine, const std::string& session) {
  const std::string log = XMLText(Join(session, "worker.log"));
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>KeepAlive</key>\n\t<false/>\n"
         "\t<key>Label</key>\n\t<string>" + XMLText(label) + "</string>\n"
         "\t<key>LimitLoadToSessionType</key>\n\t<string>Aqua</string>\n"
         "\t<key>ProcessType</key>\n\t<string>Background</string>\n"
         "\t<key>ProgramArguments</key>\n\t<array>\n"
         "\t\t<string>" + XMLText(engine) + "</string>\n"
         "\t\t<string>--worker</string>\n"
         "\t\t<string>" + XMLText(session) + "</string>\n"
         "\t</array>\n"
         "\t<key>RunAtLoad</key>\n\t<true/>\n"
         "\t<key>StandardErrorPath</key>\n\t<string>" + log + "</string>\n"
         "\t<key>StandardOutPath</key>\n\t<string>" + log + "</string>\n"
         "</dict>\n</plist>\n";
}

void QVCheckHello(const Facts& hello, const Facts& context) {
  // Exactly two members, nonce and phase, each equal to the context's; the contains() tests stop a
  // hello lacking both from matching a context that also lacks them.
  if (hello.size() != 2 || Member(hello, "nonce") != Member(context, "nonce") || !hello.contains("nonce") ||
      Member(hello, "phase") != Member(context, "phase") || !hello.contains("phase")) {
    QVFail("worker-replay-or-phase");
  }
}

Facts QVCheckAnswer(const Facts& answer, const Facts& context) {
  const Facts ok = Member(answer, "ok");
  // Binds the answer to this exchange by nonce and phase; ok must be a real boolean.
  if (!answer.contains("nonce") || Member(answer, "nonce") != Member(context, "nonce") || !answer.contains("phase") ||
      Member(answer, "phase") != Member(context, "phase") || !ok.is_boolean()) {
    QVFail("worker-result-binding");
  }
  if (ok.get<bool>()) {
    Facts result = Member(answer, "result");
    if (!result.is_object()) QVFail("worker-result-shape");
    return result;
  }
  // A refused job fails with the worker's own code, or worker-unspecified-error when none was
  // sent; non-object details become an empty object.
  const Facts code = Member(answer, "code");
  const Facts details = Member(answer, "facts");
  QVFail(code.is_string() ? code.get<std::string>() : std::string("worker-unspecified-error"),
         Facts{{"source", "user-worker"},
               {"phase", Member(context, "phase")},
               {"details", details.is_object() ? details : Facts::object()}});
}

Facts QVExchange(const Facts& context, const std::string& assets, const std::string& session) {
  const auto uid = context.at("uid").get<uid_t>();
  const auto gid = context.at("gid").get<gid_t>();
  const std::string uidText = std::to_string(uid);
  // Bound before the worker exists, so its connect can succeed as soon as it starts.
  ScopedFD listener(endpoint(session, true));
  const std::string socketPath = Join(session, "channel");
  // The socket file goes to the target user with mode 0600, so that user's worker can connect.
  if (::fchownat(AT_FDCWD, socketPath.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::chmod(socketPath.c_str(), 0600) != 0) {
    QVFail("socket-owner", Facts{{"errno", errno}});
  }
  const std::string engine = Join(assets, "engine");
  // The nonce without dashes gives each exchange its own job label.
  const std::string label = kWorkerLabelPrefix + WithoutDashes(context.at("nonce").get<std::string>());
  const std::string definition = QVWorkerDefinition(label, engine, session);
  {
    const std::string logPath = Join(session, "worker.log");
    // O_EXCL and O_NOFOLLOW refuse any existing file or link at the log path; the file is handed
    // to the user before launchd opens it for the worker's output.
    ScopedFD log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!log.valid() || ::fchown(log.get(), uid, gid) != 0) QVFail("worker-log", Facts{{"errno", errno}});
  }
  const std::string plistPath = Join(session, "worker.plist");
  QVWrite(plistPath, definition, 0644);

  const QVCommandResult bootstrap = QVRun({kLaunchctl, "bootstrap", "gui/" + uidText, plistPath}, kBootstrapLimit);
  // Fails before the try below, so no bootout is attempted for a job that never loaded.
  if (bootstrap.status != 0) QVFail("Aqua-worker-launch", Facts{{"status", bootstrap.status}});

  const std::string target = "gui/" + uidText + "/" + label;
  bool adapted = false;
  // Runs between poll slices: logs once when launchctl's output does not read as expected, and
  // fails early if the job already exited instead of waiting out the deadline.
  const auto monitor = [&] {
    const Facts job = QVParseTransientJob(QVRun({kLaunchctl, "print", target}, kPrintLimit));
    if (!adapted && (job["query_status"] != 0 || job["unrecognized_fields"] != 0 || job["state"] == "unknown")) {
      QVLog("worker-monitor-format-adapted", Facts{{"query_status", job["query_status"]},
                                                    {"unrecognized_fields", job["unrecognized_fields"]},
                                                    {"authorization_affected", false}});
      adapted = true;
    }
    if (job["exited"] == true) {
      QVFail("worker-exited-before-connect",
             Facts{{"launchd_state", job}, {"diagnostic_source", "user-owned worker.log; not authorization"}});
    }
  };
  const auto bootout = [&] {
    // Gives the bootout its own kBootoutLimit window even after the run's deadline has passed,
    // restoring QVEnd on both normal and thrown return.
    const double saved = QVEnd;
    QVEnd = QVNow() + kBootoutLimit;
    try {
      (void)QVRun({kLaunchctl, "bootout", target}, kBootoutLimit);
    } catch (...) {
      QVEnd = saved;
      throw;
    }
    QVEnd = saved;
  };

  ScopedFD connection;
  Facts result;
  std::exception_ptr primary;
  try {
    for (;;) {
      // Checked before the first poll too, so an expired run never waits.
      if (!BeforeDeadline()) QVFail("worker-connect-timeout");
      pollfd p{listener.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, SliceMs(kAcceptSliceMs));
      if (ready < 0) {
        if (errno == EINTR) continue;
        QVFail("worker-connect-poll", Facts{{"errno", errno}});
      }
      if (ready > 0) break;
      // The run's deadline ends the wait as such, also when it passes during the
      // slice or while the monitor asks launchd.
      if (!BeforeDeadline()) QVFail("worker-connect-timeout");
      try {
        monitor();
      } catch (const QVStageFailure& failure) {
        // A launchctl call cut short by the deadline is reported as the connect timeout; any other
        // monitor failure propagates unchanged.
        const bool capped = failure.reason() == "command-deadline" || failure.reason() == "command-timeout";
        if (capped && !BeforeDeadline()) QVFail("worker-connect-timeout");
        throw;
      }
    }
    connection.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.valid()) QVFail("worker-accept", Facts{{"errno", errno}});
    const int flags = ::fcntl(connection.get(), F_GETFL);
    if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      QVFail("accepted-nonblocking", Facts{{"errno", errno}});
    }
    // Looked up after a connection exists, when the job's process should be running; peer() then
    // requires the connecting pid to be that process.
    const QVPeerJob job = QVWorkerJobProcess(target, plistPath, engine, session);
    peer(connection.get(), uid, engine, &job);
    // The peer is authenticated before any row is read, and assets and context go out only after
    // the hello matches.
    QVCheckHello(receiveRow(connection.get()), context);
    sendRow(connection.get(), Facts{{"assets", assets}, {"context", context}});
    result = QVCheckAnswer(receiveRow(connection.get()), context);
  } catch (...) {
    // The first error is kept so the cleanup below runs before it is rethrown.
    primary = std::current_exception();
  }
  // Both sockets close before bootout.
  connection.reset();
  listener.reset();
  try {
    bootout();
  } catch (const QVStageFailure& failure) {
    // A bootout failure of this type is only logged, so it does not replace the primary error or a
    // good result.
    QVLog("secondary-worker-close-error", Facts{{"code", failure.reason()}});
  }
  if (primary) std::rethrow_exception(primary);
  return result;
}

void QVWorkerConnect(const std::string& session, const QVWorkerJob& job) {
  // The worker must run as the user, not as root.
  if (::geteuid() == 0) QVFail("worker-context");
  // The folder is judged by its text first: a route reached through any other
  // name than the root's own temporary folder is refused before it is read.
  const std::size_t slash = session.find_last_of('/');
  // The parent must equal kSessionParent exactly and the last component must start with
  // kSessionPrefix; this is a text test with no filesystem lookup.
  if (slash == std::string::npos || session.substr(0, slash) != kSessionParent ||
      session.compare(slash + 1, std::strlen(kSessionPrefix), kSessionPrefix) != 0) {
    QVFail("worker-route");
  }
  const Facts route = QVJSON(Join(session, "route.json"), 0, true);
  const Facts deadline = Member(route, "deadline");
  if (!deadline.is_number()) QVFail("worker-expired");
  QVEnd = deadline.get<double>();
  const double now = QVNow();
  // The deadline must be in the future and at most kRouteAhead seconds ahead; as QVEnd it bounds
  // every io() below.
  if (!(now < QVEnd && QVEnd <= now + kRouteAhead)) QVFail("worker-expired", Facts{{"deadline", QVEnd}, {"now", now}});
  const Facts rootExecutable = Member(route, "root_executable");
  if (!rootExecutable.is_string()) QVFail("worker-parent");
  const Facts nonce = Member(route, "nonce");
  const Facts phase = Member(route, "phase");

  ScopedFD connection(endpoint(session, false));
  // Clears QVAuthorityFD on every exit, normal or thrown; declared after connection, it is
  // destroyed first, so the published descriptor is withdrawn before the socket closes.
  struct Release {
    ~Release() { QVAuthorityFD = -1; }
  } release;
  // The root side must be uid 0, running the executable named in route.json.
  peer(connection.get(), 0, rootExecutable.get<std::string>());
  sendRow(connection.get(), Facts{{"nonce", nonce}, {"phase", phase}});
  const Facts work = receiveRow(connection.get());
  const Facts context = Member(work, "context");
  const Facts contextUID = Member(context, "uid");
  // The context must name this process's own effective uid, so work meant for another user is
  // refused.
  const bool uidBound = contextUID.is_number_unsigned() && contextUID.get<std::uint64_t>() == ::geteuid();
  if (!context.is_object() || Member(context, "nonce") != nonce || !context.contains("nonce") ||
      Member(context, "phase") != phase || !context.contains("phase") || !uidBound) {
    QVFail("worker-context-binding");
  }

  // Published only after every binding check has passed, for the job to use while it runs.
  QVAuthorityFD = connection.get();
  try {
    const Facts assets = Member(work, "assets");
    if (!assets.is_string()) QVFail("worker-context-binding");
    const Facts result = job(context, assets.get<std::string>());
    sendRow(connection.get(), Facts{{"nonce", nonce}, {"phase", phase}, {"ok", true}, {"result", result}});
  } catch (const std::exception& primary) {
    const auto* failure = dynamic_cast<const QVStageFailure*>(&primary);
    // Only QVStageFailure carries a reason and facts; any other exception reports worker-exception
    // with empty facts.
    const Facts facts = failure != nullptr ? failure->facts() : Facts::object();
    QVLog("worker-primary-error",
          Facts{{"code", failure != nullptr ? Facts(failure->reason()) : Facts(nullptr)}, {"facts", facts}});
    // Reporting the failure is best effort: if this send also fails it is logged, and the original
    // error is still rethrown.
    try {
      sendRow(connection.get(), Facts{{"nonce", nonce},
                                      {"phase", phase},
                                      {"ok", false},
                                      {"code", failure != nullptr ? failure->reason() : std::string("worker-exception")},
                                      {"facts", facts}});
    } catch (const std::exception& second) {
      const auto* secondFailure = dynamic_cast<const QVStageFailure*>(&second);
      QVLog("secondary-error-report-failure",
            Facts{{"code", secondFailure != nullptr ? Facts(secondFailure->reason()) : Facts(nullptr)}});
    }
    throw;
  }
}

}  // namespace qv::engine
