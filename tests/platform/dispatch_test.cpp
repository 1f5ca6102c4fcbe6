#include "platform/dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// Only bounds a wait that should end at once; a fault shows up as a failure
// instead of a hung test run.
constexpr auto kGenerous = 20s;

const std::error_code kNoThread = std::make_error_code(std::errc::resource_unavailable_try_again);

// Starts pool threads except while `failing` is set, when it fails the way
// std::thread does once the process may start no more threads.
ConcurrentQueue::ThreadStarter StartUnless(const std::atomic<bool>& failing) {
  return [&failing](std::function<void()> work) {
    if (failing) throw std::system_error(kNoThread, "thread");
    return std::thread(std::move(work));
  };
}

// The error code Async threw, or an empty one when it returned normally.
std::error_code AsyncFailure(Queue& queue, Block block) {
  try {
    queue.Async(std::move(block));
  } catch (const std::system_error& e) {
    return e.code();
  }
  return {};
}

// Refuses the next blocks it is told to, as a pool out of threads does, and
// hands the others on.
class RefusingQueue final : public Queue {
 public:
  explicit RefusingQueue(Queue& target) : target_(target) {}
  void Async(Block block) override {
    {
      std::lock_guard lock(mutex_);
      if (refusals_left_ > 0) {
        --refusals_left_;
        ++refused_;
        throw std::system_error(kNoThread, "thread");
      }
    }
    target_.Async(std::move(block));
  }
  void Refuse(int count) {
    std::lock_guard lock(mutex_);
    refusals_left_ = count;
  }
  int Refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }

 private:
  Queue& target_;
  std::mutex mutex_;
  int refusals_left_ = 0;
  int refused_ = 0;
};

