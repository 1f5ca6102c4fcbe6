// The identity service of the launchd daemon: the code-signing queries that a
// process asks the kernel on a Mac. A process hands the daemon one end of a
// connected Unix socket (SCM_RIGHTS) and learns who holds the other end: pid,
// real and effective uid, effective gid, executable path, and the running image
// itself, opened by the daemon, so that the caller can check the code identity
// (codesign::Code::CreateWithImage) of a peer whose /proc entries it may not
// read. Anything but a connected socket is refused.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/launchd/protocol.h"
#include "platform/posix/scoped_fd.h"

namespace qv::launchd {

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;   // real
  uid_t euid = 0;  // effective
  gid_t egid = 0;
  std::string path;          // the executable's path as the kernel names it
  platform::ScopedFD image;  // the running image, read-only
};

// Asks the daemon listening at socketPath about the peer of `connected`. Nothing
// when the daemon is unreachable or refuses (not a connected Unix socket, peer
// gone); *error then says why in one line.
std::optional<PeerIdentity> QueryPeerIdentity(int connected, std::string* error = nullptr,
                                              const std::string& socketPath = kSocketPath);

}  // namespace qv::launchd
