/*
 * Tests for naming the process on the other end of a socket. PeerFields are encoded as
 * NUL-terminated decimal and path fields and must decode back exactly, while malformed text is
 * refused. IdentifyPeer is run in both pinning modes, by pidfd and by pid, both on a socketpair
 * inside this process and on a connection whose client has already exited. Its refusals for
 * descriptors that are not connected Unix sockets are also checked. The last test covers passing a
 * descriptor with SendWithDescriptor and ReceiveOnce.
 */
#include "platform/launchd/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace qv::launchd {
namespace {

using platform::ScopedFD;

TEST(PeerFields, RoundTrip) {
  // Fields are pid, uid, euid, egid and path; the path holds a space and a tab to show they pass
  // through unescaped.
  const PeerFields fields{4242, 61001, 0, 20, "/usr/libexec/a b\ttab"};
  const std::string text = EncodePeerFields(fields);
  // Each field, the last included, ends in a NUL. The length must be given because the literal
  // holds NULs: 5 + 6 + 2 + 3 + 21 = 37.
  EXPECT_EQ(text, std::string("4242\00061001\0000\00020\0/usr/libexec/a b\ttab\0", 37));
  const std::optional<PeerFields> back = DecodePeerFields(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->uid, 61001u);
  EXPECT_EQ(back->euid, 0u);
  EXPECT_EQ(back->egid, 20u);
  EXPECT_EQ(back->path, fields.path);
}

TEST(PeerFields, RefusesMalformedText) {
  using namespace std::string_literals;
  // Adjacent literals that share the s suffix join into one std::string with every embedded NUL
  // kept. Each case differs from the valid "1 2 3 4 /p" record by a single flaw.
  const std::string cases[] = {
      ""s,
      "1\0"s "2\0"s "3\0"s "4\0"s,                            // four fields
      "1\0"s "2\0"s "3\0"s "4\0"s "/p\0"s "x\0"s,             // six fields
      "1\0"s "2\0"s "3\0"s "4\0"s "/p"s,                      // last not ended
      "0\0"s "2\0"s "3\0"s "4\0"s "/p\0"s,                    // pid 0
      "-1\0"s "2\0"s "3\0"s "4\0"s "/p\0"s,                   // sign
      "01\0"s "2\0"s "3\0"s "4\0"s "/p\0"s,                   // leading zero
      "1\0"s "2x\0"s "3\0"s "4\0"s "/p\0"s,                   // trailing text
      "1\0"s "4294967296\0"s "3\0"s "4\0"s "/p\0"s,           // past uid_t
      "1\0"s "2\0"s "3\0"s "4\0"s "p\0"s,                     // relative path
      "1\0"s "2\0"s "3\0"s "4\0"s "\0"s,                      // empty path
      "1\0"s "\0"s "3\0"s "4\0"s "/p\0"s,                     // empty number
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(DecodePeerFields(text)) << testing::PrintToString(text);
  }
}

std::string OwnExecutable() {
  char path[PATH_MAX];
  // readlink does not add a terminator, so n is used as the length; on failure the recorded test
  // failure is followed by an empty string.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  EXPECT_GT(n, 0);
  return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
}

ScopedFD Listening(std::string* path) {
  ScopedFD fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  *path = "/tmp/qv-peer-test-" + std::to_string(getpid());
  unlink(path->c_str());
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path->c_str());
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(listen(fd.get(), 4), 0);
  return fd;
}

// Both ways of pinning the peer: by the connection's pidfd, and by pid with the
// checks that stand in for it on kernels without one.
class PeerPinning : public testing::TestWithParam<bool> {};

