#include "helper/server/globals.h"
#include "helper/server/startup.h"
#include "platform/posix/scoped_fd.h"
#include "tests/helper/server/ws_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

namespace {

using qv::platform::ConcurrentQueue;
using qv::platform::ScopedFD;

constexpr int kMaxActive = 4;  // connections the coordinator holds at once

// A loopback listener on a port the system picks.
struct Listener {
  ScopedFD fd;
  sockaddr_in address{};

  Listener() : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd.get(), 16) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fd.reset();
    }
  }

  // A connected client; the connection waits in the backlog until accepted.
  ScopedFD Connect() const {
    ScopedFD client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.valid() ||
        connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return {};
    }
    // A guard against a hung test, never part of what a test asserts.
    struct timeval guard = {20, 0};
    (void)setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    (void)setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    return client;
  }
};

bool Upgrades(int fd) {
  const std::string head =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:48731\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return qv::test::WriteAll(fd, head) &&
         qv::test::ReadHead(fd) ==
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
}

std::uint64_t ActiveConnections() { return gCoordinator->activeConnectionsForEnvironment(kEnvironmentDEV); }

TEST(AcceptConnection, ConnectionWithoutAThreadIsClosedAndTheNextOneServed) {
  QVCreateProcessObjects();
  Listener listener;
  ASSERT_TRUE(listener.fd.valid());
  std::atomic<bool> failing{true};
  std::atomic<int> starts{0};
  {
    ConcurrentQueue connections("connections", [&](std::function<void()> work) {
      ++starts;
      if (failing) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread");
      }
      return std::thread(std::move(work));
    });

    // More refusals than the coordinator has slots: a slot kept by any of
    // them would leave the last connection refused admission.
    for (int i = 1; i <= kMaxActive + 1; ++i) {
      SCOPED_TRACE(i);
      ScopedFD client = listener.Connect();
      ASSERT_TRUE(client.valid());
      EXPECT_NO_THROW(AcceptConnection(listener.fd.get(), connections));
      EXPECT_EQ(starts.load(), i);  // admitted, then refused a thread
      EXPECT_TRUE(qv::test::AtEndOfStream(client.get()));
      EXPECT_EQ(ActiveConnections(), 0u);
    }

    failing = false;
    ScopedFD client = listener.Connect();
    ASSERT_TRUE(client.valid());
    AcceptConnection(listener.fd.get(), connections);
    EXPECT_TRUE(Upgrades(client.get()));
    EXPECT_EQ(ActiveConnections(), 1u);
    client.reset();  // the connection ends, and its thread with it
  }  // joins the connection's thread
  EXPECT_EQ(ActiveConnections(), 0u);
}

TEST(AcceptConnection, RefusedAdmissionClosesWithoutAskingForAThread) {
  QVCreateProcessObjects();
  Listener listener;
  ASSERT_TRUE(listener.fd.valid());
  std::atomic<int> starts{0};
  ConcurrentQueue connections("connections", [&](std::function<void()> work) {
    ++starts;
    return std::thread(std::move(work));
  });
  // Every slot taken, as by four connections being served.
  for (int i = 0; i < kMaxActive; ++i) ASSERT_EQ(gCoordinator->admitEnvironment(kEnvironmentDEV), "ADMITTED");
  ScopedFD client = listener.Connect();
  ASSERT_TRUE(client.valid());
  AcceptConnection(listener.fd.get(), connections);
  EXPECT_TRUE(qv::test::AtEndOfStream(client.get()));  // and not a byte before the end
  EXPECT_EQ(starts.load(), 0);
  EXPECT_EQ(ActiveConnections(), static_cast<std::uint64_t>(kMaxActive));
  for (int i = 0; i < kMaxActive; ++i) gCoordinator->releaseEnvironment(kEnvironmentDEV);
}

}  // namespace
