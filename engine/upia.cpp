/*
 * Finds a usable copy of the plug-in installer agent and judges one run of it. QVUPIAFrom resolves
 * each candidate bundle and skips duplicates. QVUPIAExecutable checks the Info.plist identity and
 * the executable's name, location, type, permission and architecture, and QVCheckCode then checks
 * its signature against the fixed identifier and team. The first candidate that passes both is
 * returned, and each rejection is logged and counted. QVUPIAOutcome decides success from the
 * plug-in state read after the run, not from the tool's exit status.
 */
#include "engine/upia.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "engine/files.h"
#include "engine/hosts.h"
#include "engine/identity.h"
#include "engine/text.h"
#include "platform/launchservices/launchservices.h"
#include "platform/plist/plist.h"

namespace qv::engine {
namespace {

// The control characters: Unicode's Cc and Cf categories.
bool IsControl(char32_t c) {
  // Covers C0 below 0x20, DEL and the C1 range up to 0x9F.
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;  // Cc
  static constexpr std::pair<char32_t, char32_t> kFormat[] = {
      {0x00ad, 0x00ad}, {0x0600, 0x0605}, {0x061c, 0x061c}, {0x06dd, 0x06dd}, {0x070f, 0x070f},
      {0x0890, 0x0891}, {0x08e2, 0x08e2}, {0x180e, 0x180e}, {0x200b, 0x200f}, {0x202a, 0x202e},
      {0x2060, 0x2064}, {0x2066, 0x206f}, {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0x110bd, 0x110bd},
      {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
      {0xe0020, 0xe007f}};
  return std::any_of(std::begin(kFormat), std::end(kFormat),
                     [c](const auto& range) { return c >= range.first && c <= range.second; });
}

bool ValidAgentName(const std::optional<std::string>& name) {
  // "." and ".." are refused because the name is joined into a path below Contents/MacOS.
  if (!name || name->empty() || *name == "." || *name == "..") return false;
  for (std::size_t at = 0; at < name->size();) {
    const auto c = QVDecodeUTF8(*name, at);
    // A separator or malformed UTF-8 anywhere rejects the whole name, so it stays a single path
    // component.
    if (!c || c->first == '/' || c->first == '\\' || IsControl(c->first)) return false;
    at += c->second;
  }
  return true;
}

}  // namespace

QVUPIARecord QVUPIAExecutable(const std::string& bundle, std::int32_t cpuType) {
  const std::optional<platform::plist::Document> info = platform::plist::ReadInfoPlist(bundle);
  // Comparing optionals means a missing key (nullopt) fails like a wrong identifier.
  if (!info || info->String("CFBundleIdentifier") != std::optional<std::string>(kUPIAIdentifier)) {
    QVFail("UPIA-bundle-identity");
  }
  const std::optional<std::string> name = info->String("CFBundleExecutable");
  if (!ValidAgentName(name)) QVFail("UPIA-executable-name");
  const std::optional<std::string> root = QVResolveStandardPath(bundle);
  const std::optional<std::string> executable = QVResolveStandardPath(bundle + "/Contents/MacOS/" + *name);
  // Both paths are resolved before comparing. The trailing "/" keeps a sibling such as "X.app2"
  // from passing as inside "X.app".
  if (!root || !executable || !executable->starts_with(*root + "/")) QVFail("UPIA-executable-escape");
  struct stat st {};
  // stat follows links, so the resolved target must be a regular file that this process may
  // execute.
  if (::stat(executable->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(executable->c_str(), X_OK) != 0) {
    QVFail("UPIA-executable-unavailable");
  }
  const std::vector<std::int32_t> architectures = QVExecutableArchitectures(*executable);
  if (std::find(architectures.begin(), architectures.end(), cpuType) == architectures.end()) {
    QVFail("Adobe-UPIA-native-architecture-required");
  }
  // A missing short version string becomes "unknown" rather than failing.
  return {*executable, info->String("CFBundleShortVersionString").value_or("unknown")};
}

QVUPIARecord QVUPIAFrom(const std::vector<std::string>& bundles) {
  std::set<std::string> tried;
  int rejected = 0;
  for (const std::string& candidate : bundles) {
    const std::optional<std::string> path = QVResolveStandardPath(candidate);
    // Unresolvable or already-tried paths are skipped silently and are not counted in `rejected`.
    if (!path || !tried.insert(*path).second) continue;
    try {
      QVUPIARecord agent = QVUPIAExecutable(*path, CPU_TYPE_X86_64);
      // The signature is checked only after the structural checks. A failure in either lands in
      // the handlers below and moves on to the next candidate.
      QVCheckCode(*path, kUPIAIdentifier, kUPIATeam);
      return agent;
    } catch (const QVStageFailure& failure) {
      const Facts& facts = failure.facts();
      // osstatus is copied only when it is an integer; otherwise 0 is logged.
      const bool hasStatus = facts.is_object() && facts.contains("osstatus") && facts["osstatus"].is_number_integer();
      QVLog("UPIA-candidate-unusable",
            {{"reason", failure.reason().empty() ? "unknown" : failure.reason()},
             {"osstatus", hasStatus ? facts["osstatus"].get<std::int64_t>() : 0}});
    } catch (const std::exception&) {
      QVLog("UPIA-candidate-unusable", {{"reason", "unknown"}, {"osstatus", 0}});
    }
    ++rejected;
  }
  // Reached with `rejected` at 0 when every path was unresolvable or a duplicate.
  QVFail("no-compatible-trusted-UPIA", {{"candidates_rejected", rejected}});
}

QVUPIARecord upia() {
  // The fixed location goes first, so it wins over any copy that Launch Services reports.
  std::vector<std::string> bundles = {kUPIALocation};
  for (const std::string& url : platform::launchservices::URLsForApplicationsWithBundleIdentifier(kUPIAIdentifier)) {
    const std::optional<std::string> path = QVPathOfFileURL(url);
    if (path) bundles.push_back(*path);
  }
  return QVUPIAFrom(bundles);
}

QVUPIAOutcomeRecord QVUPIAOutcome(const QVCommandResult* run, const nlohmann::json& after) {
  const bool isObject = after.is_object();
  // Yields a null value when `after` is not an object or lacks the key.
  const auto field = [&](const char* key) { return isObject && after.contains(key) ? after[key] : nlohmann::json(); };
  const nlohmann::json state = field("state");
  const std::string targetState = state.is_string() ? state.get<std::string>() : "unknown";
  // With no run, status is -1 and the output is empty, so the check below fails.
  const std::string output = run != nullptr ? run->output : std::string();
  const int status = run != nullptr ? run->status : -1;
  Facts facts = {{"result_status", status},
                 {"target_state", targetState},
                 {"output_bytes", output.size()},
                 {"output_sha256", QVSHA(output)}};
  // `intact` must be exactly true and the run must not end by a signal. For example, status 1 with
  // state "current-intact", intact true and no signal passes, logs the tool-warning event and
  // returns {true, 1}.
  const bool verified = targetState == "current-intact" && field("intact") == nlohmann::json(true) &&
                        run != nullptr && run->termination_signal == 0;
  if (!verified) QVFail("UPIA-target-postcondition-failed", facts);
  QVLog(status != 0 ? "UPIA-target-verified-with-tool-warning" : "UPIA-target-verified", facts);
  return {true, status};
}

}  // namespace qv::engine
