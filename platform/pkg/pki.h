// The test public-key infrastructure that stands in for the platform's: made fresh
// at test time by qv-pki into a folder, one PEM certificate and key per name below,
// plus the platform folder that the stand-in tools trust (roots.pem, notary.pem and
// the empty revoked-tickets list) and the code-signing anchor (code-anchor.pem, the
// same root). New identities are rows of the table in pki.cpp.
#pragma once

#include <string>

namespace qv::pkg {

inline constexpr const char* kVendorInstallerIdentity =
    "Developer ID Installer: Corvin de Lumas Talvern Ostrel (Q7TZ3KX2WM)";
inline constexpr const char* kVendorTeam = "Q7TZ3KX2WM";
inline constexpr const char* kOtherInstallerIdentity = "Developer ID Installer: Harrow Vale Software (K4PL7MN2QX)";
// Code-signing identities: the vendor's, the plug-in host maker's and a foreign
// publisher's, each with its team as the subject's organizational unit.
inline constexpr const char* kVendorCodeIdentity =
    "Developer ID Application: Corvin de Lumas Talvern Ostrel (Q7TZ3KX2WM)";
inline constexpr const char* kHostMakerTeam = "JQ525L2MZD";
inline constexpr const char* kHostMakerCodeIdentity = "Developer ID Application: QV Test Host Maker (JQ525L2MZD)";
inline constexpr const char* kOtherTeam = "K4PL7MN2QX";
inline constexpr const char* kOtherCodeIdentity = "Developer ID Application: Harrow Vale Software (K4PL7MN2QX)";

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
inline constexpr const char* kCodeCA = "code-ca";                  // code-signing intermediate
inline constexpr const char* kVendorCode = "vendor-code";
inline constexpr const char* kHostMakerCode = "host-maker-code";
inline constexpr const char* kOtherCode = "other-code";
inline constexpr const char* kUntrustedCode = "untrusted-code";    // vendor's team, foreign anchor
}  // namespace pki

// Writes every identity into `folder` (which must exist) and the trust files into
// `platformFolder` (created when missing; may be empty to skip). Throws PkgError.
void MakeTestPki(const std::string& folder, const std::string& platformFolder);

// The platform folder of a sysroot: <sysroot>/etc/qv-platform.
std::string PlatformFolderOf(const std::string& sysroot);

}  // namespace qv::pkg
