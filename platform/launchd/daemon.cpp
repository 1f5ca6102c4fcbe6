// The launchd stand-in: a root daemon that keeps the gui domains of logged-in
// users and their jobs, and answers launchctl over a root-owned Unix socket.
// One thread: a poll loop over the listening socket and a signalfd, with the
// nearest timer (a SIGKILL after an exit timeout, a throttled restart) as its
// timeout. Every request is judged by the caller's credentials (SO_PEERCRED):
// root may act on any domain, a user only on their own.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/launchd/definition.h"
#include "platform/launchd/fd.h"
#include "platform/launchd/peer.h"
#include "platform/launchd/print.h"
#include "platform/launchd/protocol.h"

namespace qv::launchd {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPath = "/usr/bin:/bin:/usr/sbin:/sbin";
constexpr int kExitConfig = 78;  // what a job that cannot start exits with
constexpr int kNotFound = 113;
constexpr int kIOError = 5;
constexpr int kNotPermitted = 1;
constexpr int kInvalid = 22;

struct Job {
  Definition def;
  std::string path;
  pid_t pid = 0;
  int runs = 0;
  std::optional<int> lastExitCode;
  std::optional<int> lastSignal;
  std::optional<Clock::time_point> lastStart;
  std::optional<Clock::time_point> restartAt;
};

struct Domain {
  std::vector<std::pair<std::string, std::string>> sessionEnv;
  std::map<std::string, Job> jobs;
};

// A process of a job that was booted out: it gets SIGKILL at `killAt`.
struct Dying {
  pid_t pid;
  std::optional<Clock::time_point> killAt;
  std::string name;  // the job's service target, gui/<uid>/<label>, for the log
};

constexpr const char* kLogPath = "/private/var/log/launchd.log";

// A process's own CPU time, as " (own CPU time: user U s, system S s)", read from
// /proc while it is a zombie (before it is reaped); empty when it cannot be read.
std::string OwnCpuTime(pid_t pid) {
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  char text[1024];
  const ssize_t n = fd.valid() ? ::read(fd.get(), text, sizeof text - 1) : -1;
  if (n <= 0) return {};
  text[n] = '\0';
  const char* close = std::strrchr(text, ')');
  if (close == nullptr) return {};
  // After the name: state (field 3) ... utime (14), stime (15).
  unsigned long long user = 0, system = 0;
  if (std::sscanf(close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
    return {};
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  char out[96];
  std::snprintf(out, sizeof out, " (own CPU time: user %.2f s, system %.2f s)", static_cast<double>(user) / tick,
                static_cast<double>(system) / tick);
  return out;
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}


std::string NoService(const std::string& label, uid_t uid) {
  return "Could not find service \"" + label + "\" in domain for user gui: " + std::to_string(uid) + "\n";
}
std::string NoDomain(uid_t uid) {
  return "Could not find domain for user gui: " + std::to_string(uid) + "\n";
}

struct UserEntry {
  std::string name, home, shell;
  gid_t gid = 0;
};

std::optional<UserEntry> LookUp(uid_t uid) {
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr) return std::nullopt;
  return UserEntry{pw.pw_name, pw.pw_dir, pw.pw_shell, pw.pw_gid};
}

// Reads a definition that a user may control: a regular file, not a link,
// owned by root or the domain's user, writable by nobody else, bounded. A
// caller other than root must be able to read it themselves: the daemon reads
// nothing on a user's behalf that the user could not.
std::variant<Definition, std::string> ReadDefinition(const std::string& path, uid_t owner, uid_t caller) {
  if (path.empty() || path[0] != '/') return std::string("path is not absolute");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::string("cannot open");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string("not a regular file");
  if (st.st_uid != 0 && st.st_uid != owner) return std::string("owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("writable by others");
  if (caller != 0 && !(st.st_uid == caller && (st.st_mode & S_IRUSR)) && !(st.st_mode & S_IROTH))
    return std::string("not readable by the caller");
  if (st.st_size <= 0 || static_cast<std::size_t>(st.st_size) > kMaxDefinitionBytes)
    return std::string("bad size");
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  if (!ReadExact(fd.get(), bytes.data(), bytes.size())) return std::string("cannot read");
  char extra;
  if (::read(fd.get(), &extra, 1) != 0) return std::string("changed while read");
  return ParseDefinition(bytes);
}

// One connection of launchctl (or of the login window).
struct Client {
  UniqueFd fd;
  uid_t uid = 0;
  Clock::time_point deadline;
  std::string in;
  std::string out;
  bool answering = false;
  platform::ScopedFD passed;  // the socket an identity request came with
  bool passedExtra = false;   // more than one descriptor came
  platform::ScopedFD reply;   // the image an identity answer carries
};

constexpr std::size_t kMaxClients = 64;
constexpr auto kClientTime = std::chrono::seconds(5);

class Daemon {
 public:
  explicit Daemon(UniqueFd listener) : listener_(std::move(listener)) {}

  int Run() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGCHLD);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) return 1;
    signals_.reset(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_.valid()) return 1;
    ::signal(SIGPIPE, SIG_IGN);
    // Processes that a job leaves behind become the daemon's to reap, as
    // they would be launchd's.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Accept takes every pending connection and must stop when there is none.
    int flags = ::fcntl(listener_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return 1;
    for (;;) {
      std::vector<pollfd> fds = {{listener_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
      for (const auto& c : clients_) fds.push_back({c.fd.get(), static_cast<short>(c.answering ? POLLOUT : POLLIN), 0});
      int n = ::poll(fds.data(), fds.size(), Timeout());
      if (n < 0 && errno != EINTR) return 1;
      if (n > 0 && (fds[1].revents & POLLIN) && !HandleSignals()) break;
      // Clients first: their entries match the vector's order before Accept adds any.
      auto now = Clock::now();
      std::vector<Client> kept;
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        short revents = n > 0 ? fds[i + 2].revents : 0;
        if (clients_[i].deadline > now && Serve(clients_[i], revents)) kept.push_back(std::move(clients_[i]));
      }
      clients_ = std::move(kept);
      if (n > 0 && (fds[0].revents & POLLIN)) Accept();
      RunTimers();
    }
    for (auto& [uid, domain] : domains_)
      for (auto& [label, job] : domain.jobs)
        if (job.pid > 0) ::kill(-job.pid, SIGTERM);
    return 0;
  }

 private:
  int Timeout() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](const std::optional<Clock::time_point>& t) {
      if (t && (!next || *t < *next)) next = t;
    };
    for (const auto& d : dying_) consider(d.killAt);
    for (const auto& c : clients_) consider(c.deadline);
    for (const auto& [uid, domain] : domains_)
      for (const auto& [label, job] : domain.jobs) consider(job.restartAt);
    if (!next) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
  }

