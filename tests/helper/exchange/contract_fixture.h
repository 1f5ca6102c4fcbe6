// A stored installation context, a request and a device digest that the release
// check accepts, shared by the contract tests.
#pragma once

#include "helper/exchange/contract/configuration.h"

#include <nlohmann/json.hpp>

#include <string>

namespace qv::testing {

inline const std::string kInstallationID = "0123456789abcdef0123456789abcdef";
inline const std::string kCredential =
    std::string(qv::configuration::accessCredentialPrefix) + "Zx9_aB3-kL0pQr5StUvWxYz0123456789abcdEFGHIJ";
inline const std::string kDeviceDigest = "a3f1c2d4e5b60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

inline nlohmann::json goodContext() {
  return {{qv::configuration::installationIDKey, kInstallationID},
          {qv::configuration::accessCredentialKey, kCredential},
          {qv::configuration::credentialVersionKey, 1}};
}

inline nlohmann::json goodRequest() { return {{"plugin_version", "1.0.96"}, {"photoshop_version", "26.1.0"}}; }

}  // namespace qv::testing