TEST_P(PeerPinning, IdentifiesTheHolderOfTheOtherEnd) {
  int fds[2];
  // Both ends belong to this process, so the identity expected from IdentifyPeer is this process's
  // own.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ScopedFD a(fds[0]), b(fds[1]);
  std::string error;
  const std::optional<PeerImage> peer = IdentifyPeer(a.get(), &error, GetParam());
  ASSERT_TRUE(peer) << error;
  EXPECT_EQ(peer->fields.pid, getpid());
  EXPECT_EQ(peer->fields.uid, getuid());
  EXPECT_EQ(peer->fields.euid, geteuid());
  EXPECT_EQ(peer->fields.egid, getegid());
  EXPECT_EQ(peer->fields.path, OwnExecutable());
  // The image is this very program, opened for reading.
  struct stat image {}, own {};
  ASSERT_EQ(fstat(peer->image.get(), &image), 0);
  ASSERT_EQ(stat("/proc/self/exe", &own), 0);
  EXPECT_EQ(image.st_dev, own.st_dev);
  EXPECT_EQ(image.st_ino, own.st_ino);
  EXPECT_EQ(fcntl(peer->image.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_P(PeerPinning, RefusesAPeerThatHasEnded) {
  std::string path;
  ScopedFD listening = Listening(&path);
  // The child connects and exits at once. Its connection waits in the listen backlog, so accept
  // still succeeds after the child has been reaped.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    _exit(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
  }
  int status = 0;
  // Reaping the child before accepting ensures the peer's process is gone when IdentifyPeer runs.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  ScopedFD accepted(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  std::string error;
  EXPECT_FALSE(IdentifyPeer(accepted.get(), &error, GetParam()));
  // rfind at position 0 checks that the error starts with this phrase and allows trailing detail.
  EXPECT_EQ(error.rfind("the peer's process is gone", 0), 0u) << error;
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Pinning, PeerPinning, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "pidfd" : "pid"; });

TEST(PeerOfSocket, RefusesAllButAConnectedUnixSocket) {
  std::string path;
  ScopedFD listening = Listening(&path);
  ScopedFD unconnected(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ScopedFD datagram(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ScopedFD file(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  ScopedFD tcpListener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays zero from value-initialisation, so bind picks a free port and getsockname
  // writes it back into loopback for connect.
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof loopback;
  ASSERT_EQ(bind(tcpListener.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(getsockname(tcpListener.get(), reinterpret_cast<sockaddr*>(&loopback), &length), 0);
  ASSERT_EQ(listen(tcpListener.get(), 1), 0);
  ScopedFD tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(tcp.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  ScopedFD pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);

  const struct {
    const char* name;
    int fd;
    const char* error;
  } cases[] = {
      {"no descriptor", -1, "no socket was passed"},
      {"regular file", file.get(), "not a socket"},
      {"pipe", pipeRead.get(), "not a socket"},
      {"listening Unix socket", listening.get(), "a listening socket"},
      {"unconnected Unix socket", unconnected.get(), "not a connected socket"},
      {"unconnected datagram socket", datagram.get(), "not a connected socket"},
      {"connected TCP socket", tcp.get(), "not a Unix socket"},
      {"listening TCP socket", tcpListener.get(), "not a Unix socket"},
  };
  // Each kind of descriptor must get the same message in both pinning modes.
  for (const auto& c : cases) {
    for (const bool pidfd : {true, false}) {
      std::string error;
      EXPECT_FALSE(IdentifyPeer(c.fd, &error, pidfd)) << c.name;
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
  unlink(path.c_str());
}

TEST(PeerOfSocket, DescriptorTravelsWithTheFirstByte) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ScopedFD a(fds[0]), b(fds[1]);
  ScopedFD file(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(SendWithDescriptor(a.get(), "hello", file.get()));
  ASSERT_TRUE(SendWithDescriptor(a.get(), "again", file.get()));
  char buffer[16];
  ScopedFD got;
  bool extra = false;
  // Reading exactly 5 bytes takes only "hello", so the descriptor sent with "again" is left for
  // the next call.
  ASSERT_EQ(ReceiveOnce(b.get(), buffer, 5, &got, &extra), 5);
  EXPECT_TRUE(got.valid());
  EXPECT_FALSE(extra);
  // A second descriptor is closed and reported, never kept.
  ASSERT_EQ(ReceiveOnce(b.get(), buffer, 5, &got, &extra), 5);
  EXPECT_TRUE(extra);
  // An empty message with no descriptor is expected to be refused.
  EXPECT_FALSE(SendWithDescriptor(a.get(), "", -1));
}

}  // namespace
}  // namespace qv::launchd
