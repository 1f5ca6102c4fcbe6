// The registry of application bundles: a root-owned list of bundle paths that the
// registering tool (/usr/libexec/lsregister -f <bundle>) adds to, and the lookup of the
// applications of a bundle identifier, which reads each registered bundle's
// Info.plist afresh.
#pragma once

#include <string>
#include <vector>

namespace qv::platform::launchservices {

inline constexpr const char* kRegistryFolder = "/private/var/db/launchservices";
inline constexpr const char* kRegistryName = "registry";
inline constexpr std::size_t kMaxRegistry = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxEntries = 4096;

// The registry file of a system root ("/" on the machine itself).
[[nodiscard]] std::string RegistryPath(const std::string& root = "/");

// Adds the absolute bundle path to the registry (created when missing) unless it is
// there; the bundle must hold a Contents/Info.plist dictionary with a
// CFBundleIdentifier. Returns "" on success, else the reason.
[[nodiscard]] std::string Register(const std::string& bundle, const std::string& registry = RegistryPath());

// The file URLs of the registered bundles whose Info.plist (read now) names this
// identifier, in the order they were registered. A registry that is missing, not
// root-owned or writable by others gives none.
[[nodiscard]] std::vector<std::string> URLsForApplicationsWithBundleIdentifier(
    const std::string& identifier, const std::string& registry = RegistryPath());

}  // namespace qv::platform::launchservices
