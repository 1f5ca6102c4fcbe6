/*
 * Tests the per-environment coordinator, which admits connections only for DEV and PROD and limits
 * each environment to twenty admissions per 60000 ms and four open connections. It also runs
 * proofs behind a failure cooldown: twenty counted LOCAL_AUTH_FAILED results within 600000 ms
 * block proofs for the next 60000 ms. The fixture injects a clock the test moves by hand and that
 * counts its reads, so tests can land exactly on window edges. Proof wraps runProofForEnvironment
 * with a verify callback whose answer and counted flag the test chooses.
 */
#include "helper/auth/coordinator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// A clock the test moves by hand; it stands still unless told otherwise.
class CoordinatorTest : public ::testing::Test {
 protected:
  // Milliseconds, as the 60000 and 600000 windows the tests step through show.
  std::uint64_t now = 1'000'000;
  // Lets tests check how many times the coordinator reads the time.
  int clockReads = 0;
  // The coordinator holds this lambda, which captures the fixture; the clock is read only when the
  // coordinator calls it.
  QVD4D2Coordinator coordinator{[this] {
    ++clockReads;
    return now;
  }};

  // A proof run whose verify answers `answer` with the given counted flag;
  // reports whether verify was called.
  std::string Proof(const std::string& answer, bool counted, bool* verified = nullptr,
                    bool* reportedCounted = nullptr, const std::string& env = "DEV") {
    bool called = false;
    bool flag = true;  // the coordinator must clear it
    const std::string result = coordinator.runProofForEnvironment(
        env,
        [&](std::uint64_t at, bool& c) {
          called = true;
          EXPECT_EQ(at, now) << "verify gets the coordinator's clock reading";
          c = counted;
          return answer;
        },
        flag);
    if (verified) *verified = called;
    if (reportedCounted) *reportedCounted = flag;
    return result;
  }

  // Records one counted failure per call. An ASSERT failure here returns only from this helper,
  // not from the calling test.
  void Fail(int times) {
    for (int i = 0; i < times; ++i) ASSERT_EQ(Proof("LOCAL_AUTH_FAILED", true), "LOCAL_AUTH_FAILED");
  }
};

// Twenty admissions fill the window. Refused attempts are not recorded, so the window frees up
// exactly 60000 ms after the twenty admissions and not later.
TEST_F(CoordinatorTest, TwentyAdmissionsInSixtySecondsThenRefusedUntilTheFirstAges) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(coordinator.admitEnvironment("DEV"), "ADMITTED") << i;
    coordinator.releaseEnvironment("DEV");
  }
  EXPECT_EQ(coordinator.admitEnvironment("DEV"), "ADMISSION_RATE_LIMITED");
  // The second refusal shows that the first one added nothing to the window.
  EXPECT_EQ(coordinator.admitEnvironment("DEV"), "ADMISSION_RATE_LIMITED") << "refusals leave no trace";
  EXPECT_EQ(coordinator.activeConnectionsForEnvironment("DEV"), 0u);
  // The other environment keeps its own count.
  EXPECT_EQ(coordinator.admitEnvironment("PROD"), "ADMITTED");
  now += 59'999;
  EXPECT_EQ(coordinator.admitEnvironment("DEV"), "ADMISSION_RATE_LIMITED");
  // An admission drops out of the window when its age reaches 60000 ms, so all twenty leave
  // together here.
  now += 1;  // 60000 ms after the twenty admissions
  EXPECT_EQ(coordinator.admitEnvironment("DEV"), "ADMITTED");
}

