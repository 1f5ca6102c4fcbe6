/*
 * Runs the same run-loop behaviours against both backends. These cover a main queue drained in
 * order, blocks performed only in the modes they name, and nested modal loops with exit codes.
 * They also cover timers driven by a manual clock or real time, and the rule that only the loop
 * thread may invalidate a timer. Most tests drive the loop on the test thread with RunUntilIdle or
 * RunPending. Others run it on a separate thread and use Semaphores to learn when it has reached a
 * given state.
 */
#include "platform/ui/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kGenerous = 20s;  // bounds waits that should end at once

// Appends under a mutex so blocks on the loop thread and checks on the test thread can share one
// log. Entries returns a copy taken under the lock.
class Log {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

using Entries = std::vector<std::string>;

// Every behaviour holds for both backends; the GTK one runs on GLib's main
// context without a display.
class RunLoopTest : public ::testing::TestWithParam<RunLoopBackend> {
 protected:
  std::unique_ptr<RunLoop> Make(ManualClock* clock = nullptr) {
    return RunLoop::Create(GetParam(), clock);
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, RunLoopTest,
                         ::testing::Values(RunLoopBackend::Headless, RunLoopBackend::Gtk),
                         [](const auto& info) {
                           // Names each instantiated test by its backend.
                           return info.param == RunLoopBackend::Gtk ? "Gtk" : "Headless";
                         });

TEST_P(RunLoopTest, MainQueueBlockInsideModalLoopHoldsBackOtherMainQueueBlocks) {
  auto loop = Make();
  Log log;
  Semaphore entered_modal;
  Semaphore modal_block_ran;
  std::thread loop_thread([&] { loop->Run(); });

  // Block A, from the main queue, enters a modal loop and stays there until the later stop.
  loop->MainQueue().Async([&] {
    log.Add("A start");
    entered_modal.Signal();
    int code = loop->RunModal();
    log.Add("A end " + std::to_string(code));
  });
  ASSERT_TRUE(entered_modal.Wait(kGenerous));
  // B waits because a main-queue block, A, is still running. D waits because it names only Default
  // mode. M names ModalPanel, so it runs inside A's modal loop on the loop thread.
  loop->MainQueue().Async([&] { log.Add("B main queue"); });
  loop->PerformBlock(RunLoopMode::Default, [&] { log.Add("D default only"); });
  loop->PerformBlock(RunLoopMode::ModalPanel, [&] {
    log.Add(std::string("M modal, mode ") +
            (loop->CurrentMode() == RunLoopMode::ModalPanel ? "modal" : "default") +
            (loop->IsLoopThread() ? ", loop thread" : ", other thread"));
    modal_block_ran.Signal();
  });
  // The waiting loop is woken so it takes up the blocks just performed.
  loop->WakeUp();
  ASSERT_TRUE(modal_block_ran.Wait(kGenerous));
  EXPECT_EQ(log.Entries(), (Entries{"A start", "M modal, mode modal, loop thread"}));

  // A block in both modes runs inside the modal loop and ends it with 1000. A then finishes, and
  // the held blocks run, B before D, before the last block stops Run.
  loop->PerformBlock(RunLoopMode::Default | RunLoopMode::ModalPanel,
                     [&] { loop->StopModal(1000); });
  loop->MainQueue().Async([&] {
    log.Add("end");
    loop->Stop();
  });
  loop_thread.join();
  EXPECT_EQ(log.Entries(), (Entries{"A start", "M modal, mode modal, loop thread", "A end 1000",
                                    "B main queue", "D default only", "end"}));
  EXPECT_FALSE(loop->IsLoopThread());
}

TEST_P(RunLoopTest, MainQueueBlocksRunInsideAModalLoopNotStartedByOne) {
  auto loop = Make();
  Log log;
  // This modal loop starts from a performed block rather than a main-queue block. The main queue
  // is therefore not held: its block runs inside the modal loop, sees modal mode and ends the loop
  // with 5.
  loop->PerformBlock(RunLoopMode::Default, [&] {
    loop->MainQueue().Async([&] {
      log.Add("main queue in " + std::string(loop->CurrentMode() == RunLoopMode::ModalPanel
                                                 ? "modal"
                                                 : "default"));
      loop->StopModal(5);
    });
    log.Add("modal " + std::to_string(loop->RunModal()));
  });
  loop->RunUntilIdle();
  EXPECT_EQ(log.Entries(), (Entries{"main queue in modal", "modal 5"}));
}

TEST_P(RunLoopTest, WorkFromManyThreadsRunsOnTheLoopThreadInOrderPerThread) {
  auto loop = Make();
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the loop thread
  std::atomic<int> off_thread{0};
  std::thread loop_thread([&] { loop->Run(); });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even items go through the main queue and odd ones through PerformBlock plus WakeUp. Each
        // thread's 100 items must still arrive in order across both paths.
        auto record = [&, t, i] {
          if (!loop->IsLoopThread()) off_thread.fetch_add(1);
          seen[t].push_back(i);
        };
        if (i % 2 == 0) {
          loop->MainQueue().Async(record);
        } else {
          loop->PerformBlock(RunLoopMode::Default, record);
          loop->WakeUp();
        }
      }
    });
  }
  for (auto& p : posters) p.join();
  // Stop is queued only after every poster has joined, so all 400 items were submitted before it.
  loop->MainQueue().Async([&] { loop->Stop(); });
  loop_thread.join();
  EXPECT_EQ(off_thread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST_P(RunLoopTest, TimersFireOnlyInTheirModes) {
  ManualClock clock;
  auto loop = Make(&clock);
  Log log;
  RunLoopTimer modal = loop->AddTimer(RunLoopMode::ModalPanel, 100ms, [&] {
    log.Add("modal timer");
    loop->StopModal(3);
  });
  RunLoopTimer plain = loop->AddTimer(RunLoopMode::Default, 100ms, [&] { log.Add("default timer"); });
  RunLoopTimer both = loop->AddTimer(RunLoopMode::Default | RunLoopMode::ModalPanel, 100ms,
                                     [&] { log.Add("both timer"); });
  // At 99ms nothing is due. One more millisecond makes all three timers due, but outside a modal
  // loop only the Default and both-mode timers fire. A fired timer's handle becomes invalid, while
  // the modal-only timer stays valid and pending.
  clock.Advance(99ms);
  loop->RunUntilIdle();
  EXPECT_TRUE(log.Entries().empty());
  clock.Advance(1ms);
  loop->RunUntilIdle();
  EXPECT_EQ(log.Entries(), (Entries{"default timer", "both timer"}));
  EXPECT_TRUE(modal.IsValid());
  EXPECT_FALSE(plain.IsValid());

  // Entering a modal loop lets the still-due modal timer fire at once and end the loop with 3. The
  // both-mode timer has already fired and does not fire again.
  loop->MainQueue().Async([&] { log.Add("modal " + std::to_string(loop->RunModal())); });
  loop->RunUntilIdle();
  EXPECT_EQ(log.Entries(),
            (Entries{"default timer", "both timer", "modal timer", "modal 3"}));
  EXPECT_FALSE(modal.IsValid());
}

TEST_P(RunLoopTest, InvalidatedTimerNeverFires) {
  ManualClock clock;
  auto loop = Make(&clock);
  Log log;
  RunLoopTimer invalidated = loop->AddTimer(RunLoopMode::Default, 10ms, [&] { log.Add("x"); });
  {
    // Destroying the handle also invalidates its timer, so "y" never appears.
    RunLoopTimer dropped = loop->AddTimer(RunLoopMode::Default, 10ms, [&] { log.Add("y"); });
  }
  RunLoopTimer kept = loop->AddTimer(RunLoopMode::Default, 10ms, [&] { log.Add("kept"); });
  invalidated.Invalidate();
  EXPECT_FALSE(invalidated.IsValid());
  clock.Advance(1s);
  loop->RunUntilIdle();
  EXPECT_EQ(log.Entries(), Entries{"kept"});
}

// Only the loop thread can know that a due block it has taken out is not
// about to run, so invalidating from elsewhere stops the process, whether by
// Invalidate or by dropping the handle, and whether or not the timer fired.
TEST_P(RunLoopTest, TimerInvalidatedOffItsLoopThreadAborts) {
  // The threadsafe style re-executes the test binary for the death test instead of forking a
  // process that already has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    bool fired;
    void (*drop)(RunLoopTimer& timer);
  };
  for (const Case& c : {Case{false, [](RunLoopTimer& t) { t.Invalidate(); }},
                        Case{true, [](RunLoopTimer& t) { t.Invalidate(); }},
                        Case{false, [](RunLoopTimer& t) { RunLoopTimer gone = std::move(t); }}}) {
    auto run = [&] {
      ManualClock clock;
      auto loop = Make(&clock);
      RunLoopTimer timer = loop->AddTimer(RunLoopMode::Default, 10ms, [] {});
      if (c.fired) clock.Advance(10ms);
      loop->RunUntilIdle();  // makes this thread the loop thread
      // In the third case the handle moves into a local that is destroyed on the other thread when
      // the lambda returns.
      std::thread other([&] { c.drop(timer); });
      other.join();
      // Exiting normally means no abort happened, which EXPECT_DEATH counts as a failure.
      std::exit(0);
    };
    EXPECT_DEATH(run(), "timer invalidated off its loop thread") << "fired " << c.fired;
  }
}

