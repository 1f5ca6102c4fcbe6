// The stand-in for the platform's /usr/sbin/installer: `installer -pkg FILE -target /`,
// root only. It works on a private copy of the package, so that what was checked is
// what is installed: it checks the signature as pkgutil does, checks the whole
// payload, extracts the scripts into a fresh root-owned folder in /private/tmp, runs
// preinstall, lays the payload, runs postinstall, records the receipt (only after
// postinstall succeeded) and registers the application bundles it laid with Launch
// Services. What the scripts print, and each script's own CPU time, go to
// /private/var/log/install.log.
#include "platform/pkg/check.h"
#include "platform/pkg/install.h"
#include "platform/pkg/receipts.h"
#include "platform/pkg/xar.h"
#include "platform/pkg/xml.h"
#include "platform/world/switches.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using qv::pkg::Fd;
using qv::pkg::PkgError;

// Log appends to it with one write call per message.
constexpr const char* kLog = "/private/var/log/install.log";
constexpr const char* kSandboxes = "/private/tmp";
constexpr const char* kLsregister = "/usr/libexec/lsregister";
// Switches writes "<pid> <stage>" here while the process is stopped and removes it once the
// process is resumed.
constexpr const char* kPausedFile = "/private/var/db/qv-world/installer-paused";

// install.log: one line per message, with the time, host and process.
class Log {
 public:
  // O_NOFOLLOW refuses a symbolic link at the log path; if the open fails, Line writes nothing and
  // the install goes on without a log.
  Log() : fd_(::open(kLog, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)) {
    // The size passed to gethostname leaves the last byte as the initializer's zero, so the name
    // stays terminated even when it is cut short.
    char host[256] = "localhost";
    ::gethostname(host, sizeof host - 1);
    host_ = host;
  }
  void Line(const std::string& text) {
    if (!fd_) return;
    char when[64];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // Times are UTC, hence the fixed +00 suffix.
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S+00", &tm);
    const std::string line =
        std::string(when) + " " + host_ + " installer[" + std::to_string(::getpid()) + "]: " + text + "\n";
    // A failed write is ignored, so logging never stops the install.
    if (::write(fd_.get(), line.data(), line.size()) < 0) return;
  }

 private:
  Fd fd_;
  std::string host_;
};

// The "installer" switches of the world: {"pause_after": [stage...], "end_after": stage}.
// Stages: "check", "preinstall", "payload", "postinstall". Pausing writes
// "<pid> <stage>" to the paused file and stops the process until SIGCONT; ending
// kills the installer at once with SIGKILL, as a crash or a power cut would.
class Switches {
 public:
  // The switches are read once, when Install makes its Switches object.
  Switches() : s_(qv::world::Switches("installer")) {}
  void After(const std::string& stage, Log& log) {
    // end_after is checked before pause_after, so a stage named in both kills the process without
    // pausing.
    if (const auto end = s_.find("end_after"); end != s_.end() && *end == stage) {
      log.Line("switch: ending after " + stage);
      ::raise(SIGKILL);
    }
    const auto pause = s_.find("pause_after");
    // A missing pause_after, or one that is not an array, means no pausing.
    if (pause == s_.end() || !pause->is_array()) return;
    bool wanted = false;
    for (const auto& s : *pause) wanted = wanted || s == stage;
    if (!wanted) return;
    log.Line("switch: paused after " + stage);
    const std::string text = std::to_string(::getpid()) + " " + stage + "\n";
    // The text goes to a temporary file that is renamed into place, so a reader of the paused file
    // sees either no file or the whole line, e.g. "4242 payload".
    const std::string temporary = std::string(kPausedFile) + ".tmp";
    {
      Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
      // If the paused file cannot be written or renamed, the stage is not paused.
      if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
    }
    // raise(SIGSTOP) returns only after SIGCONT; the paused file is then removed before the run
    // goes on.
    if (::rename(temporary.c_str(), kPausedFile) != 0) return;
    ::raise(SIGSTOP);
    ::unlink(kPausedFile);
    log.Line("switch: resumed after " + stage);
  }

 private:
  nlohmann::json s_;
};

