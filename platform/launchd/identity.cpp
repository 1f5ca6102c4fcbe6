/*
 * Asks the daemon, over its Unix socket, who holds the other end of a connected socket.
 * QueryPeerIdentity connects and sends the identify request with the socket attached. It then
 * reads a big-endian status word and two length-prefixed texts, and the daemon's descriptor for
 * the peer's image may arrive during any of these reads. A zero status with well-formed fields and
 * exactly one descriptor becomes a PeerIdentity; every other outcome goes through Refused.
 */
#include "platform/launchd/identity.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/launchd/peer.h"

namespace qv::launchd {
namespace {

// Fills *error only when the caller passed one, so each failure is a single return statement.
std::optional<PeerIdentity> Refused(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
  return std::nullopt;
}

// Fills buffer from the socket, keeping the first descriptor that comes along.
bool ReadAll(int socket, char* buffer, std::size_t length, platform::ScopedFD* fd, bool* extra) {
  while (length > 0) {
    const ssize_t got = ReceiveOnce(socket, buffer, length, fd, extra);
    // A read interrupted by a signal is retried. A zero return means the daemon closed early and
    // counts as failure.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

bool ReadU32(int socket, std::uint32_t* value, platform::ScopedFD* fd, bool* extra) {
  unsigned char b[4];
  if (!ReadAll(socket, reinterpret_cast<char*>(b), sizeof b, fd, extra)) return false;
  *value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  return true;
}

bool ReadText(int socket, std::string* text, platform::ScopedFD* fd, bool* extra) {
  std::uint32_t n = 0;
  // The length is capped at kMaxAnswerText before the string is sized, so a corrupt length cannot
  // demand a huge allocation.
  if (!ReadU32(socket, &n, fd, extra) || n > kMaxAnswerText) return false;
  text->assign(n, '\0');
  return n == 0 || ReadAll(socket, text->data(), n, fd, extra);
}

}  // namespace

std::optional<PeerIdentity> QueryPeerIdentity(int connected, std::string* error, const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a terminator; address was zeroed, so the copy below ends
  // terminated.
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
    return Refused(error, "the daemon's socket path is too long");
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  platform::ScopedFD daemon(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!daemon.valid()) return Refused(error, std::string("socket: ") + std::strerror(errno));
  if (::connect(daemon.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Refused(error, std::string("the daemon is unreachable: ") + std::strerror(errno));
  }
  if (!SendWithDescriptor(daemon.get(), EncodeRequest({kIdentifyVerb}), connected)) {
    return Refused(error, std::string("the request could not be sent: ") + std::strerror(errno));
  }
  platform::ScopedFD image;
  bool extra = false;
  std::uint32_t status = 0;
  std::string out;
  std::string err;
  if (!ReadU32(daemon.get(), &status, &image, &extra) || !ReadText(daemon.get(), &out, &image, &extra) ||
      !ReadText(daemon.get(), &err, &image, &extra)) {
    return Refused(error, "the daemon's answer is incomplete");
  }
  if (status != 0) {
    while (!err.empty() && err.back() == '\n') err.pop_back();
    return Refused(error, err.empty() ? "refused" : err);
  }
  std::optional<PeerFields> fields = DecodePeerFields(out);
  // The image must have arrived, and no second descriptor or truncated control data may have come
  // with it.
  if (!fields || !image.valid() || extra) return Refused(error, "the daemon's answer is malformed");
  PeerIdentity identity;
  identity.pid = fields->pid;
  identity.uid = fields->uid;
  identity.euid = fields->euid;
  identity.egid = fields->egid;
  identity.path = std::move(fields->path);
  identity.image = std::move(image);
  return identity;
}

}  // namespace qv::launchd
