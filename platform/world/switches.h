// The simulated system's test switches: /private/var/db/qv-world/switches.json, a
// JSON object whose top-level keys each belong to one stand-in tool. A tool honours
// the file only when both it and its folder are owned by root and writable by
// nobody else; anything else (no file, a link, a bad owner or mode, too large, not
// JSON) means no switches. The stand-ins of the platform's tools read it; the
// product's programs never do.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <string>

namespace qv::world {

inline constexpr const char* kSwitchesFolder = "/private/var/db/qv-world";
inline constexpr const char* kSwitchesFile = "/private/var/db/qv-world/switches.json";
inline constexpr std::size_t kMaxSwitchesBytes = 64 * 1024;

namespace detail {
inline bool RootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }
}  // namespace detail

// The object under `tool`, or an empty object when there is none.
inline nlohmann::json Switches(const std::string& tool, const char* folder = kSwitchesFolder,
                               const char* file = kSwitchesFile) {
  const nlohmann::json none = nlohmann::json::object();
  struct stat st {};
  if (::lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || !detail::RootOnly(st)) return none;
  const int fd = ::open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return none;
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && detail::RootOnly(st) &&
      static_cast<std::size_t>(st.st_size) <= kMaxSwitchesBytes) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  const nlohmann::json all = nlohmann::json::parse(text, nullptr, false);
  if (!all.is_object()) return none;
  const auto it = all.find(tool);
  if (it == all.end() || !it->is_object()) return none;
  return *it;
}

}  // namespace qv::world