  // false when the daemon is asked to end
  bool HandleSignals() {
    signalfd_siginfo info;
    bool keepGoing = true;
    while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) keepGoing = false;
    }
    Reap();
    return keepGoing;
  }

  void Reap() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
      const pid_t pid = info.si_pid;
      // The CPU time first: reaping takes the process's record away.
      const std::string cpu = OwnCpuTime(pid);
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid) return;
      Exited(pid, status, cpu);
    }
  }

  void Log(const std::string& text) {
    if (!log_.valid()) return;
    char when[64];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S+00", &tm);
    const std::string line = std::string(when) + " qv-launchd[" + std::to_string(::getpid()) + "]: " + text + "\n";
    if (::write(log_.get(), line.data(), line.size()) < 0) return;
  }

  void Exited(pid_t pid, int status, const std::string& cpu) {
    auto dying = std::find_if(dying_.begin(), dying_.end(), [&](const Dying& d) { return d.pid == pid; });
    if (dying != dying_.end()) {
      Log(dying->name + ": pid " + std::to_string(pid) + " " + DescribeStatus(status) + " after bootout" + cpu);
      // A booted-out job's leftovers go with it at once.
      ::kill(-pid, SIGKILL);
      dying_.erase(dying);
      return;
    }
    for (auto& [uid, domain] : domains_) {
      for (auto& [label, job] : domain.jobs) {
        if (job.pid != pid) continue;
        job.pid = 0;
        Log("gui/" + std::to_string(uid) + "/" + label + ": pid " + std::to_string(pid) + " " +
            DescribeStatus(status) + cpu);
        // The group outlives its leader only while members remain, so its
        // number still names it.
        if (!job.def.abandonProcessGroup) ::kill(-pid, SIGTERM);
        if (WIFEXITED(status)) {
          job.lastExitCode = WEXITSTATUS(status);
          job.lastSignal.reset();
        } else if (WIFSIGNALED(status)) {
          job.lastSignal = WTERMSIG(status);
        }
        bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        bool again = job.def.keepAlive ||
                     (job.def.keepAliveSuccessfulExit && *job.def.keepAliveSuccessfulExit == success);
        if (again) {
          auto earliest = job.lastStart ? *job.lastStart + std::chrono::seconds(job.def.throttleInterval)
                                        : Clock::now();
          job.restartAt = std::max(Clock::now(), earliest);
        }
        return;
      }
    }
  }

  void RunTimers() {
    auto now = Clock::now();
    for (auto& d : dying_) {
      if (d.killAt && *d.killAt <= now) {
        ::kill(-d.pid, SIGKILL);
        ::kill(d.pid, SIGKILL);
        d.killAt.reset();
      }
    }
    for (auto& [uid, domain] : domains_)
      for (auto& [label, job] : domain.jobs)
        if (job.restartAt && *job.restartAt <= now) {
          job.restartAt.reset();
          if (job.pid == 0) Start(uid, domain, job);
        }
  }

  void Start(uid_t uid, const Domain& domain, Job& job) {
    auto user = LookUp(uid);
    // Everything the child needs is made before the fork.
    std::vector<std::pair<std::string, std::string>> env;
    auto set = [&](const std::string& k, const std::string& v) {
      for (auto& e : env)
        if (e.first == k) {
          e.second = v;
          return;
        }
      env.emplace_back(k, v);
    };
    if (user) {
      set("HOME", user->home);
      set("USER", user->name);
      set("LOGNAME", user->name);
      set("SHELL", user->shell);
    }
    set("PATH", kPath);
    for (const auto& [k, v] : domain.sessionEnv) set(k, v);
    for (const auto& [k, v] : job.def.environmentVariables) set(k, v);
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = job.def.argv();
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string exe = job.def.executable();
    std::string searchPath = kPath;
    for (const auto& [k, v] : env)
      if (k == "PATH") searchPath = v;
    std::string dir = job.def.workingDirectory.value_or("/");
    std::string in = job.def.standardInPath.value_or("/dev/null");
    std::string out = job.def.standardOutPath.value_or("/dev/null");
    std::string err = job.def.standardErrorPath.value_or("/dev/null");

    pid_t pid = ::fork();
    if (pid < 0) {
      job.lastExitCode = kExitConfig;
      return;
    }
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::setsid();
      if (!user) _exit(kExitConfig);
      if (::initgroups(user->name.c_str(), user->gid) != 0 || ::setgid(user->gid) != 0 ||
          ::setuid(uid) != 0 || ::getuid() != uid)
        _exit(kExitConfig);
      ::umask(022);
      // The output files are opened as the user, so they are the user's.
      int i = ::open(in.c_str(), O_RDONLY | O_NOCTTY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY, 0644);
      int e = out == err ? ::dup(o) : ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY, 0644);
      if (i < 0 || o < 0 || e < 0) _exit(kExitConfig);
      if (::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) _exit(kExitConfig);
      if (i > 2) ::close(i);
      if (o > 2) ::close(o);
      if (e > 2) ::close(e);
      if (::chdir(dir.c_str()) != 0) _exit(kExitConfig);
      if (exe.find('/') != std::string::npos) {
        ::execve(exe.c_str(), argv.data(), envp.data());
      } else {
        std::size_t start = 0;
        while (start <= searchPath.size()) {
          std::size_t end = searchPath.find(':', start);
          if (end == std::string::npos) end = searchPath.size();
          std::string candidate = searchPath.substr(start, end - start) + "/" + exe;
          ::execve(candidate.c_str(), argv.data(), envp.data());
          start = end + 1;
        }
      }
      _exit(kExitConfig);
    }
    job.pid = pid;
    job.runs += 1;
    job.lastStart = Clock::now();
  }

  // Ends a job's process without waiting: SIGTERM now, SIGKILL after the
  // definition's exit timeout (0: never).
  void Stop(uid_t uid, Job& job) {
    if (job.pid <= 0) return;
    ::kill(-job.pid, SIGTERM);
    // A job that left its own process group still gets its signal, once.
    if (::getpgid(job.pid) != job.pid) ::kill(job.pid, SIGTERM);
    Dying d{job.pid, std::nullopt, "gui/" + std::to_string(uid) + "/" + job.def.label};
    if (job.def.exitTimeOut > 0) d.killAt = Clock::now() + std::chrono::seconds(job.def.exitTimeOut);
    dying_.push_back(d);
    job.pid = 0;
  }

  // Clients are served without blocking: each connection collects its
  // request, gets its answer and is closed, or is dropped at its deadline, so
  // a client that stalls holds up nobody else.
  void Accept() {
    for (;;) {
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.valid()) return;
      if (clients_.size() >= kMaxClients) continue;  // dropped: too many at once
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) continue;
      Client c;
      c.fd = std::move(fd);
      c.uid = cred.uid;
      c.deadline = Clock::now() + kClientTime;
      clients_.push_back(std::move(c));
    }
  }

  // false when the client is done with (answered, failed or closed)
  bool Serve(Client& c, short revents) {
    if (!c.answering) {
      if (!(revents & (POLLIN | POLLHUP | POLLERR))) return true;
      char buffer[4096];
      ssize_t n = ReceiveOnce(c.fd.get(), buffer, sizeof buffer, &c.passed, &c.passedExtra);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n == 0) return false;
      c.in.append(buffer, static_cast<std::size_t>(n));
      if (c.in.size() < 4) return true;
      const auto* b = reinterpret_cast<const unsigned char*>(c.in.data());
      std::size_t length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
      if (length == 0 || length > kMaxRequest || c.in.size() > 4 + length) return false;
      if (c.in.size() < 4 + length) return true;
      auto request = DecodeRequestBody(c.in.substr(4));
      if (!request) return false;
      if ((*request)[0] == kIdentifyVerb) {
        c.out = EncodeAnswer(Identify(c, *request));
      } else if (c.passed.valid() || c.passedExtra) {
        return false;  // descriptors belong to identity requests only
      } else {
        c.out = EncodeAnswer(Handle(c.uid, *request));
      }
      c.answering = true;
    }
    while (!c.out.empty()) {
      ssize_t n = SendOnce(c.fd.get(), c.out, c.reply.get());
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      c.reply.reset();  // it went with the first byte
      c.out.erase(0, static_cast<std::size_t>(n));
    }
    return false;
  }

  static Answer Fail(int status, std::string err) { return Answer{status, "", std::move(err)}; }

  // The code-signing queries of the kernel: anyone holding one end of a connected
  // Unix socket may learn who holds the other, and gets the peer's running image,
  // which the caller itself may not be allowed to open.
  static Answer Identify(Client& c, const std::vector<std::string>& a) {
    if (a.size() != 1) return Fail(64, "Usage: identify (with one connected socket attached)\n");
    if (c.passedExtra) return Fail(kInvalid, "identify: one descriptor expected\n");
    std::string why;
    std::optional<PeerImage> peer = IdentifyPeer(c.passed.get(), &why);
    c.passed.reset();
    if (!peer) return Fail(kInvalid, "identify: " + why + "\n");
    c.reply = std::move(peer->image);
    return Answer{0, EncodePeerFields(peer->fields), ""};
  }

  Answer Handle(uid_t caller, std::vector<std::string> a) {
    const std::string verb = a[0];
    if (verb == "kickstart") {
      // Options come before the service target: move them after it.
      std::stable_partition(a.begin() + 1, a.end(), [](const std::string& s) { return s.empty() || s[0] != '-'; });
    }
    if (verb == "session-open" || verb == "session-close") return Session(caller, a);
    if (a.size() < 2) return Fail(64, "Usage: launchctl " + verb + " <target>\n");
    auto target = ParseTarget(a[1]);
    if (!target) return Fail(64, "Unrecognized target specifier.\n");
    if (caller != 0 && caller != target->uid) return Fail(kNotPermitted, "Operation not permitted\n");
    auto d = domains_.find(target->uid);
    if (verb == "bootstrap") return Bootstrap(caller, *target, d, a);
    if (verb == "bootout") return Bootout(caller, *target, d, a);
    if (verb == "kickstart" || verb == "print") {
      if (d == domains_.end()) return Fail(kNotFound, NoDomain(target->uid));
      if (!target->label) {
        if (verb == "print") return PrintDomain(*target, d->second);
        return Fail(64, "Usage: launchctl kickstart [-k] [-p] <service-target>\n");
      }
      auto j = d->second.jobs.find(*target->label);
      if (j == d->second.jobs.end()) return Fail(kNotFound, NoService(*target->label, target->uid));
      if (verb == "print") return Print(*target, d->second, j->second);
      return Kickstart(target->uid, d->second, j->second, a);
    }
    return Fail(64, "Unrecognized subcommand: " + verb + "\n");
  }

  Answer Session(uid_t caller, const std::vector<std::string>& a) {
    if (caller != 0) return Fail(kNotPermitted, "Operation not permitted\n");
    uid_t uid = 0;
    if (a.size() < 2) return Fail(64, "no user\n");
    auto [end, ec] = std::from_chars(a[1].data(), a[1].data() + a[1].size(), uid);
    if (ec != std::errc() || end != a[1].data() + a[1].size() || uid == 0 || !LookUp(uid))
      return Fail(64, "bad user\n");
    if (a[0] == "session-open") {
      if (domains_.count(uid)) return Fail(37, "Operation already in progress\n");
      Domain d;
      for (std::size_t i = 2; i < a.size(); ++i) {
        auto eq = a[i].find('=');
        if (eq == std::string::npos || eq == 0) return Fail(64, "bad environment entry\n");
        d.sessionEnv.emplace_back(a[i].substr(0, eq), a[i].substr(eq + 1));
      }
      domains_.emplace(uid, std::move(d));
      return {};
    }
    auto d = domains_.find(uid);
    if (d == domains_.end()) return Fail(kNotFound, NoDomain(uid));
    for (auto& [label, job] : d->second.jobs) Stop(uid, job);
    domains_.erase(d);
    return {};
  }

  Answer Bootstrap(uid_t caller, const Target& t, std::map<uid_t, Domain>::iterator d, const std::vector<std::string>& a) {
    if (t.label || a.size() < 3) return Fail(64, "Usage: launchctl bootstrap <domain-target> <path> ...\n");
    if (d == domains_.end()) return Fail(kNotFound, NoDomain(t.uid));
    Answer answer;
    for (std::size_t i = 2; i < a.size(); ++i) {
      auto parsed = ReadDefinition(a[i], t.uid, caller);
      const Definition* def = std::get_if<Definition>(&parsed);
      bool sessionOk = def && (def->limitLoadToSessionType.empty() ||
                               std::find(def->limitLoadToSessionType.begin(), def->limitLoadToSessionType.end(),
                                         "Aqua") != def->limitLoadToSessionType.end());
      if (!def || !sessionOk || d->second.jobs.count(def->label)) {
        answer = Fail(kIOError, "Bootstrap failed: 5: Input/output error\n");
        continue;
      }
      Job job;
      job.def = *def;
      job.path = a[i];
      auto [it, inserted] = d->second.jobs.emplace(def->label, std::move(job));
      if (it->second.def.runAtLoad || it->second.def.keepAlive) Start(t.uid, d->second, it->second);
    }
    return answer;
  }

  Answer Bootout(uid_t caller, const Target& t, std::map<uid_t, Domain>::iterator d, const std::vector<std::string>& a) {
    if (d == domains_.end()) return Fail(kNotFound, NoDomain(t.uid));
    std::vector<std::string> labels;
    if (t.label) {
      labels.push_back(*t.label);
    } else {
      if (a.size() < 3) return Fail(64, "Usage: launchctl bootout <service-target> | <domain-target> <path>\n");
      for (std::size_t i = 2; i < a.size(); ++i) {
        auto parsed = ReadDefinition(a[i], t.uid, caller);
        if (auto* def = std::get_if<Definition>(&parsed)) labels.push_back(def->label);
        else return Fail(kIOError, "Boot-out failed: 5: Input/output error\n");
      }
    }
    Answer answer;
    for (const auto& label : labels) {
      auto j = d->second.jobs.find(label);
      if (j == d->second.jobs.end()) {
        answer = Fail(kNotFound, NoService(label, t.uid));
        continue;
      }
      Stop(t.uid, j->second);
      d->second.jobs.erase(j);
    }
    return answer;
  }

  Answer Kickstart(uid_t uid, Domain& domain, Job& job, const std::vector<std::string>& a) {
    bool kill = false, printPid = false;
    for (std::size_t i = 2; i < a.size(); ++i) {
      if (a[i] == "-k") kill = true;
      else if (a[i] == "-p") printPid = true;
      else return Fail(64, "Unrecognized option: " + a[i] + "\n");
    }
    if (job.pid > 0 && kill) {
      pid_t pid = job.pid;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      int status = 0;
      // SIGKILL cannot be ignored; the child is reaped here, so that the new
      // instance never overlaps the old one.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      const std::string cpu = OwnCpuTime(pid);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      Log("gui/" + std::to_string(uid) + "/" + job.def.label + ": pid " + std::to_string(pid) + " " +
          DescribeStatus(status) + " by kickstart -k" + cpu);
      job.pid = 0;
      job.lastSignal = WIFSIGNALED(status) ? std::optional<int>(WTERMSIG(status)) : std::nullopt;
      if (WIFEXITED(status)) job.lastExitCode = WEXITSTATUS(status);
    }
    if (job.pid == 0) {
      job.restartAt.reset();
      Start(uid, domain, job);
    }
    Answer answer;
    if (printPid) answer.out = "service spawned with pid: " + std::to_string(job.pid) + "\n";
    return answer;
  }

  Answer Print(const Target& t, const Domain& domain, const Job& job) {
    JobView v;
    v.target = t.domain + "/" + job.def.label;
    v.domain = t.domain;
    v.path = job.path;
    v.running = job.pid > 0;
    v.program = job.def.executable();
    v.arguments = job.def.argv();
    for (const auto& [k, val] : domain.sessionEnv) v.environment.emplace_back(k, val);
    for (const auto& [k, val] : job.def.environmentVariables) v.environment.emplace_back(k, val);
    v.workingDirectory = job.def.workingDirectory;
    v.stdoutPath = job.def.standardOutPath;
    v.stderrPath = job.def.standardErrorPath;
    v.exitTimeOut = job.def.exitTimeOut;
    v.runs = job.runs;
    v.pid = job.pid;
    v.lastExitCode = job.lastExitCode;
    v.lastSignal = job.lastSignal;
    v.keepAlive = job.def.keepAlive;
    v.runAtLoad = job.def.runAtLoad;
    return Answer{0, FormatJob(v), ""};
  }

  Answer PrintDomain(const Target& t, const Domain& domain) {
    std::vector<DomainEntry> entries;
    for (const auto& [label, job] : domain.jobs) entries.push_back({job.pid, job.lastExitCode, label});
    return Answer{0, FormatDomain(t.domain, entries), ""};
  }

  UniqueFd listener_;
  UniqueFd signals_;
  // Each job's end, with its own CPU time; the world's /private/var/log.
  UniqueFd log_{::open(kLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)};
  std::map<uid_t, Domain> domains_;
  std::vector<Dying> dying_;
  std::vector<Client> clients_;
};

UniqueFd Listen(const char* path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return {};
  std::strcpy(addr.sun_path, path);
  ::unlink(path);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  // Everyone may connect; the daemon judges each request by its caller.
  if (::chmod(path, 0666) != 0 || ::listen(fd.get(), 16) != 0) return {};
  return fd;
}

}  // namespace
}  // namespace qv::launchd

int main(int argc, char** argv) {
  using namespace qv::launchd;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "qv-launchd: must run as root\n");
    return 1;
  }
  UniqueFd listener;
  if (argc == 3 && std::strcmp(argv[1], "--listen-fd") == 0) {
    int fd = -1;
    auto [end, ec] = std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), fd);
    if (ec != std::errc() || *end != '\0' || fd < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      std::fprintf(stderr, "qv-launchd: bad descriptor\n");
      return 64;
    }
    listener.reset(fd);
  } else if (argc == 1) {
    listener = Listen(kSocketPath);
  } else {
    std::fprintf(stderr, "usage: qv-launchd [--listen-fd N]\n");
    return 64;
  }
  if (!listener.valid()) {
    std::fprintf(stderr, "qv-launchd: cannot listen\n");
    return 1;
  }
  return Daemon(std::move(listener)).Run();
}
