// Verification of a staged installer package against the installer record of the
// vendor's offer: the record's own fields and signature policy, the file's safety,
// size and SHA-256, the package signature, publisher, timestamp and notarization as
// the system's pkgutil reports them, the system's install assessment by spctl, and
// that the file did not change while all this was checked.
#pragma once

#include "helper/downloads/verify/tool.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace qv::downloads {

// The vendor's installer identity: the only leaf certificate a package may carry.
inline constexpr const char* kExpectedInstallerIdentity =
    "Developer ID Installer: Corvin de Lumas Talvern Ostrel (Q7TZ3KX2WM)";
inline constexpr const char* kExpectedTeamID = "Q7TZ3KX2WM";
inline constexpr std::uint64_t kLargestPackage = 536870912;  // 512 MiB

// Where the system's package tools are and how long and how much they may answer.
struct PackageTools {
  std::string pkgutil = "/usr/sbin/pkgutil";
  std::string spctl = "/usr/sbin/spctl";
  ToolLimits limits{};
};

// The system's own tools under the default limits. The helper, its exported function
// and the store's default verifier use these; a test program may link its own
// definition in place of the library's to point them at stand-ins.
PackageTools SystemPackageTools();

class PackageVerifier {
 public:
  explicit PackageVerifier(PackageTools tools) : tools_(std::move(tools)) {}

  // Checks the package at `path` (absolute) against `installer`, the offer's
  // installer record ({kind, sha256, size, signature, ...}). `strict` adds the
  // store's file rules (owned by the user, mode exactly 0600, no ACL allow entry).
  // Returns {"signatureVerified": true, "notarizationVerified": true}. Raises Failure
  // with the code of the first check that fails, in this order: INVALID_OFFER (kind,
  // sha256, size), INVALID_REQUEST (the signature's key set),
  // SIGNATURE_POLICY_REJECTED, UNSAFE_STAGING (a path with a line break, a failed
  // open, a link, not a regular file, a second link; the strict rules),
  // SIZE_MISMATCH, STAGING_READ_FAILED, HASH_MISMATCH, then pkgutil's
  // SIGNATURE_REJECTED, PUBLISHER_OR_TIMESTAMP_REJECTED and NOTARIZATION_UNCONFIRMED,
  // spctl's GATEKEEPER_REJECTED (either tool may raise Tool's own codes), and
  // FILE_CHANGED when the file at the path is no longer the one opened, unchanged.
  // Nothing is written; the file is closed on every path.
  nlohmann::json VerifyPKG(const std::string& path, const nlohmann::json& installer, bool strict) const;

 private:
  PackageTools tools_;
};

// PackageVerifier(SystemPackageTools()).VerifyPKG: what the store's default verifier
// calls with `strict` on.
nlohmann::json VerifyPKG(const std::string& path, const nlohmann::json& installer, bool strict);

}  // namespace qv::downloads
