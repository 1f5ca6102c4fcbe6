// The process-wide timer service.
#include "helper/exchange/transport/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace qv::exchange {
namespace {

using namespace std::chrono_literals;

struct Fired {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;

  std::function<void()> mark(int id) {
    return [this, id] {
      std::lock_guard lock(mutex);
      order.push_back(id);
      changed.notify_all();
    };
  }
  bool waitFor(std::size_t count) {
    return waitUntil([&](const std::vector<int>& fired) { return fired.size() >= count; });
  }
  bool waitUntil(const std::function<bool(const std::vector<int>&)>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return done(order); });
  }
};

TEST(SystemTimerService, FiresDueTimersAndNeverACancelledOne) {
  Fired fired;
  const auto service = SystemTimerService();
  auto late = service->after(1h, fired.mark(1));
  auto first = service->after(0ms, fired.mark(4));
  // A timer cancelled before its deadline stays silent once the deadline has passed. A
  // pause of this thread could put the cancellation after the deadline, where firing is
  // allowed; such a try does not count and is repeated with a longer delay.
  std::set<int> lateCancellations;
  auto delay = 1ms;
  for (int id = 100;; ++id, delay *= 2) {
    const auto armed = std::chrono::steady_clock::now();
    auto cancelled = service->after(delay, fired.mark(id));
    cancelled.reset();
    if (std::chrono::steady_clock::now() - armed < delay) break;
    lateCancellations.insert(id);
  }
  // Due well after the counted cancelled timer's deadline and leeway.
  auto second = service->after(delay + 40ms, fired.mark(2));
  ASSERT_TRUE(fired.waitUntil([](const std::vector<int>& order) {
    return std::count(order.begin(), order.end(), 2) != 0 && std::count(order.begin(), order.end(), 4) != 0;
  }));
  late.reset();
  std::lock_guard lock(fired.mutex);
  std::erase_if(fired.order, [&](int id) { return lateCancellations.count(id) != 0; });
  std::sort(fired.order.begin(), fired.order.end());
  EXPECT_EQ(fired.order, (std::vector<int>{2, 4}));
}

TEST(SystemTimerService, CancellingTheTimerBeingWaitedForIsSafe) {
  // The timer thread sleeps until the earliest deadline; cancelling that timer under it
  // must neither fire it nor leave the thread holding a freed entry.
  Fired fired;
  const auto service = SystemTimerService();
  for (int round = 0; round < 50; ++round) {
    auto waitedFor = service->after(1h, fired.mark(-1));
    waitedFor.reset();
  }
  auto next = service->after(1ms, fired.mark(7));
  ASSERT_TRUE(fired.waitFor(1));
  std::lock_guard lock(fired.mutex);
  EXPECT_EQ(fired.order, (std::vector<int>{7}));
}

}  // namespace
}  // namespace qv::exchange
