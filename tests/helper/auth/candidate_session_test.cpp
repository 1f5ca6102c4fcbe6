/*
 * Tests the candidate session. It finds a client's current or pending credential in the
 * keychain-backed store, issues at most one challenge per connection and checks an HMAC proof
 * against it. A proven pending credential is written back as the current one. Each test seeds
 * records through the fixture's Put, calls beginWithClientID and then verifyProof, and inspects
 * the answer, the store contents and the counted flag. Storage failures are injected with FailOn,
 * or with keychain test hooks installed after the challenge is issued.
 */
#include "helper/auth/candidate_session.h"

#include "tests/helper/auth/auth_test_support.h"

#include <gtest/gtest.h>

namespace {

using qv::platform::KeychainOperation;
using qv::platform::KeychainStatus;
using qv::testing::ByteVector;
using qv::testing::CurrentRecord;
using qv::testing::Fill;
using qv::testing::PendingRecord;
using qv::testing::Proof;
using qv::testing::ToVector;
using namespace qv::testing::auth_values;

// A second secret, distinct from kSecret, so a proof shows which of the current and pending
// records it was checked against.
const ByteVector kNewSecret = Fill(32, 0x50);
// Ten minutes before the pending expiry, so pending records seeded with kExpiry are still live
// unless a test passes another time.
constexpr std::uint64_t kNowSeconds = kExpiry - 600;

class CandidateTest : public qv::testing::StoreFixture {
 protected:
  // Passes 1000 as the challenge clock reading; proofs below use 2000, well inside the 10000 ms
  // lifetime. nowSeconds is the time compared with a pending record's expiry.
  QVAnswer Begin(std::uint64_t nowSeconds = kNowSeconds, const QVRateGate& gate = nullptr) {
    return candidate.beginWithClientID(kIDText, gate, 1000, nowSeconds);
  }
  // Recomputes the proof a client would send: the MAC over this connection's values and the
  // challenge text returned in the answer.
  std::string ProofFor(const QVAnswer& answer, const ByteVector& secret) {
    return Proof(secret, kID, kSessionID, kClientNonce, kHelperNonce, answer.result["challenge"].get<std::string>());
  }

