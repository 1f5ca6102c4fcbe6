/*
 * Installs the helper executable and its agent definition from the package assets. During the
 * post-install, it reconciles them and the helper's launchd job with the target digest, and if the
 * post-install fails it restores the previous helper from the pre-install's backup.
 * QVReconcileHelper checks that the installed files still match what the pre-install observed,
 * stops the job and calls QVPublishHelper with a continuity saying nothing runs. It then restarts
 * the job, checks the files and marks each step in the caller's QVReconcileRecord. QVRecoverHelper
 * reads that record and acts only when reconciliation was entered and a helper had been running.
 */
#include "engine/publish.h"

#include <unistd.h>

#include <optional>

#include "engine/files.h"
#include "engine/identity.h"
#include "engine/plan.h"

namespace qv::engine {
namespace {

// A missing file gives nothing rather than a failure, so callers can tell an absent helper from
// one with another digest.
std::optional<std::string> InstalledHelperDigest() {
  if (!QVExists(QVHelper)) return std::nullopt;
  return QVSHA(QVRead(QVHelper, kLimitHelper, 0, true));
}

// agentValid over bytes already read; no dictionary is no valid definition.
bool AgentBytesValid(const Data& data) {
  try {
    return agentValid(data);
  } catch (const QVStageFailure& failure) {
    // Only an invalid definition becomes false; any other stage failure raised while validating
    // still propagates.
    if (failure.reason() == "plist-invalid") return false;
    throw;
  }
}

}  // namespace

std::string QVHelperBackup(const std::string& backup) { return backup + "/qv-talvern-plugin-helper"; }

namespace {

// The backup copy's digest; a missing copy is a backup that cannot be trusted.
std::string BackupDigest(const std::string& backup) {
  const std::string copy = QVHelperBackup(backup);
  if (!QVExists(copy)) QVFail("helper-backup-integrity", Facts{{"present", false}});
  return QVSHA(QVRead(copy, kLimitHelper, 0, true));
}

}  // namespace

nlohmann::json QVReconcileJSON(const QVReconcileRecord& r) {
  return nlohmann::json{
      {"entered", r.entered}, {"restore_previous_service", r.restore_previous_service}, {"published", r.published}};
}

void QVPublishHelper(const std::string& assets, const QVInspection& previous, const QVHelperContinuity& continuity) {
  const std::optional<std::string> installed = InstalledHelperDigest();
  // Target bytes already installed means no helper write at all, which the log reports as reuse.
  const bool target = installed && *installed == QVHelperSHA;
  // A running helper's file is never replaced here; QVReconcileHelper stops the job first and
  // passes a continuity with was_running false.
  if (continuity.was_running && !target) QVFail("running-helper-changed");
  if (!target) {
    // The installed helper must still be what the pre-install saw: the observed digest if a file
    // exists, or absent when the pre-install found none.
    const bool unchanged = installed ? *installed == previous.observed_helper_sha256 : !previous.helper_present;
    if (!unchanged) QVFail("helper-changed-after-preflight");
    const Data source = QVRead(assets + "/helper", kLimitHelper, 0, true);
    // The asset is checked against the target digest before writing, so a wrong package file never
    // reaches QVHelper.
    if (QVSHA(source) != QVHelperSHA) QVFail("helper-publish-source");
    QVWrite(QVHelper, source, 0755);
  }
  if (QVExists(QVAgent)) {
    // An existing definition is kept whenever it is valid; it is not compared with the asset.
    if (!AgentBytesValid(QVRead(QVAgent, kLimitAgent, 0, true))) QVFail("startup-changed");
  } else {
    // A definition present at the pre-install that is gone now is a change, not a fresh install.
    if (previous.agent_present) QVFail("startup-missing-after-preflight");
    const Data source = QVRead(assets + "/agent.plist", kLimitAgent, 0, true);
    if (!AgentBytesValid(source)) QVFail("startup-source");
    QVWrite(QVAgent, source, 0644);
  }
  QVLog("helper-publication", Facts{{"helper_reused_without_write", target}, {"service_stop_requested", false}});
}

bool QVHelperFilesValid() {
  const Data helper = QVRead(QVPath(QVHelper), kLimitHelper, 0, true);
  const Data agent = QVRead(QVPath(QVAgent), kLimitAgent, 0, true);
  return QVSHA(helper) == QVHelperSHA && AgentBytesValid(agent);
}

void QVReconcileHelper(const std::string& assets, const QVInspection& previous, const QVHelperContinuity& continuity,
                       uid_t uid, const std::string& backup, QVReconcileRecord& record) {
  if (::geteuid() != 0) QVFail("helper-publication-root");
  const std::optional<std::string> installed = InstalledHelperDigest();
  // Already the target: publish only supplies a missing definition and start the job if it is not
  // ready; no record flag is set, so recovery later does nothing.
  if (installed && *installed == QVHelperSHA) {
    QVPublishHelper(assets, previous, continuity);
    startService(uid);
    return;
  }
  const std::string observed = previous.observed_helper_sha256;
  QVServiceState state;
  if (previous.helper_present) {
    if (!installed || *installed != observed) QVFail("helper-changed-after-preflight");
    // Recovery restores from this backup, so it must hold exactly the observed helper's bytes.
    if (BackupDigest(backup) != observed) QVFail("helper-backup-integrity");
    if (continuity.was_running) QVCheckCode(QVHelper, QVHelperID, QVTeam);
    state = service("state", uid).state;
  } else {
    state = service("state", uid).state;
    // With no previous helper, any loaded job, process or ready listener belongs to something
    // else.
    if (state.present || state.running != 0 || state.ready) {
      QVFail("foreign-helper-service",
             Facts{{"present", state.present}, {"running", state.running}, {"ready", state.ready}});
    }
  }
  // Set before any stop, so a failure from here on lets QVRecoverHelper restore the previous
  // helper when one had been running.
  record.entered = true;
  record.restore_previous_service = continuity.was_running;
  if (state.present) {
    (void)service("stop", uid);
    awaitService(uid, false);
  } else if (state.running != 0 || state.ready) {
    QVFail("helper-outside-owned-job");
  }
  QVHelperContinuity stopped;
  stopped.was_running = false;
  QVPublishHelper(assets, previous, stopped);
  startService(uid);
  // Checked after the start, so the new helper's file digest and definition are confirmed on disk.
  if (!QVHelperFilesValid()) QVFail("helper-publish-postcondition");
  record.published = true;
  QVLog("helper-updated-via-native-launchd",
        Facts{{"from_sha256", previous.helper_present ? observed : std::string("absent")},
              {"to_sha256", QVHelperSHA},
              {"user_stores_touched", false}});
}

void QVRecoverHelper(const QVInspection& previous, const QVHelperContinuity& continuity, uid_t uid,
                     const std::string& backup, QVReconcileRecord& record) {
  // Nothing to undo unless reconciliation got past its checks and a helper had been running.
  if (!record.entered || !record.restore_previous_service) return;
  if (!previous.helper_present || !continuity.was_running) QVFail("helper-recovery-not-authorized");
  const std::string observed = previous.observed_helper_sha256;
  const std::string copy = QVHelperBackup(backup);
  // What is written back is exactly the bytes whose digest was checked; the code
  // check reads the file itself, so the copy must still hold those bytes after it.
  if (!QVExists(copy)) QVFail("helper-backup-integrity", Facts{{"present", false}});
  const Data bytes = QVRead(copy, kLimitHelper, 0, true);
  if (QVSHA(bytes) != observed) QVFail("helper-backup-integrity");
  QVCheckCode(copy, QVHelperID, QVTeam);
  // The code check reads the backup file itself, so the copy is read again to prove it still holds
  // the bytes about to be written.
  if (QVRead(copy, kLimitHelper, 0, true) != bytes) QVFail("helper-backup-integrity", Facts{{"changed", true}});
  const std::optional<std::string> installed = InstalledHelperDigest();
  const std::string current = installed.value_or("absent");
  // The installed file may be the old helper (never replaced) or the target (replaced); any other
  // digest means it changed elsewhere.
  if (current != observed && current != QVHelperSHA) QVFail("helper-recovery-state-changed");
  const QVServiceState state = service("state", uid).state;
  // Old helper still installed and its job ready: nothing to restore.
  if (current == observed && state.present && state.ready) {
    QVLog("previous-helper-already-preserved");
    return;
  }
  if (state.present) {
    (void)service("stop", uid);
    awaitService(uid, false);
  } else if (state.ready || state.running != 0) {
    // No loaded job but a lingering process or listener: wait for it to go before writing.
    awaitService(uid, false);
  }
  QVWrite(QVHelper, bytes, 0755);
  startService(uid);
  QVLog("previous-helper-service-recovered", Facts{{"helper_sha256", observed}, {"private_stores_touched", false}});
}

}  // namespace qv::engine
