/*
 * Tests for QVLocalAuthStoreDev, which keeps one current and one pending credential record as two
 * items under a fixed keychain service. Reads and writes check the record's kind before trusting
 * or replacing it. Any keychain failure, including a lock held by another process, is reported as
 * kUnavailable. A pending record is promoted to current only before its expiry, and registration
 * removes a pending copy only when it matches the current credential. The fixture's Put and Get
 * reach the keychain directly, so each test checks the stored bytes as well as the status
 * returned.
 */
#include "helper/auth/local_auth_store.h"

#include "tests/helper/auth/auth_test_support.h"
#include "tests/platform/keychain/lock_holder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using qv::foundation::Secret;
using qv::platform::KeychainOperation;
using qv::platform::KeychainStatus;
using qv::testing::ByteVector;
using qv::testing::CurrentRecord;
using qv::testing::Fill;
using qv::testing::PendingRecord;
using qv::testing::ToVector;
using namespace qv::testing::auth_values;

// Thirty-two bytes of 0x50, used wherever a test needs a second secret for the stored credential.
const ByteVector kOtherSecret = Fill(32, 0x50);

class StoreTest : public qv::testing::StoreFixture {};

// Each write lands under its own literal account name, so the current and pending slots never
// share an item.
TEST_F(StoreTest, UsesTheFixedServiceAndAccountNames) {
  EXPECT_EQ(QVLocalAuthStoreDev::kService, "com.qvtalvern.plugin.prod.local-auth.v1");
  EXPECT_EQ(store.writePending(false, CurrentRecord(kID, kSecret)), QVStoreStatus::kOK);
  EXPECT_EQ(store.writePending(true, PendingRecord(kOtherID, kOtherSecret, kExpiry)), QVStoreStatus::kOK);
  EXPECT_EQ(Get("local-auth-current"), CurrentRecord(kID, kSecret));
  EXPECT_EQ(Get("local-auth-pending"), PendingRecord(kOtherID, kOtherSecret, kExpiry));
}

// Each row sets up one slot, optionally makes every keychain call fail, and checks both the status
// and what happens to the output buffer.
TEST_F(StoreTest, ReadStatuses) {
  const struct {
    const char* why;
    bool pending;
    std::optional<ByteVector> item;
    bool failKeychain;
    QVStoreStatus expected;
  } cases[] = {
      {"no current item", false, std::nullopt, false, QVStoreStatus::kNone},
      {"no pending item", true, std::nullopt, false, QVStoreStatus::kNone},
      {"valid current", false, CurrentRecord(kID, kSecret), false, QVStoreStatus::kOK},
      {"valid pending", true, PendingRecord(kID, kSecret, kExpiry), false, QVStoreStatus::kOK},
      {"53-byte current", false, ByteVector(53, 1), false, QVStoreStatus::kInvalid},
      {"pending record as current", false, PendingRecord(kID, kSecret, kExpiry), false,
       QVStoreStatus::kInvalid},
      {"current record as pending", true, CurrentRecord(kID, kSecret), false, QVStoreStatus::kInvalid},
      {"PROD record", false, ToVector(QVLAEncodeCurrent(2, kID, kSecret)), false, QVStoreStatus::kInvalid},
      {"empty item", false, ByteVector{}, false, QVStoreStatus::kInvalid},
      {"keychain failure", false, CurrentRecord(kID, kSecret), true, QVStoreStatus::kUnavailable},
  };
  // The cases build their own store instead of using the fixture's, so an item added for one case
  // cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    qv::testing::TempHome home;
    auto hooks = std::make_shared<qv::platform::KeychainTestHooks>();
    auto k = std::make_shared<qv::platform::FileKeychain>(home.path(), hooks);
    QVLocalAuthStoreDev s(k);
    // The item is stored in the slot being read, so a record of the other kind is refused by its
    // content, not because it is missing.
    const std::string_view account = c.pending ? kPending : kCurrent;
    if (c.item) {
      ASSERT_EQ(k->add(kService, account, *c.item), KeychainStatus::kSuccess);
    }
    // From here on every keychain operation answers kIO, so the read must turn a stored, valid
    // record into kUnavailable.
    if (c.failKeychain) hooks->beforeOperation = [](KeychainOperation) { return KeychainStatus::kIO; };
    // The buffer starts holding three bytes so the test can tell a cleared buffer from one that
    // was never touched.
    Secret data(ByteVector{1, 2, 3});
    EXPECT_EQ(s.readPending(c.pending, &data), c.expected);
    if (c.expected == QVStoreStatus::kOK) {
      EXPECT_EQ(ToVector(data), *c.item);
    } else {
      EXPECT_EQ(data.size(), 0u);  // cleared, never half-filled
    }
    // A null output pointer gives the same status, so callers can check a slot without receiving
    // its bytes.
    EXPECT_EQ(s.readPending(c.pending, nullptr), c.expected);
  }
}

