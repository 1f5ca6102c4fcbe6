// qv-installer-front: what the desktop opens a package with (the default handler of
// application/x-xar). It opens the package as the user, hands the open file to the
// root install service and prints the service's answer; its exit status is the
// installer's.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Opens the package with the caller's own rights, passes the open descriptor over the service's
// Unix socket with the package's base name as the message bytes, then relays the reply: four
// big-endian status bytes, then text for standard output.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qv-installer-front PACKAGE\n", stderr);
    return 2;
  }
  std::string path = argv[1];
  if (path.compare(0, 7, "file://") == 0) path.erase(0, 7);
  const int package = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (package < 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  // Takes the text after the last slash: "/tmp/a.pkg" gives "a.pkg". With no slash, rfind gives
  // npos, which plus one wraps to 0 and keeps the whole path.
  const std::string name = path.substr(path.rfind('/') + 1);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/private/var/run/qv-installd.socket");
  if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fputs("the install service is not running\n", stderr);
    return 1;
  }
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{const_cast<char*>(name.data()), name.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The control buffer is sized by CMSG_SPACE for one int, so it holds at least one header and
  // CMSG_FIRSTHDR returns it here.
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &package, sizeof package);
  // An empty name, as from a path ending in '/', is refused. A short send counts as failure
  // because the service would get a cut name.
  if (name.empty() || ::sendmsg(sock, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(name.size())) {
    std::fputs("cannot reach the install service\n", stderr);
    return 1;
  }
  ::close(package);
  std::string answer;
  char buffer[4096];
  // Reads until the service closes its end. EINTR retries, and any other error stops with whatever
  // has arrived.
  for (ssize_t n; (n = ::read(sock, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer.size() < 4) {
    std::fputs("the install service did not answer\n", stderr);
    return 1;
  }
  const auto* head = reinterpret_cast<const unsigned char*>(answer.data());
  // Example: reply bytes 00 00 00 03 followed by "failed\n" give exit status 3 and print
  // "failed\n".
  const int status = static_cast<int>((unsigned{head[0]} << 24) | (unsigned{head[1]} << 16) |
                                      (unsigned{head[2]} << 8) | unsigned{head[3]});
  std::fwrite(answer.data() + 4, 1, answer.size() - 4, stdout);
  return status;
}
