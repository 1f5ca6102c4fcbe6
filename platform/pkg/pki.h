// The test public-key infrastructure that stands in for the platform's: made fresh
// at test time by qv-pki into a folder, one PEM certificate and key per name below,
// plus the platform folder that the stand-in tools trust (roots.pem, notary.pem and
// the empty revoked-tickets list). New identities are rows of the table in pki.cpp.
#pragma once

#include <string>

namespace qv::pkg {

inline constexpr const char* kVendorInstallerIdentity =
    "Developer ID Installer: Corvin de Lumas Talvern Ostrel (Q7TZ3KX2WM)";
inline constexpr const char* kVendorTeam = "Q7TZ3KX2WM";
inline constexpr const char* kOtherInstallerIdentity = "Developer ID Installer: Harrow Vale Software (K4PL7MN2QX)";

// File stems in the PKI folder (<stem>.pem, <stem>.key).
namespace pki {
inline constexpr const char* kRoot = "root";
inline constexpr const char* kInstallerCA = "installer-ca";
inline constexpr const char* kVendor = "vendor-installer";
inline constexpr const char* kOther = "other-installer";
inline constexpr const char* kExpired = "expired-installer";
inline constexpr const char* kUntrustedRoot = "untrusted-root";
inline constexpr const char* kUntrusted = "untrusted-installer";
inline constexpr const char* kTimestamp = "timestamp";
inline constexpr const char* kNotary = "notary";
}  // namespace pki

// Writes every identity into `folder` (which must exist) and the trust files into
// `platformFolder` (created when missing; may be empty to skip). Throws PkgError.
void MakeTestPki(const std::string& folder, const std::string& platformFolder);

// The platform folder of a sysroot: <sysroot>/etc/qv-platform.
std::string PlatformFolderOf(const std::string& sysroot);

}  // namespace qv::pkg
