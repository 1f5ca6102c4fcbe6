/*
 * Decides, for one user, whether the installed helper may go on running through the installation.
 * The loaded job's process must be the helper at its fixed path, run by that user. A helper that
 * runs from bytes other than the built-in digest passes only with an earlier inspection's
 * authorization for those very bytes. The agent definition must be valid, and a listening port
 * must be the user's own listener inside the job. The returned record says what was running and
 * what is ready, and never asks the service to stop.
 */
#include <unistd.h>

#include <optional>
#include <string>

#include "engine/files.h"
#include "engine/inspect.h"
#include "engine/plan.h"
#include "engine/service.h"
#include "platform/process/process.h"

namespace qv::engine {
namespace {

// The installed helper's SHA-256, or nothing when none is installed.
std::optional<std::string> InstalledHelperDigest() {
  // Read through the owned-path walk with uid 0, so the helper's folders and file must be root's.
  if (!QVExists(QVHelper)) return std::nullopt;
  return QVSHA(QVRead(QVHelper, kLimitHelper, 0, true));
}

// Whether the installed agent definition, when there is one, starts the helper as
// it expects; a file that is no property list dictionary is no valid definition.
bool InstalledAgentValid() {
  // A missing definition passes; only a malformed property list counts as invalid, and every other
  // failure is raised.
  if (!QVExists(QVAgent)) return true;
  const Data data = QVRead(QVAgent, kLimitAgent, 0, true);
  try {
    return agentValid(data);
  } catch (const QVStageFailure& failure) {
    if (failure.reason() == "plist-invalid") return false;
    throw;
  }
}

}  // namespace

QVHelperContinuity QVHelperPreflightPreviousForUser(uid_t uid, const QVInspection* previous) {
  const uid_t self = ::geteuid();
  // Root may check any user but itself; any other caller may check only itself.
  if (uid == 0 || (self != 0 && self != uid)) QVFail("helper-user-context", Facts{{"uid", uid}});
  const QVHelperJob job = helperJobForUser(uid);
  if (job.pid > 0) {
    const std::optional<std::string> path = platform::process::ExecutablePath(job.pid);
    const std::optional<platform::process::UserIds> ids = platform::process::ProcessUserIds(job.pid);
    if (!path || !ids || *path != QVHelper || ids->effective != uid) {
      QVFail("foreign-loaded-helper-process", Facts{{"pid", job.pid}});
    }
  }
  const bool listening = QVPortListening(QVHelperPort);
  QVHelperContinuity continuity;
  // Running means a loaded process or a listening port; either one alone is enough.
  continuity.was_running = job.pid > 0 || listening;
  const std::optional<std::string> digest = InstalledHelperDigest();
  continuity.target_bytes = digest && *digest == QVHelperSHA;
  if (!InstalledAgentValid()) QVFail("startup-changed");
  if (continuity.was_running) {
    if (!continuity.target_bytes) {
      // Example: an earlier inspection saw digest A and authorized it. If A is still installed the
      // check passes; if the file now holds B, it fails.
      const bool authorized = previous != nullptr && previous->helper_upgrade_authorized && digest &&
                              *digest == previous->observed_helper_sha256;
      if (!authorized) QVFail("running-helper-transition-not-authorized");
    }
    if (listening) verifyListenerForUser(uid);
    if (!job.present) QVFail("helper-outside-owned-job");
  }
  continuity.listener_ready = listening;
  continuity.stop_requested = false;
  QVLog("helper-continuity-preserved", Facts{{"was_running", continuity.was_running},
                                             {"target_bytes", continuity.target_bytes},
                                             {"service_stop_requested", false}});
  return continuity;
}

QVHelperContinuity QVHelperPreflightForUser(uid_t uid) { return QVHelperPreflightPreviousForUser(uid, nullptr); }

// Called as root, the effective uid is 0, so this fails with helper-user-context; root names the
// user through QVHelperPreflightForUser.
QVHelperContinuity QVHelperPreflight() { return QVHelperPreflightForUser(::geteuid()); }

}  // namespace qv::engine
