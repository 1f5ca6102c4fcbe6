// The helper's launchd job in the console user's graphical session: its state read
// from launchctl's print output, the probe of its port, the proof that the listener
// is the installed helper of that user, stop and start with bounded waits, and the
// helper continuity record that the pre-install keeps.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "engine/commands.h"
#include "engine/failure.h"
#include "engine/inspect.h"

namespace qv::engine {

inline constexpr int QVHelperPort = 48731;
inline constexpr const char* QVLaunchctl = "/bin/launchctl";
inline constexpr const char* QVLsof = "/usr/sbin/lsof";
inline constexpr double kJobQueryTimeout = 5;
inline constexpr double kJobControlTimeout = 15;
inline constexpr double kListenerQueryTimeout = 5;
inline constexpr int kProbeMilliseconds = 250;
inline constexpr double kServiceWaitSeconds = 20;
inline constexpr int kServicePollMilliseconds = 100;

// What launchctl print says of the job; pid 0 when it has no process.
struct QVHelperJob {
  bool present = false;
  pid_t pid = 0;
};

struct QVServiceState {
  bool present = false;
  int running = 0;
  bool ready = false;  // the port accepts, and its listener is this user's installed helper
};

// The answer of `service`: the state for "state", launchctl's result otherwise.
struct QVServiceResult {
  QVServiceState state;
  QVCommandResult command;
};

struct QVHelperContinuity {
  bool was_running = false;
  bool target_bytes = false;
  bool listener_ready = false;
  bool stop_requested = false;
};
[[nodiscard]] nlohmann::json QVContinuityJSON(const QVHelperContinuity& continuity);

// "gui/<uid>" and "gui/<uid>/com.qvtalvern.plugin.helper".
[[nodiscard]] std::string QVDomain(uid_t uid);
[[nodiscard]] std::string QVServiceTarget(uid_t uid);

// True when 127.0.0.1:port accepts within 250 ms, false when it refuses;
// "listener-probe-failed" {errno} otherwise (ETIMEDOUT as 60, the platform's value).
[[nodiscard]] bool QVPortListening(int port);

[[nodiscard]] QVHelperJob QVParseHelperJob(const QVCommandResult& result);
[[nodiscard]] QVHelperJob helperJobForUser(uid_t uid);

// The helper's loaded job that the pinned listener `listener` is judged against.
// `before` is the job as read before the port was probed (nothing: not read yet);
// when it disagrees, the job is read again through `readJob` and that read counts.
// A loaded job whose process is not the listener: nothing inside a wait, else
// "helper-outside-owned-job" {pid, job_pid}. A job that is not loaded is returned
// as it is, for the caller to judge.
[[nodiscard]] std::optional<QVHelperJob> QVListenerJob(pid_t listener, bool waiting,
                                                       const std::optional<QVHelperJob>& before,
                                                       const std::function<QVHelperJob()>& readJob);

// Returns when the only listener on the helper's port is the installed helper, run
// with uid as its effective user, and its running image is exactly the installed
// file; raises otherwise.
void verifyListenerForUser(uid_t uid);

[[nodiscard]] QVServiceResult service(const std::string& operation, uid_t uid);
void startService(uid_t uid);
void awaitService(uid_t uid, bool start);

// The inspection record's fields used here: helper_upgrade_authorized and
// observed_helper_sha256. Nothing (null) when there is no record.
[[nodiscard]] QVHelperContinuity QVHelperPreflightPreviousForUser(uid_t uid, const QVInspection* previous);
[[nodiscard]] QVHelperContinuity QVHelperPreflightForUser(uid_t uid);
[[nodiscard]] QVHelperContinuity QVHelperPreflight();

}  // namespace qv::engine
