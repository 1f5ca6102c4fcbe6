// The file and value checks that the staging store and the package verification
// share. Every failure is the download unit's Failure with the code named below.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <initializer_list>
#include <string_view>

namespace qv::downloads {

// True when no access-control entry of the open file allows anything beyond its
// mode bits (and, for a directory, nothing is inherited through a default ACL),
// and the file did not change while its ACLs were read.
[[nodiscard]] bool ACLSafe(int fd);

// The status of the open file after the store's file rules: a directory (or a
// regular file) owned by the real user, of mode exactly 0700 (0600) when
// `exactMode`, a file with exactly one link, and ACLSafe. Raises UNSAFE_STAGING,
// also for a negative descriptor, so a failed open needs no check of its own.
[[nodiscard]] struct stat Checked(int fd, bool directory, bool exactMode);

// Both records describe the same, unchanged file: device, inode, type and mode,
// link count, owner, size, modification and status-change times (to the
// nanosecond). The group and the access time are not compared.
[[nodiscard]] bool Same(const struct stat& a, const struct stat& b) noexcept;

// Raises INVALID_REQUEST unless `value` is an object whose keys are exactly `keys`
// (distinct names).
void Shape(const nlohmann::json& value, std::initializer_list<std::string_view> keys);

// False unless `value` is a string. A pattern that starts with "(?m)" is searched
// for anywhere in the value (its ^ and $ match at every line); any other pattern
// must match the whole value, so a trailing line terminator is never accepted
// where the pattern ends in $.
[[nodiscard]] bool Match(const nlohmann::json& value, std::string_view pattern);

}  // namespace qv::downloads
