/*
 * Tests local authentication. The first tests cover the canonical MAC input layout,
 * length-prefixed fields, HMAC-SHA256 and the 32-byte MAC comparison. The rest cover
 * QVD4D2AuthSession: it issues a challenge for a client identifier after checking the provider's
 * stored credential and then an optional rate gate, accepts a proof within 10000 ms of issue, and
 * reports through `counted` whether the attempt counts. FakeProvider lets each test set the stored
 * state and counts how often it is read.
 */
#include "helper/auth/local_auth.h"

#include "platform/random/random.h"
#include "tests/helper/auth/auth_test_support.h"

#include <gtest/gtest.h>

namespace {

using qv::foundation::Secret;
using qv::testing::ByteVector;
using qv::testing::Fill;
using qv::testing::Proof;
using qv::testing::ToVector;
using namespace qv::testing::auth_values;

// A provider whose answer the test sets, and that counts its reads.
class FakeProvider final : public QVD4D2AuthProvider {
 public:
  // Returns no answer at all when present is false. Otherwise it returns the set status with the
  // identifier and secret, leaving out either one that is unset.
  std::optional<QVD4D2AuthCurrent> readCurrent() const override {
    ++reads;
    if (!present) return std::nullopt;
    return QVD4D2AuthCurrent(status, id ? std::optional<QVBytes>(*id) : std::nullopt,
                             secret ? std::optional<QVBytes>(*secret) : std::nullopt);
  }
  bool present = true;
  std::int64_t status = 1;
  std::optional<ByteVector> id = kID;
  std::optional<ByteVector> secret = kSecret;
  // Mutable because readCurrent is const yet must count calls.
  mutable int reads = 0;
};

// Every field carries a two-byte big-endian length: the 23-byte label, the environment name, the
// value 2 as two bytes, the 16-byte identifier and four 32-byte values. That gives 25 + 5 + 4 + 18
// + 136 = 188 bytes, and "PROD" adds one byte for 189.
TEST(LocalAuthPrimitives, MacInputLayoutByHand) {
  const ByteVector challenge = Fill(32, 0xc0);
  auto input = QVLocalAuthCanonicalV1("DEV", 2, kID, kSessionID, kClientNonce, kHelperNonce, challenge);
  ASSERT_TRUE(input.has_value());
  ByteVector expected = {0x00, 23};
  const std::string label = "qv-talvern-local-auth/1";
  expected.insert(expected.end(), label.begin(), label.end());
  // Length 3 and "DEV", then length 2 and the argument 2 as two big-endian bytes, then length 16
  // for the identifier.
  expected.insert(expected.end(), {0x00, 3, 'D', 'E', 'V', 0x00, 2, 0x00, 0x02, 0x00, 16});
  expected.insert(expected.end(), kID.begin(), kID.end());
  for (const ByteVector* field : {&kSessionID, &kClientNonce, &kHelperNonce, &challenge}) {
    expected.insert(expected.end(), {0x00, 32});
    expected.insert(expected.end(), field->begin(), field->end());
  }
  ASSERT_EQ(expected.size(), 188u);
  EXPECT_EQ(ToVector(*input), expected);

  auto prod = QVLocalAuthCanonicalV1("PROD", 2, kID, kSessionID, kClientNonce, kHelperNonce, challenge);
  ASSERT_TRUE(prod.has_value());
  EXPECT_EQ(prod->size(), 189u);
}

// The environment must be an accepted uppercase name, the identifier exactly 16 bytes, and each
// nonce and the challenge exactly 32 bytes.
TEST(LocalAuthPrimitives, MacInputRefusesBadArguments) {
  const ByteVector c = Fill(32, 0xc0);
  const ByteVector s31 = Fill(31, 0), s33 = Fill(33, 0);
  EXPECT_FALSE(QVLocalAuthCanonicalV1("dev", 2, kID, kSessionID, kClientNonce, kHelperNonce, c));
  EXPECT_FALSE(QVLocalAuthCanonicalV1("", 2, kID, kSessionID, kClientNonce, kHelperNonce, c));
  EXPECT_FALSE(QVLocalAuthCanonicalV1("DEV", 2, Fill(15, 0), kSessionID, kClientNonce, kHelperNonce, c));
  EXPECT_FALSE(QVLocalAuthCanonicalV1("DEV", 2, Fill(17, 0), kSessionID, kClientNonce, kHelperNonce, c));
  EXPECT_FALSE(QVLocalAuthCanonicalV1("DEV", 2, kID, s31, kClientNonce, kHelperNonce, c));
  EXPECT_FALSE(QVLocalAuthCanonicalV1("DEV", 2, kID, kSessionID, s33, kHelperNonce, c));
  EXPECT_FALSE(QVLocalAuthCanonicalV1("DEV", 2, kID, kSessionID, kClientNonce, s31, c));
  EXPECT_FALSE(QVLocalAuthCanonicalV1("DEV", 2, kID, kSessionID, kClientNonce, kHelperNonce, s33));
}

// An empty list encodes to nothing and an empty field to 0, 0. A field of 65535 bytes gets the
// prefix ff ff and 65537 bytes in all, while 65536 bytes cannot be prefixed and is refused.
TEST(LocalAuthPrimitives, LengthPrefixedFields) {
  EXPECT_EQ(QVEncodeLengthPrefixedFields({})->size(), 0u);
  const ByteVector a = {1, 2, 3}, empty;
  const std::array<QVBytes, 2> two = {a, empty};
  EXPECT_EQ(ToVector(QVEncodeLengthPrefixedFields(two)), (ByteVector{0, 3, 1, 2, 3, 0, 0}));
  const ByteVector max(65535, 7), over(65536, 7);
  const std::array<QVBytes, 1> fits = {max}, tooLong = {over};
  auto encoded = QVEncodeLengthPrefixedFields(fits);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(encoded->size(), 65537u);
  EXPECT_EQ(encoded->data()[0], 0xff);
  EXPECT_EQ(encoded->data()[1], 0xff);
  EXPECT_FALSE(QVEncodeLengthPrefixedFields(tooLong).has_value());
}

TEST(LocalAuthPrimitives, HmacAndComparison) {
  // RFC 4231 test case 2.
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  auto mac = QVHMACSHA256(QVBytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                          QVBytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(QVD4D2EncodeBase64URL(mac->bytes()), "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM");

  // Flipping any one of the 256 bits makes the comparison fail.
  const ByteVector x = Fill(32, 1);
  EXPECT_TRUE(QVVerifyMAC32(x, x));
  for (std::size_t bit = 0; bit < 256; ++bit) {
    ByteVector y = x;
    y[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(QVVerifyMAC32(x, y)) << bit;
  }
  // Only 32-byte inputs are accepted, even when the two sides are equal or both empty.
  EXPECT_FALSE(QVVerifyMAC32(Fill(31, 1), Fill(31, 1)));
  EXPECT_FALSE(QVVerifyMAC32(Fill(33, 1), Fill(33, 1)));
  EXPECT_FALSE(QVVerifyMAC32({}, {}));
}

// 23 is the label length written into the MAC input above.
TEST(LocalAuthPrimitives, ChosenConstants) {
  EXPECT_EQ(kLocalAuthLabel.size(), 23u);
  // The namespace must be non-empty and contain only lowercase ASCII letters.
  EXPECT_EQ(kLocalAuthMessageNamespace.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_FALSE(kLocalAuthMessageNamespace.empty());
}

class SessionTest : public ::testing::Test {
 protected:
  // Issues a challenge at `now` and returns its text.
  std::string Begin(std::uint64_t now) {
    QVAnswer a = session.beginWithClientID(kIDText, &provider, nullptr, now);
    EXPECT_TRUE(a.ok()) << a.error;
    if (!a.ok()) return {};
    // A plain session answers with exactly challenge and expires_in_ms.
    EXPECT_EQ(a.result.size(), 2u);
    EXPECT_EQ(a.result["expires_in_ms"], 10000);
    return a.result["challenge"].get<std::string>();
  }
  std::string GoodProof(const std::string& challenge) {
    return Proof(kSecret, kID, kSessionID, kClientNonce, kHelperNonce, challenge);
  }

  FakeProvider provider;
  QVD4D2AuthSession session{"DEV", kSessionID, kClientNonce, kHelperNonce};
  bool counted = false;
};

// A proof arriving 9999 ms after issue is accepted. Success consumes the challenge and records the
// authenticated client identifier.
TEST_F(SessionTest, ACorrectProofAt9999MillisAuthenticates) {
  const std::string challenge = Begin(1000);
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_TRUE(QVD4D2DecodeBase64URL(challenge, 32).has_value());
  EXPECT_TRUE(session.challengeIssued());
  EXPECT_FALSE(session.authenticatedClientID().has_value());
  EXPECT_EQ(session.verifyProof(GoodProof(challenge), 1000 + 9999, &counted), "AUTHENTICATED");
  EXPECT_TRUE(counted);
  EXPECT_TRUE(session.authenticated());
  EXPECT_FALSE(session.challengeIssued());
  EXPECT_EQ(ToVector(session.authenticatedClientID()), kID);
}

// At exactly 10000 ms the proof is refused without being counted and the challenge is discarded,
// so the same proof at 10001 ms finds no challenge.
TEST_F(SessionTest, AProofAt10000MillisIsRefusedUncountedAndTheChallengeIsGone) {
  const std::string challenge = Begin(1000);
  EXPECT_EQ(session.verifyProof(GoodProof(challenge), 1000 + 10000, &counted), "LOCAL_AUTH_FAILED");
  EXPECT_FALSE(counted);
  EXPECT_FALSE(session.challengeIssued());
  EXPECT_EQ(session.verifyProof(GoodProof(challenge), 1000 + 10001, &counted), "LOCAL_AUTH_FAILED");
  EXPECT_FALSE(counted);
  EXPECT_FALSE(session.authenticated());
}

// While a challenge is unanswered a new begin is refused until 10000 ms have passed. The challenge
// issued then replaces the first, so a proof for the first is a counted failure.
TEST_F(SessionTest, AnUnansweredChallengeBlocksANewOneFor10000Millis) {
  const std::string first = Begin(5000);
  QVAnswer early = session.beginWithClientID(kIDText, &provider, nullptr, 5000 + 9999);
  EXPECT_EQ(early.error, "LOCAL_AUTH_FAILED");
  EXPECT_TRUE(session.challengeIssued());
  const std::string second = Begin(5000 + 10000);
  EXPECT_NE(first, second);
  // Only the newest challenge is answerable.
  EXPECT_EQ(session.verifyProof(GoodProof(first), 15001, &counted), "LOCAL_AUTH_FAILED");
  EXPECT_TRUE(counted);
}

// The optional issue clock, not the passed time, dates the challenge: issued at 500, so it has
// expired by 10500.
TEST_F(SessionTest, TheIssueClockDatesTheChallenge) {
  QVAnswer a = session.beginWithClientID(kIDText, &provider, nullptr, 100, [] { return std::uint64_t{500}; });
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(session.issuedAt(), 500u);
  EXPECT_EQ(session.verifyProof(GoodProof(a.result["challenge"].get<std::string>()), 500 + 10000, &counted), "LOCAL_AUTH_FAILED");
  EXPECT_FALSE(counted);
}

// A wrong proof consumes the challenge, so the correct proof that follows finds none and is not
// counted.
TEST_F(SessionTest, AChallengeAnswersOneProofOnly) {
  const std::string challenge = Begin(0);
  const std::string proof = GoodProof(challenge);
  ByteVector wrong = ToVector(QVD4D2DecodeBase64URL(proof, 32));
  wrong[0] ^= 1;
  EXPECT_EQ(session.verifyProof(QVD4D2EncodeBase64URL(wrong), 1, &counted), "LOCAL_AUTH_FAILED");
  EXPECT_TRUE(counted);
  EXPECT_EQ(session.verifyProof(proof, 2, &counted), "LOCAL_AUTH_FAILED");
  EXPECT_FALSE(counted);
}

// The identifier must be a JSON string that decodes canonically to 16 bytes. Anything else is
// refused before the provider is read.
TEST_F(SessionTest, NonCanonicalClientIdentifiersAreRequestInvalid) {
  const nlohmann::json cases[] = {
      std::string(21, 'A') + "B",  // stray low bits: only A, Q, g or w can end 22 characters
      std::string(21, 'A') + "A=",
      std::string(22, 'A') + "==",
      std::string(23, 'A'),
      std::string(21, 'A'),
      std::string(21, 'A') + "+",
      "",
      1234,
      nullptr,
      nlohmann::json::array({kIDText}),
  };
  for (const auto& c : cases) {
    QVAnswer a = session.beginWithClientID(c, &provider, nullptr, 0);
    EXPECT_EQ(a.error, "REQUEST_INVALID") << c.dump();
  }
  EXPECT_EQ(provider.reads, 0);
  EXPECT_FALSE(session.challengeIssued());
}

// Each store state gets its own error code before the rate gate is consulted. A stored identifier
// of the wrong size or a missing secret means invalid storage; a different client means pairing. A
// null provider counts as unavailable storage.
TEST_F(SessionTest, StoreStatesBecomeTheirCodes) {
  const struct {
    const char* why;
    bool present;
    std::int64_t status;
    std::optional<ByteVector> id, secret;
    const char* expected;
  } cases[] = {
      {"no answer", false, 1, kID, kSecret, "LOCAL_AUTH_STORAGE_UNAVAILABLE"},
      {"unavailable", true, 3, std::nullopt, std::nullopt, "LOCAL_AUTH_STORAGE_UNAVAILABLE"},
      {"invalid", true, 2, std::nullopt, std::nullopt, "LOCAL_AUTH_STORAGE_INVALID"},
      {"none", true, 0, std::nullopt, std::nullopt, "LOCAL_PAIRING_REQUIRED"},
      {"15-byte identifier", true, 1, Fill(15, 0x10), kSecret, "LOCAL_AUTH_STORAGE_INVALID"},
      {"31-byte secret", true, 1, kID, Fill(31, 0), "LOCAL_AUTH_STORAGE_INVALID"},
      {"no secret", true, 1, kID, std::nullopt, "LOCAL_AUTH_STORAGE_INVALID"},
      {"another client", true, 1, kOtherID, kSecret, "LOCAL_PAIRING_REQUIRED"},
  };
  for (const auto& c : cases) {
    FakeProvider p;
    p.present = c.present;
    p.status = c.status;
    p.id = c.id;
    p.secret = c.secret;
    bool gateAsked = false;
    QVAnswer a = session.beginWithClientID(kIDText, &p, [&] { return gateAsked = true; }, 0);
    EXPECT_EQ(a.error, c.expected) << c.why;
    EXPECT_FALSE(gateAsked) << c.why;  // a cooldown never hides a credential problem
    EXPECT_FALSE(session.challengeIssued()) << c.why;
  }
  // Passing no provider at all is treated as unavailable storage.
  EXPECT_EQ(session.beginWithClientID(kIDText, nullptr, nullptr, 0).error, "LOCAL_AUTH_STORAGE_UNAVAILABLE");
}

// The gate is asked once, after the credential checks. A refusal leaves no challenge, so the next
// begin with an open gate succeeds.
TEST_F(SessionTest, TheRateGateIsAskedAfterTheCredentialChecks) {
  int asked = 0;
  QVAnswer a = session.beginWithClientID(kIDText, &provider, [&] { ++asked; return true; }, 0);
  EXPECT_EQ(a.error, "LOCAL_AUTH_RATE_LIMITED");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(session.challengeIssued());
  a = session.beginWithClientID(kIDText, &provider, [&] { ++asked; return false; }, 0);
  EXPECT_TRUE(a.ok());
  EXPECT_EQ(asked, 2);
}

// If the random generator fails, the answer is an internal error and no challenge is kept.
TEST_F(SessionTest, AGeneratorFailureIsAnInternalError) {
  qv::platform::ScopedRandomFailureForTesting failing;
  EXPECT_EQ(session.beginWithClientID(kIDText, &provider, nullptr, 0).error, "INTERNAL_HELPER_ERROR");
  EXPECT_FALSE(session.challengeIssued());
}

// attempt issues a fresh challenge and answers it 1 ms later. It then advances by 2 ms so each
// round starts after the previous proof.
TEST_F(SessionTest, WrongProofsAreCountedFailures) {
  std::uint64_t now = 0;
  auto attempt = [&](const nlohmann::json& proof) {
    Begin(now);
    const std::string verdict = session.verifyProof(proof, now + 1, &counted);
    now += 2;
    return verdict;
  };
  // This proof matches a challenge that is then consumed, so it is wrong for every later
  // challenge.
  const std::string good = GoodProof(Begin(now));
  session.consumeChallenge();
  // Wrong lengths, stray bits, a proof for an old challenge and non-string values are all counted
  // failures.
  const nlohmann::json malformed[] = {std::string(42, 'A'), std::string(44, 'A'), std::string(42, 'A') + "B",
                                      good, 7, nullptr};
  for (const auto& proof : malformed) {
    EXPECT_EQ(attempt(proof), "LOCAL_AUTH_FAILED") << proof.dump();
    EXPECT_TRUE(counted) << proof.dump();
  }
  // Each bit of a correct proof matters.
  for (std::size_t bit = 0; bit < 256; ++bit) {
    // Each round flips one of the 256 bits of a correct MAC; every altered proof is a counted
    // failure.
    const std::string challenge = Begin(now);
    ByteVector mac = ToVector(QVD4D2DecodeBase64URL(GoodProof(challenge), 32));
    mac[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(session.verifyProof(QVD4D2EncodeBase64URL(mac), now + 1, &counted), "LOCAL_AUTH_FAILED") << bit;
    EXPECT_TRUE(counted);
    now += 2;
  }
  EXPECT_FALSE(session.authenticated());
}

// Each case changes one input to the MAC (secret, client, session, either nonce or environment),
// and each gives a counted failure.
TEST_F(SessionTest, TheProofIsBoundToThisConnection) {
  const ByteVector other = Fill(32, 0xee);
  const struct {
    const char* why;
    ByteVector secret, id, sessionID, clientNonce, helperNonce;
    std::string_view environment;
  } cases[] = {
      {"secret", other, kID, kSessionID, kClientNonce, kHelperNonce, "DEV"},
      {"client", kSecret, kOtherID, kSessionID, kClientNonce, kHelperNonce, "DEV"},
      {"session", kSecret, kID, other, kClientNonce, kHelperNonce, "DEV"},
      {"client nonce", kSecret, kID, kSessionID, other, kHelperNonce, "DEV"},
      {"helper nonce", kSecret, kID, kSessionID, kClientNonce, other, "DEV"},
      {"environment", kSecret, kID, kSessionID, kClientNonce, kHelperNonce, "PROD"},
  };
  for (const auto& c : cases) {
    const std::string challenge = Begin(0);
    const std::string proof = Proof(c.secret, c.id, c.sessionID, c.clientNonce, c.helperNonce, challenge, c.environment);
    EXPECT_EQ(session.verifyProof(proof, 1, &counted), "LOCAL_AUTH_FAILED") << c.why;
    EXPECT_TRUE(counted);
  }
}

TEST_F(SessionTest, AnAuthenticatedSessionRefusesBothCalls) {
  ASSERT_EQ(session.verifyProof(GoodProof(Begin(0)), 1, &counted), "AUTHENTICATED");
  // An authenticated session refuses a new challenge even after the 10000 ms window, and proofs
  // against it are not counted.
  QVAnswer again = session.beginWithClientID(kIDText, &provider, nullptr, 20000);
  EXPECT_EQ(again.error, "LOCAL_AUTH_FAILED");
  EXPECT_EQ(session.verifyProof(std::string(43, 'A'), 20001, &counted), "LOCAL_AUTH_FAILED");
  EXPECT_FALSE(counted);
  EXPECT_TRUE(session.authenticated());
}

// A proof with no challenge outstanding is refused and reported as uncounted, even though the flag
// started true.
TEST_F(SessionTest, AProofWithoutAChallengeIsNotCounted) {
  counted = true;
  EXPECT_EQ(session.verifyProof(std::string(43, 'A'), 0, &counted), "LOCAL_AUTH_FAILED");
  EXPECT_FALSE(counted);
}

TEST_F(SessionTest, AnImpossibleMacInputIsAnUncountedInternalError) {
  // A 31-byte session identifier does not stop the begin, but the MAC input cannot be built at
  // proof time. That gives an uncounted internal error and drops the challenge.
  QVD4D2AuthSession broken("DEV", Fill(31, 0), kClientNonce, kHelperNonce);
  ASSERT_TRUE(broken.beginWithClientID(kIDText, &provider, nullptr, 0).ok());
  EXPECT_EQ(broken.verifyProof(std::string(43, 'A'), 1, &counted), "INTERNAL_HELPER_ERROR");
  EXPECT_FALSE(counted);
  EXPECT_FALSE(broken.challengeIssued());
}

// close is idempotent. It discards an outstanding challenge, refuses later proofs uncounted and
// refuses later begins.
TEST_F(SessionTest, CloseEndsEverything) {
  const std::string challenge = Begin(0);
  session.close();
  session.close();
  EXPECT_TRUE(session.closed());
  EXPECT_FALSE(session.challengeIssued());
  EXPECT_EQ(session.verifyProof(GoodProof(challenge), 1, &counted), "LOCAL_AUTH_FAILED");
  EXPECT_FALSE(counted);
  EXPECT_EQ(session.beginWithClientID(kIDText, &provider, nullptr, 50000).error, "LOCAL_AUTH_FAILED");

  // Closing an authenticated session also clears its authenticated state and client identifier.
  QVD4D2AuthSession authenticated("DEV", kSessionID, kClientNonce, kHelperNonce);
  QVAnswer a = authenticated.beginWithClientID(kIDText, &provider, nullptr, 0);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(authenticated.verifyProof(GoodProof(a.result["challenge"].get<std::string>()), 1, &counted),
            "AUTHENTICATED");
  ASSERT_TRUE(authenticated.authenticatedClientID().has_value());
  authenticated.close();
  EXPECT_FALSE(authenticated.authenticated());
  EXPECT_FALSE(authenticated.authenticatedClientID().has_value());
}

}  // namespace
