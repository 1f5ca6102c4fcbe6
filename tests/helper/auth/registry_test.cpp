/*
 * Tests the registry of authenticated connections: RegisterAuthenticatedConnection admits a
 * connection only when the store's current record names the given client, BeginProtectedConnection
 * and EndProtectedConnection bracket one command, and RevokeOldGeneration marks the records of
 * every other client revoked. Revocation shuts down idle sockets at once and leaves in-flight ones
 * to end their command. The fixture reads gAuthenticatedConnections directly under
 * gGenerationLock, and it clears that map and the invalidation hook before and after each test so
 * no record carries over. Each connection is a socket pair: the registry holds the server end, and
 * the test reads the client end to learn whether a shutdown happened.
 */
#include "helper/auth/registry.h"

#include "tests/helper/auth/auth_test_support.h"
#include "tests/support/socket_pair.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using qv::platform::KeychainOperation;
using qv::test::SocketPair;
using qv::testing::ByteVector;
using qv::testing::CurrentRecord;
using qv::testing::PendingRecord;
using namespace qv::testing::auth_values;

// The server end is the connection's socket as the registry knows it; the test
// watches the client end.
SocketPair Connection() {
  // EXPECT rather than ASSERT because gtest allows ASSERT only in functions returning void; a bad
  // pair still fails the test.
  SocketPair pair = SocketPair::Make();
  EXPECT_TRUE(pair.server.valid());
  return pair;
}

// True once the connection's end was shut down: the peer reads end-of-file at once.
bool ShutDown(const SocketPair& pair) {
  char c;
  // MSG_DONTWAIT keeps the check from blocking: 0 is end-of-file after a shutdown, EAGAIN means
  // the socket is open with nothing to read, and any data or other error fails the expectation.
  const ssize_t n = ::recv(pair.client.get(), &c, 1, MSG_DONTWAIT);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == EAGAIN)) << n << " " << errno;
  return n == 0;
}

class RegistryTest : public qv::testing::StoreFixture {
 protected:
  // Reset runs both before and after each test, so a test that fails halfway leaves no records or
  // hook behind.
  RegistryTest() { Reset(); }
  ~RegistryTest() override { Reset(); }
  static void Reset() {
    // A recursive mutex lets the same thread lock it again, which one test relies on when it calls
    // RevokeOldGeneration while already holding it.
    std::lock_guard<std::recursive_mutex> lock(gGenerationLock);
    gAuthenticatedConnections.clear();
    SetGenerationInvalidationHook(nullptr);
  }
  static bool Has(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(gGenerationLock);
    return gAuthenticatedConnections.count(id) == 1;
  }
  // Returns a reference into the map; at() throws when the id is absent, which fails the test
  // instead of reading garbage.
  static QVAuthenticatedConnection& Record(const std::string& id) {
    std::lock_guard<std::recursive_mutex> lock(gGenerationLock);
    return gAuthenticatedConnections.at(id);
  }
};

TEST_F(RegistryTest, RegistersOnlyTheCurrentCredentialsClient) {
  SocketPair s = Connection();
  // With no current record in the store, registration is refused.
  EXPECT_FALSE(RegisterAuthenticatedConnection("conn-a", s.server.get(), kID, store));
  EXPECT_FALSE(Has("conn-a"));

  // A current record for another client is refused as well.
  Put(kCurrent, CurrentRecord(kOtherID, kSecret));
  EXPECT_FALSE(RegisterAuthenticatedConnection("conn-a", s.server.get(), kID, store));
  EXPECT_FALSE(Has("conn-a"));

  // Replaces the current record with one for kID, and a pending copy is added so the test can see
  // registration remove it.
  ASSERT_EQ(keychain->update(kService, kCurrent, CurrentRecord(kID, kSecret)), qv::platform::KeychainStatus::kSuccess);
  Put(kPending, PendingRecord(kID, kSecret, kExpiry));
  EXPECT_TRUE(RegisterAuthenticatedConnection("conn-a", s.server.get(), kID, store));
  ASSERT_TRUE(Has("conn-a"));
  const auto& r = Record("conn-a");
  EXPECT_EQ(r.fd, s.server.get());
  EXPECT_EQ(qv::testing::ToVector(r.clientID), kID);
  // A fresh record is idle and not revoked.
  EXPECT_FALSE(r.inFlight);
  EXPECT_FALSE(r.revoked);
  // The pending copy of the credential just proven is gone.
  EXPECT_EQ(Get(kPending), std::nullopt);
}

TEST_F(RegistryTest, AnUnreadableStoreRegistersNothing) {
  Put(kCurrent, CurrentRecord(kID, kSecret));
  // The store holds the right record, but every read of it fails, and that failure refuses
  // registration.
  FailOn(KeychainOperation::kCopyMatching);
  SocketPair s = Connection();
  EXPECT_FALSE(RegisterAuthenticatedConnection("conn-a", s.server.get(), kID, store));
  EXPECT_FALSE(Has("conn-a"));
}

