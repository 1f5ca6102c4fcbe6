// What the engine asks about other processes: executable paths, user ids, the
// process list, and the running applications of a bundle identifier.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform::process {

// The path of the process's executable, at most 4096 bytes; a replaced or deleted
// file's path comes without the " (deleted)" that Linux appends.
[[nodiscard]] std::optional<std::string> ExecutablePath(pid_t pid);

struct UserIds {
  uid_t real = 0;
  uid_t effective = 0;
};
[[nodiscard]] std::optional<UserIds> ProcessUserIds(pid_t pid);

// The process's initial environment ("NAME=value" entries, the block that exec
// gave it, as it now stands in its memory), at most kMaxEnvironment bytes; nothing
// when it cannot be read (another user's process, unless the caller is root) or is
// larger.
inline constexpr std::size_t kMaxEnvironment = 1024 * 1024;
[[nodiscard]] std::optional<std::vector<std::string>> Environment(pid_t pid);

// Every process the caller can see; nothing when the list cannot be read.
[[nodiscard]] std::optional<std::vector<pid_t>> ListProcesses();

// The bundle an executable lies in: the path up to and including ".app" of the
// last ".app/Contents/MacOS/" in it; nothing for an executable outside a bundle.
[[nodiscard]] std::optional<std::string> BundleOfExecutable(std::string_view executable);

// The CFBundleIdentifier of the bundle's Contents/Info.plist; "" when the file or
// the key is missing or the file is no list. The file may belong to anyone and the
// caller may be root, so no link is followed in any component of the path (a
// bundle path taken from /proc has none of its own: a link there is someone's
// swap), and the file is opened for reading only once its O_PATH descriptor shows
// a regular file of at most kMaxInfoPlist bytes, without waiting. Anything else
// counts as a bundle without identifier.
inline constexpr std::size_t kMaxInfoPlist = 1024 * 1024;
[[nodiscard]] std::string BundleIdentifier(const std::string& bundle);

// The caller's processes (those of its real user id) whose executable lies in a
// bundle with this identifier.
[[nodiscard]] std::vector<pid_t> RunningApplications(const std::string& bundleIdentifier);

}  // namespace qv::platform::process
