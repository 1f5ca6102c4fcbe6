// The UXP plug-in of one user: the state of our plug-in as the host's registry and
// the plug-in folder show it, and the restore of the folder's content from the
// packaged files. The registry is only read, never written.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/failure.h"

namespace qv::engine {

inline constexpr const char* kPluginID = "Test-9wq2kd";
inline constexpr const char* kUXPRelative = "Library/Application Support/Adobe/UXP";
inline constexpr const char* kCodeBackupsRelative = "/Library/Logs/QV TALVERN Installer/CodeBackups/";

// The folders of one home folder H.
[[nodiscard]] std::string QVUXPRoot(const std::string& home);          // H/Library/Application Support/Adobe/UXP
[[nodiscard]] std::string QVUXPRegistry(const std::string& home);      // <root>/PluginsInfo/v1/PS.json
[[nodiscard]] std::string QVUXPExternal(const std::string& home);      // <root>/Plugins/External
[[nodiscard]] std::string QVUXPTarget(const std::string& home);        // <external>/Test-9wq2kd_1.0.96

using QVVersionNumbers = std::array<std::uint64_t, 3>;

// The three numbers of an "x.y.z" text (each part 1 to 7 decimal digits); raises
// "version-unknown" for anything else, a JSON value that is not a string included.
[[nodiscard]] QVVersionNumbers v(const nlohmann::json& text);

// The path with "~" expanded, "//" and "/./" reduced, a trailing "/" removed, ".."
// of an absolute path resolved against the real folders (links followed), and a
// leading "/private" dropped when the shorter path names an existing file.
[[nodiscard]] std::string stringByStandardizingPath(const std::string& path);

// Whether folder holds exactly the packaged files (relative path -> lower-case hex
// SHA-256), each owned by uid with its digest, any (sub)folders, and nothing else.
// False when the folder does not exist; raises "uxp-root-permissions" when its path
// is not safe for uid and "uxp-symlink" for a link anywhere inside it. The walk
// checks the run's deadline ("command-deadline").
[[nodiscard]] bool uxpIntact(const std::string& folder, const nlohmann::json& packagedFiles, uid_t uid);

// The plug-in state record of the user uid whose home folder is home:
// {state, version?, intact}. Root may read any user's; a user only their own.
[[nodiscard]] nlohmann::json QVAdobeStateForUser(const nlohmann::json& plan, const std::string& home, uid_t uid);
// The same for the effective user, who must not be root.
[[nodiscard]] nlohmann::json QVAdobeState(const nlohmann::json& plan, const std::string& home);

// continuity: {was_running, target_bytes, listener_ready}.
[[nodiscard]] bool QVNeedsUserWorker(const nlohmann::json& state, const nlohmann::json& continuity);
[[nodiscard]] bool QVAdobeNeedsUPIA(const nlohmann::json& state);

// Replaces the target folder with the packaged files of <assets>/uxp, keeping the
// replaced folder under the user's code backups. The orphan form also accepts a
// folder that no record registers.
void restoreCode(const nlohmann::json& plan, const std::string& assets, const std::string& home, bool orphan);
void QVRepairCode(const nlohmann::json& plan, const std::string& assets, const std::string& home);
void QVRepairOrphanCode(const nlohmann::json& plan, const std::string& assets, const std::string& home);

// Tests only: called between the two state reads of a restore and just before the
// staging folder is published, so that a test can change the user's files there.
enum class QVRestorePoint { kBetweenReads, kBeforePublish };
void QVSetRestoreObserverForTesting(std::function<void(QVRestorePoint)> observer);
// Tests only: called by uxpIntact after it listed each folder of the tree (its
// relative path, "" for the top), so that a test can change the tree there.
void QVSetIntactObserverForTesting(std::function<void(const std::string& relative)> observer);

}  // namespace qv::engine