TEST_F(RegistryTest, ProtectedSectionBrackets) {
  Put(kCurrent, CurrentRecord(kID, kSecret));
  SocketPair s = Connection();
  ASSERT_TRUE(RegisterAuthenticatedConnection("conn-a", s.server.get(), kID, store));
  // Begin returns true when the command may run; End returns true when the caller must shut the
  // connection down, which is false for a record still valid.
  EXPECT_TRUE(BeginProtectedConnection("conn-a"));
  EXPECT_TRUE(Record("conn-a").inFlight);
  EXPECT_FALSE(EndProtectedConnection("conn-a"));
  EXPECT_FALSE(Record("conn-a").inFlight);

  // An unknown id may start nothing, and ending it asks for a shutdown.
  EXPECT_FALSE(BeginProtectedConnection("unknown"));
  EXPECT_TRUE(EndProtectedConnection("unknown"));

  // A record removed while its command ran asks for a shutdown.
  EXPECT_TRUE(BeginProtectedConnection("conn-a"));
  // Unregistering removes the record at once, even mid-command.
  UnregisterAuthenticatedConnection("conn-a");
  EXPECT_FALSE(Has("conn-a"));
  EXPECT_TRUE(EndProtectedConnection("conn-a"));
  // A second unregister of the same id finds nothing and changes nothing.
  UnregisterAuthenticatedConnection("conn-a");  // nothing left: harmless
}

TEST_F(RegistryTest, RevocationCutsOffOtherClientsOnly) {
  // a1 and a2 are connections of the client kID, b-idle and b-busy of kOtherID.
  SocketPair a1 = Connection(), a2 = Connection(), bIdle = Connection(), bBusy = Connection();
  Put(kCurrent, CurrentRecord(kID, kSecret));
  ASSERT_TRUE(RegisterAuthenticatedConnection("a1", a1.server.get(), kID, store));
  ASSERT_TRUE(RegisterAuthenticatedConnection("a2", a2.server.get(), kID, store));
  // a1 and a2 were registered while kID was current; switching the current record to kOtherID lets
  // the b connections register beside them.
  ASSERT_EQ(keychain->update(kService, kCurrent, CurrentRecord(kOtherID, kSecret)), qv::platform::KeychainStatus::kSuccess);
  ASSERT_TRUE(RegisterAuthenticatedConnection("b-idle", bIdle.server.get(), kOtherID, store));
  ASSERT_TRUE(RegisterAuthenticatedConnection("b-busy", bBusy.server.get(), kOtherID, store));
  // One connection of each client is mid-command when the revocation comes.
  ASSERT_TRUE(BeginProtectedConnection("b-busy"));
  ASSERT_TRUE(BeginProtectedConnection("a2"));
  int invalidations = 0;
  // The hook counts invalidations; Reset clears it after the test.
  SetGenerationInvalidationHook([&] { ++invalidations; });

  // The argument is the client to keep: every record of any other client is revoked, and the hook
  // fires once for this one call.
  RevokeOldGeneration(kID);

  EXPECT_EQ(invalidations, 1);
  // The idle revoked connection is shut down at once; the busy one is not.
  EXPECT_TRUE(ShutDown(bIdle));
  EXPECT_FALSE(ShutDown(bBusy));  // finishes its command first
  EXPECT_FALSE(ShutDown(a1));
  EXPECT_FALSE(ShutDown(a2));
  EXPECT_TRUE(Record("b-idle").revoked);
  EXPECT_TRUE(Record("b-busy").revoked);
  EXPECT_FALSE(Record("a1").revoked);
  EXPECT_FALSE(Record("a2").revoked);
  EXPECT_TRUE(Record("a2").inFlight);

  // The busy connection learns at the end of its command, and may start no other.
  EXPECT_TRUE(EndProtectedConnection("b-busy"));
  // A revoked record refuses any new command, whether it was idle or busy when revoked.
  EXPECT_FALSE(BeginProtectedConnection("b-busy"));
  EXPECT_FALSE(BeginProtectedConnection("b-idle"));
  EXPECT_FALSE(EndProtectedConnection("a2"));
  EXPECT_TRUE(BeginProtectedConnection("a1"));
  // Revoked records stay until their connections end, and never come back.
  RevokeOldGeneration(kOtherID);
  EXPECT_TRUE(Record("b-idle").revoked);
  EXPECT_TRUE(Record("a1").revoked);
  EXPECT_FALSE(ShutDown(a1));  // in flight
  EXPECT_TRUE(ShutDown(a2));
}

TEST_F(RegistryTest, RevocationWithoutARouterAndUnderTheHeldLock) {
  Put(kCurrent, CurrentRecord(kOtherID, kSecret));
  SocketPair b = Connection();
  ASSERT_TRUE(RegisterAuthenticatedConnection("b", b.server.get(), kOtherID, store));
  {
    // The candidate proof run holds the lock while it revokes.
    std::lock_guard<std::recursive_mutex> held(gGenerationLock);
    // The test thread already holds the lock and RevokeOldGeneration takes it again; the hook is
    // null here since Reset cleared it, and revocation still marks and shuts down.
    RevokeOldGeneration(kID);
  }
  EXPECT_TRUE(Record("b").revoked);
  EXPECT_TRUE(ShutDown(b));
}

TEST_F(RegistryTest, ARegistrationReplacesTheRecordOfItsConnection) {
  Put(kCurrent, CurrentRecord(kID, kSecret));
  SocketPair first = Connection(), second = Connection();
  ASSERT_TRUE(RegisterAuthenticatedConnection("c", first.server.get(), kID, store));
  ASSERT_TRUE(BeginProtectedConnection("c"));
  // Registering the same id again while its command runs replaces the whole record.
  ASSERT_TRUE(RegisterAuthenticatedConnection("c", second.server.get(), kID, store));
  // The lock is held to the end of the test so the three reads see one state of the map.
  std::lock_guard<std::recursive_mutex> lock(gGenerationLock);
  EXPECT_EQ(gAuthenticatedConnections.size(), 1u);
  EXPECT_EQ(gAuthenticatedConnections.at("c").fd, second.server.get());
  // The replacement starts idle, so the in-flight mark of the old socket is gone.
  EXPECT_FALSE(gAuthenticatedConnections.at("c").inFlight);
}

}  // namespace
