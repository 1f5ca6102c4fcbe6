// A router with a hand-moved clock, a snapshot the test can change or withhold,
// and one fake staging store per lease made.
#pragma once

#include "helper/downloads/router/router.h"
#include "tests/helper/downloads/jobs/fake_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace qv::downloads::test {

// An identity of size bytes, all equal to fill; the default of 16 is the only length the router
// tests accept.
inline std::vector<std::uint8_t> Client(std::uint8_t fill, std::size_t size = 16) {
  return std::vector<std::uint8_t>(size, fill);
}

// Only the two version keys: the router refuses a missing or extra key, and a different version
// gives a different lease key.
inline nlohmann::json Metadata(const std::string& plugin = "1.0.96", const std::string& photoshop = "26.1.0") {
  return {{"plugin_version", plugin}, {"photoshop_version", photoshop}};
}

class RouterFixture : public ::testing::Test {
 protected:
  // Runs on the router's threads while a test may change the generation or credential, hence
  // mutex_.
  std::optional<nlohmann::json> Snapshot(const std::vector<std::uint8_t>& client, const nlohmann::json& metadata) {
    std::lock_guard guard(mutex_);
    // With snapshots_ off the router gets no snapshot, and a new lease is refused as
    // PRIVATE_AUTH_UNAVAILABLE.
    if (!snapshots_) return std::nullopt;
    // Every value the router binds on; changing generation_ or credential_ afterwards makes an
    // existing lease differ from the snapshot.
    return nlohmann::json{{"generation", generation_}, {"credential", credential_},
                          {"clientID", nlohmann::json::binary(client)}, {"request", metadata}};
  }

  std::unique_ptr<QVInstallerDownloadCore> MakeStore(QVInstallerStoreCallbacks callbacks) {
    std::lock_guard guard(mutex_);
    // A non-empty factoryFailure_ throws with that code before any store is recorded, so
    // StoresMade does not change.
    if (!factoryFailure_.empty()) throw Failure(factoryFailure_);
    auto store = std::make_shared<FakeStore>();
    store->callbacks = std::move(callbacks);
    // Copied when the store is made, so later changes to contextFailure_ or holdNewStores_ only
    // reach stores made afterwards.
    store->contextFailure = contextFailure_;
    store->hold = holdNewStores_;
    // Kept in order of creation, so LastStore is the store of the most recent lease; the vector
    // also keeps every store alive.
    stores_.push_back(store);
    return std::make_unique<FakeCore>(store);
  }

  // The only way the test clock moves; the router reads it through the clock callback.
  void Advance(double seconds) {
    std::lock_guard guard(mutex_);
    now_ += seconds;
  }
  void SetGeneration(std::string generation) {
    std::lock_guard guard(mutex_);
    generation_ = std::move(generation);
  }
  void SetCredential(std::string credential) {
    std::lock_guard guard(mutex_);
    credential_ = std::move(credential);
  }
  // Calls back(), so at least one lease must have been made.
  std::shared_ptr<FakeStore> LastStore() {
    std::lock_guard guard(mutex_);
    return stores_.back();
  }
  std::size_t StoresMade() {
    std::lock_guard guard(mutex_);
    return stores_.size();
  }

  // With the defaults, every helper below reaches Client(1)'s lease under the default metadata
  // unless given another client.
  nlohmann::json Command(const std::string& command, const nlohmann::json& payload,
                         const std::vector<std::uint8_t>& client = Client(1),
                         const nlohmann::json& metadata = Metadata()) {
    return router_->command(command, payload, client, metadata);
  }
  nlohmann::json Begin(const std::string& set = "rs-1", const std::vector<std::uint8_t>& client = Client(1)) {
    return Command("BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", set}}, client);
  }
  nlohmann::json Reconcile(const std::string& set = "rs-1", const std::vector<std::uint8_t>& client = Client(1)) {
    return Command("RECONCILE_INSTALLER_DOWNLOAD", {{"releaseSetId", set}}, client);
  }
  nlohmann::json Get(const nlohmann::json& id, const std::vector<std::uint8_t>& client = Client(1)) {
    return Command("GET_INSTALLER_DOWNLOAD", {{"operationId", id}}, client);
  }
  // Does nothing when the identity has no lease.
  void Drain(const std::vector<std::uint8_t>& client = Client(1), const nlohmann::json& metadata = Metadata()) {
    if (auto jobs = router_->jobsFor(client, metadata)) jobs->drain();
  }

  // The exact refusal reply: an object with only a status and a code.
  static nlohmann::json Error(const std::string& code) { return {{"status", "ERROR"}, {"code", code}}; }

  std::mutex mutex_;
  // Seconds on the test clock, moved only by Advance.
  double now_ = 1000.0;
  std::string generation_ = std::string(64, '1');
  std::string credential_ = "qvtak_first";
  bool snapshots_ = true;
  // Empty means the factory makes stores normally.
  std::string factoryFailure_;
  std::string contextFailure_;
  bool holdNewStores_ = false;  // their first operation waits for Release
  std::vector<std::shared_ptr<FakeStore>> stores_;
  // Counts calls that reached the offer callback, so a test can tell whether the router refused
  // before asking.
  std::atomic<int> offers_{0};
  // Last: destroyed first, while the state its callbacks read still exists.
  std::shared_ptr<QVNativeDownloadRouter> router_ = QVNativeDownloadRouter::initPrivateSnapshot(
      [this](const std::vector<std::uint8_t>& client, const nlohmann::json& metadata) {
        return Snapshot(client, metadata);
      },
      [this](const std::string& releaseSetID, const nlohmann::json&) -> std::optional<nlohmann::json> {
        // Every call that gets here answers, echoing the release set id and ignoring the second
        // argument.
        offers_.fetch_add(1);
        return nlohmann::json{{"release_set_id", releaseSetID}};
      },
      [this] {
        // Read under mutex_, because Advance may run on the test thread while jobs read the clock.
        std::lock_guard guard(mutex_);
        return now_;
      },
      [this](QVInstallerStoreCallbacks callbacks) { return MakeStore(std::move(callbacks)); });
};

}  // namespace qv::downloads::test
