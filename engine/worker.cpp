#include "engine/worker.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "engine/commands.h"
#include "engine/files.h"
#include "engine/plan.h"

namespace qv::engine {

std::string QVPathID(const std::string& path) { return QVSHA(path).substr(0, 16); }

Facts QVHostSelectionFacts(const Facts& selection) {
  Facts notes = Facts::array();
  long long total = 0;
  const Facts empty = Facts::array();
  const auto warnings = selection.find("warnings");
  for (const Facts& warning : (warnings != selection.end() && warnings->is_array()) ? *warnings : empty) {
    if (!warning.is_object()) continue;
    const auto code = warning.find("code");
    if (code != warning.end() && *code == "other-bundle-identity") continue;
    ++total;
    if (notes.size() >= kCandidateNotesKept) continue;
    const auto candidate = warning.find("candidate");
    Facts note{{"code", code != warning.end() && code->is_string() ? *code : Facts("unknown")},
               {"candidate_id", QVPathID(candidate != warning.end() && candidate->is_string()
                                             ? candidate->get<std::string>() : std::string())}};
    for (const char* key : {"version", "osstatus"}) {
      const auto value = warning.find(key);
      if (value != warning.end()) note[key] = *value;
    }
    notes.push_back(std::move(note));
  }
  const auto field = [&](const char* key) {
    const auto found = selection.find(key);
    return found == selection.end() ? Facts(nullptr) : *found;
  };
  const Facts selected = field("selected");
  const Facts version = field("version");
  const Facts count = field("verification_count");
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
  const auto home = context.find("home");
  if (home == context.end() || !home->is_string() || home->get<std::string>().empty() ||
      home->get<std::string>()[0] != '/') {
    QVFail("worker-home");
  }
  const uid_t euid = ::geteuid();
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const bool homeMatches = ::getpwuid_r(euid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
                           found != nullptr && found->pw_dir != nullptr && *home == found->pw_dir;
  const auto uid = context.find("uid");
  const bool uidMatches = uid != context.end() && uid->is_number_unsigned() && uid->get<std::uint64_t>() == euid;
  if (!homeMatches || !uidMatches || euid == 0) QVFail("worker-user");
  if (QVConsole().uid != euid) QVFail("worker-user");
}

Facts QVWorker(const Facts& context, const std::string& assets) {
  const nlohmann::json plan = QVLoadPlan(assets);
  const auto phase = context.find("phase");
  QVWorkerUser(context);
  QVAppsClosed();
  if (phase == context.end() || *phase != "postinstall") QVFail("worker-phase");
  (void)plan;
  QVFail("worker-job-unavailable");
}

}  // namespace qv::engine
