#include "platform/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include "platform/plist/plist.h"
#include "platform/posix/scoped_fd.h"

namespace qv::platform::process {
namespace {

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

std::optional<pid_t> ParsePid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Everything left to read from `fd`, at most `max` bytes; nothing for more.
std::optional<std::string> ReadAll(int fd, std::size_t max) {
  std::string data;
  std::array<char, 16384> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return data;
    if (data.size() + static_cast<std::size_t>(got) > max) return std::nullopt;
    data.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// Reads at most `max` bytes of a file the kernel provides (/proc); nothing for
// anything larger.
std::optional<std::string> ReadSmall(const std::string& path, std::size_t max) {
  platform::ScopedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  return ReadAll(fd.get(), max);
}

// Reads a file that another user may control, as the engine reads such files: the
// path is taken as it is written (absolute, no "." or ".."), every component is
// opened from its parent's descriptor without following a link, the folders must
// be folders and the file a regular file of at most `max` bytes before it is opened
// for reading (an O_PATH descriptor and its fstat come first, and that very
// descriptor is reopened, so a FIFO or a device is never opened). Nothing for
// anything else.
std::optional<std::string> ReadRegularWithoutLinks(const std::string& path, std::size_t max) {
  if (path.size() < 2 || path[0] != '/') return std::nullopt;
  std::vector<std::string> parts;
  for (std::size_t at = 1; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.push_back(std::move(part));
    at = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  platform::ScopedFD dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!dir.valid()) return std::nullopt;
    dir = platform::ScopedFD(::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir.valid()) return std::nullopt;
  const std::string& name = parts.back();
  platform::ScopedFD probe(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat judged {};
  if (!probe.valid() || ::fstat(probe.get(), &judged) != 0) return std::nullopt;
  if (!S_ISREG(judged.st_mode) || judged.st_size < 0 || static_cast<std::uint64_t>(judged.st_size) > max) {
    return std::nullopt;
  }
  // Reopened through the probe's own descriptor, so what is opened for reading is
  // the file judged above, whatever the name holds by now.
  const std::string self = "/proc/self/fd/" + std::to_string(probe.get());
  platform::ScopedFD fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  return ReadAll(fd.get(), max);
}

}  // namespace

std::optional<std::string> ExecutablePath(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, 4097> buffer{};
  const ssize_t got = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (got <= 0 || static_cast<std::size_t>(got) >= buffer.size()) return std::nullopt;  // truncated: unknown
  std::string path(buffer.data(), static_cast<std::size_t>(got));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  if (path.empty() || path[0] != '/') return std::nullopt;  // kernel threads and anonymous images
  return path;
}

std::optional<UserIds> ProcessUserIds(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> status = ReadSmall("/proc/" + std::to_string(pid) + "/status", 65536);
  if (!status) return std::nullopt;
  const std::size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  const char* p = status->data() + at + 5;
  const char* end = status->data() + status->size();
  uid_t ids[2] = {};
  for (uid_t& id : ids) {
    while (p < end && (*p == '\t' || *p == ' ')) ++p;
    const auto [next, ec] = std::from_chars(p, end, id);
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  return UserIds{ids[0], ids[1]};
}

std::optional<std::vector<std::string>> Environment(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::optional<std::string> block =
      ReadSmall("/proc/" + std::to_string(pid) + "/environ", kMaxEnvironment);
  if (!block) return std::nullopt;
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (at < block->size()) {
    std::size_t end = block->find('\0', at);
    if (end == std::string::npos) end = block->size();
    entries.emplace_back(*block, at, end - at);
    at = end + 1;
  }
  return entries;
}

std::optional<std::vector<pid_t>> ListProcesses() {
  std::unique_ptr<DIR, DirClose> dir(::opendir("/proc"));
  if (!dir) return std::nullopt;
  std::vector<pid_t> pids;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::nullopt;
      return pids;
    }
    if (const std::optional<pid_t> pid = ParsePid(entry->d_name)) pids.push_back(*pid);
  }
}

std::optional<std::string> BundleOfExecutable(std::string_view executable) {
  constexpr std::string_view kMarker = ".app/Contents/MacOS/";
  const std::size_t at = executable.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(executable.substr(0, at + 4));
}

std::string BundleIdentifier(const std::string& bundle) {
  const std::optional<std::string> bytes = ReadRegularWithoutLinks(bundle + "/Contents/Info.plist", kMaxInfoPlist);
  if (!bytes) return "";
  const std::optional<plist::Document> info = plist::Document::Parse(*bytes);
  if (!info) return "";
  return info->String("CFBundleIdentifier").value_or("");
}

std::vector<pid_t> RunningApplications(const std::string& bundleIdentifier) {
  std::vector<pid_t> found;
  const std::optional<std::vector<pid_t>> pids = ListProcesses();
  if (!pids || bundleIdentifier.empty()) return found;
  const uid_t caller = ::getuid();
  for (const pid_t pid : *pids) {
    const std::optional<UserIds> ids = ProcessUserIds(pid);
    if (!ids || ids->real != caller) continue;
    const std::optional<std::string> exe = ExecutablePath(pid);
    if (!exe) continue;
    const std::optional<std::string> bundle = BundleOfExecutable(*exe);
    if (bundle && BundleIdentifier(*bundle) == bundleIdentifier) found.push_back(pid);
  }
  return found;
}

}  // namespace qv::platform::process
