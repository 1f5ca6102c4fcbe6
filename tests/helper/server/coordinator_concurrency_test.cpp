#include "helper/auth/coordinator.h"
#include "tests/helper/server/panel_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// ICU is not built with ThreadSanitizer: it publishes its lazily built shared
// regular-expression data through atomics that TSan cannot see, so the first
// matches on several connection threads at once look like a race inside ICU.
// Only the accesses ICU itself makes through intercepted calls are ignored;
// ours stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libicuuc.so\n"
         "called_from_lib:libicui18n.so\n";
}

namespace {

constexpr int kThreads = 8;

// Starts every thread, then lets them all go at once so they really overlap.
template <typename Body>
void RunTogether(int threads, Body body) {
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      body(t);
    });
  }
  go.store(true, std::memory_order_release);
  for (auto& thread : pool) thread.join();
}

TEST(CoordinatorConcurrency, NeverMoreThanFourHeldAtOnce) {
  // Every reading is a minute after the last, so only the cap of 4 applies.
  std::atomic<std::uint64_t> clock{0};
  QVD4D2Coordinator coordinator([&] { return clock.fetch_add(60'000); });
  std::atomic<int> holders{0}, peak{0}, admitted{0}, refused{0}, other{0};
  RunTogether(kThreads, [&](int) {
    for (int i = 0; i < 2000; ++i) {
      const std::string answer = coordinator.admitEnvironment("DEV");
      if (answer == "ADMITTED") {
        const int now = holders.fetch_add(1) + 1;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        admitted.fetch_add(1);
        holders.fetch_sub(1);
        coordinator.releaseEnvironment("DEV");
      } else if (answer == "MAX_CONCURRENT") {
        refused.fetch_add(1);
      } else {
        other.fetch_add(1);
      }
    }
  });
  EXPECT_LE(peak.load(), 4);
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(admitted.load() + refused.load(), kThreads * 2000);
  EXPECT_EQ(coordinator.activeConnectionsForEnvironment("DEV"), 0u);
}

TEST(CoordinatorConcurrency, ExactlyTwentyAdmissionsAndFourHeldWithAStillClock) {
  QVD4D2Coordinator coordinator([] { return std::uint64_t{5'000'000}; });
  std::atomic<int> admitted{0}, held{0};
  // First everyone tries to hold a slot: exactly four succeed.
  RunTogether(kThreads * 2, [&](int) {
    if (coordinator.admitEnvironment("DEV") == "ADMITTED") held.fetch_add(1);
  });
  EXPECT_EQ(held.load(), 4);
  for (int i = 0; i < 4; ++i) coordinator.releaseEnvironment("DEV");
  // Then admit-and-release until refused: sixteen more in all.
  RunTogether(kThreads, [&](int) {
    for (int i = 0; i < 100; ++i) {
      const std::string answer = coordinator.admitEnvironment("DEV");
      if (answer == "ADMITTED") {
        admitted.fetch_add(1);
        coordinator.releaseEnvironment("DEV");
      } else if (answer == "ADMISSION_RATE_LIMITED") {
        return;
      }
    }
  });
  EXPECT_EQ(admitted.load(), 16);
  EXPECT_EQ(coordinator.activeConnectionsForEnvironment("DEV"), 0u);
}

TEST(CoordinatorConcurrency, ProofRunsOneAtATimeAndCooldownStartsAtTheTwentieth) {
  QVD4D2Coordinator coordinator([] { return std::uint64_t{7'000'000}; });
  std::atomic<int> inside{0}, overlaps{0}, verifies{0};
  std::mutex answersLock;
  std::map<std::string, int> answers;
  RunTogether(kThreads, [&](int) {
    for (int i = 0; i < 10; ++i) {
      bool counted = false;
      const std::string answer = coordinator.runProofForEnvironment(
          "DEV",
          [&](std::uint64_t, bool& c) {
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            verifies.fetch_add(1);
            std::this_thread::yield();
            inside.fetch_sub(1);
            c = true;
            return std::string("LOCAL_AUTH_FAILED");
          },
          counted);
      std::lock_guard guard(answersLock);
      answers[answer] += 1;
    }
  });
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(verifies.load(), 20);
  EXPECT_EQ(answers["LOCAL_AUTH_FAILED"], 20);
  EXPECT_EQ(answers["LOCAL_AUTH_RATE_LIMITED"], kThreads * 10 - 20);
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_TRUE(coordinator.authCooldownForEnvironment("DEV"));
}

TEST(SessionConcurrency, ConnectionsServedAtOnceKeepTheirOwnState) {
  std::mutex sessionsLock;
  std::set<std::string> sessions;
  std::atomic<int> failures{0};
  RunTogether(4, [&](int t) {
    qv::test::Panel panel;
    if (!panel.Upgrade()) {
      failures.fetch_add(1);
      return;
    }
    const std::string session = panel.Hello(qv::test::RequestID(1000 * t));
    if (session.empty()) {
      failures.fetch_add(1);
      return;
    }
    {
      std::lock_guard guard(sessionsLock);
      sessions.insert(session);
    }
    for (int n = 1; n <= 20; ++n) {
      const std::string id = qv::test::RequestID(1000 * t + n);
      if (!panel.Send(panel.Request(id, n, "NOOP"))) {
        failures.fetch_add(1);
        return;
      }
      auto reply = panel.Next();
      if (!reply || reply->json != qv::test::ErrorReply("COMMAND_NOT_ALLOWED", id)) {
        failures.fetch_add(1);
        return;
      }
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sessions.size(), 4u);
}

}  // namespace
