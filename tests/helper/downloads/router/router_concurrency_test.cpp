// Commands of several connections and a credential change at once. The test's
// generation lock stands for gGenerationLock: invalidation holds it around the
// router's lock, and the snapshot callback takes it outside the router's lock.
#include "helper/downloads/router/router.h"

#include "tests/helper/downloads/jobs/fake_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using nlohmann::json;
using qv::downloads::test::FakeCore;
using qv::downloads::test::FakeStore;

// A 16-byte identity filled with one byte, so the fill alone picks the identity; fill 9 is used
// only for the warm-up GET.
std::vector<std::uint8_t> Client(std::uint8_t fill) { return std::vector<std::uint8_t>(16, fill); }
// The metadata is the same for every command, so the fill byte alone decides which lease a command
// reaches.
const json kMetadata = {{"plugin_version", "1.0.96"}, {"photoshop_version", "26.1.0"}};

// Tests the router's command handling through the fixture: the order in which checks refuse a
// request, the whole-value patterns for payloads and metadata, a lease's 780-second life, binding
// to the snapshot and credential, and invalidation. They also cover store failures while a lease
// is made, the process-wide limits of 32 operation identifiers and 32 lease keys, cancellation of
// queued and running work, store callbacks tied to one lease, and retirement of release sets. Most
// tests drain an identity's jobs before reading statuses, so no operation is still running when
// the result is checked.
TEST(RouterConcurrency, CommandsAndInvalidationKeepTheLockOrder) {
  std::recursive_mutex generationLock;
  std::atomic<int> generation{0};
  std::mutex storesLock;
  std::vector<std::shared_ptr<FakeStore>> stores;
  auto router = QVNativeDownloadRouter::initPrivateSnapshot(
      [&](const std::vector<std::uint8_t>& client, const json&) {
        // The generation is read under the lock, and the invalidating thread bumps it and
        // invalidates while holding that lock. A snapshot therefore sees either both steps or
        // neither.
        std::lock_guard guard(generationLock);
        // The client is part of the snapshot, so leases of different identities never share one.
        return std::optional<json>(json{{"g", generation.load()}, {"c", json::binary(client)}});
      },
      [](const std::string& id, const json&) { return std::optional<json>(json{{"release_set_id", id}}); },
      [] { return 0.0; },
      [&](QVInstallerStoreCallbacks callbacks) {
        auto store = std::make_shared<FakeStore>();
        store->callbacks = std::move(callbacks);
        // The factory can run on several command threads at once; the vector also keeps each store
        // alive until the test ends.
        std::lock_guard guard(storesLock);
        stores.push_back(store);
        return std::unique_ptr<QVInstallerDownloadCore>(std::make_unique<FakeCore>(store));
      });

  // ICU sets up its shared tables on first use behind atomics that the race
  // detector cannot see inside the uninstrumented library; use it once first.
  (void)router->command("GET_INSTALLER_DOWNLOAD", {{"operationId", std::string(32, 'a')}}, Client(9), kMetadata);
  // Counts replies whose status is neither ACCEPTED nor ERROR.
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  // Fills 1 + t % 3 give identities 1, 2, 3, 1, 2, 3, so two threads race on each lease.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 12; ++n) {
        const auto client = Client(static_cast<std::uint8_t>(1 + t % 3));
        // Commands with n = 0, 3, 6 and 9 are RECONCILE, which can replace a lease invalidated
        // meanwhile. The others are BEGIN, which is refused on a stale lease, so both paths meet
        // the invalidations.
        const json reply = router->command(n % 3 == 0 ? "RECONCILE_INSTALLER_DOWNLOAD" : "BEGIN_INSTALLER_DOWNLOAD",
                                           {{"releaseSetId", "rs"}}, client, kMetadata);
        const std::string status = reply.value("status", "");
        // The GET reply is not checked, since an invalidation in between may already have broken
        // its binding.
        if (status == "ACCEPTED") {
          (void)router->command("GET_INSTALLER_DOWNLOAD", {{"operationId", reply.at("operationId")}}, client,
                                kMetadata);
        } else if (status != "ERROR") {
          unexpected.fetch_add(1);
        }
      }
    });
  }
  // Five rounds, each taking the generation lock before the router's lock inside invalidate,
  // against command threads whose snapshot callback also takes it.
  threads.emplace_back([&] {
    for (int n = 0; n < 5; ++n) {
      std::lock_guard guard(generationLock);
      generation.fetch_add(1);
      router->invalidate();
    }
  });
  for (auto& thread : threads) thread.join();
  // jobsFor gives no jobs for an identity that has no lease, hence the check; draining leaves
  // nothing running when the router and stores are destroyed.
  for (std::uint8_t c = 1; c <= 3; ++c) {
    if (auto jobs = router->jobsFor(Client(c), kMetadata)) jobs->drain();
  }
  EXPECT_EQ(unexpected.load(), 0);
  // At most one lease per identity: RECONCILE replaces a stale lease under its key rather than
  // adding one.
  EXPECT_LE(router->leaseCount(), 3u);
  // Six threads times twelve commands stay within the router's operation cap.
  EXPECT_LE(router->countedOperations(), QVNativeDownloadRouter::kMaxOperations);
}

TEST(RouterConcurrency, SimultaneousFirstCommandsShareOneLease) {
  auto router = QVNativeDownloadRouter::initPrivateSnapshot(
      [](const std::vector<std::uint8_t>&, const json&) { return std::optional<json>(json{{"g", 1}}); },
      [](const std::string&, const json&) { return std::optional<json>(); }, [] { return 0.0; },
      [](QVInstallerStoreCallbacks callbacks) {
        auto store = std::make_shared<FakeStore>();
        store->callbacks = std::move(callbacks);
        return std::unique_ptr<QVInstallerDownloadCore>(std::make_unique<FakeCore>(store));
      });
  (void)router->command("GET_INSTALLER_DOWNLOAD", {{"operationId", std::string(32, 'a')}}, Client(9), kMetadata);
  std::mutex idsLock;
  std::set<std::string> ids;
  std::vector<std::thread> threads;
  // Eight threads send the same BEGIN for one identity at once; exactly one may create the lease,
  // and all must get the same operation back.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      const json reply = router->command("BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", "rs"}}, Client(1), kMetadata);
      std::lock_guard guard(idsLock);
      // A reply without an operationId is recorded as "refused", so any refused thread adds a
      // second entry to the set.
      ids.insert(reply.value("operationId", "refused"));
    });
  }
  for (auto& thread : threads) thread.join();
  // Dereferenced without a check, because the BEGINs must have made Client(1)'s lease.
  router->jobsFor(Client(1), kMetadata)->drain();
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.count("refused"), 0u);
  EXPECT_EQ(router->leaseCount(), 1u);
  // Repeated BEGINs of one set reserve a single place.
  EXPECT_EQ(router->countedOperations(), 1u);
}

}  // namespace
