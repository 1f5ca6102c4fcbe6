// The installation that the stored replies in tests/support/replies were written for:
// its stored context, the panel's request and the body the helper sends for them, with
// a device digest that the release check accepts. Shared by the tests, the benchmarks
// and the fuzz targets, so it uses no test framework.
//
// Keys and values are written out as the stored item and the server carry them, not
// taken from the helper's constants, so a changed constant shows up as a failing test.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qv::test_support {

inline const std::string kInstallationID = "0123456789abcdef0123456789abcdef";
inline const std::string kCredential = "qvtak_Zx9_aB3-kL0pQr5StUvWxYz0123456789abcdEFGHIJ";
inline const std::string kDeviceDigest = "a3f1c2d4e5b60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";

// The stored installation context.
inline nlohmann::json StoredContext(const std::string& credential = kCredential,
                                  const std::string& installation = kInstallationID) {
  return {{"access_credential", credential}, {"credential_version", 1}, {"installation_id", installation}};
}

// The panel's CHECK_RELEASE_SET payload.
inline nlohmann::json PanelRequest(const std::string& plugin = "1.0.96", const std::string& photoshop = "26.1.0") {
  return {{"plugin_version", plugin}, {"photoshop_version", photoshop}};
}

// The eleven members the helper sends for StoredContext(), PanelRequest() and kDeviceDigest.
inline nlohmann::json RequestBody() {
  return {{"installation_id", kInstallationID},
          {"device_hash", kDeviceDigest},
          {"device_hash_version", 1},
          {"operating_system", "macos"},
          {"photoshop_version", "26.1.0"},
          {"release_set_contract_version", 1},
          {"current_plugin_version", "1.0.96"},
          {"current_release_channel", "stable"},
          {"helper_version", "1.1.92"},
          {"helper_protocol_version", 2},
          {"current_release_set_id", nullptr}};
}

}  // namespace qv::test_support
