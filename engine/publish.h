// Publication of the helper executable and its agent definition, the post-install's
// reconciliation of files and launchd job with the target, and the recovery of the
// previous helper from the pre-install's backup when the post-install fails.
#pragma once

#include <sys/types.h>

#include <string>

#include "engine/failure.h"
#include "engine/inspect.h"
#include "engine/service.h"

namespace qv::engine {

// What reconciliation did: entered once the replacement began (restore_previous_service
// then says whether a helper was running), published once the new helper runs and its
// files are valid. Created empty by the post-install.
struct QVReconcileRecord {
  bool entered = false;
  bool restore_previous_service = false;
  bool published = false;
};
[[nodiscard]] nlohmann::json QVReconcileJSON(const QVReconcileRecord& record);

// The backup copy of the previous helper inside the journal's backup folder.
[[nodiscard]] std::string QVHelperBackup(const std::string& backup);

void QVPublishHelper(const std::string& assets, const QVInspection& previous, const QVHelperContinuity& continuity);
[[nodiscard]] bool QVHelperFilesValid();
void QVReconcileHelper(const std::string& assets, const QVInspection& previous, const QVHelperContinuity& continuity,
                       uid_t uid, const std::string& backup, QVReconcileRecord& record);
void QVRecoverHelper(const QVInspection& previous, const QVHelperContinuity& continuity, uid_t uid,
                     const std::string& backup, QVReconcileRecord& record);

}  // namespace qv::engine
