// qv-installd: the root install service behind the desktop's package front end.
// The console user's front end opens the package itself and passes the open file
// over the service's socket (SCM_RIGHTS) with the package's file name; the service
// copies it into a root-only folder, requires a signature that the platform's
// checks trust, and runs /usr/sbin/installer on the copy as the command line would.
// The answer is the installer's exit status (4 bytes, big-endian) and its output.
// One request at a time; a caller that is not the console user is refused.
#include "platform/pkg/check.h"
#include "platform/pkg/xar.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using qv::pkg::Fd;

constexpr const char* kSocket = "/private/var/run/qv-installd.socket";
constexpr const char* kSpool = "/private/var/run/qv-installd";
constexpr const char* kInstaller = "/usr/sbin/installer";
constexpr std::size_t kMaxName = 255;

bool SendAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Answer(int fd, int status, const std::string& text) {
  const unsigned char head[4] = {static_cast<unsigned char>(status >> 24), static_cast<unsigned char>(status >> 16),
                                 static_cast<unsigned char>(status >> 8), static_cast<unsigned char>(status)};
  SendAll(fd, std::string(reinterpret_cast<const char*>(head), 4) + text);
}

// The uid owning /dev/console: the user logged in at the machine (0: nobody).
uid_t ConsoleUser() {
  struct stat st {};
  return ::stat("/dev/console", &st) == 0 ? st.st_uid : 0;
}

// Runs the installer on `package`; returns its wait status and output.
int RunInstaller(const std::string& package, std::string& output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(writeEnd.get(), 1) < 0 || ::dup2(writeEnd.get(), 2) < 0) ::_exit(127);
    const char* argv[] = {kInstaller, "-pkg", package.c_str(), "-target", "/", nullptr};
    const char* env[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", nullptr};
    ::execve(kInstaller, const_cast<char* const*>(argv), const_cast<char* const*>(env));
    ::_exit(127);
  }
  writeEnd = Fd();
  char buffer[4096];
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (output.size() < (1u << 20)) output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void Serve(int client) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return;
  char name[kMaxName + 1];
  char control[CMSG_SPACE(sizeof(int))];
  iovec iov{name, kMaxName};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(client, &msg, MSG_CMSG_CLOEXEC);
  Fd package;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      package = Fd(fd);
    }
  }
  if (n <= 0 || !package || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return Answer(client, 1, "bad request\n");
  const std::string fileName(name, static_cast<std::size_t>(n));
  if (fileName == "." || fileName == ".." || fileName.find('/') != std::string::npos ||
      fileName.find('\0') != std::string::npos)
    return Answer(client, 1, "bad package name\n");
  if (peer.uid == 0 || peer.uid != ConsoleUser())
    return Answer(client, 1, "Only the user logged in at the console can install a package.\n");
  struct stat st {};
  if (::fstat(package.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Answer(client, 1, "not a package file\n");

  // The copy, in a fresh root-only folder under its own name.
  std::string folder = std::string(kSpool) + "/request.XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return Answer(client, 1, "cannot make a work folder\n");
  const std::string copy = folder + "/" + fileName;
  bool copied = false;
  {
    Fd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    char buffer[65536];
    copied = static_cast<bool>(out);
    for (off_t at = 0; copied;) {
      const ssize_t got = ::pread(package.get(), buffer, sizeof buffer, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        copied = got == 0;
        break;
      }
      copied = ::write(out.get(), buffer, static_cast<std::size_t>(got)) == got;
      at += got;
    }
  }
  std::string output;
  int status = 1;
  if (!copied) {
    output = "cannot read the package\n";
  } else if (qv::pkg::CheckPackage(copy, qv::pkg::PlatformFolderOfSelf(), false).status !=
             qv::pkg::Verdict::Status::Trusted) {
    output = "The package \"" + fileName + "\" is not signed by a trusted developer.\n";
  } else {
    const int wait = RunInstaller(copy, output);
    status = wait >= 0 && WIFEXITED(wait) ? WEXITSTATUS(wait) : 1;
  }
  ::unlink(copy.c_str());
  ::rmdir(folder.c_str());
  Answer(client, status, output);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  ::umask(022);
  if (::mkdir(kSpool, 0700) != 0 && errno != EEXIST) return 1;
  struct stat st {};
  if (::lstat(kSpool, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
    std::fprintf(stderr, "qv-installd: %s must be root's alone\n", kSpool);
    return 1;
  }
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocket);
  ::unlink(kSocket);
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(kSocket, 0666) != 0 || ::listen(listener.get(), 8) != 0) {
    std::fprintf(stderr, "qv-installd: cannot listen on %s: %s\n", kSocket, std::strerror(errno));
    return 1;
  }
  // Ready: a line on standard output tells whoever started the service.
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    timeval limit{10, 0};  // for the request; the install itself may take long
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Serve(client.get());
  }
}
