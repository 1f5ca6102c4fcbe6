// What is installed and whose it is: the package receipts, the engine's journal, the
// installed component contract, the helper and its agent definition, and the
// launcher bundle. The inspection refuses a newer, foreign or unexplained product and
// otherwise classifies the installation and decides what the later steps may repair.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/failure.h"
#include "engine/plan.h"

namespace qv::engine {

inline constexpr const char* QVLauncher = "/Applications/QV TALVERN.app";
inline constexpr const char* QVLauncherID = "com.qvtalvern.installers.launcher";
inline constexpr const char* QVHelperID = "com.qvtalvern.plugin.helper";
inline constexpr const char* QVTeam = "Q7TZ3KX2WM";

inline constexpr const char* kComponentReceiptIDs[] = {
    "com.qvtalvern.installers.prod.native-components",
    "com.qvtalvern.installers.prod.components",
};
inline constexpr const char* kBootstrapReceiptID = "com.qvtalvern.installers.prod.bootstrap";

// The classifications, exactly as they are logged and stored.
inline constexpr const char* kClean = "clean";
inline constexpr const char* kRecognizedNativeInterrupted = "recognized-native-interrupted";
inline constexpr const char* kRecognizedBootstrapResidue = "recognized-bootstrap-residue";
inline constexpr const char* kOwnedUpdate = "owned-update";
inline constexpr const char* kOwnedReinstall = "owned-reinstall";
inline constexpr const char* kOwnedRecovery = "owned-recovery";
inline constexpr const char* kOwnedCodeRecovery = "owned-code-recovery";

// The inspection record; the journal keeps it as "previous".
struct QVInspection {
  std::string classification;
  bool helper_present = false;
  bool agent_present = false;
  nlohmann::json receipt = nlohmann::json::object();  // the component receipt, {} when none
  std::string observed_helper_sha256 = "absent";       // lower-case hex, or "absent"
  bool helper_upgrade_authorized = false;
  bool allow_registered_code_repair = false;
  bool allow_owned_orphan_recovery = false;
};

// The record as a JSON object with the keys above, and back. FromJSON gives a
// missing key its default above, and raises "previous-record" when the record is
// not an object or a key has another type.
[[nodiscard]] nlohmann::json QVInspectionJSON(const QVInspection& record);
[[nodiscard]] QVInspection QVInspectionFromJSON(const nlohmann::json& record);

// Inspects the machine against the plan that is about to be installed; raises the
// refusal that ends the pre-install before anything is changed.
[[nodiscard]] QVInspection QVInspectNative(const nlohmann::json& plan, const QVBuiltInDigests& digests = {});

// The receipt the system's installer recorded for a package identifier, or nothing
// when the package has none. Only the tool's own "no receipt" answer means none;
// any other failure of the tool raises "receipt-query".
[[nodiscard]] std::optional<nlohmann::json> receipt(const std::string& identifier);

// -1, 0 or 1 as version a is lower than, equal to or higher than b; each must be
// three dot-separated parts of 1 to 7 decimal digits, else "version-unknown".
[[nodiscard]] int cmp(std::string_view a, std::string_view b);

// Whether the bytes are an agent definition that starts the helper as the helper
// expects to be started; "plist-invalid" when they are no dictionary.
[[nodiscard]] bool agentValid(std::string_view data);

// Returns when the bundle at app is the maker's launcher (and, with a digest, its
// executable has exactly that SHA-256); raises otherwise.
void QVVerifyLauncher(const std::string& app, const std::optional<std::string>& digest);

}  // namespace qv::engine
