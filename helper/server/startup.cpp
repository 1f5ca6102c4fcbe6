#include "helper/server/startup.h"

#include "helper/auth/monotonic.h"
#include "helper/server/globals.h"
#include "helper/server/session.h"
#include "platform/dispatch/dispatch.h"
#include "platform/posix/scoped_fd.h"
#include "platform/ui/alert.h"
#include "platform/ui/run_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

constexpr int kListenBacklog = 8;
constexpr const char* kStartFailure = "QV TALVERN PLUGIN HELPER RELEASE failed to start.\n";

// Linux has no issetugid; AT_SECURE is the kernel's answer to the same question.
bool IsSetUGID() { return getauxval(AT_SECURE) != 0; }

void ConnectionTask(int socket, std::uint64_t acceptTime) {
  struct Release {
    ~Release() { gCoordinator->releaseEnvironment(kEnvironmentDEV); }
  } release;  // gives the admission slot back on every path out, exceptions included
  HandleClient(socket, acceptTime);
}

[[noreturn]] void AcceptLoop(int listener) {
  for (;;) {
    AcceptConnection(listener, qv::platform::GlobalQueue(qv::platform::QualityOfService::Utility));
  }
}

}  // namespace

void AcceptConnection(int listener, qv::platform::Queue& connections) {
  qv::platform::ScopedFD socket(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!socket.valid()) {
    // Out of descriptors or memory, accept fails again at once until
    // something is released: wait a little instead of spinning on it.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return;
  }
  const std::uint64_t acceptTime = QVMonotonicMillis();
  // A refused connection is closed at once, without a byte written.
  if (gCoordinator->admitEnvironment(kEnvironmentDEV) != "ADMITTED") return;
  const int fd = socket.get();
  try {
    connections.Async([fd, acceptTime] { ConnectionTask(fd, acceptTime); });
  } catch (const std::system_error&) {
    // No thread for the connection: the block was taken back and never runs,
    // so its socket and admission slot are still ours to give up. Letting the
    // exception go would end the accept loop and, with it, the helper.
    socket.reset();
    gCoordinator->releaseEnvironment(kEnvironmentDEV);
    return;
  }
  (void)socket.release();  // the connection task closes it now
}

std::uint16_t ListenPort() { return 48731; }

int QVHelperMain(int argc, char** argv) {
  (void)argv;
  if (argc != 1 || getuid() == 0 || getuid() != geteuid() || getgid() != getegid() ||
      IsSetUGID()) {
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  QVCreateProcessObjects();

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return 1;
  const int one = 1;
  if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    close(listener);
    return 1;
  }
  struct sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(ListenPort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, kListenBacklog) != 0) {
    close(listener);
    std::fputs(kStartFailure, stderr);
    return 1;
  }
  std::printf("QV TALVERN PLUGIN HELPER RELEASE protocol V2 listening on 127.0.0.1:%u\n",
              static_cast<unsigned>(ListenPort()));
  std::fflush(stdout);

  // The main thread belongs to the run loop, where the authorization window
  // lives. The helper is a background agent: that window is all it ever
  // shows, and it gets no taskbar entry of its own.
  qv::platform::RunLoop& loop = qv::platform::RunLoop::Main();
  qv::platform::SetAccessoryApplication(loop);
  try {
    qv::platform::GlobalQueue(qv::platform::QualityOfService::UserInitiated).Async([listener] {
      AcceptLoop(listener);
    });
  } catch (const std::system_error&) {
    // Without a thread for the accept loop nothing would ever be served.
    close(listener);
    std::fputs(kStartFailure, stderr);
    return 1;
  }
  loop.Run();
  return 0;
}
