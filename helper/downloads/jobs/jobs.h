// The job scheduler of one download lease: turns BEGIN, RECONCILE and REVEAL into
// operations that run one at a time on the lease's own serial queue, keeps each
// operation's public record for GET, and deduplicates repeated commands.
#pragma once

#include "platform/dispatch/dispatch.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// What the scheduler needs from the lease's staging store. Every member may block
// for a long time and raises qv::downloads::Failure with a code.
class QVInstallerDownloadCore {
 public:
  virtual ~QVInstallerDownloadCore() = default;
  // The current installer snapshot after the store's own checks; raises
  // DOWNLOAD_CANCELLED once the lease is stale, and the snapshot's codes.
  virtual nlohmann::json context() = 0;
  // The binding digest (64 lower-case hex digits) of a context.
  virtual std::string binding(const nlohmann::json& context) = 0;
  // The three operations, run only on the scheduler's queue, each with the
  // command's one-entry payload; each returns the operation's public result.
  virtual nlohmann::json download(const nlohmann::json& payload) = 0;
  virtual nlohmann::json reconcile(const nlohmann::json& payload) = 0;
  virtual nlohmann::json reveal(const nlohmann::json& payload) = 0;
};

// What a staging store is given by the lease that owns it. Each callback holds
// the router and the lease without keeping them alive.
struct QVInstallerStoreCallbacks {
  // The lease's current snapshot; raises BINDING_CHANGED when it no longer holds.
  std::function<nlohmann::json()> snapshot;
  // The offered release set for an identifier under the lease's snapshot, or
  // nothing; raises BINDING_CHANGED when the lease no longer holds.
  std::function<std::optional<nlohmann::json>(const std::string& releaseSetID)> offer;
  // True once the lease is stale, replaced or gone.
  std::function<bool()> cancelled;
  // The store calls it after it has retired the records of a release set (to
  // make room, or on RECONCILE), so that no scheduler answers or reuses an
  // operation of that set any more and the next BEGIN downloads it again.
  std::function<void(const std::string& releaseSetID)> retired;
};

class QVInstallerDownloadJobs : public std::enable_shared_from_this<QVInstallerDownloadJobs> {
 public:
  // Makes a new operation identifier (32 lower-case hex digits), or nothing
  // when the system's random generator fails.
  using IdentifierSource = std::function<std::optional<std::string>()>;

  // Most operations a scheduler ever holds; the next one is refused.
  static constexpr std::size_t kMaxJobs = 32;

  // Schedulers are shared: a queued or running operation keeps its scheduler
  // and store alive after the lease has let go of them.
  static std::shared_ptr<QVInstallerDownloadJobs> initWithCore(
      std::unique_ptr<QVInstallerDownloadCore> core, IdentifierSource identifiers = {});
  ~QVInstallerDownloadJobs();
  QVInstallerDownloadJobs(const QVInstallerDownloadJobs&) = delete;
  QVInstallerDownloadJobs& operator=(const QVInstallerDownloadJobs&) = delete;

  // Each answers {status "ACCEPTED", operationId} or raises a code
  // (INVALID_REQUEST, BINDING_CHANGED, DOWNLOAD_BUSY, or the store's).
  nlohmann::json begin(const nlohmann::json& payload);
  nlohmann::json beginReconciliation(const nlohmann::json& payload);
  nlohmann::json beginReveal(const nlohmann::json& payload);
  nlohmann::json schedule(const nlohmann::json& payload, const std::string& action);
  // The operation's public record, {status "UNCONFIRMED"} for an unknown
  // identifier, or a raised code.
  nlohmann::json status(const nlohmann::json& payload);

  // The staging store retired the records and files of a release set. Every
  // finished download or reconcile of that set then answers {status
  // "UNCONFIRMED"} and is no longer reused, so the next BEGIN runs again; one
  // that is running meets the same fate when it finishes (it may have settled
  // before the retirement), unless it is the operation that reports the
  // retirement. Queued ones run afterwards and are left alone. Records are
  // replaced, never removed: they still count against the limit.
  void retired(const std::string& releaseSetID);

  // For tests and diagnostics: waits until every operation scheduled so far
  // has finished (never call it from an operation), and an operation's public
  // record without the binding check of status.
  void drain();
  std::optional<nlohmann::json> publicRecord(const std::string& id);

  // Operations scheduled and not yet finished. Written under the scheduler's
  // lock, read by anyone without it.
  std::shared_ptr<const std::atomic<std::size_t>> activity() const { return active_; }

 private:
  struct Job {
    std::string id;
    std::string binding;
    nlohmann::json publicRecord;
    // The store's own code when the operation failed; never shown to the panel.
    std::string failure;
    // The deduplication key: the action, ":" and the payload's value.
    std::string key;
    // A retirement of its release set came while it ran.
    bool retired = false;
  };

  QVInstallerDownloadJobs(std::unique_ptr<QVInstallerDownloadCore> core, IdentifierSource identifiers);
  void run(const std::string& id, const std::string& binding, const std::string& action,
           const nlohmann::json& payload);
  std::string currentBinding();

  std::unique_ptr<QVInstallerDownloadCore> _core;
  std::mutex _mutex;
  std::map<std::string, Job> _jobs;           // guarded by _mutex
  std::map<std::string, std::string> _latest;  // guarded by _mutex
  const IdentifierSource identifiers_;
  const std::shared_ptr<std::atomic<std::size_t>> active_;
  // Last, so that it is destroyed first: its thread finishes the queued
  // operations while the tables above still exist.
  qv::platform::SerialQueue _queue;
};

// Whether the scheduler passes a failure's code to the panel unchanged.
bool QVSchedulerPassesCode(const std::string& code);
// A random UUID without its dashes, in lower case; nothing when random fails.
std::optional<std::string> QVNewOperationIdentifier();
