/*
 * Stress-tests FileKeychain under concurrent use, both by forked processes that each build their
 * own instance and by threads that share one instance. The checks are that exactly one concurrent
 * add wins, and that no reader ever sees a torn or lost item. RunChildren releases all children
 * together through a pipe and collects each body's return value as that child's exit code.
 * CheckUniform detects mixed writes, because every writer fills its item with one repeated byte.
 * Every keychain gets a long lock wait so that contention alone cannot turn into kBusy.
 */
#include "platform/keychain/keychain.h"

#include "tests/platform/keychain/temp_home.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qv::platform {
namespace {

using qv::foundation::Secret;

// Items are 4096 bytes of one value, so any blend of two writers shows up as unequal bytes.
constexpr std::size_t kItemSize = 4096;
// These tests are about torn and lost items. Under a loaded machine a writer
// may wait behind a stream of readers for longer than the production bound on
// the lock wait, which is tested on its own; here the wait must not end them.
constexpr std::chrono::milliseconds kPatient{120000};

// Children block on the pipe until the parent closes its end, so they start together.
struct StartGate {
  // fds[0] is the read end and fds[1] the write end, as pipe fills them.
  int fds[2] = {-1, -1};
  StartGate() { EXPECT_EQ(::pipe(fds), 0); }
  // The child must close its own copy of the write end, or read would never see end of file; read
  // returns 0 once every write end is closed, and the loop retries only on errors such as EINTR.
  void waitInChild() {
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) < 0) {
    }
  }
  // Closing the parent's ends is the last write end going away, so every waiting child's read
  // returns at once.
  void open() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

// Runs `body` in `n` forked children and returns their exit codes in order.
template <typename Body>
std::vector<int> RunChildren(int n, Body body) {
  StartGate gate;
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    // Each child runs the body only after the gate opens and leaves by _exit, skipping the test
    // framework's exit handling inherited from the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
      gate.waitInChild();
      ::_exit(body(i));
    }
    pids.push_back(pid);
  }
  gate.open();
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal is reported as 100 plus the signal number, e.g. SIGKILL (9) gives
    // 109, apart from the small codes the bodies return.
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
  }
  return codes;
}

// An item whose bytes all equal its writer's number; a torn write would mix them.
int CheckUniform(const Secret& data) {
  // Returns 0 for a whole item, 3 for a wrong size and 4 for mixed bytes; these become exit codes.
  if (data.size() != kItemSize) return 3;
  const std::uint8_t first = data.data()[0];
  return std::all_of(data.data(), data.data() + data.size(), [&](std::uint8_t b) { return b == first; })
             ? 0
             : 4;
}

TEST(KeychainConcurrency, ExactlyOneOfManyProcessesAddsTheItem) {
  qv::testing::TempHome home;
  const std::vector<int> codes = RunChildren(8, [&](int i) {
    FileKeychain k(home.path(), nullptr, kPatient);
    // Child i writes byte i + 1, so value 0 is never written and the winner's index can be read
    // back from the data.
    const std::vector<std::uint8_t> mine(kItemSize, static_cast<std::uint8_t>(i + 1));
    const KeychainStatus s = k.add("svc", "acct", mine);
    // Exit 0 for success, 1 for duplicate and 2 for any other status.
    return s == KeychainStatus::kSuccess ? 0 : s == KeychainStatus::kDuplicateItem ? 1 : 2;
  });
  ASSERT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 1), 7);
  // The index of the only 0 plus one is the byte the winner wrote, e.g. child 5 wrote 6.
  const auto winner = static_cast<std::uint8_t>(std::find(codes.begin(), codes.end(), 0) - codes.begin() + 1);
  FileKeychain k(home.path(), nullptr, kPatient);
  Secret data;
  ASSERT_EQ(k.copyMatching("svc", "acct", &data), KeychainStatus::kSuccess);
  EXPECT_EQ(CheckUniform(data), 0);
  EXPECT_EQ(data.data()[0], winner);
}

TEST(KeychainConcurrency, ReadersNeverSeeATornItemWhileProcessesRewriteIt) {
  qv::testing::TempHome home;
  {
    FileKeychain k(home.path(), nullptr, kPatient);
    ASSERT_EQ(k.add("svc", "acct", std::vector<std::uint8_t>(kItemSize, 0xee)), KeychainStatus::kSuccess);
  }
  // Children 0 to 2 rewrite the item and 3 to 5 read it, 100 rounds each.
  const std::vector<int> codes = RunChildren(6, [&](int i) {
    FileKeychain k(home.path(), nullptr, kPatient);
    for (int round = 0; round < 100; ++round) {
      if (i < 3) {
        const std::vector<std::uint8_t> mine(kItemSize, static_cast<std::uint8_t>(i + 1));
        if (k.update("svc", "acct", mine) != KeychainStatus::kSuccess) return 2;
      } else {
        Secret data;
        if (k.copyMatching("svc", "acct", &data) != KeychainStatus::kSuccess) return 5;
        // Passes CheckUniform's nonzero code through as the exit code.
        if (int bad = CheckUniform(data)) return bad;
      }
    }
    return 0;
  });
  EXPECT_EQ(codes, std::vector<int>(6, 0));
  FileKeychain k(home.path(), nullptr, kPatient);
  Secret data;
  ASSERT_EQ(k.copyMatching("svc", "acct", &data), KeychainStatus::kSuccess);
  EXPECT_EQ(CheckUniform(data), 0);
}

TEST(KeychainConcurrency, ThreadsOfOneProcessAddUpdateAndDeleteSafely) {
  qv::testing::TempHome home;
  FileKeychain shared(home.path(), nullptr, kPatient);
  std::atomic<int> added{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<std::uint8_t> mine(kItemSize, static_cast<std::uint8_t>(t + 1));
      for (int round = 0; round < 50; ++round) {
        Secret data;
        // Adding t staggers the cycle so that, in the same round, different threads run add,
        // update and read.
        switch ((round + t) % 3) {
          case 0: {
            const KeychainStatus s = shared.add("svc", "acct", mine);
            if (s == KeychainStatus::kSuccess) ++added;
            else if (s != KeychainStatus::kDuplicateItem) ++failures;
            break;
          }
          case 1: {
            const KeychainStatus s = shared.update("svc", "acct", mine);
            if (s != KeychainStatus::kSuccess && s != KeychainStatus::kItemNotFound) ++failures;
            break;
          }
          default: {
            const KeychainStatus s = shared.copyMatching("svc", "acct", &data);
            // A success must hold a whole item; any failure other than not-found counts.
            if (s == KeychainStatus::kSuccess ? CheckUniform(data) != 0 : s != KeychainStatus::kItemNotFound) {
              ++failures;
            }
            // Periodic removal empties the item, so later adds can succeed again and not-found
            // becomes a real outcome.
            if (round % 10 == 9) (void)shared.remove("svc", "acct");
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // At least one add succeeded; with removals in play, the exact count varies.
  EXPECT_GE(added.load(), 1);
}

}  // namespace
}  // namespace qv::platform