// Admissions spaced 1000 ms apart leave the window one at a time. At t0 + 60000 only the first has
// gone, and the new admission fills the window again.
TEST_F(CoordinatorTest, AdmissionsAgeOutOneByOne) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(coordinator.admitEnvironment("DEV"), "ADMITTED");
    coordinator.releaseEnvironment("DEV");
    now += 1000;
  }
  // The first was at t0, the last at t0 + 19000; now is t0 + 20000.
  EXPECT_EQ(coordinator.admitEnvironment("DEV"), "ADMISSION_RATE_LIMITED");
  // At t0 + 60000 only the admission made at t0 has reached 60000 ms; the one at t0 + 1000 is
  // 59000 ms old.
  now += 40'000;  // t0 + 60000: only the first has aged out
  EXPECT_EQ(coordinator.admitEnvironment("DEV"), "ADMITTED");
  coordinator.releaseEnvironment("DEV");
  EXPECT_EQ(coordinator.admitEnvironment("DEV"), "ADMISSION_RATE_LIMITED");
}

// Four connections may be open at once per environment. Concurrency refusals use up no admission,
// so fifteen more admissions reach the limit of twenty.
TEST_F(CoordinatorTest, FourAtOnceThenMaxConcurrentUntilARelease) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(coordinator.admitEnvironment("DEV"), "ADMITTED");
  EXPECT_EQ(coordinator.activeConnectionsForEnvironment("DEV"), 4u);
  EXPECT_EQ(coordinator.admitEnvironment("DEV"), "MAX_CONCURRENT");
  EXPECT_EQ(coordinator.admitEnvironment("PROD"), "ADMITTED");
  coordinator.releaseEnvironment("DEV");
  EXPECT_EQ(coordinator.activeConnectionsForEnvironment("DEV"), 3u);
  EXPECT_EQ(coordinator.admitEnvironment("DEV"), "ADMITTED");
  EXPECT_EQ(coordinator.admitEnvironment("DEV"), "MAX_CONCURRENT");
  // MAX_CONCURRENT refusals were not counted: 5 admissions so far, 15 left.
  for (int i = 0; i < 4; ++i) coordinator.releaseEnvironment("DEV");
  // 5 admissions so far plus these 15 make 20, so the next admit below is refused by rate.
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(coordinator.admitEnvironment("DEV"), "ADMITTED") << i;
    coordinator.releaseEnvironment("DEV");
  }
  EXPECT_EQ(coordinator.admitEnvironment("DEV"), "ADMISSION_RATE_LIMITED");
}

// Twenty admissions with four still open would fail both checks; the answer is the rate limit, so
// it is tested first.
TEST_F(CoordinatorTest, RateLimitIsCheckedBeforeConcurrency) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(coordinator.admitEnvironment("DEV"), "ADMITTED");
    if (i < 16) coordinator.releaseEnvironment("DEV");
  }
  ASSERT_EQ(coordinator.activeConnectionsForEnvironment("DEV"), 4u);
  // Sixteen of the twenty were released, leaving four open, so both limits apply to this attempt.
  EXPECT_EQ(coordinator.admitEnvironment("DEV"), "ADMISSION_RATE_LIMITED");
}

// Environment names must match exactly, including case and trailing space. For unknown names,
// admit is refused, the cooldown reads as active, release and failure recording change nothing,
// and proofs never reach verify.
TEST_F(CoordinatorTest, UnknownEnvironment) {
  for (const char* env : {"", "dev", "STAGING", "DEV "}) {
    SCOPED_TRACE(env);
    EXPECT_EQ(coordinator.admitEnvironment(env), "INVALID_ENVIRONMENT");
    // An unknown environment reports an active cooldown, so a caller checking it treats the
    // environment as blocked.
    EXPECT_TRUE(coordinator.authCooldownForEnvironment(env));
    EXPECT_EQ(coordinator.activeConnectionsForEnvironment(env), 0u);
    coordinator.releaseEnvironment(env);
    coordinator.recordAuthFailureForEnvironment(env);
    bool verified = true, counted = true;
    // The helper's flag starts true; the coordinator clears it, so an unknown environment reports
    // an uncounted attempt.
    EXPECT_EQ(Proof("AUTHENTICATED", true, &verified, &counted, env), "INTERNAL_HELPER_ERROR");
    EXPECT_FALSE(verified);
    EXPECT_FALSE(counted);
  }
  // None of the calls for unknown names changed DEV or PROD.
  EXPECT_FALSE(coordinator.authCooldownForEnvironment("DEV"));
  EXPECT_FALSE(coordinator.authCooldownForEnvironment("PROD"));
}

