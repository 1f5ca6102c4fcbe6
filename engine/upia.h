// The plug-in host's installer agent: finding a copy that is its maker's, and judging
// a run of it by the plug-in state that follows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/commands.h"
#include "engine/failure.h"

namespace qv::engine {

inline constexpr const char* kUPIALocation =
    "/Library/Application Support/Adobe/Adobe Desktop Common/RemoteComponents/UPI/"
    "UnifiedPluginInstallerAgent/UnifiedPluginInstallerAgent.app";
inline constexpr const char* kUPIAIdentifier = "Adobe.UnifiedPluginInstallerAgent";
inline constexpr const char* kUPIATeam = "JQ525L2MZD";

struct QVUPIARecord {
  std::string path;  // the executable, links resolved, standardized; "" when not used
  std::string version;  // CFBundleShortVersionString, "unknown", or "not-used"
};

struct QVUPIAOutcomeRecord {
  bool postconditions_verified = true;
  int tool_status = -1;
};

// The first acceptable agent: the fixed location, then what Launch Services knows for
// the agent's identifier; each path tried once. Raises "no-compatible-trusted-UPIA"
// {candidates_rejected}.
[[nodiscard]] QVUPIARecord upia();
// The same search over the given bundle paths, in order.
[[nodiscard]] QVUPIARecord QVUPIAFrom(const std::vector<std::string>& bundles);

// The agent record of one bundle for the CPU type; raises "UPIA-bundle-identity",
// "UPIA-executable-name", "UPIA-executable-escape", "UPIA-executable-unavailable" or
// "Adobe-UPIA-native-architecture-required".
[[nodiscard]] QVUPIARecord QVUPIAExecutable(const std::string& bundle, std::int32_t cpuType);

// The outcome of a run (nullptr: none) given the plug-in state read after it (an
// object with "state" and "intact"). Raises "UPIA-target-postcondition-failed" with
// {result_status, target_state, output_bytes, output_sha256}.
[[nodiscard]] QVUPIAOutcomeRecord QVUPIAOutcome(const QVCommandResult* run, const nlohmann::json& after);

}  // namespace qv::engine