// The second write finds a valid item already in place and replaces it; the other slot stays
// empty.
TEST_F(StoreTest, WriteAddsThenUpdatesAValidItem) {
  EXPECT_EQ(store.writePending(true, PendingRecord(kID, kSecret, kExpiry)), QVStoreStatus::kOK);
  EXPECT_EQ(store.writePending(true, PendingRecord(kOtherID, kOtherSecret, kExpiry + 1)), QVStoreStatus::kOK);
  EXPECT_EQ(Get(kPending), PendingRecord(kOtherID, kOtherSecret, kExpiry + 1));
  EXPECT_EQ(Get(kCurrent), std::nullopt);
}

// The three cases are a wrong length, a current record in the pending slot, and a foreign
// encoding; each makes the write answer kInvalid and leaves the item's bytes as they were.
TEST_F(StoreTest, AMalformedItemIsNeverOverwritten) {
  for (const ByteVector& malformed : {ByteVector(61, 7), CurrentRecord(kID, kSecret),
                                      ToVector(QVLAEncodePending(2, kID, kSecret, kExpiry))}) {
    (void)keychain->remove(kService, kPending);
    Put(kPending, malformed);
    EXPECT_EQ(store.writePending(true, PendingRecord(kID, kSecret, kExpiry)), QVStoreStatus::kInvalid);
    EXPECT_EQ(Get(kPending), malformed);
  }
}

// The operation counter is unchanged afterwards, which shows that a record of the wrong kind, a
// foreign encoding or an empty buffer is rejected before any keychain call.
TEST_F(StoreTest, ARecordOfTheWrongKindIsRefusedBeforeTheKeychain) {
  const int before = operations.load();
  EXPECT_EQ(store.writePending(true, CurrentRecord(kID, kSecret)), QVStoreStatus::kInvalid);
  EXPECT_EQ(store.writePending(false, PendingRecord(kID, kSecret, kExpiry)), QVStoreStatus::kInvalid);
  EXPECT_EQ(store.writePending(false, ToVector(QVLAEncodeCurrent(2, kID, kSecret))), QVStoreStatus::kInvalid);
  EXPECT_EQ(store.writePending(false, ByteVector{}), QVStoreStatus::kInvalid);
  EXPECT_EQ(operations.load(), before);
}

// Failures are cleared between the two operations so that each loop pass fails at exactly one step
// of the write.
TEST_F(StoreTest, KeychainFailuresBecomeUnavailable) {
  for (KeychainOperation op : {KeychainOperation::kCopyMatching, KeychainOperation::kAdd}) {
    StoreTest::failures.clear();
    FailOn(op);
    EXPECT_EQ(store.writePending(false, CurrentRecord(kID, kSecret)), QVStoreStatus::kUnavailable);
  }
  failures.clear();
  Put(kCurrent, CurrentRecord(kID, kSecret));
  // The update that replaces an existing item fails with kDuplicateItem; this still counts as
  // kUnavailable, and the earlier record stays in place.
  FailOn(KeychainOperation::kUpdate, KeychainStatus::kDuplicateItem);
  EXPECT_EQ(store.writePending(false, CurrentRecord(kOtherID, kSecret)), QVStoreStatus::kUnavailable);
  EXPECT_EQ(Get(kCurrent), CurrentRecord(kID, kSecret));
}

