// Connection threads, revocations and store operations at once. Run under
// ThreadSanitizer as well, which also reports lock-order inversions.
#include "helper/auth/candidate_session.h"
#include "helper/auth/registry.h"

#include "tests/helper/auth/auth_test_support.h"
#include "tests/support/socket_pair.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using qv::test::SocketPair;
using qv::testing::ByteVector;
using qv::testing::CurrentRecord;
using qv::testing::PendingRecord;
using namespace qv::testing::auth_values;

class AuthConcurrency : public qv::testing::StoreFixture {
 protected:
  ~AuthConcurrency() override {
    std::lock_guard<std::recursive_mutex> lock(gGenerationLock);
    gAuthenticatedConnections.clear();
    SetGenerationInvalidationHook(nullptr);
  }
};

TEST_F(AuthConcurrency, ConnectionsComeAndGoWhileGenerationsChange) {
  Put(kCurrent, CurrentRecord(kID, kSecret));
  std::atomic<int> invalidations{0}, registered{0}, refusedAfterRevoke{0};
  SetGenerationInvalidationHook([&] { ++invalidations; });
  std::atomic<bool> stop{false};

  std::vector<std::thread> connections;
  for (int t = 0; t < 4; ++t) {
    connections.emplace_back([&, t] {
      const ByteVector& client = t % 2 == 0 ? kID : kOtherID;
      for (int round = 0; round < 40; ++round) {
        const SocketPair pair = SocketPair::Make();
        ASSERT_TRUE(pair.server.valid());
        const std::string id = "conn-" + std::to_string(t) + "-" + std::to_string(round);
        if (RegisterAuthenticatedConnection(id, pair.server.get(), client, store)) {
          ++registered;
          for (int command = 0; command < 3; ++command) {
            if (!BeginProtectedConnection(id)) {
              ++refusedAfterRevoke;
              // Refused means revoked, and a revoked connection has been shut down: by
              // the revocation when idle, by the end of its command when in flight.
              char byte = 0;
              EXPECT_EQ(::recv(pair.client.get(), &byte, 1, MSG_DONTWAIT), 0) << id;
              break;
            }
            if (EndProtectedConnection(id)) (void)::shutdown(pair.server.get(), SHUT_RDWR);
          }
        }
        // The record goes before the socket closes (the pair closes at the end of the round).
        UnregisterAuthenticatedConnection(id);
      }
    });
  }
  int generationRounds = 0;
  std::thread generations([&] {
    for (int round = 0; round < 2 || !stop.load(); ++round, ++generationRounds) {
      const ByteVector& next = round % 2 == 0 ? kOtherID : kID;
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
  Put(kCurrent, CurrentRecord(kID, kSecret));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        switch (t) {
          case 0:
            if (store.writePending(true, PendingRecord(round % 2 ? kID : kOtherID, kSecret, kExpiry)) != QVStoreStatus::kOK) ++bad;
            break;
          case 1: {
            const QVStoreStatus s = store.promotePendingClientID(kOtherID, kSecret, 1);
            if (s != QVStoreStatus::kOK && s != QVStoreStatus::kNone) ++bad;
            break;
          }
          case 2: {
            QVStoreStatus cleanup = QVStoreStatus::kUnavailable;
            (void)store.registerAuthenticatedClientID(kID, [] {}, &cleanup);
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
