#include "helper/auth/registry.h"

#include "tests/helper/auth/auth_test_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using qv::platform::KeychainOperation;
using qv::testing::ByteVector;
using qv::testing::CurrentRecord;
using qv::testing::Fill;
using qv::testing::PendingRecord;

const ByteVector kA = Fill(16, 0x10);
const ByteVector kB = Fill(16, 0x30);
const ByteVector kSecret = Fill(32, 0xa0);

// One end is the connection's socket as the registry knows it; the test watches the other.
struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  ~SocketPair() {
    ::close(ends[0]);
    ::close(ends[1]);
  }
  int connection() const { return ends[0]; }
  // True once the connection's end was shut down: the peer reads end-of-file at once.
  bool shutDown() const {
    char c;
    const ssize_t n = ::recv(ends[1], &c, 1, MSG_DONTWAIT);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EAGAIN)) << n << " " << errno;
    return n == 0;
  }
};

class RegistryTest : public qv::testing::StoreFixture {
 protected:
  RegistryTest() { Reset(); }
  ~RegistryTest() override { Reset(); }
  static void Reset() {
    std::lock_guard<std::recursive_mutex> lock(gGenerationLock);
    gAuthenticatedConnections.clear();
    SetGenerationInvalidationHook(nullptr);
  }
  static bool Has(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(gGenerationLock);
    return gAuthenticatedConnections.count(id) == 1;
  }
  static QVAuthenticatedConnection& Record(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(gGenerationLock);
    return gAuthenticatedConnections.at(id);
  }
};

