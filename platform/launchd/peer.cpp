/*
 * Identifies the process at the other end of a connected Unix socket and carries the answer
 * between daemon and client. IdentifyPeer checks the socket and takes the kernel's credentials for
 * the connection. It reads the process's ids, image and path through one /proc directory handle,
 * then confirms the process was still alive afterwards: by pidfd when available, otherwise by
 * hangup and id checks. EncodePeerFields and DecodePeerFields turn the fields into NUL-terminated
 * text and back. SendOnce, SendWithDescriptor and ReceiveOnce move bytes with SCM_RIGHTS
 * descriptors, attaching one only to the first send and keeping only the first received.
 */
#include "platform/launchd/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace qv::launchd {
namespace {

#ifndef SO_PEERPIDFD
// Defined here only when the system headers lack the option. A kernel without it answers
// ENOPROTOOPT, which IdentifyPeer treats as "no pidfd".
constexpr int SO_PEERPIDFD = 77;
#endif

// Cap on a /proc status file; a larger one is treated as unreadable.
constexpr std::size_t kMaxStatus = 64 * 1024;

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  // Rejects empty text and leading zeros such as "01", so each number has one spelling. from_chars
  // refuses '+', and a '-' for unsigned types.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool Fail(std::string* error, const std::string& why) {
  if (error != nullptr) *error = why;
  return false;
}

// Reads a file beneath dir to its end. O_NOFOLLOW refuses a symlink at name, and a read error or a
// size over kMaxStatus yields nothing.
std::optional<std::string> ReadSmall(int dir, const char* name) {
  platform::ScopedFD fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kMaxStatus) return std::nullopt;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// The real and effective value of a "Uid:" or "Gid:" line of /proc/<pid>/status.
bool StatusIds(const std::string& status, const char* key, unsigned& real, unsigned& effective) {
  // The leading newline lets the first line match like every other, and keeps a key from matching
  // in the middle of a line.
  const std::string text = "\n" + status;
  const std::string prefix = std::string("\n") + key + ":\t";
  const std::size_t at = text.find(prefix);
  if (at == std::string::npos) return false;
  const std::size_t start = at + prefix.size();
  std::size_t end = text.find('\n', start);
  if (end == std::string::npos) end = text.size();
  const std::string_view line(text.data() + start, end - start);
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return false;
  const std::string_view rest = line.substr(tab + 1);
  // Given "Uid:\t1000\t1001\t1001\t1001", real is 1000 and effective is 1001; the later fields are
  // ignored.
  return ParseNumber(line.substr(0, tab), real) && ParseNumber(rest.substr(0, rest.find('\t')), effective);
}

}  // namespace

// For pid 42, uids 501 and 0, gid 20 and path /bin/sh, the text is "42", "501", "0", "20" and
// "/bin/sh", each ending in NUL.
std::string EncodePeerFields(const PeerFields& fields) {
  std::string out;
  for (const std::string& field :
       {std::to_string(fields.pid), std::to_string(fields.uid), std::to_string(fields.euid),
        std::to_string(fields.egid), fields.path}) {
    out += field;
    out.push_back('\0');
  }
  return out;
}

std::optional<PeerFields> DecodePeerFields(std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    // Every field, the last included, must end in NUL. Trailing bytes without one fail, and so
    // does empty text, which yields zero parts.
    if (nul == std::string_view::npos) return std::nullopt;
    parts.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  if (parts.size() != 5) return std::nullopt;
  PeerFields fields;
  // pid_t is signed, so "-5" parses and is refused by the positive check instead.
  if (!ParseNumber(parts[0], fields.pid) || fields.pid <= 0 || !ParseNumber(parts[1], fields.uid) ||
      !ParseNumber(parts[2], fields.euid) || !ParseNumber(parts[3], fields.egid) || parts[4].empty() ||
      parts[4][0] != '/') {
    return std::nullopt;
  }
  fields.path = std::string(parts[4]);
  return fields;
}

