#include "helper/downloads/jobs/jobs.h"

#include "helper/downloads/failure.h"
#include "platform/crypto/crypto.h"
#include "platform/random/random.h"
#include "platform/regex/regex.h"

#include <array>
#include <cstdint>
#include <set>
#include <system_error>
#include <utility>

using qv::downloads::Failure;
using qv::downloads::Need;
using nlohmann::json;

namespace {

constexpr const char* kQueueLabel = "com.qvtalvern.installers.download-v1";
constexpr const char* kReleaseSetPattern = "^[A-Za-z0-9][A-Za-z0-9._-]{0,79}$";
constexpr const char* kHexIdentifierPattern = "^[a-f0-9]{32}$";

struct Action {
  const char* key;
  const char* pattern;
};

const Action* FindAction(const std::string& action) {
  static const Action download{"releaseSetId", kReleaseSetPattern};
  static const Action reveal{"receiptId", kHexIdentifierPattern};
  if (action == "download" || action == "reconcile") return &download;
  if (action == "reveal") return &reveal;
  return nullptr;
}

// The payload's one value: a one-entry object whose entry under `key` is a string
// that the pattern matches as a whole (a trailing newline does not pass).
std::string TakeValue(const json& payload, const char* key, const char* pattern) {
  Need(payload.is_object() && payload.size() == 1, "INVALID_REQUEST");
  const auto it = payload.find(key);
  Need(it != payload.end() && it->is_string(), "INVALID_REQUEST");
  const std::string& value = it->get_ref<const std::string&>();
  Need(qv::platform::RegexCoversWholeString(pattern, value), "INVALID_REQUEST");
  return value;
}

// The operation running on this thread, if any: the one whose store reports a
// retirement keeps its own answer.
thread_local const QVInstallerDownloadJobs* tScheduler = nullptr;
thread_local const std::string* tOperation = nullptr;

json Pending(const std::string& id, const char* phase) {
  return json{{"status", "PENDING"}, {"operationId", id}, {"phase", phase}};
}

// Whether BEGIN may reuse a download that has an outcome. A download refused
// before anything was sent (not dispatched) or before the staging directory
// was touched (its lock held by another lease) left nothing behind, so a
// repeated BEGIN must be free to try again.
bool DownloadReusable(const json& publicRecord, const std::string& failure) {
  if (failure == "DOWNLOAD_BUSY") return false;
  const auto code = publicRecord.find("code");
  return code == publicRecord.end() || *code != "DOWNLOAD_NOT_DISPATCHED";
}

// Releases the last reference to a scheduler away from its own queue's thread,
// whose destructor joins that thread.
void ReleaseAway(std::shared_ptr<QVInstallerDownloadJobs> jobs) {
  try {
    qv::platform::GlobalQueue(qv::platform::QualityOfService::Utility)
        .Async([held = std::move(jobs)]() mutable { held.reset(); });
  } catch (const std::system_error&) {
    // No thread to release it on: keeping the scheduler is safer than joining
    // the running thread from itself.
    new std::shared_ptr<QVInstallerDownloadJobs>(std::move(jobs));
  }
}

}  // namespace

bool QVSchedulerPassesCode(const std::string& code) {
  static const std::set<std::string> passed = {
      "DOWNLOAD_NOT_DISPATCHED", "DOWNLOAD_QUOTA",     "UNSAFE_STAGING",
      "BINDING_CHANGED",         "HASH_MISMATCH",      "SIGNATURE_REJECTED",
      "NOTARIZATION_UNCONFIRMED", "GATEKEEPER_REJECTED", "NATIVE_VERIFIER_TIMEOUT",
      "TICKET_EXPIRED_OR_INVALID", "DOWNLOAD_CANCELLED", "FILE_CHANGED"};
  return passed.count(code) != 0;
}

std::optional<std::string> QVNewOperationIdentifier() {
  std::array<std::uint8_t, 16> bytes{};
  if (!qv::platform::RandomBytes(bytes)) return std::nullopt;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return qv::platform::HexEncode(bytes);
}

std::shared_ptr<QVInstallerDownloadJobs> QVInstallerDownloadJobs::initWithCore(
    std::unique_ptr<QVInstallerDownloadCore> core, IdentifierSource identifiers) {
  Need(core != nullptr, "INVALID_REQUEST");
  return std::shared_ptr<QVInstallerDownloadJobs>(
      new QVInstallerDownloadJobs(std::move(core), std::move(identifiers)));
}

QVInstallerDownloadJobs::QVInstallerDownloadJobs(std::unique_ptr<QVInstallerDownloadCore> core,
                                                 IdentifierSource identifiers)
    : _core(std::move(core)),
      identifiers_(identifiers ? std::move(identifiers) : IdentifierSource(QVNewOperationIdentifier)),
      active_(std::make_shared<std::atomic<std::size_t>>(0)),
      _queue(kQueueLabel) {}

QVInstallerDownloadJobs::~QVInstallerDownloadJobs() = default;

json QVInstallerDownloadJobs::begin(const json& payload) { return schedule(payload, "download"); }
json QVInstallerDownloadJobs::beginReconciliation(const json& payload) {
  return schedule(payload, "reconcile");
}
json QVInstallerDownloadJobs::beginReveal(const json& payload) { return schedule(payload, "reveal"); }