// Releases never push the open count below zero, and releasing needs no clock reading.
TEST_F(CoordinatorTest, ReleaseWithoutAdmissionStaysAtZero) {
  coordinator.releaseEnvironment("DEV");
  coordinator.releaseEnvironment("DEV");
  EXPECT_EQ(coordinator.activeConnectionsForEnvironment("DEV"), 0u);
  ASSERT_EQ(coordinator.admitEnvironment("DEV"), "ADMITTED");
  EXPECT_EQ(coordinator.activeConnectionsForEnvironment("DEV"), 1u);
  const int reads = clockReads;
  coordinator.releaseEnvironment("DEV");
  EXPECT_EQ(clockReads, reads) << "a release does not read the clock";
  coordinator.releaseEnvironment("DEV");
  EXPECT_EQ(coordinator.activeConnectionsForEnvironment("DEV"), 0u);
}

// The twentieth counted failure is answered normally and then starts the cooldown. During the
// cooldown, proofs are refused without calling verify. It ends exactly 60000 ms after that failure
// and empties the failure list.
TEST_F(CoordinatorTest, CooldownAfterTwentyCountedFailures) {
  Fail(19);
  EXPECT_FALSE(coordinator.authCooldownForEnvironment("DEV"));
  bool verified = false, counted = false;
  EXPECT_EQ(Proof("LOCAL_AUTH_FAILED", true, &verified, &counted), "LOCAL_AUTH_FAILED")
      << "the twentieth is still answered as a failure";
  EXPECT_TRUE(verified);
  EXPECT_TRUE(counted);
  EXPECT_TRUE(coordinator.authCooldownForEnvironment("DEV"));
  EXPECT_FALSE(coordinator.authCooldownForEnvironment("PROD"));

  now += 59'999;
  // 59999 ms after the twentieth failure the cooldown is still active, so verify is skipped and
  // the attempt is reported as uncounted.
  EXPECT_EQ(Proof("AUTHENTICATED", false, &verified, &counted), "LOCAL_AUTH_RATE_LIMITED");
  EXPECT_FALSE(verified) << "no proof is checked during the cooldown";
  EXPECT_FALSE(counted);
  EXPECT_TRUE(coordinator.authCooldownForEnvironment("DEV"));

  now += 1;  // 60000 ms after the twentieth failure
  EXPECT_FALSE(coordinator.authCooldownForEnvironment("DEV"));
  EXPECT_EQ(Proof("AUTHENTICATED", false, &verified), "AUTHENTICATED");
  EXPECT_TRUE(verified);
  // The cooldown emptied the list: nineteen more failures start none.
  Fail(19);
  EXPECT_FALSE(coordinator.authCooldownForEnvironment("DEV"));
  Fail(1);
  EXPECT_TRUE(coordinator.authCooldownForEnvironment("DEV"));
}

// Thirty refused proofs over 30000 ms are not recorded as failures, so the cooldown still ends
// 60000 ms after the twentieth failure.
TEST_F(CoordinatorTest, RefusalsDuringTheCooldownDoNotExtendIt) {
  Fail(20);
  for (int i = 0; i < 30; ++i) {
    now += 1000;
    EXPECT_EQ(Proof("LOCAL_AUTH_FAILED", true), "LOCAL_AUTH_RATE_LIMITED");
  }
  // 30 steps of 1000 ms plus 30000 make 60000 ms since the twentieth failure.
  now += 30'000;
  EXPECT_FALSE(coordinator.authCooldownForEnvironment("DEV"));
}

