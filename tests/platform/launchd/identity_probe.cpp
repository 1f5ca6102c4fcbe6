// A program for the identity service's tests inside the simulated system.
//   serve <socket path>  listens (anyone may connect), prints "ready", takes one
//                        connection and holds it until the other side closes;
//   query <socket path>  connects there, asks the daemon who holds the other end,
//                        and prints one JSON line: the identity, whether this
//                        process could open the peer's image itself, and the
//                        status of the code check of the image the daemon sent;
//   refuse <case>        asks about a descriptor that is no connected Unix socket
//                        and prints the daemon's refusal; exits 3 when answered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/codesign/code.h"
#include "platform/launchd/identity.h"

namespace {

using qv::platform::ScopedFD;

constexpr const char* kIdentifier = "com.qvtalvern.test.identity-peer";
constexpr const char* kTeam = "Q7TZ3KX2WM";

sockaddr_un Address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

int Serve(const std::string& path) {
  ScopedFD listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = Address(path);
  unlink(path.c_str());
  if (bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0777) != 0 || listen(listening.get(), 1) != 0) {
    std::perror("serve");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  ScopedFD connection(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  char byte;
  while (connection.valid() && read(connection.get(), &byte, 1) > 0) {
  }
  return connection.valid() ? 0 : 1;
}

int Query(const std::string& path) {
  ScopedFD connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = Address(path);
  if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  std::string error;
  std::optional<qv::launchd::PeerIdentity> peer = qv::launchd::QueryPeerIdentity(connection.get(), &error);
  if (!peer) {
    std::printf("%s\n", nlohmann::json{{"error", error}}.dump().c_str());
    return 1;
  }
  const std::string procExe = "/proc/" + std::to_string(peer->pid) + "/exe";
  ScopedFD direct(open(procExe.c_str(), O_RDONLY | O_CLOEXEC));
  const int directErrno = direct.valid() ? 0 : errno;
  nlohmann::json out = {{"pid", peer->pid},         {"uid", peer->uid},   {"euid", peer->euid},
                        {"egid", peer->egid},       {"path", peer->path}, {"direct_open_errno", directErrno}};
  std::optional<qv::codesign::Code> code;
  qv::codesign::OSStatus status = qv::codesign::Code::CreateWithImage(std::move(peer->image), code);
  if (status == 0) {
    std::optional<qv::codesign::Requirement> requirement;
    status = qv::codesign::RequirementCreateWithString(qv::codesign::RequirementText(kIdentifier, kTeam), requirement);
    if (status == 0) {
      const qv::codesign::CodeVerifier verifier = qv::codesign::CodeVerifier::ForSysroot(QV_CODESIGN_BUILD_SYSROOT);
      status = verifier.CheckValidity(*code, 17, &*requirement);
    }
  }
  out["code_status"] = status;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int Refuse(const std::string& which) {
  ScopedFD fd;
  ScopedFD other;
  if (which == "file") {
    fd.reset(open("/etc/passwd", O_RDONLY | O_CLOEXEC));
  } else if (which == "listening") {
    fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = Address("/private/tmp/qv-identity-listening-" + std::to_string(getuid()));
    unlink(address.sun_path);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd.get(), 1) != 0) {
      return 1;
    }
  } else if (which == "unconnected") {
    fd.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  } else if (which == "tcp") {
    // A connected TCP pair over the world's own loopback.
    other.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof loopback;
    fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(other.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
        getsockname(other.get(), reinterpret_cast<sockaddr*>(&loopback), &length) != 0 || listen(other.get(), 1) != 0 ||
        connect(fd.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
      std::perror("tcp");
      return 1;
    }
  } else if (which != "none") {
    return 2;
  }
  std::string error;
  std::optional<qv::launchd::PeerIdentity> peer = qv::launchd::QueryPeerIdentity(fd.get(), &error);
  std::printf("%s\n", error.c_str());
  return peer ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  if (mode == "serve") return Serve(argv[2]);
  if (mode == "query") return Query(argv[2]);
  if (mode == "refuse") return Refuse(argv[2]);
  return 2;
}