TEST_P(RunLoopTest, TimerInvalidatedBeforeAnyThreadDrivesTheLoopNeverFires) {
  ManualClock clock;
  auto loop = Make(&clock);
  Log log;
  RunLoopTimer timer = loop->AddTimer(RunLoopMode::Default, 10ms, [&] { log.Add("fired"); });
  // No thread has driven the loop yet, so invalidating from another thread is allowed here and
  // must still cancel the timer.
  std::thread other([&] { timer.Invalidate(); });
  other.join();
  EXPECT_FALSE(timer.IsValid());
  clock.Advance(1s);
  loop->RunUntilIdle();
  EXPECT_TRUE(log.Entries().empty());
}

TEST_P(RunLoopTest, ClockAdvanceWakesAWaitingModalLoop) {
  // The loop sleeps inside a modal loop with nothing to do; only the clock
  // advance on another thread can end it, through the modal-mode timer.
  ManualClock clock;
  auto loop = Make(&clock);
  std::atomic<int> code{0};
  Semaphore waiting;
  std::thread loop_thread([&] {
    // The timer is added on the thread that will run the loop, so only that thread ever touches
    // it.
    RunLoopTimer timer =
        loop->AddTimer(RunLoopMode::ModalPanel, 5s, [&] { loop->StopModal(1001); });
    // This block runs only once RunModal is under way. The signal therefore means the loop is
    // inside the modal loop with nothing else to do.
    loop->PerformBlock(RunLoopMode::ModalPanel, [&] { waiting.Signal(); });
    code = loop->RunModal();
  });
  ASSERT_TRUE(waiting.Wait(kGenerous));
  // Advancing the clock from the test thread must wake the sleeping loop so the modal timer fires
  // and ends it with 1001.
  clock.Advance(5s);
  loop_thread.join();
  EXPECT_EQ(code.load(), 1001);
}