// Ten failures at t0 and nine at t0 + 300000. At t0 + 600000 the first ten are exactly 600000 ms
// old and have dropped out, so the total is 10, not 20. Nine more make 19 and one more makes 20.
TEST_F(CoordinatorTest, FailuresOlderThanTenMinutesDropOut) {
  Fail(10);
  now += 300'000;
  Fail(9);
  // A failure drops out when its age reaches 600000 ms, matching the exclusive edge of the
  // admission window.
  now += 300'000;  // the first ten are now exactly 600000 ms old
  Fail(1);
  EXPECT_FALSE(coordinator.authCooldownForEnvironment("DEV")) << "10 of the 20 had aged out";
  Fail(9);
  EXPECT_FALSE(coordinator.authCooldownForEnvironment("DEV"));
  Fail(1);
  EXPECT_TRUE(coordinator.authCooldownForEnvironment("DEV"));
}

// Failures 599999 ms old still count, so ten old and ten new make twenty and start the cooldown.
TEST_F(CoordinatorTest, FailuresJustInsideTheWindowStillCount) {
  Fail(10);
  now += 599'999;
  Fail(10);
  EXPECT_TRUE(coordinator.authCooldownForEnvironment("DEV"));
}

// Only answers that are both LOCAL_AUTH_FAILED and counted enter the failure list. The counted
// flag is still passed back for other answers, and a hundred such attempts start no cooldown.
TEST_F(CoordinatorTest, OnlyCountedLocalAuthFailedEntersTheList) {
  bool counted = false;
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(Proof("LOCAL_AUTH_FAILED", false, nullptr, &counted), "LOCAL_AUTH_FAILED");
    EXPECT_FALSE(counted);
  }
  for (int i = 0; i < 50; ++i) {
    // A counted answer other than LOCAL_AUTH_FAILED is reported as counted but not added to the
    // list.
    EXPECT_EQ(Proof("LOCAL_PAIRING_REQUIRED", true, nullptr, &counted), "LOCAL_PAIRING_REQUIRED");
    EXPECT_TRUE(counted) << "reported as counted";
  }
  EXPECT_FALSE(coordinator.authCooldownForEnvironment("DEV"));
  Fail(19);
  EXPECT_FALSE(coordinator.authCooldownForEnvironment("DEV"));
  Fail(1);
  EXPECT_TRUE(coordinator.authCooldownForEnvironment("DEV"));
}

// Failures recorded directly share the list with proof failures: 19 recorded plus 1 from a proof
// make 20.
TEST_F(CoordinatorTest, RecordedFailuresCountLikeProofFailures) {
  for (int i = 0; i < 19; ++i) coordinator.recordAuthFailureForEnvironment("DEV");
  EXPECT_FALSE(coordinator.authCooldownForEnvironment("DEV"));
  Fail(1);
  EXPECT_TRUE(coordinator.authCooldownForEnvironment("DEV"));
}

// An empty answer from verify becomes an internal error, while the counted value verify set is
// passed back. A missing verify becomes an internal error with counted cleared.
TEST_F(CoordinatorTest, EmptyAnswerOrNoVerifyIsInternalError) {
  bool counted = true;
  EXPECT_EQ(Proof("", true, nullptr, &counted), "INTERNAL_HELPER_ERROR");
  EXPECT_TRUE(counted);
  counted = true;
  // With no verify callback the coordinator clears the caller's flag, which started true.
  EXPECT_EQ(coordinator.runProofForEnvironment("DEV", nullptr, counted), "INTERNAL_HELPER_ERROR");
  EXPECT_FALSE(counted);
}

// Each proof reads the clock once and passes that reading both to verify and to its own
// bookkeeping.
TEST_F(CoordinatorTest, ProofReadsTheClockOnce) {
  const int reads = clockReads;
  EXPECT_EQ(Proof("AUTHENTICATED", false), "AUTHENTICATED");
  EXPECT_EQ(clockReads - reads, 1);
}

// With no clock supplied the coordinator provides one; two successive readings never go backwards.
TEST(Coordinator, WithoutAClockUsesTheMonotonicClock) {
  QVD4D2Coordinator coordinator;
  ASSERT_TRUE(coordinator.clock());
  const std::uint64_t a = coordinator.clock()();
  const std::uint64_t b = coordinator.clock()();
  EXPECT_LE(a, b);
  EXPECT_EQ(coordinator.admitEnvironment("DEV"), "ADMITTED");
}

}  // namespace