TEST_F(RegistryTest, RegistersOnlyTheCurrentCredentialsClient) {
  SocketPair s;
  EXPECT_FALSE(RegisterAuthenticatedConnection("conn-a", s.connection(), kA, store));
  EXPECT_FALSE(Has("conn-a"));

  Put(kCurrent, CurrentRecord(kB, kSecret));
  EXPECT_FALSE(RegisterAuthenticatedConnection("conn-a", s.connection(), kA, store));
  EXPECT_FALSE(Has("conn-a"));

  ASSERT_EQ(keychain->update(kService, kCurrent, CurrentRecord(kA, kSecret)), qv::platform::KeychainStatus::kSuccess);
  Put(kPending, PendingRecord(kA, kSecret, 1'800'000'000));
  EXPECT_TRUE(RegisterAuthenticatedConnection("conn-a", s.connection(), kA, store));
  ASSERT_TRUE(Has("conn-a"));
  const auto& r = Record("conn-a");
  EXPECT_EQ(r.fd, s.connection());
  EXPECT_EQ(qv::testing::ToVector(r.clientID), kA);
  EXPECT_FALSE(r.inFlight);
  EXPECT_FALSE(r.revoked);
  // The pending copy of the credential just proven is gone.
  EXPECT_EQ(Get(kPending), std::nullopt);
}

TEST_F(RegistryTest, AnUnreadableStoreRegistersNothing) {
  Put(kCurrent, CurrentRecord(kA, kSecret));
  FailOn(KeychainOperation::kCopyMatching);
  SocketPair s;
  EXPECT_FALSE(RegisterAuthenticatedConnection("conn-a", s.connection(), kA, store));
  EXPECT_FALSE(Has("conn-a"));
}

TEST_F(RegistryTest, ProtectedSectionBrackets) {
  Put(kCurrent, CurrentRecord(kA, kSecret));
  SocketPair s;
  ASSERT_TRUE(RegisterAuthenticatedConnection("conn-a", s.connection(), kA, store));
  EXPECT_TRUE(BeginProtectedConnection("conn-a"));
  EXPECT_TRUE(Record("conn-a").inFlight);
  EXPECT_FALSE(EndProtectedConnection("conn-a"));
  EXPECT_FALSE(Record("conn-a").inFlight);

  EXPECT_FALSE(BeginProtectedConnection("unknown"));
  EXPECT_TRUE(EndProtectedConnection("unknown"));

  // A record removed while its command ran asks for a shutdown.
  EXPECT_TRUE(BeginProtectedConnection("conn-a"));
  UnregisterAuthenticatedConnection("conn-a");
  EXPECT_FALSE(Has("conn-a"));
  EXPECT_TRUE(EndProtectedConnection("conn-a"));
  UnregisterAuthenticatedConnection("conn-a");  // nothing left: harmless
}

TEST_F(RegistryTest, RevocationCutsOffOtherClientsOnly) {
  SocketPair a1, a2, bIdle, bBusy;
  Put(kCurrent, CurrentRecord(kA, kSecret));
  ASSERT_TRUE(RegisterAuthenticatedConnection("a1", a1.connection(), kA, store));
  ASSERT_TRUE(RegisterAuthenticatedConnection("a2", a2.connection(), kA, store));
  ASSERT_EQ(keychain->update(kService, kCurrent, CurrentRecord(kB, kSecret)), qv::platform::KeychainStatus::kSuccess);
  ASSERT_TRUE(RegisterAuthenticatedConnection("b-idle", bIdle.connection(), kB, store));
  ASSERT_TRUE(RegisterAuthenticatedConnection("b-busy", bBusy.connection(), kB, store));
  ASSERT_TRUE(BeginProtectedConnection("b-busy"));
  ASSERT_TRUE(BeginProtectedConnection("a2"));
  int invalidations = 0;
  SetGenerationInvalidationHook([&] { ++invalidations; });

  RevokeOldGeneration(kA);

  EXPECT_EQ(invalidations, 1);
  EXPECT_TRUE(bIdle.shutDown());
  EXPECT_FALSE(bBusy.shutDown());  // finishes its command first
  EXPECT_FALSE(a1.shutDown());
  EXPECT_FALSE(a2.shutDown());
  EXPECT_TRUE(Record("b-idle").revoked);
  EXPECT_TRUE(Record("b-busy").revoked);
  EXPECT_FALSE(Record("a1").revoked);
  EXPECT_FALSE(Record("a2").revoked);
  EXPECT_TRUE(Record("a2").inFlight);

  // The busy connection learns at the end of its command, and may start no other.
  EXPECT_TRUE(EndProtectedConnection("b-busy"));
  EXPECT_FALSE(BeginProtectedConnection("b-busy"));
  EXPECT_FALSE(BeginProtectedConnection("b-idle"));
  EXPECT_FALSE(EndProtectedConnection("a2"));
  EXPECT_TRUE(BeginProtectedConnection("a1"));
  // Revoked records stay until their connections end, and never come back.
  RevokeOldGeneration(kB);
  EXPECT_TRUE(Record("b-idle").revoked);
  EXPECT_TRUE(Record("a1").revoked);
  EXPECT_FALSE(a1.shutDown());  // in flight
  EXPECT_TRUE(a2.shutDown());
}

TEST_F(RegistryTest, RevocationWithoutARouterAndUnderTheHeldLock) {
  Put(kCurrent, CurrentRecord(kB, kSecret));
  SocketPair b;
  ASSERT_TRUE(RegisterAuthenticatedConnection("b", b.connection(), kB, store));
  {
    // The candidate proof run holds the lock while it revokes.
    std::lock_guard<std::recursive_mutex> held(gGenerationLock);
    RevokeOldGeneration(kA);
  }
  EXPECT_TRUE(Record("b").revoked);
  EXPECT_TRUE(b.shutDown());
}

TEST_F(RegistryTest, ARegistrationReplacesTheRecordOfItsConnection) {
  Put(kCurrent, CurrentRecord(kA, kSecret));
  SocketPair first, second;
  ASSERT_TRUE(RegisterAuthenticatedConnection("c", first.connection(), kA, store));
  ASSERT_TRUE(BeginProtectedConnection("c"));
  ASSERT_TRUE(RegisterAuthenticatedConnection("c", second.connection(), kA, store));
  std::lock_guard<std::recursive_mutex> lock(gGenerationLock);
  EXPECT_EQ(gAuthenticatedConnections.size(), 1u);
  EXPECT_EQ(gAuthenticatedConnections.at("c").fd, second.connection());
  EXPECT_FALSE(gAuthenticatedConnections.at("c").inFlight);
}

}  // namespace
