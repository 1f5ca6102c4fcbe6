/*
 * Validates each installer-download command together with its client identifier and metadata, maps
 * that identity to a lease through a hashed key, and forwards the command to the lease's
 * scheduler. A lease is made from a snapshot taken outside the lock, and it is installed only if
 * no invalidation came in the meantime. It stays bound until its epoch changes or its deadline
 * passes. Every forwarded call first re-checks the snapshot through fresh, and an operation
 * reservation is taken before the scheduler is called. Stores reach the router only through weak
 * callbacks, and every failure ends as an ERROR record.
 */
#include "helper/downloads/router/router.h"

#include "helper/downloads/failure.h"
#include "platform/crypto/crypto.h"
#include "platform/regex/regex.h"

#include <ctime>
#include <memory>
#include <set>
#include <utility>
#include <vector>

using nlohmann::json;
using qv::downloads::Failure;
using qv::downloads::RouterFailure;

namespace {

// Three dot-separated decimal parts with no leading zeros: "1.20.3" matches, while "1.02.3" and
// "1.2" do not.
constexpr const char* kVersionPattern = "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$";
// An alphanumeric first character, then up to 79 letters, digits, dots, underscores or dashes, so
// 1 to 80 characters in all; ".a" fails.
constexpr const char* kReleaseSetPattern = "^[A-Za-z0-9][A-Za-z0-9._-]{0,79}$";
constexpr const char* kHexIdentifierPattern = "^[a-f0-9]{32}$";

// Each allowed command, the single payload key it takes, and the pattern that key's string value
// must match as a whole.
struct CommandRule {
  const char* name;
  const char* key;
  const char* pattern;
};

constexpr CommandRule kCommands[] = {
    {"BEGIN_INSTALLER_DOWNLOAD", "releaseSetId", kReleaseSetPattern},
    {"GET_INSTALLER_DOWNLOAD", "operationId", kHexIdentifierPattern},
    {"RECONCILE_INSTALLER_DOWNLOAD", "releaseSetId", kReleaseSetPattern},
    {"REVEAL_INSTALLER_DOWNLOAD", "receiptId", kHexIdentifierPattern},
};

void Check(bool condition, const char* code) {
  if (!condition) throw RouterFailure(code);
}

// A string value that the pattern matches as a whole: a trailing newline fails.
bool WholeMatch(const json& value, const char* pattern) {
  return value.is_string() &&
         qv::platform::RegexCoversWholeString(pattern, value.get_ref<const std::string&>());
}

// Metadata must be an object of exactly two entries, both version strings; an extra key, a missing
// key or a number value fails.
bool ValidMetadata(const json& metadata) {
  if (!metadata.is_object() || metadata.size() != 2) return false;
  for (const char* key : {"plugin_version", "photoshop_version"}) {
    const auto it = metadata.find(key);
    if (it == metadata.end() || !WholeMatch(*it, kVersionPattern)) return false;
  }
  return true;
}

// Storage whose every block is wiped before it goes back to the heap, so that no
// copy of an encoded snapshot is left behind when the vector grows or ends.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  // The whole allocated block is wiped before it is freed, including capacity the encoder never
  // filled.
  void deallocate(T* p, std::size_t n) noexcept {
    qv::foundation::eraseMemory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

using WipedBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Equal JSON values give equal bytes, because nlohmann's default objects keep their keys sorted.
WipedBytes Encoded(const json& snapshot) {
  WipedBytes bytes;
  json::to_cbor(snapshot, bytes);
  return bytes;
}

json ErrorRecord(const std::string& code) { return json{{"status", "ERROR"}, {"code", code}}; }

// The store speaks the download unit's failure; the router's own failures are
// handed to it under that name with the same code.
template <typename F>
auto AsStoreFailure(F&& f) -> decltype(f()) {
  // Only RouterFailure is renamed; the store's own Failure and any other exception pass through
  // unchanged.
  try {
    return f();
  } catch (const RouterFailure& failure) {
    throw Failure(failure.code());
  }
}

}  // namespace

QVLeaseSnapshot::QVLeaseSnapshot(const json& snapshot) {
  const WipedBytes encoded = Encoded(snapshot);
  bytes_ = qv::foundation::Secret(encoded.data(), encoded.size());
}

bool QVLeaseSnapshot::matches(const json& snapshot) const {
  const WipedBytes encoded = Encoded(snapshot);
  // The sizes are compared first because secureEqual takes one length; the contents are then
  // compared in constant time.
  return encoded.size() == bytes_.size() &&
         qv::foundation::secureEqual(encoded.data(), bytes_.data(), encoded.size());
}

bool QVRouterPassesCode(const std::string& code) {
  // Any other code, including a store code not listed here, reaches the panel as
  // DOWNLOAD_UNCONFIRMED.
  static const std::set<std::string> passed = {
      "LOCAL_AUTH_REQUIRED",      "REQUEST_INVALID",         "COMMAND_NOT_ALLOWED",
      "DOWNLOAD_BUSY",            "BINDING_CHANGED",         "PRIVATE_AUTH_UNAVAILABLE",
      "DOWNLOAD_NOT_DISPATCHED",  "UNSAFE_STAGING"};
  return passed.count(code) != 0;
}

double QVMonotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, tv_sec 5 and tv_nsec 250000000 give 5.25.
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string QVDownloadLeaseKey(const std::vector<std::uint8_t>& clientID, const json& metadata) {
  std::string text;
  // dump raises for a string that is not valid UTF-8, and that is reported as REQUEST_INVALID.
  try {
    // nlohmann's objects keep their keys sorted and dump() writes compact text.
    text = json{{"client", qv::platform::Base64Encode(clientID)}, {"metadata", metadata}}.dump();
  } catch (const json::exception&) {
    throw RouterFailure("REQUEST_INVALID");
  }
  return qv::platform::HexEncode(qv::platform::SHA256(qv::platform::AsBytes(text)));
}

std::shared_ptr<QVNativeDownloadRouter> QVNativeDownloadRouter::initWithSnapshot(Snapshot snapshot,
                                                                                 Offer offer) {
  return initPrivateSnapshot(std::move(snapshot), std::move(offer), QVMonotonicSeconds,
                             QVMakeInstallerDownloads);
}

std::shared_ptr<QVNativeDownloadRouter> QVNativeDownloadRouter::initPrivateSnapshot(
    Snapshot snapshot, Offer offer, Clock clock, Factory factory,
    QVInstallerDownloadJobs::IdentifierSource identifiers) {
  // The identifier source may be empty; only these four callbacks are required.
  Check(snapshot && offer && clock && factory, "PRIVATE_AUTH_UNAVAILABLE");
  return std::shared_ptr<QVNativeDownloadRouter>(new QVNativeDownloadRouter(
      std::move(snapshot), std::move(offer), std::move(clock), std::move(factory), std::move(identifiers)));
}

QVNativeDownloadRouter::QVNativeDownloadRouter(Snapshot snapshot, Offer offer, Clock clock, Factory factory,
                                               QVInstallerDownloadJobs::IdentifierSource identifiers)
    : _snapshot(std::move(snapshot)),
      _offer(std::move(offer)),
      _clock(std::move(clock)),
      _factory(std::move(factory)),
      identifiers_(std::move(identifiers)) {}

void QVNativeDownloadRouter::invalidate() {
  std::lock_guard guard(_mutex);
  // Each lease compares its own epoch with this one, so every existing lease is stale at once: its
  // store sees cancelled, and fresh raises BINDING_CHANGED.
  ++_epoch;
}

bool QVNativeDownloadRouter::staleLocked(const QVNativeDownloadLease& lease) const {
  // A lease is stale after an invalidation, or once the clock reaches its deadline: one made at
  // 100.0 is stale from 880.0 on.
  return lease.epoch != _epoch || _clock() >= lease.deadline;
}

bool QVNativeDownloadRouter::cancelled(const QVNativeDownloadLease& lease) {
  std::lock_guard guard(_mutex);
  return staleLocked(lease);
}

void QVNativeDownloadRouter::retired(const std::string& releaseSetID) {
  std::vector<std::shared_ptr<QVInstallerDownloadJobs>> schedulers;
  {
    std::lock_guard guard(_mutex);
    // The schedulers are copied under the lock so the calls below work on a fixed list; leases
    // without a scheduler are skipped.
    for (const auto& [key, lease] : _leases) {
      if (lease->jobs) schedulers.push_back(lease->jobs);
    }
  }
  // Outside _mutex: the router never holds it while calling a scheduler.
  for (const auto& jobs : schedulers) jobs->retired(releaseSetID);
}

json QVNativeDownloadRouter::fresh(const QVNativeDownloadLease& lease) {
  // Staleness is checked both before and after the snapshot call, which may block, so a lease that
  // goes stale meanwhile is refused; the snapshot must also encode to the lease's bytes.
  Check(!cancelled(lease), "BINDING_CHANGED");
  const std::optional<json> snapshot = _snapshot(lease.client, lease.metadata);
  Check(snapshot.has_value() && lease.expected.matches(*snapshot), "BINDING_CHANGED");
  Check(!cancelled(lease), "BINDING_CHANGED");
  return *snapshot;
}

std::size_t QVNativeDownloadRouter::leaseCount() {
  std::lock_guard guard(_mutex);
  return _leases.size();
}

std::size_t QVNativeDownloadRouter::countedOperations() {
  std::lock_guard guard(_mutex);
  return _operations.size();
}

std::shared_ptr<QVInstallerDownloadJobs> QVNativeDownloadRouter::jobsFor(const std::vector<std::uint8_t>& clientID,
                                                                        const json& metadata) {
  // The key is computed before locking, and it may raise REQUEST_INVALID.
  const std::string key = QVDownloadLeaseKey(clientID, metadata);
  std::lock_guard guard(_mutex);
  const auto it = _leases.find(key);
  return it == _leases.end() ? nullptr : it->second->jobs;
}

std::shared_ptr<QVNativeDownloadLease> QVNativeDownloadRouter::makeLease(
    const std::vector<std::uint8_t>& clientID, const json& metadata, std::uint64_t epoch) {
  // The snapshot is taken outside _mutex because the callback may block; no snapshot means
  // PRIVATE_AUTH_UNAVAILABLE.
  const std::optional<json> snapshot = _snapshot(clientID, metadata);
  Check(snapshot.has_value(), "PRIVATE_AUTH_UNAVAILABLE");
  auto lease = std::make_shared<QVNativeDownloadLease>();
  lease->expected = QVLeaseSnapshot(*snapshot);
  lease->client = clientID;
  lease->metadata = metadata;
  {
    std::lock_guard guard(_mutex);
    // The clock is read under _mutex, as staleLocked reads it.
    lease->deadline = _clock() + kLeaseSeconds;
  }
  lease->epoch = epoch;

  // Weak pointers are needed because the lease owns the scheduler, which owns the store and these
  // callbacks; strong ones would form a cycle that keeps the lease and the router alive.
  const std::weak_ptr<QVNativeDownloadRouter> weakRouter = weak_from_this();
  const std::weak_ptr<QVNativeDownloadLease> weakLease = lease;
  QVInstallerStoreCallbacks callbacks;
  callbacks.snapshot = [weakRouter, weakLease]() -> json {
    const auto router = weakRouter.lock();
    const auto held = weakLease.lock();
    if (!router || !held) throw Failure("BINDING_CHANGED");
    return AsStoreFailure([&] { return router->fresh(*held); });
  };
  callbacks.offer = [weakRouter, weakLease](const std::string& releaseSetID) -> std::optional<json> {
    const auto router = weakRouter.lock();
    const auto held = weakLease.lock();
    if (!router || !held) throw Failure("BINDING_CHANGED");
    // fresh runs again after the offer, so an offer is returned only if the lease held both before
    // and after the lookup.
    return AsStoreFailure([&] {
      const json snapshot = router->fresh(*held);
      std::optional<json> offer = router->_offer(releaseSetID, snapshot);
      (void)router->fresh(*held);
      return offer;
    });
  };
  callbacks.cancelled = [weakRouter, weakLease]() {
    const auto router = weakRouter.lock();
    const auto held = weakLease.lock();
    return !router || !held || router->cancelled(*held);
  };
  // The staging folder is shared by every lease, so a retirement concerns them all.
  callbacks.retired = [weakRouter](const std::string& releaseSetID) {
    if (const auto router = weakRouter.lock()) router->retired(releaseSetID);
  };
  // A Failure from the factory leaves makeLease; command turns it into an ERROR record.
  lease->jobs = QVInstallerDownloadJobs::initWithCore(_factory(std::move(callbacks)), identifiers_);
  return lease;
}

json QVNativeDownloadRouter::command(const std::string& command, const json& payload,
                                     const std::vector<std::uint8_t>& clientID, const json& metadata) {
  bool reserved = false;
  // Leases let go of here are destroyed after the lock is released: a
  // scheduler's destruction joins its queue's thread.
  std::vector<std::shared_ptr<QVNativeDownloadLease>> released;
  try {
    // The checks run in this order, so a bad client identifier is reported before bad metadata, an
    // unknown command or a bad payload.
    Check(clientID.size() == 16, "LOCAL_AUTH_REQUIRED");
    Check(ValidMetadata(metadata), "REQUEST_INVALID");
    const CommandRule* rule = nullptr;
    for (const CommandRule& candidate : kCommands) {
      if (command == candidate.name) rule = &candidate;
    }
    Check(rule != nullptr, "COMMAND_NOT_ALLOWED");
    // The payload must hold exactly one entry under the command's key: {"releaseSetId": "a"}
    // passes BEGIN, but adding a second key fails.
    Check(payload.is_object() && payload.size() == 1, "REQUEST_INVALID");
    const auto value = payload.find(rule->key);
    Check(value != payload.end() && WholeMatch(*value, rule->pattern), "REQUEST_INVALID");
    const std::string key = QVDownloadLeaseKey(clientID, metadata);

    std::shared_ptr<QVNativeDownloadLease> lease;
    std::uint64_t epoch = 0;
    bool stale = false;
    {
      std::lock_guard guard(_mutex);
      // The lease, the epoch and the staleness are read under one lock, so the epoch checked later
      // is the one this staleness was judged under.
      if (const auto it = _leases.find(key); it != _leases.end()) lease = it->second;
      epoch = _epoch;
      stale = lease && staleLocked(*lease);
    }

    // GET never makes a lease or reserves an operation: an unknown identity answers UNCONFIRMED,
    // and a stale lease fails in fresh with BINDING_CHANGED.
    if (command == "GET_INSTALLER_DOWNLOAD") {
      if (!lease) return json{{"status", "UNCONFIRMED"}};
      (void)fresh(*lease);
      return lease->jobs->status(payload);
    }

    // BEGIN does not replace a stale lease and answers DOWNLOAD_UNCONFIRMED, while RECONCILE and
    // REVEAL go on to make a new lease.
    if (stale && command == "BEGIN_INSTALLER_DOWNLOAD") return ErrorRecord("DOWNLOAD_UNCONFIRMED");
    if (!lease || stale) {
      // The lease is made outside the lock because making it takes a snapshot and builds a store;
      // the epoch read above is compared after relocking, so an invalidation in between gives
      // BINDING_CHANGED.
      std::shared_ptr<QVNativeDownloadLease> made = makeLease(clientID, metadata, epoch);
      std::lock_guard guard(_mutex);
      Check(_epoch == epoch, "BINDING_CHANGED");
      auto entry = _leases.find(key);
      // The limit counts keys, and only a brand-new key is refused; replacing a stale entry leaves
      // the count unchanged.
      if (entry == _leases.end() && _leases.size() >= kMaxLeases) {
        // Keys are never removed: a new identity waits for the helper's restart.
        released.push_back(std::move(made));
        throw RouterFailure("DOWNLOAD_BUSY");
      }
      // Another command installed a lease for this key after it was read; that lease is used, and
      // the one made here is dropped.
      if (entry != _leases.end() && entry->second != lease) {
        released.push_back(std::move(made));
        lease = entry->second;
      } else {
        // The replaced lease moves into released, so its scheduler is destroyed only after the
        // lock is released.
        if (entry != _leases.end()) released.push_back(std::move(entry->second));
        _leases[key] = made;
        lease = std::move(made);
      }
    }

    (void)fresh(*lease);

    {
      // 32 identifiers in the life of the process, not 32 at a time.
      std::lock_guard guard(_mutex);
      // The reservation counts a command in flight before its identifier is known: with 31
      // identifiers counted and one reserved, another command is refused. A reply that repeats a
      // counted identifier adds nothing, yet it still needs room to reserve.
      Check(_operations.size() + _reserved < kMaxOperations, "DOWNLOAD_BUSY");
      ++_reserved;
      reserved = true;
    }

    json reply;
    if (command == "BEGIN_INSTALLER_DOWNLOAD") {
      reply = lease->jobs->begin(payload);
    } else if (command == "RECONCILE_INSTALLER_DOWNLOAD") {
      reply = lease->jobs->beginReconciliation(payload);
    } else {
      reply = lease->jobs->beginReveal(payload);
    }

    std::lock_guard guard(_mutex);
    // Only a reply carrying a string operationId is counted, and an identifier already in the set
    // adds nothing.
    if (const auto id = reply.find("operationId"); id != reply.end() && id->is_string()) {
      _operations.insert(id->get<std::string>());
    }
    --_reserved;
    reserved = false;
    return reply;
  } catch (const std::exception& failure) {
    std::string code = "DOWNLOAD_UNCONFIRMED";
    if (const auto* own = dynamic_cast<const RouterFailure*>(&failure)) code = own->code();
    if (const auto* store = dynamic_cast<const Failure*>(&failure)) code = store->code();
    // The reservation is given back when a check or the scheduler raised after it was taken.
    if (reserved) {
      std::lock_guard guard(_mutex);
      --_reserved;
    }
    return ErrorRecord(QVRouterPassesCode(code) ? code : "DOWNLOAD_UNCONFIRMED");
  }
}
