// Connection threads, revocations and store operations at once. Run under
// ThreadSanitizer as well, which also reports lock-order inversions.
#include "helper/auth/candidate_session.h"
#include "helper/auth/registry.h"

#include "tests/helper/auth/auth_test_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using qv::testing::ByteVector;
using qv::testing::CurrentRecord;
using qv::testing::Fill;
using qv::testing::PendingRecord;

const ByteVector kA = Fill(16, 0x10);
const ByteVector kB = Fill(16, 0x30);
const ByteVector kSecret = Fill(32, 0xa0);
constexpr std::uint64_t kExpiry = 1'800'000'000;

class AuthConcurrency : public qv::testing::StoreFixture {
 protected:
  ~AuthConcurrency() override {
    std::lock_guard<std::recursive_mutex> lock(gGenerationLock);
    gAuthenticatedConnections.clear();
    SetGenerationInvalidationHook(nullptr);
  }
};

TEST_F(AuthConcurrency, ConnectionsComeAndGoWhileGenerationsChange) {
  Put(kCurrent, CurrentRecord(kA, kSecret));
  std::atomic<int> invalidations{0}, registered{0}, refusedAfterRevoke{0};
  SetGenerationInvalidationHook([&] { ++invalidations; });
  std::atomic<bool> stop{false};

  std::vector<std::thread> connections;
  for (int t = 0; t < 4; ++t) {
    connections.emplace_back([&, t] {
      const ByteVector& client = t % 2 == 0 ? kA : kB;
      for (int round = 0; round < 40; ++round) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        const std::string id = "conn-" + std::to_string(t) + "-" + std::to_string(round);
        if (RegisterAuthenticatedConnection(id, ends[0], client, store)) {
          ++registered;
          for (int command = 0; command < 3; ++command) {
            if (!BeginProtectedConnection(id)) {
              ++refusedAfterRevoke;
              // Refused means revoked, and a revoked connection has been shut down: by
              // the revocation when idle, by the end of its command when in flight.
              char byte = 0;
              EXPECT_EQ(::recv(ends[1], &byte, 1, MSG_DONTWAIT), 0) << id;
              break;
            }
            if (EndProtectedConnection(id)) (void)::shutdown(ends[0], SHUT_RDWR);
          }
        }
        // The record goes before the socket closes.
        UnregisterAuthenticatedConnection(id);
        ::close(ends[0]);
        ::close(ends[1]);
      }
    });
  }
  int generationRounds = 0;
  std::thread generations([&] {
    for (int round = 0; round < 2 || !stop.load(); ++round, ++generationRounds) {
      const ByteVector& next = round % 2 == 0 ? kB : kA;
      std::lock_guard<std::recursive_mutex> held(gGenerationLock);
      // As the candidate proof run does: a store write, then the revocation, under the lock.
      ASSERT_EQ(store.writePending(false, CurrentRecord(next, kSecret)), QVStoreStatus::kOK);
      RevokeOldGeneration(next);
    }
  });
  for (auto& t : connections) t.join();
  stop = true;
  generations.join();

  // Every generation change invalidates exactly once.
  EXPECT_EQ(invalidations.load(), generationRounds);
  EXPECT_GT(registered.load(), 0);
  std::lock_guard<std::recursive_mutex> lock(gGenerationLock);
  EXPECT_TRUE(gAuthenticatedConnections.empty());
}

TEST_F(AuthConcurrency, StoreOperationsNeverSeeAHalfWrittenItem) {
  Put(kCurrent, CurrentRecord(kA, kSecret));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        switch (t) {
          case 0:
            if (store.writePending(true, PendingRecord(round % 2 ? kA : kB, kSecret, kExpiry)) != QVStoreStatus::kOK) ++bad;
            break;
          case 1: {
            const QVStoreStatus s = store.promotePendingClientID(kB, kSecret, 1);
            if (s != QVStoreStatus::kOK && s != QVStoreStatus::kNone) ++bad;
            break;
          }
          case 2: {
            QVStoreStatus cleanup = QVStoreStatus::kUnavailable;
            (void)store.registerAuthenticatedClientID(kA, [] {}, &cleanup);
            if (cleanup == QVStoreStatus::kInvalid) ++bad;
            break;
          }
          default: {
            qv::foundation::Secret raw;
            const QVStoreStatus s = store.readPending(t == 3, &raw);
            if (s != QVStoreStatus::kOK && s != QVStoreStatus::kNone) ++bad;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
