// The installation context: the access credential, the installation identifier
// and the credential version, kept as one keychain item of the helper's own,
// and the device digest that names this machine to the vendor's server.
#pragma once

#include "helper/exchange/contract/wipe_strings.h"
#include "platform/keychain/keychain.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

inline constexpr const char* kInstallationContextService = "com.qvtalvern.plugin.prod.installation.v1";
inline constexpr const char* kInstallationContextAccount = "installation-context";

// One read: exactly one of the stored context, nothing stored, or a failure code
// (SECURE_STORE_UNAVAILABLE, SECURE_STORE_CORRUPT). The context carries the access
// credential, so its strings are wiped when the read is released.
struct QVInstallationContextRead {
  std::optional<nlohmann::json> context;
  std::string failure;

  ~QVInstallationContextRead() {
    if (context) WipeStrings(*context);
  }
};

// The item holds compact JSON {"access_credential": 49 characters, "credential_version": 1,
// "installation_id": 32 lower-case hex digits}; anything else is corrupt.
// The caller holds the installation-context lock.
QVInstallationContextRead QVReadInstallationContext(qv::platform::Keychain& keychain);

// True for a context of exactly the stored form above.
bool QVIsInstallationContext(const nlohmann::json& context);

// HMAC-SHA-256 keyed with the machine identity (/etc/machine-id, 32 hex digits)
// over this system's label, as 64 lower-case hex digits; nothing when the
// identity cannot be read. Only the digest ever leaves the machine.
std::optional<std::string> QVDeviceDigest(const std::string& machineIDPath = "/etc/machine-id");
