// The download router: validates every installer-download command, finds or makes
// the lease of the panel's identity (client identifier and panel metadata), keeps
// the lease bound to one installer snapshot for a fixed time, enforces the helper's
// limits, and forwards the command to the lease's job scheduler. It always answers
// with a download status record.
#pragma once

#include "base/secret.h"
#include "helper/downloads/jobs/jobs.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv::downloads {

// The router's own failure; its reason is the code.
class RouterFailure : public std::exception {
 public:
  explicit RouterFailure(std::string code) : code_(std::move(code)) {}
  static const char* name() noexcept { return "QVNativeDownloadRouter"; }
  const std::string& code() const noexcept { return code_; }
  const char* what() const noexcept override { return code_.c_str(); }

 private:
  std::string code_;
};

}  // namespace qv::downloads

class QVNativeDownloadRouter;

// The snapshot a lease is bound to, kept as its CBOR encoding in memory that is
// wiped when the lease ends: the snapshot carries the access credential.
class QVLeaseSnapshot {
 public:
  QVLeaseSnapshot() = default;
  explicit QVLeaseSnapshot(const nlohmann::json& snapshot);
  // Whether `snapshot` encodes to the same bytes; compared in constant time.
  bool matches(const nlohmann::json& snapshot) const;
  const qv::foundation::Secret& bytes() const { return bytes_; }

 private:
  qv::foundation::Secret bytes_;
};

// One panel identity bound to one installer snapshot until its deadline. The
// router's lock guards `epoch` comparisons; the other members are set once
// before the lease is shared and never changed.
class QVNativeDownloadLease {
 public:
  QVLeaseSnapshot expected;        // the snapshot the lease was made under
  std::vector<std::uint8_t> client;  // 16 bytes
  nlohmann::json metadata;
  double deadline = 0;
  std::uint64_t epoch = 0;
  std::shared_ptr<QVInstallerDownloadJobs> jobs;
};

class QVNativeDownloadRouter : public std::enable_shared_from_this<QVNativeDownloadRouter> {
 public:
  using Snapshot = std::function<std::optional<nlohmann::json>(const std::vector<std::uint8_t>& clientID,
                                                               const nlohmann::json& metadata)>;
  using Offer = std::function<std::optional<nlohmann::json>(const std::string& releaseSetID,
                                                            const nlohmann::json& snapshot)>;
  using Clock = std::function<double()>;
  // Makes a lease's staging store; raises qv::downloads::Failure with a code.
  using Factory = std::function<std::unique_ptr<QVInstallerDownloadCore>(QVInstallerStoreCallbacks)>;

  static constexpr double kLeaseSeconds = 780.0;
  static constexpr std::size_t kMaxLeases = 32;
  static constexpr std::size_t kMaxOperations = 32;

  // The production router: monotonic clock, production store factory.
  static std::shared_ptr<QVNativeDownloadRouter> initWithSnapshot(Snapshot snapshot, Offer offer);
  // Raises RouterFailure PRIVATE_AUTH_UNAVAILABLE when a callback is missing.
  static std::shared_ptr<QVNativeDownloadRouter> initPrivateSnapshot(
      Snapshot snapshot, Offer offer, Clock clock, Factory factory,
      QVInstallerDownloadJobs::IdentifierSource identifiers = {});

  // Makes every existing lease stale. Called with gGenerationLock held.
  void invalidate();
  bool cancelled(const QVNativeDownloadLease& lease);
  // The staging store retired a release set's records and files: every lease's
  // scheduler stops answering and reusing its operations of that set.
  void retired(const std::string& releaseSetID);
  // The lease's current snapshot; raises RouterFailure BINDING_CHANGED.
  nlohmann::json fresh(const QVNativeDownloadLease& lease);
  // Never raises.
  nlohmann::json command(const std::string& command, const nlohmann::json& payload,
                         const std::vector<std::uint8_t>& clientID, const nlohmann::json& metadata);

  // For tests and diagnostics: lease keys and counted operation identifiers.
  std::size_t leaseCount();
  std::size_t countedOperations();
  // The scheduler of the key's lease in the table, if any.
  std::shared_ptr<QVInstallerDownloadJobs> jobsFor(const std::vector<std::uint8_t>& clientID,
                                                   const nlohmann::json& metadata);

 private:
  QVNativeDownloadRouter(Snapshot snapshot, Offer offer, Clock clock, Factory factory,
                         QVInstallerDownloadJobs::IdentifierSource identifiers);

  // Called with _mutex held.
  bool staleLocked(const QVNativeDownloadLease& lease) const;
  std::shared_ptr<QVNativeDownloadLease> makeLease(const std::vector<std::uint8_t>& clientID,
                                                   const nlohmann::json& metadata, std::uint64_t epoch);

  std::mutex _mutex;
  // Both only grow, for the life of the process: keys are replaced, never removed,
  // and every identifier handed out stays counted.
  std::map<std::string, std::shared_ptr<QVNativeDownloadLease>> _leases;  // guarded by _mutex
  std::set<std::string> _operations;                                       // guarded by _mutex
  std::uint64_t _reserved = 0;                                             // guarded by _mutex
  std::uint64_t _epoch = 0;                                                // guarded by _mutex
  const Snapshot _snapshot;
  const Offer _offer;
  const Clock _clock;
  const Factory _factory;
  const QVInstallerDownloadJobs::IdentifierSource identifiers_;
};

// The lease key: 64 lower-case hex digits of SHA-256 over the compact, key-sorted
// JSON text of {client: standard base64 of the identifier, metadata}.
std::string QVDownloadLeaseKey(const std::vector<std::uint8_t>& clientID, const nlohmann::json& metadata);
// Whether the router passes a failure's code to the panel unchanged.
bool QVRouterPassesCode(const std::string& code);
// Seconds on the monotonic clock.
double QVMonotonicSeconds();
// The staging store factory of the production router.
std::unique_ptr<QVInstallerDownloadCore> QVMakeInstallerDownloads(QVInstallerStoreCallbacks callbacks);
