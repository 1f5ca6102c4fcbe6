/*
 * Runs the per-user worker. It confirms the process is the context's non-root console user with
 * the stated home, loads the plan, selects a host and reads the plug-in state. It then brings the
 * plug-in to "current-intact" by orphan repair, code repair or a run of the installer agent, and
 * reads the state again to confirm. Host-selection facts are reduced to path digests and capped
 * notes before they are logged. Only the "postinstall" phase proceeds, and context gates allow the
 * two repair paths.
 */
#include "engine/worker.h"

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "engine/commands.h"
#include "engine/files.h"
#include "engine/hosts.h"
#include "engine/plan.h"
#include "engine/plugin_state.h"
#include "engine/service.h"
#include "engine/upia.h"

namespace qv::engine {

// An empty path still hashes, so an absent candidate gets a fixed identifier rather than an error.
std::string QVPathID(const std::string& path) { return QVSHA(path).substr(0, 16); }

Facts QVHostSelectionFacts(const Facts& selection) {
  Facts notes = Facts::array();
  long long total = 0;
  const Facts empty = Facts::array();
  const auto warnings = selection.find("warnings");
  // A missing or non-array "warnings" is walked as an empty array.
  for (const Facts& warning : (warnings != selection.end() && warnings->is_array()) ? *warnings : empty) {
    if (!warning.is_object()) continue;
    const auto code = warning.find("code");
    // Other-bundle-identity warnings are neither noted nor counted.
    if (code != warning.end() && *code == "other-bundle-identity") continue;
    ++total;
    // Warnings past the cap are still counted: with 40 countable warnings there are 32 notes,
    // notes_total is 40 and notes_limited is 1.
    if (notes.size() >= kCandidateNotesKept) continue;
    const auto candidate = warning.find("candidate");
    Facts note{{"code", code != warning.end() && code->is_string() ? *code : Facts("unknown")},
               {"candidate_id", QVPathID(candidate != warning.end() && candidate->is_string()
                                             ? candidate->get<std::string>() : std::string())}};
    // version and osstatus are copied as they are, and only when present.
    for (const char* key : {"version", "osstatus"}) {
      const auto value = warning.find(key);
      if (value != warning.end()) note[key] = *value;
    }
    notes.push_back(std::move(note));
  }
  const auto field = [&](const char* key) {
    const auto found = selection.find(key);
    // A missing key gives null, so "outcome" is null when the selection has no code.
    return found == selection.end() ? Facts(nullptr) : *found;
  };
  const Facts selected = field("selected");
  const Facts version = field("version");
  const Facts count = field("verification_count");
  // signature_checks and the executed flag are fixed values here, not read from `selection`.
  return Facts{{"outcome", field("code")},
               {"selected_id", selected.is_string() ? QVPathID(selected.get<std::string>()) : "none"},
               {"version", version.is_string() ? version : Facts("unknown")},
               {"signature_checks", 0},
               {"metadata_selections", count.is_number() ? count : Facts(0)},
               {"Photoshop_executed", false},
               {"candidate_notes", std::move(notes)},
               {"notes_total", total},
               {"notes_limited", total > static_cast<long long>(kCandidateNotesKept) ? 1 : 0}};
}

void QVWorkerUser(const Facts& context) {
  // Only a non-empty string starting with "/" is accepted as home.
  const auto home = context.find("home");
  if (home == context.end() || !home->is_string() || home->get<std::string>().empty() ||
      home->get<std::string>()[0] != '/') {
    QVFail("worker-home");
  }
  const uid_t euid = ::geteuid();
  struct passwd entry {};
  struct passwd* found = nullptr;
  // If the entry does not fit in this buffer, getpwuid_r fails and the check ends in
  // "worker-user".
  std::vector<char> buffer(16384);
  const bool homeMatches = ::getpwuid_r(euid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
                           found != nullptr && found->pw_dir != nullptr && *home == found->pw_dir;
  const auto uid = context.find("uid");
  // The uid must be an unsigned JSON integer equal to the effective uid. A signed or string form
  // fails.
  const bool uidMatches = uid != context.end() && uid->is_number_unsigned() && uid->get<std::uint64_t>() == euid;
  // Root is refused even when the context names uid 0 and root's home.
  if (!homeMatches || !uidMatches || euid == 0) QVFail("worker-user");
  if (QVConsole().uid != euid) QVFail("worker-user");
}

namespace {

Facts Field(const Facts& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? Facts(nullptr) : *found;
}

std::string StateOf(const Facts& adobe) {
  const Facts state = Field(adobe, "state");
  return state.is_string() ? state.get<std::string>() : std::string();
}

// Only a JSON true opens a gate; the string "true" or 1 does not.
bool Gate(const Facts& context, const char* key) { return Field(context, key) == true; }

// The agent's executable as one digest: a regular file with a single link.
std::string AgentDigest(const std::string& path) { return QVSHA(QVRead(path, kAgentReadLimit, 0, false)); }

}  // namespace

Facts QVWorker(const Facts& context, const std::string& assets) {
  const nlohmann::json plan = QVLoadPlan(assets);
  const Facts phase = Field(context, "phase");
  QVWorkerUser(context);
  const std::string home = context["home"].get<std::string>();
  QVAppsClosed();

  std::optional<QVUPIARecord> agent;
  // This block only checks and reads, so a missing gate or a failed selection stops the worker
  // before anything is changed.
  if (phase == "postinstall") {
    const std::vector<std::string> candidates = QVDiscoverHosts();
    const Facts minimum = Field(plan, "photoshop_min");
    const HostSelection selection = QVSelectInstallationHost(
        candidates, CPU_TYPE_X86_64, minimum.is_string() ? minimum.get<std::string>() : std::string(),
        [] { return QVEnd != 0 && QVNow() >= QVEnd; });
    const Facts facts = QVHostSelectionFacts(selection.ToJSON());
    QVLog("host-selection", facts);
    // The facts are logged before failing, so the log holds them either way.
    if (!selection.ok) QVFail(selection.code, facts);

    const Facts adobe = QVAdobeState(plan, home);
    // The agent is searched for here only when the state needs it; otherwise it is found later if
    // still needed.
    if (QVAdobeNeedsUPIA(adobe)) agent = upia();
    const std::string state = StateOf(adobe);
    if (state == "orphan-unknown" && !Gate(context, "allow_owned_orphan_recovery")) QVFail("unrecognized-orphan-code");
    if (state == "current-code-repair" && !Gate(context, "allow_registered_code_repair")) {
      QVFail("unproven-same-version-code");
    }
    // The helper of this user must be in a state the root stage can continue from;
    // the record itself is root's business, only its checks matter here.
    (void)QVHelperPreflightPreviousForUser(::geteuid(), nullptr);
  }
  // Any other phase, including an absent one, stops here.
  if (phase != "postinstall") QVFail("worker-phase");

  Facts adobe = QVAdobeState(plan, home);
  // An orphan is repaired only under its gate, after which the state is read again.
  if (StateOf(adobe) == "orphan-unknown" && Gate(context, "allow_owned_orphan_recovery")) {
    QVRepairOrphanCode(plan, assets, home);
    adobe = QVAdobeState(plan, home);
  }
  const std::string state = StateOf(adobe);
  if (state == "current-code-repair") {
    if (!Gate(context, "allow_registered_code_repair")) QVFail("unproven-same-version-code");
    QVRepairCode(plan, assets, home);
  } else if (state != "current-intact") {
    // An orphan still present after that is not handed to the agent.
    if (state == "orphan-unknown") QVFail("unrecognized-orphan-code");
    // Reuses the agent found during the checks above when there is one.
    if (!agent || agent->path.empty()) agent = upia();
    const std::string first = AgentDigest(agent->path);
    QVAppsClosed();
    // The executable is digested before and after waiting for apps to close, and any change in
    // between fails the run before it is executed.
    if (AgentDigest(agent->path) != first) QVFail("UPIA-changed");
    // The run is judged by the plug-in state read after it; QVUPIAOutcome raises when that state
    // is not intact.
    const QVCommandResult run = QVRun({agent->path, "--install", assets + "/plugin.ccx"}, kAgentRunLimit);
    (void)QVUPIAOutcome(&run, QVAdobeState(plan, home));
  }
  // This final check covers every branch, including a state that was already intact.
  if (StateOf(QVAdobeState(plan, home)) != "current-intact") QVFail("Adobe-postcondition");
  return Facts{{"state", "essential-components-verified"},
               {"helper", "1.1.97"},
               {"plugin", QVPlugin},
               {"files", kPackagedFileCount}};
}

}  // namespace qv::engine