std::optional<PeerImage> IdentifyPeer(int connected, std::string* error, bool peerPidfd) {
  struct stat st {};
  // Each failure sets *error through Fail and returns nothing by way of the comma operator.
  if (connected < 0) return Fail(error, "no socket was passed"), std::nullopt;
  if (::fstat(connected, &st) != 0 || !S_ISSOCK(st.st_mode)) return Fail(error, "not a socket"), std::nullopt;
  int domain = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(connected, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
    return Fail(error, "not a Unix socket"), std::nullopt;
  }
  int listening = 0;
  length = sizeof listening;
  // SO_ACCEPTCONN is nonzero for a listening socket, which has no single peer.
  if (::getsockopt(connected, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 0) {
    return Fail(error, "a listening socket"), std::nullopt;
  }
  sockaddr_un peerAddress{};
  length = sizeof peerAddress;
  // getpeername fails on an unconnected socket, which separates connected ends from bound or fresh
  // ones.
  if (::getpeername(connected, reinterpret_cast<sockaddr*>(&peerAddress), &length) != 0) {
    return Fail(error, "not a connected socket"), std::nullopt;
  }
  ucred cred{};
  length = sizeof cred;
  // SO_PEERCRED gives the pid, uid and gid that the kernel recorded for the connection; a pid of
  // zero or less leaves nothing to look up.
  if (::getsockopt(connected, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred ||
      cred.pid <= 0) {
    return Fail(error, "the peer has no process"), std::nullopt;
  }

  platform::ScopedFD pidfd;
  if (peerPidfd) {
    int fd = -1;
    length = sizeof fd;
    if (::getsockopt(connected, SOL_SOCKET, SO_PEERPIDFD, &fd, &length) == 0) {
      pidfd.reset(fd);
    } else if (errno != ENOPROTOOPT) {
      return Fail(error, std::string("the peer's process is gone: ") + std::strerror(errno)), std::nullopt;
    }
  }

  const std::string procPath = "/proc/" + std::to_string(cred.pid);
  // Every later read goes through this handle, so all of them refer to the same /proc entry.
  platform::ScopedFD proc(::open(procPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!proc.valid()) return Fail(error, "the peer's process is gone"), std::nullopt;
  const std::optional<std::string> status = ReadSmall(proc.get(), "status");
  unsigned realUid = 0, effectiveUid = 0, realGid = 0, effectiveGid = 0;
  if (!status || !StatusIds(*status, "Uid", realUid, effectiveUid) ||
      !StatusIds(*status, "Gid", realGid, effectiveGid)) {
    return Fail(error, "the peer's status cannot be read"), std::nullopt;
  }
  PeerImage out;
  out.image.reset(::openat(proc.get(), "exe", O_RDONLY | O_CLOEXEC));
  if (!out.image.valid()) return Fail(error, "the peer's image cannot be opened"), std::nullopt;
  std::array<char, 4096> target{};
  const ssize_t n = ::readlinkat(proc.get(), "exe", target.data(), target.size());
  // A result that fills the whole buffer may have been cut short, so it is refused rather than
  // reported.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
    return Fail(error, "the peer's path cannot be read"), std::nullopt;
  }
  std::string path(target.data(), static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Strips the " (deleted)" suffix that the link of an unlinked executable carries, e.g. "/bin/app
  // (deleted)" becomes "/bin/app".
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }

  // What was read belongs to the peer only if the peer was still alive once it was
  // read: then its pid had not been handed to another process.
  if (pidfd.valid()) {
    // Signal 0 delivers nothing; it only checks that the pinned process still exists.
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0) {
      return Fail(error, "the peer's process is gone"), std::nullopt;
    }
  } else {
    // A zero timeout makes poll a check of the current state. A hangup or error means the peer
    // closed, and the ids read from status must equal the connection's.
    pollfd p{connected, 0, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ||
        effectiveUid != cred.uid || effectiveGid != cred.gid) {
      return Fail(error, "the peer's process is gone"), std::nullopt;
    }
  }
  // The effective uid and gid come from the connection's credentials, the real uid from status.
  out.fields = PeerFields{cred.pid, realUid, cred.uid, cred.gid, std::move(path)};
  return out;
}

ssize_t SendOnce(int socket, std::string_view bytes, int fd) {
  iovec io{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  // Sized and aligned for one descriptor and attached only when fd >= 0, so a plain send carries
  // no control data.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  if (fd >= 0) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  // MSG_NOSIGNAL makes writing to a closed peer an EPIPE error instead of a SIGPIPE.
  return ::sendmsg(socket, &message, MSG_NOSIGNAL);
}

bool SendWithDescriptor(int socket, std::string_view bytes, int fd) {
  bool first = true;
  while (!bytes.empty()) {
    // Only the first sendmsg carries fd, so the descriptor arrives with the first bytes of the
    // stream.
    const ssize_t sent = SendOnce(socket, bytes, first ? fd : -1);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    first = false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  // Empty bytes return false: nothing was sent, so fd was never attached.
  return !first;
}

ssize_t ReceiveOnce(int socket, void* buffer, std::size_t length, platform::ScopedFD* fd, bool* extra) {
  iovec io{buffer, length};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  // Room for a few, so that a sender that attaches more is seen doing so.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(4 * sizeof(int))> control{};
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  // MSG_CMSG_CLOEXEC marks each received descriptor close-on-exec as it arrives.
  const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  if (got < 0) return got;
  // MSG_CTRUNC means the control data did not fit the buffer, which counts as extra.
  if ((message.msg_flags & MSG_CTRUNC) != 0) *extra = true;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The count is the payload after the header, e.g. two ints for a length of CMSG_LEN(2 *
    // sizeof(int)).
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
      if (!fd->valid()) {
        fd->reset(received);
      } else {
        ::close(received);
        *extra = true;
      }
    }
  }
  return got;
}

}  // namespace qv::launchd
