// Connection threads present, confirm, click and cancel all at once while the
// loop thread runs the windows: every presentation still ends exactly once,
// on the loop thread, with at most one window on screen.
#include "helper/auth/presence.h"

#include "platform/dispatch/dispatch.h"
#include "platform/ui/headless_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::platform::HeadlessScreen;
using qv::platform::ManualClock;
using qv::platform::RunLoop;
using qv::platform::RunLoopBackend;
using qv::platform::RunLoopMode;

struct Record {
  int presented_calls = 0;
  bool presented_visible = false;
  std::vector<std::string> results;
};

TEST(PresenceConcurrency, EveryPresentationEndsOnceWhateverTheThreadsDo) {
  constexpr int kPairingThreads = 4;
  constexpr int kPerThread = 25;
  constexpr int kTotal = kPairingThreads * kPerThread;
  constexpr int kNoiseThreads = 2;
  constexpr int kNoisePerThread = 2000;
  constexpr auto kBound = 20s;  // bounds each wait; none should take long
  const double timeouts[] = {90, 600, 0.5, 601, 600, 90, 300};
  const char* languages[] = {"es", "en", "pt", "it", "xx"};

  ManualClock clock;
  auto loop = RunLoop::Create(RunLoopBackend::Headless, &clock);
  loop->RunPending();  // this thread drives the loop
  HeadlessScreen screen(*loop);
  auto presence = std::make_shared<QVHumanPresenceAppKit>(*loop);

  // Records are written on the loop thread only and read after it stopped;
  // the semaphores tell a pairing thread that its presentation got going.
  std::vector<Record> records(kTotal);
  std::vector<std::unique_ptr<qv::platform::Semaphore>> started;
  std::vector<std::unique_ptr<qv::platform::Semaphore>> finished;
  for (int n = 0; n < kTotal; ++n) {
    started.push_back(std::make_unique<qv::platform::Semaphore>());
    finished.push_back(std::make_unique<qv::platform::Semaphore>());
  }
  int ended = 0;
  bool all_on_loop_thread = true;
  std::size_t most_windows = 0;
  std::atomic<int> waits_cut_short{0};

  // Like the pairing coordinator, one pairing at a time is live; each thread
  // ends its window in its own way while noise threads act on whatever is
  // on screen.
  std::mutex one_pairing;
  std::vector<std::thread> pairings;
  for (int t = 0; t < kPairingThreads; ++t) {
    pairings.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int n = t * kPerThread + i;
        std::lock_guard live(one_pairing);
        Record* record = &records[n];
        qv::platform::Semaphore* start = started[n].get();
        qv::platform::Semaphore* finish = finished[n].get();
        presence->presentCode(
            "ABCD-EFGH", timeouts[n % 7], languages[n % 5],
            [&, record, start](bool visible) {
              all_on_loop_thread &= loop->IsLoopThread();
              most_windows = std::max(most_windows, screen.Windows().size());
              ++record->presented_calls;
              record->presented_visible = visible;
              start->Signal();
            },
            [&, record, start, finish](const std::string& result) {
              all_on_loop_thread &= loop->IsLoopThread();
              record->results.push_back(result);
              if (record->presented_calls == 0) start->Signal();
              finish->Signal();
              if (++ended == kTotal) loop->Stop();
            });
        if (!start->Wait(kBound)) ++waits_cut_short;
        switch (n % 5) {
          case 0:
            presence->pairingCodeConfirmed();
            screen.ClickButton(1);
            break;
          case 1:
            screen.PressKey(qv::platform::kKeyCodeEscape);
            break;
          case 2:
            presence->cancel();
            break;
          case 3:
            loop->PerformBlock(RunLoopMode::ModalPanel, [&] { clock.Advance(1h); });
            break;
          default:
            screen.ClickCloseBox();
            break;
        }
        if (!finish->Wait(kBound)) ++waits_cut_short;
      }
    });
  }
  std::vector<std::thread> noise;
  for (int t = 0; t < kNoiseThreads; ++t) {
    noise.emplace_back([&, t] {
      for (int i = 0; i < kNoisePerThread; ++i) {
        switch ((i + t) % 4) {
          case 0:
            presence->pairingCodeConfirmed();
            break;
          case 1:
            screen.ClickButton(1);
            break;
          case 2:
            screen.PressKey(qv::platform::kKeyCodeTab, "\t");
            break;
          default:
            if (i % 400 == 3) presence->cancel();
            break;
        }
        std::this_thread::yield();
      }
    });
  }

  loop->Run();
  for (auto& thread : pairings) thread.join();
  for (auto& thread : noise) thread.join();

  EXPECT_EQ(waits_cut_short.load(), 0);
  EXPECT_EQ(ended, kTotal);
  EXPECT_TRUE(all_on_loop_thread);
  EXPECT_LE(most_windows, 1u);
  int shown = 0;
  for (int n = 0; n < kTotal; ++n) {
    SCOPED_TRACE(n);
    const Record& record = records[n];
    ASSERT_EQ(record.results.size(), 1u);
    const std::string& result = record.results[0];
    const double seconds = timeouts[n % 7];
    if (seconds < 1 || seconds > 600) {
      // Refused before showing; or cancelled before it was reached.
      EXPECT_TRUE((result == "ERROR" && record.presented_calls == 0) ||
                  (result == "CANCELLED" && record.presented_calls == 1 &&
                   !record.presented_visible));
    } else {
      EXPECT_NE(result, "ERROR");
      EXPECT_EQ(record.presented_calls, 1);
    }
    if (result == "APPROVED" || result == "EXPIRED") {
      EXPECT_TRUE(record.presented_visible);
    }
    shown += record.presented_visible ? 1 : 0;
  }
  // Most windows do come up; the noise cancels only a few before they show.
  EXPECT_GT(shown, kTotal / 2);
  EXPECT_TRUE(screen.Windows().empty());
}

}  // namespace
