// The pairing coordinator between connection threads and the window's thread,
// and under a scripted attack from many connections. Also run under
// ThreadSanitizer, which reports lock-order inversions as well.
#include "helper/auth/pairing_coordinator.h"

#include "helper/auth/pairing_code.h"
#include "tests/helper/auth/pairing_test_support.h"
#include "tests/support/concat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using Coordinator = QVPairingCoordinator;
using qv::testing::concat;

// Set once; waited for by another thread. The wait's limit only keeps a
// broken build from hanging the suite.
class Event {
 public:
  void set() {
    {
      std::lock_guard guard(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  [[nodiscard]] bool wait() {
    std::unique_lock held(mutex_);
    return changed_.wait_for(held, std::chrono::seconds(30), [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

class PairingThreads : public qv::testing::PairingFixture {
 protected:
  // Runs a confirm of the shown code on a connection thread; `reached` is set
  // once the window has been told that the code matched.
  std::thread ConfirmOnThread(QVAnswer& answer, Event& reached,
                              std::function<bool()> disconnected) {
    presence->onConfirmed = [&reached] { reached.set(); };
    return std::thread([this, &answer, code = ShownCode(), disconnected = std::move(disconnected)] {
      answer = Confirm(code, "c1", disconnected);
    });
  }
};

TEST_F(PairingThreads, ApprovalFromTheWindowThreadAnswersTheWaitingConfirm) {
  ASSERT_TRUE(Begin("c1", "en").ok());
  QVAnswer answer;
  Event reached;
  std::thread connection = ConfirmOnThread(answer, reached, [] { return false; });
  ASSERT_TRUE(reached.wait());
  std::thread window([this] { presence->finish("APPROVED"); });
  window.join();
  connection.join();
  ASSERT_TRUE(answer.ok()) << answer.error;
  const QVAnswer provisioned = coordinator->provisionEnvironment(
      "DEV", "c1", "s1", answer.result.at("client_id"),
      QVD4D2EncodeBase64URL(qv::testing::Fill(32, 9)), [] { return false; });
  EXPECT_TRUE(provisioned.ok()) << provisioned.error;
}

TEST_F(PairingThreads, WindowCancelledWhileConfirmWaits) {
  ASSERT_TRUE(Begin("c1", "en").ok());
  QVAnswer answer;
  Event reached;
  std::thread connection = ConfirmOnThread(answer, reached, [] { return false; });
  ASSERT_TRUE(reached.wait());
  std::thread window([this] { presence->finish("CANCELLED"); });
  window.join();
  connection.join();
  EXPECT_EQ(answer.error, "LOCAL_PAIRING_CANCELLED");
  EXPECT_FALSE(coordinator->activeForEnvironment("DEV", "c1"));
}

TEST_F(PairingThreads, SocketClosedWhileConfirmWaits) {
  ASSERT_TRUE(Begin("c1", "en").ok());
  QVAnswer answer;
  Event reached;
  std::atomic<bool> closed{false};
  std::thread connection = ConfirmOnThread(answer, reached, [&closed] { return closed.load(); });
  ASSERT_TRUE(reached.wait());
  EXPECT_EQ(presence->cancels, 0);
  closed = true;  // the next probe, at most one poll interval later, sees it
  connection.join();
  EXPECT_EQ(answer.error, "LOCAL_PAIRING_CANCELLED");
  EXPECT_EQ(presence->cancels, 1);
  EXPECT_FALSE(coordinator->activeForEnvironment("DEV", "c1"));
  presence->finish("CANCELLED");  // the withdrawn window reports afterwards
  EXPECT_TRUE(Begin("c2").ok());
}

TEST_F(PairingThreads, AnotherConnectionsBeginExpiresTheWaitingConfirm) {
  ASSERT_TRUE(Begin("c1").ok());
  QVAnswer answer;
  Event reached;
  std::thread connection = ConfirmOnThread(answer, reached, [] { return false; });
  ASSERT_TRUE(reached.wait());
  now += Coordinator::kLifetimeMs;
  std::thread other([this] { EXPECT_TRUE(Begin("c2").ok()); });
  other.join();
  connection.join();
  EXPECT_EQ(answer.error, "LOCAL_PAIRING_EXPIRED");
  EXPECT_TRUE(coordinator->activeForEnvironment("DEV", "c2"));
}

TEST_F(PairingThreads, PipelinedWrongCodesCountOnce) {
  ASSERT_TRUE(Begin().ok());
  const std::string wrong =
      ShownCode().back() == '0' ? ShownCode().substr(0, 7) + "1" : ShownCode().substr(0, 7) + "0";
  std::atomic<int> invalid{0}, failed{0}, other{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        const std::string error = Confirm(wrong).error;
        if (error == "LOCAL_PAIRING_CODE_INVALID")
          ++invalid;
        else if (error == "LOCAL_PAIRING_FAILED")
          ++failed;
        else
          ++other;
      }
    });
  }
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(invalid, 2);
  EXPECT_EQ(failed, 78);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(presence->cancels, 1);
}

// Many connections begin pairings, guess codes, steal other connections'
// codes and pipeline guesses while time runs on. Whatever they do, no code is
// tried more than three times and no ten minutes see more than three starts.
TEST_F(PairingThreads, ScriptedAttackKeepsTheLimits) {
  struct Start {
    std::uint64_t lo, hi;  // the clock before and after the begin
  };
  std::mutex recordMutex;
  std::vector<Start> starts;
  std::atomic<int> rateLimited{0}, invalidTooOften{0}, acceptedAfterThreeWrong{0},
      stolenAccepted{0}, honestAccepted{0};
  // The window withdraws itself as soon as a code is confirmed, so that no
  // confirm waits for a person.
  presence->onConfirmed = [this] { presence->finish("CANCELLED"); };

  constexpr int kThreads = 12;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 random(t);
      auto randomCode = [&random] {
        std::string code(8, '0');
        for (char& c : code) c = QVPairingAlphabet[random() % 32];
        return code;
      };
      for (int round = 0; round < kRounds; ++round) {
        const std::string connection = concat({"c", std::to_string(t), "-", std::to_string(round)});
        now.fetch_add(random() % 5000);
        const std::size_t shownBefore = presence->countOfThisThread();
        const std::uint64_t lo = now.load();
        const QVAnswer begun =
            Begin(connection, round % 2 == 0 ? std::optional<std::string>("en") : std::nullopt);
        const std::uint64_t hi = now.load();
        if (begun.error == "LOCAL_PAIRING_RATE_LIMITED") ++rateLimited;
        // Every begin that reached the window was a start, whatever it answered.
        const qv::testing::FakePresence::Presentation mine = presence->lastOfThisThread();
        const bool started = presence->countOfThisThread() > shownBefore;
        if (started) {
          std::lock_guard guard(recordMutex);
          starts.push_back({lo, hi});
        }
        if (begun.ok()) {
          const std::string code = qv::testing::Stored(mine.code);
          int invalid = 0;
          bool matched = false;
          auto pushed = [&matched] {
            matched = true;
            return true;
          };
          switch (t % 3) {
            case 0:  // five guesses, then the right code
              for (int i = 0; i < 5; ++i) {
                std::string guess = randomCode();
                if (guess == code) guess[7] = guess[7] == '0' ? '1' : '0';
                if (Confirm(guess, connection, AliveOnce(), pushed).error ==
                    "LOCAL_PAIRING_CODE_INVALID")
                  ++invalid;
              }
              (void)Confirm(code, connection, AliveOnce(), pushed);
              if (matched) ++acceptedAfterThreeWrong;
              break;
            case 1:  // two slips, then the right code
              for (int i = 0; i < 2; ++i) {
                if (Confirm(code + "X", connection, AliveOnce(), pushed).error ==
                    "LOCAL_PAIRING_CODE_INVALID")
                  ++invalid;
              }
              (void)Confirm(code, connection, AliveOnce(), pushed);
              if (matched) ++honestAccepted;
              break;
            default:  // the right code, but from another connection and session
              (void)coordinator->confirmEnvironment("DEV", "thief" + std::to_string(t), "s-thief",
                                                    code, AliveOnce(), pushed);
              (void)Confirm(code, connection, AliveOnce(), pushed, "s-other");
              if (matched) ++stolenAccepted;
              break;
          }
          if (invalid > 2) ++invalidTooOften;
        }
        coordinator->closeEnvironment("DEV", connection);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(invalidTooOften, 0);
  EXPECT_EQ(acceptedAfterThreeWrong, 0);
  EXPECT_EQ(stolenAccepted, 0);
  // Any four starts lie at least five minutes apart from first to last: four
  // within ten minutes need a block between them, and the start after a
  // block comes five minutes after it.
  std::sort(starts.begin(), starts.end(),
            [](const Start& a, const Start& b) { return a.lo < b.lo; });
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::uint64_t windowEnd = starts[i].lo + Coordinator::kBlockMs;
    std::size_t inside = 0;
    for (std::size_t j = i; j < starts.size(); ++j) {
      if (starts[j].hi < windowEnd) ++inside;
    }
    EXPECT_LE(inside, Coordinator::kStartsAllowed) << "starts from " << starts[i].lo;
  }
  // The script did reach the regimes it is meant to test.
  EXPECT_GT(starts.size(), 15u);
  EXPECT_GT(rateLimited, 0);
  EXPECT_GT(honestAccepted, 0);
}

}  // namespace