  // Shares the fixture's store, so records written with Put or keychain->update are the ones the
  // candidate reads at begin and at proof time.
  QVD4D4DCandidateSession candidate{kSessionID, kClientNonce, kHelperNonce, store};
  // Receives verifyProof's report of whether the attempt counted.
  bool counted = false;
};

// A current record wins over a pending one for the same client, and proving it leaves both records
// exactly as they were.
TEST_F(CandidateTest, TheCurrentCredentialIsProvenWithoutWriting) {
  Put(kCurrent, CurrentRecord(kID, kSecret));
  Put(kPending, PendingRecord(kID, kNewSecret, kExpiry));  // same client: current wins
  QVAnswer a = Begin();
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(a.result["proof_target"], "CURRENT");
  // The answer holds exactly three fields: challenge, expires_in_ms and proof_target. The
  // challenge is 43 characters, which is 32 bytes in base64url.
  EXPECT_EQ(a.result["expires_in_ms"], 10000);
  EXPECT_EQ(a.result["challenge"].get<std::string>().size(), 43u);
  EXPECT_EQ(a.result.size(), 3u);
  EXPECT_EQ(candidate.proofTarget(), "CURRENT");
  EXPECT_TRUE(candidate.challengeIssued());
  EXPECT_EQ(ToVector(candidate.clientID()), kID);

  // Verification re-reads the store at proof time, so the records must still be present and
  // unchanged for this to succeed.
  EXPECT_EQ(candidate.verifyProof(ProofFor(a, kSecret), 2000, kNowSeconds, &counted), "CANDIDATE_VALIDATED");
  EXPECT_TRUE(counted);
  EXPECT_EQ(Get(kCurrent), CurrentRecord(kID, kSecret));
  EXPECT_EQ(Get(kPending), PendingRecord(kID, kNewSecret, kExpiry));
}

// When the current record belongs to another client, the pending record for this client is the
// target. Proving it replaces the current record with this client's new secret.
TEST_F(CandidateTest, AProvenPendingCredentialBecomesCurrent) {
  Put(kCurrent, CurrentRecord(kOtherID, kSecret));
  Put(kPending, PendingRecord(kID, kNewSecret, kExpiry));
  QVAnswer a = Begin();
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(a.result["proof_target"], "PENDING");
  EXPECT_EQ(candidate.verifyProof(ProofFor(a, kNewSecret), 2000, kNowSeconds, &counted), "CANDIDATE_VALIDATED");
  EXPECT_TRUE(counted);
  EXPECT_EQ(Get(kCurrent), CurrentRecord(kID, kNewSecret));

  // Local authentication with that credential now works on a new connection.
  QVD4D2DevProvider provider(store);
  QVD4D2AuthSession next("DEV", kSessionID, kClientNonce, kHelperNonce);
  QVAnswer begin = next.beginWithClientID(kIDText, &provider, nullptr, 0);
  ASSERT_TRUE(begin.ok()) << begin.error;
  const std::string proof =
      Proof(kNewSecret, kID, kSessionID, kClientNonce, kHelperNonce, begin.result["challenge"].get<std::string>());
  EXPECT_EQ(next.verifyProof(proof, 1, &counted), "AUTHENTICATED");
}

TEST_F(CandidateTest, NoCurrentItemStillFindsThePendingOne) {
  Put(kPending, PendingRecord(kID, kNewSecret, kExpiry));
  QVAnswer a = Begin();
  ASSERT_TRUE(a.ok()) << a.error;
  EXPECT_EQ(a.result["proof_target"], "PENDING");
}

// Expiry is exclusive: a begin at exactly kExpiry is refused and leaves no target, while one
// second earlier still succeeds.
TEST_F(CandidateTest, APendingCredentialExpiresToTheSecond) {
  Put(kPending, PendingRecord(kID, kNewSecret, kExpiry));
  EXPECT_EQ(Begin(kExpiry).error, "LOCAL_PAIRING_EXPIRED");
  EXPECT_FALSE(candidate.proofTarget().has_value());
  QVAnswer a = Begin(kExpiry - 1);
  ASSERT_TRUE(a.ok()) << a.error;
  // It expires between the challenge and the proof: refused after a correct MAC, still counted.
  EXPECT_EQ(candidate.verifyProof(ProofFor(a, kNewSecret), 2000, kExpiry, &counted), "LOCAL_PAIRING_EXPIRED");
  EXPECT_TRUE(counted);
  EXPECT_EQ(Get(kCurrent), std::nullopt);
}

// With an empty store, and with records for another client only, the answer is the same and no
// target is kept.
TEST_F(CandidateTest, UnknownClientsNeedPairing) {
  EXPECT_EQ(Begin().error, "LOCAL_PAIRING_REQUIRED");
  Put(kCurrent, CurrentRecord(kOtherID, kSecret));
  Put(kPending, PendingRecord(kOtherID, kNewSecret, kExpiry));
  EXPECT_EQ(Begin().error, "LOCAL_PAIRING_REQUIRED");
  EXPECT_FALSE(candidate.proofTarget().has_value());
}

TEST_F(CandidateTest, StorageProblemsAtIssue) {
  // A client identifier with stray low bits is rejected as a request error before the store is
  // consulted.
  EXPECT_EQ(candidate.beginWithClientID(std::string(21, 'A') + "B", nullptr, 0, kNowSeconds).error, "REQUEST_INVALID");
  // 54 bytes is the current record's length, but with the wrong magic bytes it decodes as
  // malformed.
  Put(kCurrent, ByteVector(54, 1));
  EXPECT_EQ(Begin().error, "LOCAL_AUTH_STORAGE_INVALID");
  // The current record is made valid for another client so the lookup falls through to the pending
  // record, whose 62 bytes of ones are malformed.
  ASSERT_EQ(keychain->update(kService, kCurrent, CurrentRecord(kOtherID, kSecret)), KeychainStatus::kSuccess);
  Put(kPending, ByteVector(62, 1));
  EXPECT_EQ(Begin().error, "LOCAL_AUTH_STORAGE_INVALID");
  // A failed keychain read reports the store as unavailable rather than as empty.
  FailOn(KeychainOperation::kCopyMatching);
  EXPECT_EQ(Begin().error, "LOCAL_AUTH_STORAGE_UNAVAILABLE");
  EXPECT_FALSE(candidate.proofTarget().has_value());
}

// Once a challenge is issued, further begins on this connection are refused. This holds even after
// a wrong proof has consumed the challenge, and the original target stays recorded.
TEST_F(CandidateTest, OneCandidateChallengePerConnection) {
  Put(kCurrent, CurrentRecord(kID, kSecret));
  QVAnswer a = Begin();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(Begin().error, "LOCAL_AUTH_FAILED");
  EXPECT_EQ(candidate.verifyProof(std::string(43, 'A'), 2000, kNowSeconds, &counted), "LOCAL_AUTH_FAILED");
  EXPECT_TRUE(counted);
  EXPECT_EQ(Begin().error, "LOCAL_AUTH_FAILED");
  EXPECT_EQ(candidate.proofTarget(), "CURRENT");
}

// A gate that reports a limit refuses the begin without using up the connection's single
// challenge, so the next begin with an open gate succeeds.
TEST_F(CandidateTest, ARateLimitedBeginLeavesNoTarget) {
  Put(kCurrent, CurrentRecord(kID, kSecret));
  EXPECT_EQ(Begin(kNowSeconds, [] { return true; }).error, "LOCAL_AUTH_RATE_LIMITED");
  EXPECT_FALSE(candidate.proofTarget().has_value());
  EXPECT_FALSE(candidate.challengeIssued());
  EXPECT_TRUE(Begin(kNowSeconds, [] { return false; }).ok());
}

// The secret is replaced between begin and proof; a proof made with the old secret then gets a
// pairing answer, still counted.
TEST_F(CandidateTest, ACurrentCredentialReplacedBeforeTheProofNeedsPairing) {
  Put(kCurrent, CurrentRecord(kID, kSecret));
  QVAnswer a = Begin();
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(keychain->update(kService, kCurrent, CurrentRecord(kID, kNewSecret)), KeychainStatus::kSuccess);
  EXPECT_EQ(candidate.verifyProof(ProofFor(a, kSecret), 2000, kNowSeconds, &counted), "LOCAL_PAIRING_REQUIRED");
  EXPECT_TRUE(counted);
}

// Each case uses its own temporary keychain with hooks. The failure is armed only after begin, so
// only an operation made during verifyProof fails.
TEST_F(CandidateTest, StorageProblemsAtTheProof) {
  const struct {
    const char* why;
    bool pending;
    KeychainOperation failing;
    const char* expected;
  } cases[] = {
      {"current unreadable", false, KeychainOperation::kCopyMatching, "LOCAL_AUTH_STORAGE_UNAVAILABLE"},
      {"pending unreadable", true, KeychainOperation::kCopyMatching, "LOCAL_AUTH_STORAGE_UNAVAILABLE"},
      {"promotion not written", true, KeychainOperation::kAdd, "LOCAL_AUTH_STORAGE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Gives each case its own keychain directory, so records from one case are not read in the
    // next.
    qv::testing::TempHome home;
    auto hooks = std::make_shared<qv::platform::KeychainTestHooks>();
    auto k = std::make_shared<qv::platform::FileKeychain>(home.path(), hooks);
    QVLocalAuthStoreDev s(k);
    const ByteVector& secret = c.pending ? kNewSecret : kSecret;
    if (c.pending) {
      ASSERT_EQ(k->add(kService, kPending, PendingRecord(kID, secret, kExpiry)), KeychainStatus::kSuccess);
    } else {
      ASSERT_EQ(k->add(kService, kCurrent, CurrentRecord(kID, secret)), KeychainStatus::kSuccess);
    }
    QVD4D4DCandidateSession session(kSessionID, kClientNonce, kHelperNonce, s);
    QVAnswer a = session.beginWithClientID(kIDText, nullptr, 1000, kNowSeconds);
    ASSERT_TRUE(a.ok()) << a.error;
    const KeychainOperation failing = c.failing;
    // Only the named operation fails with an I/O status. A failing add in the pending case shows
    // that promotion writes the current record with add.
    hooks->beforeOperation = [failing](KeychainOperation op) {
      return op == failing ? KeychainStatus::kIO : KeychainStatus::kSuccess;
    };
    EXPECT_EQ(session.verifyProof(ProofFor(a, secret), 2000, kNowSeconds, &counted), c.expected);
    EXPECT_TRUE(counted);
  }
  // A current item that became malformed.
  Put(kCurrent, CurrentRecord(kID, kSecret));
  QVAnswer a = Begin();
  ASSERT_TRUE(a.ok());
  // A current record that turns malformed after the challenge is reported as invalid storage at
  // proof time.
  ASSERT_EQ(keychain->update(kService, kCurrent, ByteVector(54, 3)), KeychainStatus::kSuccess);
  EXPECT_EQ(candidate.verifyProof(ProofFor(a, kSecret), 2000, kNowSeconds, &counted), "LOCAL_AUTH_STORAGE_INVALID");
}

// close clears the target, the client identifier and the challenge. After it, a proof is refused
// without being counted and a new begin is refused too.
TEST_F(CandidateTest, CloseDropsTheCandidate) {
  Put(kCurrent, CurrentRecord(kID, kSecret));
  QVAnswer a = Begin();
  ASSERT_TRUE(a.ok());
  candidate.close();
  EXPECT_FALSE(candidate.proofTarget().has_value());
  EXPECT_EQ(candidate.clientID().size(), 0u);
  EXPECT_FALSE(candidate.challengeIssued());
  EXPECT_EQ(candidate.verifyProof(ProofFor(a, kSecret), 2000, kNowSeconds, &counted), "LOCAL_AUTH_FAILED");
  EXPECT_FALSE(counted);
  EXPECT_EQ(Begin().error, "LOCAL_AUTH_FAILED");
}

}  // namespace
