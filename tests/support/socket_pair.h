// A connected pair of local stream sockets for tests: one end for the code
// under test, the other for the test that plays the peer.
#pragma once

#include "platform/posix/scoped_fd.h"

#include <sys/socket.h>
#include <sys/time.h>

namespace qv::test {

struct SocketPair {
  platform::ScopedFD client;  // the panel's end
  platform::ScopedFD server;  // the end the code under test uses

  // Both ends invalid when the pair cannot be made.
  static SocketPair Make() {
    int fds[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
    SocketPair pair{platform::ScopedFD(fds[0]), platform::ScopedFD(fds[1])};
    // A guard against a hung test, never part of what a test asserts.
    struct timeval guard = {20, 0};
    (void)setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    (void)setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    return pair;
  }
};

}  // namespace qv::test
