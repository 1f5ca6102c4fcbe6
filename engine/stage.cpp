/*
 * Runs the package's pre-install and post-install stages as root, under an exclusive install lock,
 * for the console user. The pre-install records what is installed in a journal, archives any
 * earlier journal, copies the helper, agent definition and component contract into a fresh backup
 * folder and saves the helper's continuity. The post-install accepts only that journal in its
 * prepared state for the same version, user and plan digest. It then reconciles the helper,
 * verifies the installed payload, runs the user worker only when needed and writes a verified
 * journal. A post-install failure triggers a helper recovery before the first failure is rethrown.
 */
#include "engine/stage.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "engine/channel.h"
#include "engine/commands.h"
#include "engine/files.h"
#include "engine/inspect.h"
#include "engine/plan.h"
#include "engine/plugin_state.h"
#include "engine/publish.h"
#include "engine/text.h"
#include "platform/posix/scoped_fd.h"

namespace qv::engine {

namespace {

using nlohmann::json;

std::string Base(const std::string& relative) { return QVPath(std::string(QVBase) + "/" + relative); }

std::string SHAOf(const std::string& path, std::size_t limit) { return QVSHA(QVRead(path, limit, 0, true)); }

bool IsText(const json& value, const char* key, std::string_view expected) {
  return value.is_object() && value.contains(key) && value[key].is_string() &&
         value[key].get_ref<const std::string&>() == expected;
}

// A whole, non-negative number equal to uid.
bool SameUser(const json& journal, uid_t uid) {
  if (!journal.contains("uid")) return false;
  const json& value = journal["uid"];
  // Signed and unsigned JSON integers both pass: 501 matches uid 501 either way, while -1, 501.0
  // or "501" do not.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == uid;
  return value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(value.get<std::int64_t>()) == uid;
}

// A path without a slash comes back whole: rfind gives npos, and npos + 1 wraps to 0.
std::string LastComponent(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The code and facts a failure leaves with; an exception that is not the engine's
// own has neither.
struct Caught {
  std::optional<std::string> reason;
  Facts facts = Facts::object();
};

// Rethrowing is the only way to inspect an exception_ptr; a foreign exception yields no reason and
// empty facts.
Caught Describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const QVStageFailure& failure) {
    return Caught{failure.reason(), failure.facts()};
  } catch (...) {
    return Caught{};
  }
}

// missing is the code reported when the exception is not a QVStageFailure.
std::string CodeOf(const Caught& caught, const char* missing) { return caught.reason.value_or(missing); }

// The held install lock: released and closed whenever the stage ends.
class InstallLock {
 public:
  InstallLock() {
    QVMkdir(Base("Native"), 0755);
    // O_NOFOLLOW refuses a lock path that is a symbolic link.
    fd_.reset(::open(Base("Native/install.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.valid()) QVFail("installation-already-active", Facts{{"errno", errno}});
    // LOCK_NB makes a second concurrent stage fail at once instead of waiting for the first.
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) QVFail("installation-already-active", Facts{{"errno", errno}});
  }
  ~InstallLock() {
    if (fd_.valid()) (void)::flock(fd_.get(), LOCK_UN);
  }
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;

 private:
  platform::ScopedFD fd_;
};

struct ConsoleAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

ConsoleAccount Console() {
  const QVConsoleUser console = QVConsole();
  struct passwd entry {};
  struct passwd* found = nullptr;
  // 16384 bytes hold the account's strings; a larger record makes getpwuid_r report ERANGE and the
  // stage fails instead of retrying.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(console.uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    QVFail("console-user-account", Facts{{"uid", console.uid}});
  }
  return ConsoleAccount{console.uid, console.gid, found->pw_dir};
}

void CheckEngine(const std::string& assets) {
  // The running engine must be byte-for-byte the packaged one, compared by digest.
  const std::string running = SHAOf(QVSelf(), kLimitCompare);
  const std::string packaged = SHAOf(assets + "/engine", kLimitCompare);
  if (running != packaged) QVFail("stage-engine-match");
}

std::string PlanSHA(const std::string& assets) { return SHAOf(assets + "/plan.json", kLimitJSON); }

json Preinstall(const std::string& assets, const json& plan, const ConsoleAccount& user) {
  const QVInspection previous = QVInspectNative(plan);
  const json previousJSON = QVInspectionJSON(previous);
  const std::string journalPath = Base("Native/journal.json");
  // An earlier journal is copied into History under a fresh name before it is overwritten below.
  if (QVExists(journalPath)) {
    const Data earlier = QVRead(journalPath, kLimitJSON, 0, true);
    QVMkdir(Base("Native/History"), 0755);
    QVWrite(Base("Native/History/" + QVUUID() + ".json"), earlier, 0600);
  }
  json journal{{"schema", 1},          {"state", kJournalPreparing}, {"version", QVVersion},
               {"uid", user.uid},      {"assets", assets},           {"plan_identity", plan},
               {"plan_sha256", PlanSHA(assets)}, {"previous", previousJSON}};
  // Written first as preparing, so a failure during the backup leaves a journal the post-install
  // rejects, since it requires the prepared state.
  QVWriteJSON(journalPath, journal);

  QVMkdir(Base("Native/Backups"), 0755);
  const std::string backup = Base("Native/Backups/" + QVUUID());
  QVMkdir(backup, 0700);
  // Missing files are skipped, so an absent helper leaves no copy in the backup folder.
  for (const std::string& path : {QVPath(QVHelper), QVPath(QVAgent), Base("macos/component-contract.json")}) {
    if (!QVExists(path)) continue;
    QVWrite(backup + "/" + LastComponent(path), QVRead(path, kLimitBackup, 0, true), 0600);
  }

  const json adobe = QVAdobeStateForUser(plan, user.home, user.uid);
  const json continuity = QVContinuityJSON(QVHelperPreflightPreviousForUser(user.uid, &previous));
  journal["state"] = kJournalPrepared;
  journal["adobe_before"] = adobe;
  journal["helper_continuity"] = continuity;
  // Taken again so the journal holds the plan digest as it is when the pre-install ends.
  journal["plan_sha256"] = PlanSHA(assets);
  journal["backup"] = backup;
  QVWriteJSON(journalPath, journal);

  QVLog("preinstall-user-worker-omitted", Facts{{"reason", "public-state-read-only"}, {"user_effects", 0}});
  return json{{"state", "prepared-no-user-process"}, {"adobe", adobe}, {"helper_continuity", continuity}};
}

json RunWorker(const ConsoleAccount& user, const QVInspection& previous) {
  // mkdtemp replaces the trailing X characters in place, so the string must be mutable.
  std::string session = QVPath("/private/tmp/qv-native-XXXXXXXX");
  if (::mkdtemp(session.data()) == nullptr) QVFail("private-session-directory", Facts{{"errno", errno}});
  // 0711 lets other users pass through to named files inside without listing the directory.
  if (::chmod(session.c_str(), 0711) != 0) QVFail("private-session-mode", Facts{{"errno", errno}});
  const std::string nonce = QVUUID();
  const json context{{"phase", "postinstall"},
                     {"uid", user.uid},
                     {"gid", user.gid},
                     {"home", user.home},
                     {"nonce", nonce},
                     {"allow_owned_orphan_recovery", previous.allow_owned_orphan_recovery},
                     {"allow_registered_code_repair", previous.allow_registered_code_repair}};
  const std::string route = session + "/route.json";
  QVWriteJSON(route,
              json{{"deadline", QVEnd}, {"phase", "postinstall"}, {"nonce", nonce}, {"root_executable", QVSelf()}});
  // The route file must be readable by all, not only by root.
  if (::chmod(route.c_str(), 0644) != 0) QVFail("route-read-permission", Facts{{"errno", errno}});
  return QVExchange(context, Base("Native/Assets"), session);
}

json Postinstall(const std::string& assets, const json& plan, const ConsoleAccount& user) {
  const json journal = QVJSON(Base("Native/journal.json"), 0, true);
  QVCheckPreparedJournal(journal, user.uid, PlanSHA(assets));
  const QVInspection previous =
      QVInspectionFromJSON(journal.contains("previous") ? journal["previous"] : json::object());
  const QVHelperContinuity continuity = QVContinuityFromJSON(journal["helper_continuity"]);
  // An absent or non-string backup path becomes the empty string.
  const std::string backup = journal.contains("backup") && journal["backup"].is_string()
                                 ? journal["backup"].get<std::string>()
                                 : std::string();

  QVReconcileRecord record;
  const double saved = QVEnd;
  // Work runs to a deadline moved earlier by kRecoveryReserveSeconds so recovery keeps time: with
  // 100 s left and a 30 s reserve it gets 70 s; with less left than the reserve, the deadline
  // becomes now.
  QVEnd = std::max(saved - kRecoveryReserveSeconds, QVNow());
  json result;
  try {
    QVReconcileHelper(assets, previous, continuity, user.uid, backup, record);
    QVVerifyInstalledPayload(assets, plan);
    const json adobe = QVAdobeStateForUser(plan, user.home, user.uid);
    const json helper = QVContinuityJSON(QVHelperPreflightForUser(user.uid));
    if (QVNeedsUserWorker(adobe, helper)) {
      result = RunWorker(user, previous);
      // The payload is verified again after the worker, so the verified journal reflects the files
      // as they are when it ends.
      QVVerifyInstalledPayload(assets, plan);
    } else {
      result = json{{"state", "essential-components-verified"},
                    {"user_worker", "not-needed"},
                    {"adobe", adobe},
                    {"helper_continuity", helper}};
      QVLog("postinstall-user-worker-omitted", Facts{{"Adobe_effects", 0},
                                                     {"reason", "registered-code-and-owned-service-current"},
                                                     {"service_actions", 0}});
    }
    // The verified journal replaces the prepared one only after every step above succeeded.
    QVWriteJSON(Base("Native/journal.json"), QVVerifiedJournal(journal, plan, user.uid));
  } catch (...) {
    const std::exception_ptr primary = std::current_exception();
    const Caught p = Describe(primary);
    QVLog("primary-before-helper-recovery", Facts{{"code", CodeOf(p, "exception")}, {"facts", p.facts}});
    // Recovery gets the full deadline back.
    QVEnd = saved;
    try {
      QVRecoverHelper(previous, continuity, user.uid, backup, record);
    } catch (...) {
      const Caught s = Describe(std::current_exception());
      QVLog("secondary-helper-recovery-error",
            Facts{{"code", CodeOf(s, "exception")}, {"primary_code", CodeOf(p, "exception")}});
    }
    std::rethrow_exception(primary);
  }
  // The deadline is restored on success too.
  QVEnd = saved;
  return result;
}

}  // namespace

std::string QVUUID() {
  std::optional<std::string> uuid = QVRandomUUID();
  if (!uuid) QVFail("random-unavailable");
  return *uuid;
}

void QVCheckPreparedJournal(const json& journal, uid_t uid, const std::string& planSHA) {
  const bool same = journal.is_object() && IsText(journal, "state", kJournalPrepared) &&
                    IsText(journal, "version", QVVersion) && SameUser(journal, uid) &&
                    IsText(journal, "plan_sha256", planSHA);
  if (!same) QVFail("postinstall-context-changed");
  // The continuity record must exist and say no stop was requested; a missing, non-boolean or true
  // stop_requested fails.
  const json* continuity = journal.contains("helper_continuity") ? &journal["helper_continuity"] : nullptr;
  if (continuity == nullptr || !continuity->is_object() || !continuity->contains("stop_requested") ||
      !(*continuity)["stop_requested"].is_boolean() || (*continuity)["stop_requested"].get<bool>()) {
    QVFail("helper-continuity-record");
  }
}

QVHelperContinuity QVContinuityFromJSON(const json& record) {
  const auto flag = [&](const char* key) {
    // Every flag must be present and boolean; there is no default.
    if (!record.is_object() || !record.contains(key) || !record[key].is_boolean()) {
      QVFail("helper-continuity-record", Facts{{"key", key}});
    }
    return record[key].get<bool>();
  };
  QVHelperContinuity continuity;
  continuity.was_running = flag("was_running");
  continuity.target_bytes = flag("target_bytes");
  continuity.listener_ready = flag("listener_ready");
  continuity.stop_requested = flag("stop_requested");
  return continuity;
}

// Builds a fresh verified journal from the prepared one, keeping only backup and previous, with an
// empty backup string or empty object when they are missing or mistyped.
json QVVerifiedJournal(const json& prepared, const json& plan, uid_t uid) {
  const bool hasBackup = prepared.contains("backup") && prepared["backup"].is_string();
  const bool hasPrevious = prepared.contains("previous") && prepared["previous"].is_object();
  return json{{"schema", 1},
              {"state", kJournalVerified},
              {"version", QVVersion},
              {"uid", uid},
              {"backup", hasBackup ? prepared["backup"] : json("")},
              {"plan_identity", plan},
              {"previous", hasPrevious ? prepared["previous"] : json::object()},
              {"receipts_committed", false}};
}

void QVVerifyInstalledPayload(const std::string& assets, const json& plan) {
  const std::string ccx = QVSHA(QVRead(Base("macos/plugin.ccx"), kLimitCCX, 0, true));
  // The installed plugin package's digest must equal the plan's ccx_sha256.
  if (!IsText(plan, "ccx_sha256", ccx)) QVFail("native-payload-integrity");
  if (!QVHelperFilesValid()) QVFail("native-agent-integrity");
  // Installed copies that must match the package assets byte for byte.
  const std::pair<std::string, std::string> pairs[] = {
      {Base("macos/component-contract.json"), assets + "/component-contract.json"},
      {Base("Native/Assets/engine"), assets + "/engine"},
  };
  for (const auto& pair : pairs) {
    if (SHAOf(pair.first, kLimitCompare) != SHAOf(pair.second, kLimitCompare)) {
      QVFail("native-required-file-integrity", Facts{{"path", pair.first}});
    }
  }
  const Data raw = QVRead(assets + "/launcher-sha256", kLimitLauncherDigest, 0, true);
  // The digest's text, decoded as UTF-8 and without white space and line ends around it.
  if (!QVValidUTF8(raw)) QVFail("launcher-reference-shape");
  const std::string digest(QVTrimBlanks(raw));
  // Exactly 64 lowercase hex digits, a SHA-256 digest's text; uppercase is refused.
  if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
    QVFail("launcher-reference-shape");
  }
  QVVerifyLauncher(QVPath(QVLauncher), digest);
}