// LockHolder takes an exclusive lock on the keychain folder, and the store's keychain gives up
// after 200 ms, so every operation answers instead of blocking.
TEST_F(StoreTest, AKeychainLockedByAnotherProcessIsUnavailableUntilItIsLetGo) {
  Put(kCurrent, CurrentRecord(kID, kSecret));
  QVLocalAuthStoreDev waiting(std::make_shared<qv::platform::FileKeychain>(
      home.path(), nullptr, std::chrono::milliseconds(200)));
  qv::testing::LockHolder holder(home.folder(), LOCK_EX);
  EXPECT_EQ(waiting.readPending(false, nullptr), QVStoreStatus::kUnavailable);
  EXPECT_EQ(waiting.writePending(true, PendingRecord(kID, kSecret, kExpiry)),
            QVStoreStatus::kUnavailable);
  EXPECT_EQ(waiting.promotePendingClientID(kID, kSecret, kExpiry - 1), QVStoreStatus::kUnavailable);
  QVStoreStatus cleanup = QVStoreStatus::kOK;
  bool ran = false;
  // Registration returns false without running the callback, and the clean-up status reports
  // kUnavailable.
  EXPECT_FALSE(waiting.registerAuthenticatedClientID(kID, [&] { ran = true; }, &cleanup));
  EXPECT_FALSE(ran);
  EXPECT_EQ(cleanup, QVStoreStatus::kUnavailable);
  // The store's own lock is free again once the operation has answered.
  EXPECT_TRUE(std::async(std::launch::async, [&] { return waiting.lock().owns_lock(); }).get());
  holder.Release();
  EXPECT_EQ(waiting.readPending(false, nullptr), QVStoreStatus::kOK);
  EXPECT_EQ(waiting.writePending(true, PendingRecord(kID, kSecret, kExpiry)), QVStoreStatus::kOK);
}

// A keychain that claims success for updates it never makes.
class LyingKeychain final : public qv::platform::Keychain {
 public:
  explicit LyingKeychain(std::shared_ptr<qv::platform::Keychain> real) : real_(std::move(real)) {}
  KeychainStatus copyMatching(std::string_view s, std::string_view a, Secret* d) override {
    return real_->copyMatching(s, a, d);
  }
  KeychainStatus add(std::string_view s, std::string_view a, std::span<const std::uint8_t> d) override {
    return real_->add(s, a, d);
  }
  KeychainStatus update(std::string_view, std::string_view, std::span<const std::uint8_t>) override {
    return KeychainStatus::kSuccess;
  }
  KeychainStatus remove(std::string_view s, std::string_view a) override { return real_->remove(s, a); }

 private:
  std::shared_ptr<qv::platform::Keychain> real_;
};

// The first write has no existing item and goes through add, so it reads back correctly. The
// second needs an update, which the wrapper drops, so the read-back finds the old record and the
// write answers kUnavailable.
TEST_F(StoreTest, AWriteThatDoesNotReadBackIsUnavailable) {
  QVLocalAuthStoreDev lying(std::make_shared<LyingKeychain>(keychain));
  EXPECT_EQ(lying.writePending(false, CurrentRecord(kID, kSecret)), QVStoreStatus::kOK);
  EXPECT_EQ(lying.writePending(false, CurrentRecord(kOtherID, kSecret)), QVStoreStatus::kUnavailable);
}