// With FTW_DEPTH a folder is reported as FTW_DP after its contents, so rmdir finds it empty; every
// other entry, symbolic links included under FTW_PHYS, is unlinked. A non-zero return stops the
// walk.
int RemoveEntry(const char* path, const struct stat*, int flag, struct FTW*) {
  return flag == FTW_DP ? ::rmdir(path) : ::unlink(path);
}

// The sandbox folder of one run, removed at the end.
struct Sandbox {
  std::string path;
  // Runs on every exit from Install, thrown or not; path stays empty until mkdtemp has made the
  // folder, so nothing is removed before then. nftw keeps at most 16 descriptors open.
  ~Sandbox() {
    if (!path.empty()) ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
};

void CopyFile(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // Only a regular file is copied; the message is the one shown for a bad -pkg path.
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw PkgError("the package path specified was invalid: '" + from + "'.");
  // The copy must be a new file (O_EXCL) and not a link, with mode 0600.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw PkgError("cannot copy the package");
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw PkgError("cannot read the package");
    if (n == 0) break;
    // write may take fewer bytes than asked; the loop writes the rest, and a zero or failed write
    // ends the install.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w <= 0) throw PkgError("cannot copy the package");
      done += w;
    }
  }
}

// A process's own user and system CPU seconds, from /proc while it is a zombie.
bool OwnCpuTime(pid_t pid, double& user, double& system) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ')', so the fields are split after
  // the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  std::vector<std::string> all;
  while (fields >> field) all.push_back(field);
  // After the ')' the first field is the state, so utime is all[11] and stime all[12].
  if (all.size() < 13) return false;  // state is field 3; utime 14, stime 15
  // The values are clock ticks; e.g. 250 ticks at 100 ticks per second gives 2.50 s.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  user = std::strtod(all[11].c_str(), nullptr) / tick;
  system = std::strtod(all[12].c_str(), nullptr) / tick;
  return true;
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  // A status that is neither an exit nor a signal gives a plain "ended".
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// Runs argv (a file, not searched) with env, its output into the log line by line
// under `tag`; returns the wait status. The program runs in its own session with
// standard input from /dev/null and no other descriptor of ours. Reading stops
// when the program has ended: what it leaves running may keep the pipe open.
int Run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
        const std::string& tag, Log& log) {
  int pipeFds[2];
  // Both ends are close-on-exec; only the child's dup2 copies on descriptors 1 and 2, which lack
  // that flag, reach the program.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw PkgError("cannot make a pipe");
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw PkgError("cannot start " + tag);
  // setsid gives the program a new session without a controlling terminal; the mask and handlers
  // are reset because exec keeps the signal mask and ignored signals, such as the SIGPIPE that
  // main ignores.
  if (pid == 0) {
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    const int null = ::open("/dev/null", O_RDONLY);
    // Descriptors 0, 1 and 2 are set up first, then close_range closes every descriptor from 3 up;
    // exit status 127 marks a failed setup, chdir or exec.
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(writeEnd.get(), 1) < 0 || ::dup2(writeEnd.get(), 2) < 0) ::_exit(127);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::umask(022);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // The parent's write end must be closed, or the pipe never reports end of file.
  writeEnd = Fd();
  // A pidfd becomes readable when the child ends; if pidfd_open fails, exited is empty and the
  // loop polls only the pipe, stopping at end of file.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::string pending;
  // Logs each complete line; a piece of more than 4096 bytes without a newline is logged as it is,
  // so pending stays bounded.
  auto take = [&](const char* data, std::size_t n) {
    pending.append(data, n);
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      log.Line(tag + ": " + pending.substr(0, nl));
    if (pending.size() > 4096) {
      log.Line(tag + ": " + pending);
      pending.clear();
    }
  };
  char buffer[4096];
  bool ended = false;
  for (bool open = true; open;) {
    pollfd fds[2] = {{readEnd.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
    if (::poll(fds, exited ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The program's end is checked before the pipe; output still buffered is read by the drain
    // below.
    if (exited && (fds[1].revents & POLLIN)) {
      ended = true;
      open = false;
    } else if (fds[0].revents != 0) {
      // Zero means every writer has closed; a failed read other than EINTR also ends the loop.
      const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
      if (n > 0) take(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) open = false;
    }
  }
  if (ended) {  // what is in the pipe now, and no more than a pipe's worth of it
    ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    // With O_NONBLOCK, read fails once the pipe is empty instead of waiting for a descendant that
    // still holds it open; 1 MiB caps a writer that keeps filling it.
    std::size_t drained = 0;
    for (ssize_t n; drained < (1u << 20) && (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) {
      take(buffer, static_cast<std::size_t>(n));
      drained += static_cast<std::size_t>(n);
    }
  }
  // Logs a last line that had no newline.
  if (!pending.empty()) log.Line(tag + ": " + pending);
  // The program's own CPU time is read while it is a zombie, before it is reaped.
  siginfo_t info{};
  double user = 0, system = 0;
  bool timed = false;
  // WNOWAIT waits for the end but leaves the child a zombie, so /proc/<pid>/stat still exists for
  // OwnCpuTime; waitpid then reaps it.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  timed = OwnCpuTime(pid, user, system);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  char cpu[96] = "";
  if (timed) std::snprintf(cpu, sizeof cpu, " (own CPU time: user %.2f s, system %.2f s)", user, system);
  log.Line(tag + ": " + Describe(status) + cpu);
  return status;
}

// identifier and version come from PackageInfo and title from Distribution; payload and scripts
// are areas whose offsets already include the heap start.
struct Component {
  std::string identifier, version, title;
  std::optional<qv::pkg::XarArea> payload, scripts;
};

// Makes two passes over the table of contents: the first finds the single PackageInfo and its
// folder, the second that folder's Payload and Scripts and the Distribution title.
Component ReadComponent(int fd, const qv::pkg::XarToc& toc) {
  Component c;
  std::string folder;
  for (const qv::pkg::XarFile& f : toc.files) {
    if (f.directory || !f.data) continue;
    const std::size_t slash = f.path.rfind('/');
    const std::string name = f.path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name != "PackageInfo") continue;
    if (!folder.empty()) throw PkgError("packages of several components are not supported");
    // E.g. "a.pkg/PackageInfo" gives the folder "a.pkg/", so the second pass looks for
    // "a.pkg/Payload"; a top-level PackageInfo gives "" and "Payload".
    folder = slash == std::string::npos ? "" : f.path.substr(0, slash + 1);
    // Only an uncompressed PackageInfo of at most 1 MiB is read.
    if (f.data->length > 1 << 20 || f.data->encoding != "application/octet-stream")
      throw PkgError("PackageInfo cannot be read");
    const auto info = qv::pkg::ParseXml(qv::pkg::ReadAt(fd, toc.heapStart + f.data->area.offset, f.data->area.size));
    const std::string* id = info ? info->attribute("identifier") : nullptr;
    const std::string* version = info ? info->attribute("version") : nullptr;
    if (!info || info->name != "pkg-info" || !id || !version || !qv::pkg::ValidPackageIdentifier(*id))
      throw PkgError("PackageInfo is not valid");
    c.identifier = *id;
    c.version = *version;
  }
  // identifier is still empty when no PackageInfo was found.
  if (c.identifier.empty()) throw PkgError("the package has no component");
  for (const qv::pkg::XarFile& f : toc.files) {
    if (f.directory || !f.data) continue;
    if (f.path == "Distribution" && f.data->length <= 1 << 20 && f.data->encoding == "application/octet-stream") {
      const auto d = qv::pkg::ParseXml(qv::pkg::ReadAt(fd, toc.heapStart + f.data->area.offset, f.data->area.size));
      // The title is optional; without it the identifier is shown as the package name.
      if (const qv::pkg::XmlNode* title = d ? d->child("title") : nullptr) c.title = title->text;
    }
    if (f.path != folder + "Payload" && f.path != folder + "Scripts") continue;
    if (f.data->encoding != "application/octet-stream") throw PkgError(f.path + " is not stored");
    qv::pkg::XarArea area = f.data->area;
    // heapStart is added so the offset counts from the start of the file, as CheckPayload and
    // LayPayload take it with the descriptor.
    area.offset += toc.heapStart;
    (f.path == folder + "Payload" ? c.payload : c.scripts) = area;
  }
  return c;
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  // If the working folder cannot be read, the path stays relative.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

int Usage() {
  std::fputs("Usage: installer -pkg <pathToPackage> -target <device>\n", stderr);
  return 1;
}

// Thrown when a script fails; main reports it in the same way as a PkgError.
struct Failure {
  std::string why;
};

// The order is: copy, signature check, payload check, scripts, preinstall, payload, postinstall,
// receipt. Each step throws PkgError or Failure, and Sandbox removes the folder on every exit.
int Install(const std::string& package, Log& log) {
  Switches switches;
  Sandbox sandbox;
  char templ[] = "/private/tmp/PKInstallSandbox.XXXXXX";
  // mkdtemp makes the sandbox with mode 0700, so only root can enter the folder that holds the
  // copy and the scripts.
  if (::mkdtemp(templ) == nullptr) throw PkgError("cannot make a sandbox folder in " + std::string(kSandboxes));
  sandbox.path = templ;
  const std::string copy = sandbox.path + "/package.pkg";
  CopyFile(package, copy);
  // package is absolute when main calls this, so rfind finds a slash; without one, npos + 1 wraps
  // to 0 and the whole string is kept.
  const std::string fileName = package.substr(package.rfind('/') + 1);

  // The check runs on the copy, and the same copy is opened below for reading, so the bytes
  // checked are the bytes installed.
  const qv::pkg::Verdict verdict = qv::pkg::CheckPackage(copy, qv::pkg::PlatformFolderOfSelf(), false);
  using Status = qv::pkg::Verdict::Status;
  // An unsigned package is logged and installed; an invalid package, or any status other than
  // Trusted and NoSignature, stops here.
  switch (verdict.status) {
    case Status::Trusted:
      log.Line("package " + fileName + ": signed by " + (verdict.chain.empty() ? "" : verdict.chain[0].name));
      break;
    case Status::NoSignature:
      log.Line("package " + fileName + ": not signed");
      break;
    case Status::Invalid:
      throw PkgError("The package \"" + fileName + "\" is invalid (" + verdict.problem + ").");
    default:
      throw PkgError("The package \"" + fileName + "\" is not signed by a trusted, valid certificate.");
  }
  Fd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) throw PkgError("cannot read the package");
  const qv::pkg::XarToc toc = qv::pkg::ReadXarToc(fd.get(), static_cast<std::uint64_t>(st.st_size));
  const Component c = ReadComponent(fd.get(), toc);
  std::vector<qv::pkg::LaidEntry> laid;
  // The whole payload is checked before anything is changed; its entries later fill the receipt
  // and choose the bundles to register.
  if (c.payload) laid = qv::pkg::CheckPayload(fd.get(), c.payload->offset, c.payload->size);
  std::printf("installer: Package name is %s\ninstaller: Installing at base path /\n",
              c.title.empty() ? c.identifier.c_str() : c.title.c_str());
  std::fflush(stdout);
  log.Line("installing " + c.identifier + " " + c.version + " from " + package);

  const std::string scripts = sandbox.path + "/Scripts";
  // chmod sets 0755 whatever the umask removed from mkdir's mode.
  if (::mkdir(scripts.c_str(), 0755) != 0 || ::chmod(scripts.c_str(), 0755) != 0)
    throw PkgError("cannot make the scripts folder");
  if (c.scripts) {
    qv::pkg::CheckPayload(fd.get(), c.scripts->offset, c.scripts->size);
    qv::pkg::LayPayload(fd.get(), c.scripts->offset, c.scripts->size, scripts, true);
  }
  switches.After("check", log);

  // A fixed environment: nothing of the caller's reaches the scripts except the sanitizer options
  // copied below.
  std::vector<std::string> env = {"PATH=/bin:/sbin:/usr/bin:/usr/sbin", "USER=root", "LOGNAME=root",
                                  "HOME=/var/root", "SHELL=/bin/sh", "COMMAND_LINE_INSTALL=1",
                                  "PACKAGE_PATH=" + package, "DSTROOT=/", "DSTVOLUME=/",
                                  "INSTALLER_TEMP=" + sandbox.path, "TMPDIR=" + sandbox.path + "/",
                                  "INSTALL_PKG_SESSION_ID=" + c.identifier};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  auto script = [&](const std::string& name) {
    const std::string path = scripts + "/" + name;
    struct stat s {};
    // A missing script counts as success; one that exists but is not a regular file, a link
    // included because lstat does not follow it, stops the install.
    if (::lstat(path.c_str(), &s) != 0) return true;
    if (!S_ISREG(s.st_mode)) throw PkgError("the " + name + " script is not a file");
    std::vector<std::string> scriptEnv = env;
    scriptEnv.push_back("SCRIPT_NAME=" + name);
    // The script gets the package path and "/" three times and runs in the scripts folder; only
    // exit status 0 counts as success.
    const int status = Run({path, package, "/", "/", "/"}, scriptEnv, scripts, "./" + name, log);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const std::string scriptFailure =
      "An error occurred while running scripts from the package \"" + fileName + "\".";
  if (!script("preinstall")) throw Failure{scriptFailure};
  switches.After("preinstall", log);
  // The payload is laid at "/" only after preinstall succeeded; if postinstall fails, the payload
  // stays laid and no receipt is written.
  if (c.payload) qv::pkg::LayPayload(fd.get(), c.payload->offset, c.payload->size, "/", false);
  log.Line("payload laid: " + std::to_string(laid.size()) + " entries");
  switches.After("payload", log);
  if (!script("postinstall")) throw Failure{scriptFailure};
  switches.After("postinstall", log);

  // installPrefixPath stays empty, which stands for the volume's root.
  qv::pkg::Receipt receipt;
  receipt.packageIdentifier = c.identifier;
  receipt.packageVersion = c.version;
  receipt.installTime = std::time(nullptr);
  receipt.packageFileName = fileName;
  receipt.installProcessName = "installer";
  for (const qv::pkg::LaidEntry& e : laid)
    if (!e.path.empty()) receipt.paths.push_back(e.path);
  if (qv::pkg::WriteReceipt(qv::pkg::ReceiptsFolderOfSelf(), receipt) != qv::pkg::ReceiptError::kNone)
    throw PkgError("cannot record the receipt of " + c.identifier);
  log.Line("receipt recorded: " + c.identifier + " " + c.version);

  // Registration comes after the receipt; a missing or failing lsregister is logged and does not
  // fail the install.
  for (const std::string& bundle : qv::pkg::ApplicationBundles(laid)) {
    if (::access(kLsregister, X_OK) != 0) {
      log.Line("lsregister: not available; /" + bundle + " not registered");
      continue;
    }
    const int status = Run({kLsregister, "-f", "/" + bundle}, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}, "/",
                           "lsregister", log);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) log.Line("lsregister: /" + bundle + " not registered");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string package, target;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option without its value, or any unknown argument, prints the usage; -verbose and
    // -verboseR are accepted and ignored.
    if ((a == "-pkg" || a == "-package") && i + 1 < argc) package = argv[++i];
    else if ((a == "-target" || a == "-tgt") && i + 1 < argc) target = argv[++i];
    else if (a == "-verbose" || a == "-verboseR") continue;
    else return Usage();
  }
  if (package.empty() || target.empty()) return Usage();
  if (::geteuid() != 0) {
    std::fputs("installer: Must be run as root to install this package.\n", stderr);
    return 1;
  }
  // Only the volume's root is accepted as a target.
  if (target != "/") {
    std::fprintf(stderr, "installer: Error - the target volume specified was invalid: '%s'.\n", target.c_str());
    return 1;
  }
  ::umask(022);
  ::signal(SIGPIPE, SIG_IGN);
  Log log;
  // An absolute path keeps PACKAGE_PATH and the logged path valid while the scripts run in another
  // folder.
  const std::string path = Absolute(package);
  std::string why;
  try {
    Install(path, log);
    log.Line("install of " + path + " succeeded");
    std::puts("installer: The install was successful.");
    // If flushing standard output fails, the exit status is 1 even though the install succeeded.
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const Failure& f) {
    why = f.why;
  } catch (const PkgError& e) {
    why = e.what();
  }
  log.Line("install of " + path + " failed: " + why);
  std::fprintf(stderr, "installer: Error - %s\n", why.c_str());
  std::puts("installer: The install failed. (The Installer encountered an error that caused the installation to "
            "fail. Contact the software manufacturer for assistance.)");
  return 1;
}