TEST(SerialQueue, RunsBlocksInSubmissionOrder) {
  SerialQueue queue("order");
  std::vector<int> seen;  // touched only by the queue's blocks
  for (int i = 0; i < 500; ++i) queue.Async([&seen, i] { seen.push_back(i); });
  std::vector<int> copy;
  queue.Sync([&] { copy = seen; });
  ASSERT_EQ(copy.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(copy[i], i);
}

TEST(SerialQueue, NeverRunsTwoBlocksAtOnce) {
  SerialQueue queue("exclusion");
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long total = 0;  // deliberately unguarded: only the queue's exclusion protects it
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        queue.Async([&] {
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          ++total;
          std::this_thread::yield();
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : submitters) t.join();
  long seen = 0;
  queue.Sync([&] { seen = total; });
  EXPECT_EQ(seen, 800);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(SerialQueue, SyncRunsOnTheQueueThreadAndWaits) {
  SerialQueue queue("sync");
  std::thread::id ran_on;
  bool earlier_ran = false;
  bool earlier_seen = false;
  queue.Async([&] { earlier_ran = true; });
  queue.Sync([&] {
    ran_on = std::this_thread::get_id();
    earlier_seen = earlier_ran;
  });
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(earlier_seen);
}

TEST(SerialQueue, DestructorRunsBlocksAlreadySubmitted) {
  std::atomic<int> ran{0};
  // The gate outlives the queue: the first block may still be leaving Wait()
  // while the queue's destructor drains the others.
  Semaphore gate;
  {
    SerialQueue queue("drain");
    queue.Async([&] { gate.Wait(); });
    for (int i = 0; i < 10; ++i) queue.Async([&] { ran.fetch_add(1); });
    gate.Signal();
  }
  EXPECT_EQ(ran.load(), 10);
}

TEST(ConcurrentQueue, BlockedBlocksDoNotHoldBackLaterOnes) {
  // Each of the first blocks waits until the last one runs: a pool that did
  // not grow past its busy threads would never get to it.
  ConcurrentQueue queue("grow");
  constexpr int kBlocked = 12;
  Semaphore release;
  Semaphore finished;
  for (int i = 0; i < kBlocked; ++i) {
    queue.Async([&] {
      release.Wait();
      finished.Signal();
    });
  }
  queue.Async([&] {
    for (int i = 0; i < kBlocked; ++i) release.Signal();
  });
  for (int i = 0; i < kBlocked; ++i) ASSERT_TRUE(finished.Wait(kGenerous)) << i;
}

TEST(ConcurrentQueue, ABlockThatGetsNoThreadIsRefusedAndNeverRuns) {
  // Whether the pool has no thread yet or only a busy one, the block needs a
  // new thread; once that fails, nothing may run the block later: not a
  // thread started for a later block, nor the busy one when it is done.
  for (bool busy_thread : {false, true}) {
    SCOPED_TRACE(busy_thread ? "every thread busy" : "no thread yet");
    std::atomic<bool> failing{false};
    std::atomic<bool> refused_ran{false};
    Semaphore started;
    Semaphore release;
    Semaphore later_ran;
    {
      ConcurrentQueue queue("starved", StartUnless(failing));
      if (busy_thread) {
        queue.Async([&] {
          started.Signal();
          release.Wait();
        });
        EXPECT_TRUE(started.Wait(kGenerous));
      }
      failing = true;
      EXPECT_EQ(AsyncFailure(queue, [&] { refused_ran = true; }), kNoThread);
      failing = false;
      if (busy_thread) release.Signal();
      EXPECT_EQ(AsyncFailure(queue, [&] { later_ran.Signal(); }), std::error_code());
      EXPECT_TRUE(later_ran.Wait(kGenerous)) << "the pool recovers once threads can be had";
    }  // the destructor runs whatever is still queued
    EXPECT_FALSE(refused_ran.load());
  }
}

TEST(ConcurrentQueue, GlobalQueuesRunBlocksOffTheCallingThread) {
  for (auto qos : {QualityOfService::UserInitiated, QualityOfService::Utility}) {
    Semaphore done;
    std::thread::id ran_on;
    GlobalQueue(qos).Async([&] {
      ran_on = std::this_thread::get_id();
      done.Signal();
    });
    ASSERT_TRUE(done.Wait(kGenerous));
    EXPECT_NE(ran_on, std::this_thread::get_id());
  }
  EXPECT_NE(&GlobalQueue(QualityOfService::UserInitiated), &GlobalQueue(QualityOfService::Utility));
}

TEST(Semaphore, TimedWaitWithoutSignalReportsTimeout) {
  Semaphore semaphore;
  EXPECT_FALSE(semaphore.Wait(0ms));
  EXPECT_FALSE(semaphore.Wait(5ms));
}

TEST(Semaphore, TimedWaitTakesASignalGivenBeforeOrDuringTheWait) {
  Semaphore semaphore;
  semaphore.Signal();
  EXPECT_TRUE(semaphore.Wait(0ms));
  EXPECT_FALSE(semaphore.Wait(0ms)) << "one signal is taken once";

  std::thread signaller([&] { semaphore.Signal(); });
  EXPECT_TRUE(semaphore.Wait(kGenerous));
  signaller.join();
}

TEST(Semaphore, CountsSignalsAndInitialValue) {
  Semaphore semaphore(2);
  semaphore.Signal();
  EXPECT_TRUE(semaphore.Wait(0ms));
  EXPECT_TRUE(semaphore.Wait(0ms));
  EXPECT_TRUE(semaphore.Wait(0ms));
  EXPECT_FALSE(semaphore.Wait(0ms));
}

TEST(Semaphore, EachSignalWakesOneWaiter) {
  Semaphore semaphore;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      semaphore.Wait();
      woke.fetch_add(1);
    });
  }
  for (int i = 0; i < 3; ++i) semaphore.Signal();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_FALSE(semaphore.Wait(0ms));
}

// Timers on a manual clock: the test decides when time passes.
class ManualTimers : public ::testing::Test {
 protected:
  // Everything the timers submitted so far has run once this returns.
  void Settle() { queue_.Sync([] {}); }
  std::vector<int> Fired() {
    std::vector<int> copy;
    queue_.Sync([&] { copy = fired_; });
    return copy;
  }
  Block Record(int value) {
    return [this, value] { fired_.push_back(value); };
  }

  ManualClock clock_;
  TimerService service_{clock_};
  SerialQueue queue_{"timers"};
  std::vector<int> fired_;  // touched only on queue_
};

TEST_F(ManualTimers, FiresAtTheDeadlineAndNotBefore) {
  Timer timer = Timer::Start(queue_, 100ms, 10ms, Record(1), service_);
  clock_.Advance(99ms);
  EXPECT_TRUE(Fired().empty());
  clock_.Advance(1ms);
  EXPECT_EQ(Fired(), std::vector<int>{1});
  clock_.Advance(1h);
  EXPECT_EQ(Fired(), std::vector<int>{1}) << "one-shot";
}