TEST_P(RunLoopTest, RealTimeTimerEndsTheWait) {
  // With no clock given, the timer runs on real time, and the loop must wake for it by itself.
  auto loop = Make();
  bool fired = false;
  RunLoopTimer timer = loop->AddTimer(RunLoopMode::Default, 2ms, [&] {
    fired = true;
    loop->Stop();
  });
  loop->Run();  // returns only through the timer
  EXPECT_TRUE(fired);
}

TEST_P(RunLoopTest, StopModalEndsOnlyTheInnermostLoopAndTheFirstCodeHolds) {
  auto loop = Make();
  Log log;
  loop->PerformBlock(RunLoopMode::Default, [&] {
    // The outer block queues X and runs the outer modal loop, and X queues Y and runs the inner
    // one. Y stops with 2 and then 9, and only the first code, 2, counts. Y also queues Z, which
    // runs after the inner loop has ended and stops the outer one with 1.
    loop->PerformBlock(RunLoopMode::ModalPanel, [&] {
      loop->PerformBlock(RunLoopMode::ModalPanel, [&] {
        loop->StopModal(2);
        loop->StopModal(9);
        loop->PerformBlock(RunLoopMode::ModalPanel, [&] { loop->StopModal(1); });
      });
      log.Add("inner " + std::to_string(loop->RunModal()));
    });
    log.Add("outer " + std::to_string(loop->RunModal()));
  });
  loop->RunUntilIdle();
  EXPECT_EQ(log.Entries(), (Entries{"inner 2", "outer 1"}));
  loop->StopModal(4);  // no modal loop: nothing happens
  EXPECT_EQ(loop->CurrentMode(), RunLoopMode::Default);
}

TEST_P(RunLoopTest, BlockThatResubmitsItselfRunsOncePerPass) {
  auto loop = Make();
  int runs = 0;
  std::function<void()> again = [&] {
    ++runs;
    loop->PerformBlock(RunLoopMode::Default, again);
  };
  loop->PerformBlock(RunLoopMode::Default, again);
  // Each RunPending call runs one pass. The block queued during a pass waits for the next call
  // instead of looping forever.
  EXPECT_TRUE(loop->RunPending());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(loop->RunPending());
  EXPECT_EQ(runs, 2);
}

TEST(MainRunLoop, TestOverrideIsAnsweredWhileItLives) {
  auto loop = RunLoop::Create(RunLoopBackend::Headless);
  {
    ScopedMainRunLoopForTesting scoped(*loop);
    EXPECT_EQ(&RunLoop::Main(), loop.get());
  }
  // Once the override is gone, Main answers a different loop, on the Gtk backend.
  EXPECT_NE(&RunLoop::Main(), loop.get());
  EXPECT_EQ(RunLoop::Main().Backend(), RunLoopBackend::Gtk);
}

}  // namespace
}  // namespace qv::platform