// Promotion needs the time passed in to be strictly before the expiry: at kExpiry and at kExpiry +
// 1 it answers kNone and writes nothing, while at kExpiry - 1 it copies the credential into the
// current slot.
TEST_F(StoreTest, PromotionHonoursTheExpiryToTheSecond) {
  Put(kPending, PendingRecord(kID, kSecret, kExpiry));
  EXPECT_EQ(store.promotePendingClientID(kID, kSecret, kExpiry), QVStoreStatus::kNone);
  EXPECT_EQ(Get(kCurrent), std::nullopt);
  EXPECT_EQ(store.promotePendingClientID(kID, kSecret, kExpiry + 1), QVStoreStatus::kNone);
  EXPECT_EQ(Get(kCurrent), std::nullopt);
  EXPECT_EQ(store.promotePendingClientID(kID, kSecret, kExpiry - 1), QVStoreStatus::kOK);
  EXPECT_EQ(Get(kCurrent), CurrentRecord(kID, kSecret));
  EXPECT_EQ(Get(kPending), PendingRecord(kID, kSecret, kExpiry));  // left for clean-up
}

// A missing pending item, or one whose client ID or secret differs from the arguments, gives
// kNone; a malformed current or pending item gives kInvalid; a failing read gives kUnavailable.
TEST_F(StoreTest, PromotionRefusals) {
  EXPECT_EQ(store.promotePendingClientID(kID, kSecret, 1), QVStoreStatus::kNone);
  Put(kPending, PendingRecord(kID, kSecret, kExpiry));
  EXPECT_EQ(store.promotePendingClientID(kOtherID, kSecret, 1), QVStoreStatus::kNone);
  EXPECT_EQ(store.promotePendingClientID(kID, kOtherSecret, 1), QVStoreStatus::kNone);
  EXPECT_EQ(Get(kCurrent), std::nullopt);
  // A malformed current item blocks the write.
  Put(kCurrent, ByteVector(54, 0));
  EXPECT_EQ(store.promotePendingClientID(kID, kSecret, 1), QVStoreStatus::kInvalid);
  EXPECT_EQ(Get(kCurrent), ByteVector(54, 0));
  ASSERT_EQ(keychain->remove(kService, kCurrent), KeychainStatus::kSuccess);
  // With the current slot emptied again, the pending item is overwritten with 62 malformed bytes,
  // so this time it is the pending record that is refused.
  ASSERT_EQ(keychain->update(kService, kPending, ByteVector(62, 0)), KeychainStatus::kSuccess);
  EXPECT_EQ(store.promotePendingClientID(kID, kSecret, 1), QVStoreStatus::kInvalid);
  FailOn(KeychainOperation::kCopyMatching);
  EXPECT_EQ(store.promotePendingClientID(kID, kSecret, 1), QVStoreStatus::kUnavailable);
}

// The callback runs only when the current record names the given client. Without such a record,
// registration answers false and the clean-up status is kUnavailable.
TEST_F(StoreTest, RegistrationRunsOnlyForTheCurrentClientAndRemovesItsPendingCopy) {
  int ran = 0;
  auto registration = [&] { ++ran; };
  QVStoreStatus cleanup = QVStoreStatus::kOK;

  // No current item, then a current item of another client.
  EXPECT_FALSE(store.registerAuthenticatedClientID(kID, registration, &cleanup));
  EXPECT_EQ(cleanup, QVStoreStatus::kUnavailable);
  Put(kCurrent, CurrentRecord(kOtherID, kSecret));
  cleanup = QVStoreStatus::kOK;
  EXPECT_FALSE(store.registerAuthenticatedClientID(kID, registration, &cleanup));
  EXPECT_EQ(cleanup, QVStoreStatus::kUnavailable);
  EXPECT_EQ(ran, 0);

  // After a promotion both items hold the same credential; registration removes the pending one.
  ASSERT_EQ(keychain->remove(kService, kCurrent), KeychainStatus::kSuccess);
  Put(kPending, PendingRecord(kID, kSecret, kExpiry));
  ASSERT_EQ(store.promotePendingClientID(kID, kSecret, 1), QVStoreStatus::kOK);
  EXPECT_TRUE(store.registerAuthenticatedClientID(kID, registration, &cleanup));
  EXPECT_EQ(ran, 1);
  // After a successful clean-up the status is kNone, the pending item is gone and the current item
  // is untouched.
  EXPECT_EQ(cleanup, QVStoreStatus::kNone);
  EXPECT_EQ(Get(kPending), std::nullopt);
  EXPECT_EQ(Get(kCurrent), CurrentRecord(kID, kSecret));
}

