// The two root stages of an installation. The pre-install records what is installed,
// keeps a history copy of the previous journal and backs up the files the
// post-install may replace; the post-install continues exactly that preparation,
// brings the helper to the target (restoring the previous one when that fails),
// checks the installed payload and, when needed, has the user's worker install or
// repair the plug-in. One lock keeps two stages from ever overlapping.
#pragma once

#include <sys/types.h>

#include <string>

#include "engine/failure.h"
#include "engine/service.h"

namespace qv::engine {

inline constexpr double kPreinstallSeconds = 120;
inline constexpr double kPostinstallSeconds = 180;
inline constexpr double kRecoveryReserveSeconds = 30;

// The journal's states.
inline constexpr const char* kJournalPreparing = "preparing";
inline constexpr const char* kJournalPrepared = "prepared";
inline constexpr const char* kJournalVerified = "essential-verified-await-PackageKit-commit";

// Runs "preinstall" or "postinstall" over the package's assets folder; returns the
// stage's result (already logged in "stage-complete") or raises.
nlohmann::json QVStage(const std::string& stage, const std::string& assets);

// Returns when the installed payload is the one of the assets folder and the plan.
void QVVerifyInstalledPayload(const std::string& assets, const nlohmann::json& plan);

// The checks the post-install makes of the journal it continues: a prepared journal
// of this version, this console user and these plan bytes
// ("postinstall-context-changed"), whose continuity record asked for no stop
// ("helper-continuity-record").
void QVCheckPreparedJournal(const nlohmann::json& journal, uid_t uid, const std::string& planSHA);

// The continuity record as the journal keeps it; "helper-continuity-record" when one
// of its four keys is missing or not a boolean.
[[nodiscard]] QVHelperContinuity QVContinuityFromJSON(const nlohmann::json& record);

// The journal a successful post-install writes, from the prepared one.
[[nodiscard]] nlohmann::json QVVerifiedJournal(const nlohmann::json& prepared, const nlohmann::json& plan, uid_t uid);

// A fresh random UUID in its upper-case 36-character form.
[[nodiscard]] std::string QVUUID();

}  // namespace qv::engine
