// Commands of several connections on one scheduler while its queue runs.
#include "helper/downloads/jobs/jobs.h"

#include "tests/helper/downloads/jobs/fake_core.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

using nlohmann::json;
using qv::downloads::test::FakeCore;
using qv::downloads::test::FakeStore;

TEST(JobsConcurrency, SimultaneousBeginsShareOneOperationPerReleaseSet) {
  auto store = std::make_shared<FakeStore>();
  auto jobs = QVInstallerDownloadJobs::initWithCore(std::make_unique<FakeCore>(store));
  std::mutex idsLock;
  std::map<std::string, std::set<std::string>> ids;
  // ICU sets up its shared tables on first use behind atomics that the race
  // detector cannot see inside the uninstrumented library; use it once first.
  (void)jobs->status({{"operationId", std::string(32, 'a')}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 20; ++n) {
        const std::string set = "rs" + std::to_string((t + n) % 4);
        const std::string id = jobs->begin({{"releaseSetId", set}}).at("operationId");
        (void)jobs->status({{"operationId", id}});
        std::lock_guard guard(idsLock);
        ids[set].insert(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  jobs->drain();
  ASSERT_EQ(ids.size(), 4u);
  for (const auto& [set, seen] : ids) EXPECT_EQ(seen.size(), 1u) << set;
  EXPECT_EQ(store->Calls().size(), 4u);
  EXPECT_EQ(jobs->activity()->load(), 0u);
}

TEST(JobsConcurrency, QueuedOperationKeepsItsSchedulerAfterTheOwnerLetsGo) {
  auto store = std::make_shared<FakeStore>();
  store->Hold();
  std::shared_ptr<const std::atomic<std::size_t>> activity;
  {
    auto jobs = QVInstallerDownloadJobs::initWithCore(std::make_unique<FakeCore>(store));
    activity = jobs->activity();
    (void)jobs->begin({{"releaseSetId", "a"}});
    (void)jobs->begin({{"releaseSetId", "b"}});
    store->WaitStarted(1);
  }
  // The owner is gone; both operations still run to their end.
  store->Release();
  store->WaitStarted(2);
  EXPECT_EQ(store->Calls(), (std::vector<std::string>{"download:a", "download:b"}));
}

}  // namespace
