// The folder's lock held by another process: every operation waits at most its
// bound, reports kBusy and changes nothing, and works again once the lock is let go.
#include "platform/keychain/keychain.h"

#include "tests/platform/keychain/lock_holder.h"
#include "tests/platform/keychain/temp_home.h"

#include <pthread.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using qv::foundation::Secret;
using Clock = std::chrono::steady_clock;
using qv::testing::LockHolder;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string ReadText(Keychain& k, std::string_view account) {
  Secret data;
  if (k.copyMatching("svc", account, &data) != KeychainStatus::kSuccess) return "<none>";
  return {reinterpret_cast<const char*>(data.data()), static_cast<std::size_t>(data.size())};
}

class KeychainLockWait : public ::testing::Test {
 protected:
  static constexpr auto kBound = 300ms;

  void SetUp() override {
    // Makes the folder and its lock file, and an item to change.
    ASSERT_EQ(keychain.add("svc", "a", Bytes("old")), KeychainStatus::kSuccess);
  }

  qv::testing::TempHome home;
  FileKeychain keychain{home.path(), nullptr, kBound};
};

struct Case {
  const char* name;
  int held;  // LOCK_EX or LOCK_SH in the other process
  std::function<KeychainStatus(Keychain&)> operation;
  KeychainStatus whileHeld;
  KeychainStatus afterRelease;
};

TEST_F(KeychainLockWait, EachOperationEndsAtTheBoundThenWorksOnceTheLockIsLetGo) {
  const std::vector<Case> cases = {
      {"read under exclusive", LOCK_EX,
       [](Keychain& k) { return k.copyMatching("svc", "a", nullptr); }, KeychainStatus::kBusy,
       KeychainStatus::kSuccess},
      {"add under exclusive", LOCK_EX, [](Keychain& k) { return k.add("svc", "b", Bytes("b")); },
       KeychainStatus::kBusy, KeychainStatus::kSuccess},
      {"update under exclusive", LOCK_EX,
       [](Keychain& k) { return k.update("svc", "a", Bytes("new")); }, KeychainStatus::kBusy,
       KeychainStatus::kSuccess},
      {"delete under exclusive", LOCK_EX, [](Keychain& k) { return k.remove("svc", "a"); },
       KeychainStatus::kBusy, KeychainStatus::kSuccess},
      // Readers share the lock; only writers wait for them.
      {"read under shared", LOCK_SH,
       [](Keychain& k) { return k.copyMatching("svc", "a", nullptr); }, KeychainStatus::kSuccess,
       KeychainStatus::kSuccess},
      {"update under shared", LOCK_SH,
       [](Keychain& k) { return k.update("svc", "a", Bytes("new")); }, KeychainStatus::kBusy,
       KeychainStatus::kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)keychain.remove("svc", "b");
    if (keychain.update("svc", "a", Bytes("old")) == KeychainStatus::kItemNotFound) {
      ASSERT_EQ(keychain.add("svc", "a", Bytes("old")), KeychainStatus::kSuccess);
    }
    LockHolder holder(home.folder(), c.held);
    const auto started = Clock::now();
    EXPECT_EQ(c.operation(keychain), c.whileHeld);
    const auto waited = Clock::now() - started;
    if (c.whileHeld == KeychainStatus::kBusy) {
      // It waited the whole bound, and it did end: a generous ceiling, not a speed target.
      EXPECT_GE(waited, kBound);
      EXPECT_LT(waited, kBound + 10s);
    }
    holder.Release();
    if (c.whileHeld == KeychainStatus::kBusy) {
      // Nothing was changed by the operation that gave up.
      EXPECT_EQ(ReadText(keychain, "a"), "old");
      EXPECT_EQ(ReadText(keychain, "b"), "<none>");
    }
    EXPECT_EQ(c.operation(keychain), c.afterRelease);
  }
}

TEST_F(KeychainLockWait, AWaitingOperationGoesOnWhenTheLockIsLetGoWithinTheBound) {
  FileKeychain patient(home.path(), nullptr, 60s);
  LockHolder holder(home.folder(), LOCK_EX);
  auto update = std::async(std::launch::async, [&] { return patient.update("svc", "a", Bytes("new")); });
  // It blocks while the other process holds the lock.
  EXPECT_EQ(update.wait_for(200ms), std::future_status::timeout);
  holder.Release();
  EXPECT_EQ(update.get(), KeychainStatus::kSuccess);
  EXPECT_EQ(ReadText(keychain, "a"), "new");
}

// Runs `body` on a thread of its own; when it has not returned after a long
// while, lets the lock go so that the thread can end, and fails.
template <typename Body>
auto OnThread(LockHolder& holder, Body body) {
  auto result = std::async(std::launch::async, std::move(body));
  if (result.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the operation did not end at its bound";
    holder.Release();
  }
  return result.get();
}

TEST_F(KeychainLockWait, TheBoundHoldsInAThreadThatBlocksEverySignal) {
  LockHolder holder(home.folder(), LOCK_EX);
  struct Outcome {
    KeychainStatus status;
    Clock::duration waited;
    bool maskRestored;
  };
  const Outcome outcome = OnThread(holder, [&] {
    sigset_t all;
    sigfillset(&all);
    EXPECT_EQ(::pthread_sigmask(SIG_BLOCK, &all, nullptr), 0);
    const auto started = Clock::now();
    const KeychainStatus status = keychain.copyMatching("svc", "a", nullptr);
    const auto waited = Clock::now() - started;
    sigset_t now;
    EXPECT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
    return Outcome{status, waited,
                   sigismember(&now, FileKeychain::LockWaitSignal()) == 1 &&
                       sigismember(&now, SIGUSR1) == 1};
  });
  EXPECT_EQ(outcome.status, KeychainStatus::kBusy);
  EXPECT_GE(outcome.waited, kBound);
  EXPECT_TRUE(outcome.maskRestored);
}

void IgnoreSignal(int) {}

TEST_F(KeychainLockWait, AnotherSignalDoesNotEndTheWaitEarly) {
  // A handler without SA_RESTART makes the blocked flock return EINTR.
  struct sigaction action {}, saved {};
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &saved), 0);
  constexpr auto kLongerBound = 1500ms;
  FileKeychain slower(home.path(), nullptr, kLongerBound);
  LockHolder holder(home.folder(), LOCK_EX);
  std::promise<pthread_t> self;
  auto read = std::async(std::launch::async, [&] {
    self.set_value(::pthread_self());
    const auto started = Clock::now();
    const KeychainStatus status = slower.copyMatching("svc", "a", nullptr);
    return std::pair(status, Clock::now() - started);
  });
  // The thread stays joinable until the future is consumed, so its id stays valid.
  const pthread_t waiting = self.get_future().get();
  for (int i = 0; i < 5 && read.wait_for(200ms) == std::future_status::timeout; ++i) {
    EXPECT_EQ(::pthread_kill(waiting, SIGUSR2), 0);
  }
  if (read.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the operation did not end at its bound";
    holder.Release();
  }
  const auto [status, waited] = read.get();
  EXPECT_EQ(status, KeychainStatus::kBusy);
  EXPECT_GE(waited, kLongerBound);
  ASSERT_EQ(::sigaction(SIGUSR2, &saved, nullptr), 0);
}

}  // namespace
}  // namespace qv::platform
