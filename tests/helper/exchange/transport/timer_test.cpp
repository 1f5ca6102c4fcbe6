// The process-wide timer service.
#include "helper/exchange/transport/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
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
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return order.size() >= count; });
  }
};

TEST(SystemTimerService, FiresDueTimersAndNeverACancelledOne) {
  Fired fired;
  const auto service = SystemTimerService();
  auto late = service->after(1h, fired.mark(1));
  auto second = service->after(40ms, fired.mark(2));
  auto cancelled = service->after(1ms, fired.mark(3));
  auto first = service->after(0ms, fired.mark(4));
  cancelled.reset();
  ASSERT_TRUE(fired.waitFor(2));
  late.reset();
  std::lock_guard lock(fired.mutex);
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
