// The daemon's side of the identity service, and the answer's layout that both
// sides share. A request is the single argument "identify" with the socket to
// judge attached (SCM_RIGHTS); a successful answer carries the peer's fields in
// its out text and the peer's running image attached to its first byte.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/posix/scoped_fd.h"

namespace qv::launchd {

inline constexpr const char* kIdentifyVerb = "identify";

struct PeerFields {
  pid_t pid = 0;
  uid_t uid = 0;   // real
  uid_t euid = 0;  // effective
  gid_t egid = 0;
  std::string path;
};

// Each field in decimal (the path as it is), each followed by a NUL, in the order
// pid, uid, euid, egid, path.
std::string EncodePeerFields(const PeerFields& fields);
// Nothing unless the text holds exactly those five fields, the numbers plain
// decimal without sign or leading zero, the pid positive and the path absolute.
std::optional<PeerFields> DecodePeerFields(std::string_view text);

struct PeerImage {
  PeerFields fields;
  platform::ScopedFD image;
};

// Who holds the other end of `connected`, which must be a connected Unix socket
// (not a listening one). With peerPidfd the peer's process is pinned by the pidfd
// the kernel hands out for the connection; without it (or on a kernel that has
// none, such as 6.1), the process is found by pid, and the answer stands only when
// the peer's effective ids still match the connection's and the connection is
// still open after everything was read. That leaves one race: a peer that hands
// its end to another process and exits, its pid reused meanwhile by a process of
// the same ids. Nothing and a one-line *error otherwise.
std::optional<PeerImage> IdentifyPeer(int connected, std::string* error, bool peerPidfd = true);

// One sendmsg of bytes with fd attached (none when fd < 0), without SIGPIPE.
ssize_t SendOnce(int socket, std::string_view bytes, int fd);
// All of bytes, fd attached to the first byte; false on any failure.
[[nodiscard]] bool SendWithDescriptor(int socket, std::string_view bytes, int fd);
// One recvmsg: the first descriptor that comes along lands in *fd when it holds
// none yet; any other is closed and sets *extra, as does a cut control message.
ssize_t ReceiveOnce(int socket, void* buffer, std::size_t length, platform::ScopedFD* fd, bool* extra);

}  // namespace qv::launchd