std::string QVInstallerDownloadJobs::currentBinding() { return _core->binding(_core->context()); }

json QVInstallerDownloadJobs::schedule(const json& payload, const std::string& action) {
  const Action* known = FindAction(action);
  Need(known != nullptr, "INVALID_REQUEST");
  const std::string value = TakeValue(payload, known->key, known->pattern);
  const std::string binding = currentBinding();
  const std::string dedup = action + ":" + value;

  std::lock_guard guard(_mutex);
  if (const auto latest = _latest.find(dedup); latest != _latest.end()) {
    const Job& job = _jobs.at(latest->second);
    Need(job.binding == binding, "BINDING_CHANGED");
    const bool pending = job.publicRecord.value("status", "") == "PENDING";
    if (pending || (action == "download" && DownloadReusable(job.publicRecord, job.failure))) {
      return json{{"status", "ACCEPTED"}, {"operationId", job.id}};
    }
  }
  Need(_jobs.size() < kMaxJobs, "DOWNLOAD_BUSY");
  const std::optional<std::string> id = identifiers_();
  Need(id.has_value(), "RANDOM_UNAVAILABLE");

  // Queue first: when no thread can take the block, nothing is recorded.
  active_->fetch_add(1);
  try {
    _queue.Async([self = shared_from_this(), id = *id, binding, action, payload]() mutable {
      self->run(id, binding, action, payload);
      ReleaseAway(std::move(self));
    });
  } catch (...) {
    active_->fetch_sub(1);
    throw;
  }
  _latest[dedup] = *id;
  _jobs[*id] = Job{*id, binding, Pending(*id, "QUEUED"), {}, dedup};
  return json{{"status", "ACCEPTED"}, {"operationId", *id}};
}

void QVInstallerDownloadJobs::run(const std::string& id, const std::string& binding,
                                  const std::string& action, const json& payload) {
  {
    std::lock_guard guard(_mutex);
    _jobs[id].publicRecord = Pending(id, "NATIVE_OPERATION");
  }
  json result;
  std::string failure;
  tScheduler = this;
  tOperation = &id;
  try {
    Need(currentBinding() == binding, "BINDING_CHANGED");
    if (action == "download") {
      result = _core->download(payload);
    } else if (action == "reconcile") {
      result = _core->reconcile(payload);
    } else {
      result = _core->reveal(payload);
    }
    // A result obtained under a binding that changed meanwhile is dropped.
    Need(currentBinding() == binding, "BINDING_CHANGED");
  } catch (const Failure& f) {
    failure = f.code();
  } catch (const std::exception&) {
    failure = "DOWNLOAD_UNCONFIRMED";
  }
  tScheduler = nullptr;
  tOperation = nullptr;
  if (!failure.empty()) {
    result = json{{"status", "ERROR"},
                  {"code", QVSchedulerPassesCode(failure) ? failure : "DOWNLOAD_UNCONFIRMED"}};
  }
  std::lock_guard guard(_mutex);
  Job& job = _jobs[id];
  if (job.retired) {
    // Its outcome may predate the retirement of its release set.
    result = json{{"status", "UNCONFIRMED"}};
    failure.clear();
    if (const auto latest = _latest.find(job.key); latest != _latest.end() && latest->second == id) {
      _latest.erase(latest);
    }
  }
  job.publicRecord = std::move(result);
  job.failure = std::move(failure);
  job.retired = false;
  active_->fetch_sub(1);
}

json QVInstallerDownloadJobs::status(const json& payload) {
  const std::string id = TakeValue(payload, "operationId", kHexIdentifierPattern);
  const std::string binding = currentBinding();
  std::lock_guard guard(_mutex);
  const auto job = _jobs.find(id);
  if (job == _jobs.end()) return json{{"status", "UNCONFIRMED"}};
  Need(job->second.binding == binding, "BINDING_CHANGED");
  return job->second.publicRecord;
}

void QVInstallerDownloadJobs::retired(const std::string& releaseSetID) {
  const std::string keys[] = {"download:" + releaseSetID, "reconcile:" + releaseSetID};
  std::lock_guard guard(_mutex);
  for (auto& [id, job] : _jobs) {
    if (job.key != keys[0] && job.key != keys[1]) continue;
    if (tScheduler == this && tOperation != nullptr && *tOperation == id) continue;  // the reporter
    const json& record = job.publicRecord;
    if (record.value("status", "") == "PENDING") {
      // A queued operation has not touched the staging folder yet and will see
      // it as the retirement left it.
      if (record.value("phase", "") == "NATIVE_OPERATION") job.retired = true;
      continue;
    }
    job.publicRecord = json{{"status", "UNCONFIRMED"}};
    job.failure.clear();
  }
  for (const std::string& key : keys) {
    const auto latest = _latest.find(key);
    if (latest != _latest.end() && _jobs.at(latest->second).publicRecord.value("status", "") != "PENDING") {
      _latest.erase(latest);
    }
  }
}

void QVInstallerDownloadJobs::drain() { _queue.Sync([] {}); }

std::optional<json> QVInstallerDownloadJobs::publicRecord(const std::string& id) {
  std::lock_guard guard(_mutex);
  const auto job = _jobs.find(id);
  if (job == _jobs.end()) return std::nullopt;
  return job->second.publicRecord;
}