TEST_F(ManualTimers, CancelBeforeTheDeadlineMeansNeverFired) {
  Timer timer = Timer::Start(queue_, 100ms, 0ms, Record(1), service_);
  Timer other = Timer::Start(queue_, 100ms, 0ms, Record(2), service_);
  timer.Cancel();
  timer.Cancel();  // a second cancel is harmless
  clock_.Advance(200ms);
  EXPECT_EQ(Fired(), std::vector<int>{2});
}

TEST_F(ManualTimers, DestroyingTheHandleCancels) {
  {
    Timer timer = Timer::Start(queue_, 50ms, 0ms, Record(1), service_);
    Timer moved = std::move(timer);  // the moved-from handle cancels nothing
  }
  Timer kept = Timer::Start(queue_, 50ms, 0ms, Record(2), service_);
  clock_.Advance(50ms);
  EXPECT_EQ(Fired(), std::vector<int>{2});
}

TEST_F(ManualTimers, AfterRunsBlocksInDeadlineOrder) {
  After(queue_, 30ms, Record(30), service_);
  After(queue_, 10ms, Record(10), service_);
  After(queue_, 20ms, Record(20), service_);
  After(queue_, 0ms, Record(0), service_);
  EXPECT_EQ(Fired(), std::vector<int>{0}) << "a zero delay is due at once";
  clock_.Advance(15ms);
  EXPECT_EQ(Fired(), (std::vector<int>{0, 10}));
  clock_.Advance(15ms);
  EXPECT_EQ(Fired(), (std::vector<int>{0, 10, 20, 30}));
}

TEST_F(ManualTimers, ABlockTheQueueRefusesIsSubmittedAgainUntilTaken) {
  RefusingQueue refusing(queue_);
  refusing.Refuse(INT_MAX);
  Timer timer = Timer::Start(refusing, 100ms, 0ms, Record(1), service_);
  After(refusing, 100ms, Record(2), service_);
  EXPECT_NO_THROW(clock_.Advance(100ms));
  EXPECT_EQ(refusing.Refused(), 2);
  EXPECT_NO_THROW(clock_.Advance(1s));
  EXPECT_EQ(refusing.Refused(), 4) << "each tried again within a second";
  EXPECT_TRUE(Fired().empty());

  refusing.Refuse(0);
  clock_.Advance(1s);
  std::vector<int> fired = Fired();
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  clock_.Advance(1h);
  EXPECT_EQ(Fired().size(), 2u) << "submitted once taken, never again";
  EXPECT_EQ(refusing.Refused(), 4);
}

TEST_F(ManualTimers, CancelAfterARefusalMeansNeverSubmitted) {
  RefusingQueue refusing(queue_);
  refusing.Refuse(1);
  Timer timer = Timer::Start(refusing, 100ms, 0ms, Record(1), service_);
  EXPECT_NO_THROW(clock_.Advance(100ms));
  EXPECT_EQ(refusing.Refused(), 1);
  timer.Cancel();
  clock_.Advance(1h);
  EXPECT_TRUE(Fired().empty());
}

TEST(RealTimeTimers, TheTimerThreadOutlivesAQueueThatRefusesABlock) {
  // An exception leaving the timer thread would end the process here.
  SerialQueue queue("refused");
  RefusingQueue refusing(queue);
  refusing.Refuse(1);
  TimerService service;
  Semaphore ran;
  After(refusing, 0ms, [&] { ran.Signal(); }, service);
  EXPECT_TRUE(ran.Wait(kGenerous));
  EXPECT_EQ(refusing.Refused(), 1);
}

TEST(RealTimeTimers, AfterAndTimerFireOnTheDefaultService) {
  SerialQueue queue("real");
  Semaphore after_ran;
  Semaphore timer_ran;
  After(queue, 1ms, [&] { after_ran.Signal(); });
  Timer timer = Timer::Start(queue, 2ms, 1ms, [&] { timer_ran.Signal(); });
  EXPECT_TRUE(after_ran.Wait(kGenerous));
  EXPECT_TRUE(timer_ran.Wait(kGenerous));
}

TEST(RealTimeTimers, OwnServiceShutsDownWithTimersPending) {
  SerialQueue queue("shutdown");
  std::atomic<bool> ran{false};
  {
    TimerService service;
    After(queue, 1h, [&] { ran = true; }, service);
  }
  queue.Sync([] {});
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace qv::platform