// Only a pending record with the same client and the same secret is deleted; every other pending
// item survives the registration.
TEST_F(StoreTest, RegistrationKeepsOtherPendingCredentials) {
  Put(kCurrent, CurrentRecord(kID, kSecret));
  const struct {
    const char* why;
    ByteVector pending;
    QVStoreStatus cleanup;
  } cases[] = {
      {"another client", PendingRecord(kOtherID, kSecret, kExpiry), QVStoreStatus::kNone},
      {"same client, another secret", PendingRecord(kID, kOtherSecret, kExpiry), QVStoreStatus::kNone},
      {"malformed", ByteVector(62, 9), QVStoreStatus::kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    (void)keychain->remove(kService, kPending);
    Put(kPending, c.pending);
    bool ran = false;
    // The status starts at kUnavailable so each row proves that registration wrote the expected
    // value.
    QVStoreStatus cleanup = QVStoreStatus::kUnavailable;
    EXPECT_TRUE(store.registerAuthenticatedClientID(kID, [&] { ran = true; }, &cleanup));
    EXPECT_TRUE(ran);
    EXPECT_EQ(cleanup, c.cleanup);
    EXPECT_EQ(Get(kPending), c.pending);
  }
}

// A failed delete does not undo the registration: the callback has run and the call returns true,
// and only the clean-up status reports kUnavailable.
TEST_F(StoreTest, ACleanUpThatCannotDeleteIsUnavailable) {
  Put(kCurrent, CurrentRecord(kID, kSecret));
  Put(kPending, PendingRecord(kID, kSecret, kExpiry));
  FailOn(KeychainOperation::kDelete);
  bool ran = false;
  QVStoreStatus cleanup = QVStoreStatus::kNone;
  EXPECT_TRUE(store.registerAuthenticatedClientID(kID, [&] { ran = true; }, &cleanup));
  EXPECT_TRUE(ran);
  EXPECT_EQ(cleanup, QVStoreStatus::kUnavailable);
  EXPECT_TRUE(Get(kPending).has_value());
}

TEST_F(StoreTest, CleanUpOnItsOwn) {
  // With an empty second argument, the unlocked variant returns the status it was given, kNone or
  // kUnavailable alike.
  EXPECT_EQ(store.deleteMatchingPendingUnlocked(kID, {}, QVStoreStatus::kNone), QVStoreStatus::kNone);
  EXPECT_EQ(store.deleteMatchingPendingUnlocked(kID, {}, QVStoreStatus::kUnavailable),
            QVStoreStatus::kUnavailable);
  EXPECT_EQ(store.deleteMatchingPendingClientID(kID), QVStoreStatus::kNone);
  Put(kCurrent, CurrentRecord(kID, kSecret));
  Put(kPending, PendingRecord(kID, kSecret, kExpiry));
  // The current record must belong to the client named.
  EXPECT_EQ(store.deleteMatchingPendingClientID(kOtherID), QVStoreStatus::kInvalid);
  EXPECT_TRUE(Get(kPending).has_value());
  EXPECT_EQ(store.deleteMatchingPendingClientID(kID), QVStoreStatus::kNone);
  EXPECT_EQ(Get(kPending), std::nullopt);
}

// Every call to shared() returns the same object.
TEST(StoreShared, IsOneInstance) { EXPECT_EQ(&QVLocalAuthStoreDev::shared(), &QVLocalAuthStoreDev::shared()); }

}  // namespace