json QVStage(const std::string& stage, const std::string& assets) {
  const bool pre = stage == "preinstall";
  if (!pre && stage != "postinstall") QVFail("stage-invalid", Facts{{"stage", stage}});
  if (::geteuid() != 0) QVFail("PackageKit-root-required");
  // Applications are checked closed again inside the try, after the lock is taken.
  QVAppsClosed();
  // The stage deadline is set before the plan load and lock, so those count against it.
  QVEnd = QVNow() + (pre ? kPreinstallSeconds : kPostinstallSeconds);
  const double start = QVNow();
  const json plan = QVLoadPlan(assets);
  // Held for the rest of the stage and released when it leaves scope, including when a failure
  // propagates.
  InstallLock lock;
  const ConsoleAccount user = Console();

  try {
    QVAppsClosed();
    CheckEngine(assets);
    json result = pre ? Preinstall(assets, plan, user) : Postinstall(assets, plan, user);
    QVLog("stage-complete", Facts{{"phase", stage}, {"seconds", QVNow() - start}, {"result", result}});
    return result;
  } catch (...) {
    const Caught caught = Describe(std::current_exception());
    QVLog("first-stage-error", Facts{{"phase", stage},
                                     {"code", CodeOf(caught, "exception")},
                                     {"facts", caught.facts},
                                     {"user_action", QVUserAction(caught.reason)},
                                     {"seconds", QVNow() - start}});
    // The failure is logged with its user action, then propagates unchanged to the caller.
    throw;
  }
}

}  // namespace qv::engine
