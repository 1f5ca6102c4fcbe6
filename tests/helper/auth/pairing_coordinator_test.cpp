/*
 * Tests drive the pairing coordinator through the fixture's fake window, temporary keychain and
 * hand-moved clocks. A begin shows a code and opens one pairing per environment. A confirm matches
 * the code and then waits for the window's result. A provision writes a pending credential once
 * the pairing is approved. Most tests run begin, then confirm (with the fake window approving from
 * onConfirmed), then provision, and close between rounds. Because at most three begins may start
 * within kStartWindowMs, loops move `now` forward between rounds or stay under three starts.
 */
#include "helper/auth/pairing_coordinator.h"

#include "helper/auth/pairing_code.h"
#include "platform/random/random.h"
#include "tests/helper/auth/pairing_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

namespace {

using qv::platform::KeychainOperation;
using qv::testing::ByteVector;
using qv::testing::CurrentRecord;
using qv::testing::FakePresence;
using qv::testing::Fill;
using qv::testing::ToVector;

using Coordinator = QVPairingCoordinator;

// A valid code that differs from `code` in its last symbol.
std::string Other(std::string code) {
  // A last symbol of '0' becomes '1' and anything else becomes '0', so the result differs from the
  // input in exactly that one position.
  code.back() = code.back() == '0' ? '1' : '0';
  return code;
}

// Casting through unsigned char keeps std::tolower defined for bytes above 127;
// ThirdWrongCodeEndsThePairing expects the lower-cased code to count as a wrong attempt.
std::string Lower(std::string code) {
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return code;
}

// Adds shorthand on top of PairingFixture: every call targets environment "DEV" with default
// connection "c1" and session "s1", matching Begin's defaults.
class Pairing : public qv::testing::PairingFixture {
 protected:
  // Confirms the shown code with the window approving as soon as the panel's
  // confirmation reaches it; returns the confirm's answer.
  QVAnswer ConfirmAndApprove(const std::string& connection = "c1") {
    // The hook runs inside pairingCodeConfirmed, so the approval arrives while the confirm is
    // still waiting; clearing it afterwards stops later confirms in the same test from approving
    // on their own.
    presence->onConfirmed = [this] { presence->finish("APPROVED"); };
    QVAnswer answer = Confirm(ShownCode(), connection);
    presence->onConfirmed = nullptr;
    return answer;
  }
  // A pairing of c1 that the person approved; the client identifier it got.
  std::string Approved() {
    // Begins with language "en", so the pairing gets the longer lifetime
    // (ProvisionAfterTheDeadlineIsExpired adds kLifetimeWithLanguageMs).
    const QVAnswer begun = Begin("c1", "en");
    EXPECT_TRUE(begun.ok()) << begun.error;
    const QVAnswer confirmed = ConfirmAndApprove();
    EXPECT_TRUE(confirmed.ok()) << confirmed.error;
    // An empty string is returned on failure instead of calling at() on a failed answer, so the
    // test records EXPECT failures and carries on.
    return confirmed.ok() ? confirmed.result.at("client_id").get<std::string>() : std::string();
  }
  QVAnswer Provision(const nlohmann::json& clientID, const nlohmann::json& secret,
                     std::function<bool()> disconnected = nullptr,
                     const std::string& connection = "c1", const std::string& session = "s1") {
    // The session must equal the one Begin used ("s1"); ProvisionRefusals shows another session is
    // refused as LOCAL_PAIRING_FAILED.
    return coordinator->provisionEnvironment("DEV", connection, session, clientID, secret,
                                             std::move(disconnected));
  }
  // Starts a pairing and ends it at once, so that the next begin may start.
  void StartAndClose(const std::string& connection = "c1") {
    // Each successful begin counts one start toward the limit of three within kStartWindowMs, even
    // though the pairing is closed at once; tests use this to fill or probe the limit.
    const QVAnswer answer = Begin(connection);
    ASSERT_TRUE(answer.ok()) << answer.error;
    coordinator->closeEnvironment("DEV", connection);
  }
  bool Active(const std::string& connection = "c1") {
    return coordinator->activeForEnvironment("DEV", connection);
  }

  // 32 bytes is the secret length provision accepts; a case in ProvisionRefusals shows 31 bytes
  // refused.
  const ByteVector secret = Fill(32, 0x40);
  // 32 bytes encode to 43 unpadded base64url characters; ProvisionRefusals relies on that length
  // when it replaces the final character.
  const std::string secretText = QVD4D2EncodeBase64URL(secret);
};

// Without a language the lifetime is 90000 ms and the window gets 90 s and "es"; with a supported
// language it is 600000 ms and 600 s in that language, so the window timeout is the lifetime
// divided by 1000.
TEST_F(Pairing, BeginShowsTheCodeForTheLifetime) {
  const struct {
    std::optional<std::string> language;
    std::uint64_t lifetime;
    double timeout;
    std::string windowLanguage;
  } cases[] = {
      {std::nullopt, 90000, 90, "es"}, {"es", 600000, 600, "es"}, {"en", 600000, 600, "en"},
      {"pt", 600000, 600, "pt"},       {"it", 600000, 600, "it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.windowLanguage + std::to_string(c.lifetime));
    const QVAnswer answer = Begin("c1", c.language);
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(answer.result,
              nlohmann::json({{"mode", "FIRST_PAIR"}, {"expires_in_ms", c.lifetime}}));
    const FakePresence::Presentation shown = presence->last();
    // Shown in display form: eight symbols of the alphabet around one hyphen.
    ASSERT_EQ(shown.code.size(), 9u);
    // Converting a code that is already in display form must give it back unchanged, which checks
    // that the shown code is display form.
    EXPECT_EQ(QVDisplayPairingCode(shown.code), shown.code);
    EXPECT_EQ(shown.timeout, c.timeout);
    EXPECT_EQ(shown.language, c.windowLanguage);
    // The deadline is the begin time plus the lifetime; in the first round that is 1,000,000 +
    // 90,000 = 1,090,000.
    EXPECT_EQ(coordinator->deadlineForEnvironment("DEV", "c1"), now + c.lifetime);
    coordinator->closeEnvironment("DEV", "c1");
    // Five rounds would otherwise exceed three starts within the window; moving by a whole window
    // ages each start out before the next begin.
    now += Coordinator::kStartWindowMs;  // keep clear of the start limit
  }
}

TEST_F(Pairing, PresenceWithoutLanguageIsCalledWithout) {
  // The window does not offer languages, so it is called with none even though "en" was asked for;
  // the 600 s timeout shows the lifetime still follows the requested language.
  presence->language = false;
  ASSERT_TRUE(Begin("c1", "en").ok());
  EXPECT_EQ(presence->last().language, std::nullopt);
  EXPECT_EQ(presence->last().timeout, 600);
}

TEST_F(Pairing, ModeFollowsTheCurrentCredential) {
  // A stored current credential switches the mode from FIRST_PAIR to RE_PAIR.
  Put(kCurrent, CurrentRecord(Fill(16, 1), Fill(32, 2)));
  const QVAnswer answer = Begin();
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.result.at("mode"), "RE_PAIR");
}

TEST_F(Pairing, RefusedBeginsShowNothingAndCountNoStart) {
  const struct {
    const char* why;
    std::string environment, connection, session, requestID;
    std::optional<std::string> language;
  } cases[] = {
      {"unknown language", "DEV", "c1", "s1", "r1", "de"},
      {"upper-case language", "DEV", "c1", "s1", "r1", "EN"},
      {"empty language", "DEV", "c1", "s1", "r1", ""},
      {"unknown environment", "TEST", "c1", "s1", "r1", std::nullopt},
      {"no connection", "DEV", "", "s1", "r1", std::nullopt},
      {"no session", "DEV", "c1", "", "r1", std::nullopt},
      {"no request identifier", "DEV", "c1", "s1", "", "en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(coordinator
                  ->beginEnvironment(c.environment, c.connection, c.session, c.requestID,
                                     c.language, nullptr)
                  .error,
              "REQUEST_INVALID");
  }
  EXPECT_EQ(presence->count(), 0u);
  // Three starts in a row succeed only if none of the seven refused begins was counted; a fourth
  // would be rate limited.
  for (int i = 0; i < 3; ++i) StartAndClose();
}

TEST_F(Pairing, SecondBeginWhileLiveIsPendingAndCountsNoStart) {
  ASSERT_TRUE(Begin("c1").ok());
  // Only one pairing per environment may be live, whatever the connection, including a repeat from
  // the connection that holds it.
  EXPECT_EQ(Begin("c2").error, "LOCAL_PAIRING_PENDING");
  EXPECT_EQ(Begin("c1").error, "LOCAL_PAIRING_PENDING");
  EXPECT_EQ(presence->count(), 1u);
  coordinator->closeEnvironment("DEV", "c1");
  StartAndClose("c2");
  StartAndClose("c2");  // the third start: the refused begins counted none
  // c1's start plus two starts for c2 make three, so the fourth attempt is limited.
  EXPECT_EQ(Begin("c2").error, "LOCAL_PAIRING_RATE_LIMITED");
}

TEST_F(Pairing, ExpiredPairingFreesTheEnvironment) {
  ASSERT_TRUE(Begin("c1").ok());
  // One millisecond before the deadline the pairing still holds the environment; at exactly begin
  // time + kLifetimeMs it counts as expired.
  now += Coordinator::kLifetimeMs - 1;
  EXPECT_EQ(Begin("c2").error, "LOCAL_PAIRING_PENDING");
  now += 1;
  EXPECT_TRUE(Begin("c2").ok());
  EXPECT_EQ(Confirm(ShownCode(), "c1").error, "LOCAL_PAIRING_FAILED");  // no longer c1's
}

TEST_F(Pairing, ThreeStartsThenAFiveMinuteBlockThatEmptiesTheStartHistory) {
  const std::uint64_t t0 = now;
  for (std::uint64_t i = 0; i < 3; ++i) {
    // Starts at t0, t0+1 and t0+2, each closed at once so the next begin may proceed.
    now = t0 + i;
    StartAndClose();
  }
  // The fourth attempt, within ten minutes of all three starts, blocks.
  const std::uint64_t blocking = t0 + 3;
  now = blocking;
  EXPECT_EQ(Begin().error, "LOCAL_PAIRING_RATE_LIMITED");
  // Refused attempts during the block neither start nor extend it.
  for (const std::uint64_t later : {std::uint64_t{1}, std::uint64_t{150000},
                                    std::uint64_t{299500}, Coordinator::kBlockMs - 1}) {
    SCOPED_TRACE(later);
    now = blocking + later;
    EXPECT_EQ(Begin().error, "LOCAL_PAIRING_RATE_LIMITED");
  }
  EXPECT_EQ(presence->count(), 3u);
  // Exactly 300 s after the blocking attempt a begin proceeds, although the
  // three earlier starts are still within ten minutes: the block emptied the
  // history.
  now = blocking + Coordinator::kBlockMs;
  StartAndClose();
  // Starts count afresh from there: two more pass, the next attempt blocks.
  now += 1;
  StartAndClose();
  now += 1;
  StartAndClose();
  now += 1;
  const std::uint64_t blockingAgain = now;
  EXPECT_EQ(Begin().error, "LOCAL_PAIRING_RATE_LIMITED");
  now = blockingAgain + Coordinator::kBlockMs - 1;
  EXPECT_EQ(Begin().error, "LOCAL_PAIRING_RATE_LIMITED");
  now = blockingAgain + Coordinator::kBlockMs;
  StartAndClose();
  // Three starts before the block, one right after it and two more make seven windows; no refused
  // begin showed one.
  EXPECT_EQ(presence->count(), 7u);
}

TEST_F(Pairing, AStartExactlyTenMinutesOldNoLongerCounts) {
  for (const std::uint64_t later : {Coordinator::kStartWindowMs - 1, Coordinator::kStartWindowMs}) {
    SCOPED_TRACE(later);
    // Each round starts far from the previous one and builds a fresh coordinator, so no start
    // history carries over; this coordinator has no wall clock because it never provisions.
    now = 5'000'000 + 10 * later;  // a fresh stretch of time
    auto fresh = QVPairingCoordinator::Make(
        presence, [this] { return now.load(); }, &store);
    const std::uint64_t t0 = now;
    for (std::uint64_t i = 0; i < 3; ++i) {
      now = t0 + 100 * i;
      ASSERT_TRUE(fresh->beginEnvironment("DEV", "c1", "s1", "r", std::nullopt, nullptr).ok());
      fresh->closeEnvironment("DEV", "c1");
    }
    now = t0 + later;
    const QVAnswer answer = fresh->beginEnvironment("DEV", "c1", "s1", "r", std::nullopt, nullptr);
    // With starts at t0, t0+100 and t0+200, a probe at t0 + window - 1 still counts all three and
    // is limited; at t0 + window the first start has aged out, two remain, and the begin proceeds.
    if (later < Coordinator::kStartWindowMs) {
      EXPECT_EQ(answer.error, "LOCAL_PAIRING_RATE_LIMITED");
    } else {
      EXPECT_TRUE(answer.ok()) << answer.error;
    }
  }
}

TEST_F(Pairing, AfterTheBlockOnlyNewStartsCount) {
  // Two starts early in the ten minutes, a third late: the history the block
  // empties holds starts of different ages, and none of them counts after it.
  const std::uint64_t t0 = now;
  StartAndClose();
  now = t0 + 1;
  StartAndClose();
  now = t0 + 500000;
  StartAndClose();
  now = t0 + 500001;
  EXPECT_EQ(Begin().error, "LOCAL_PAIRING_RATE_LIMITED");
  // Past the block, the first two would have aged out and the third not.
  now = t0 + 500001 + Coordinator::kBlockMs;
  StartAndClose();
  now += 1;
  StartAndClose();
  now += 1;
  StartAndClose();
  now += 1;
  EXPECT_EQ(Begin().error, "LOCAL_PAIRING_RATE_LIMITED");
  EXPECT_EQ(presence->count(), 6u);
}

TEST_F(Pairing, StoreTroubleRefusesTheBeginBeforeAStart) {
  // A 53-byte item of sevens is not a valid current record, so every begin is refused as invalid
  // storage without a start.
  Put(kCurrent, ByteVector(53, 7));
  EXPECT_EQ(Begin().error, "LOCAL_AUTH_STORAGE_INVALID");
  EXPECT_EQ(Begin().error, "LOCAL_AUTH_STORAGE_INVALID");
  EXPECT_EQ(keychain->remove(kService, kCurrent), qv::platform::KeychainStatus::kSuccess);
  // After the bad item is removed, a failing keychain read is reported as unavailable storage
  // rather than invalid.
  FailOn(KeychainOperation::kCopyMatching);
  EXPECT_EQ(Begin().error, "LOCAL_AUTH_STORAGE_UNAVAILABLE");
  EXPECT_EQ(presence->count(), 0u);
  failures.clear();
  // Three clean starts prove the storage refusals counted none.
  for (int i = 0; i < 3; ++i) StartAndClose();
}

TEST_F(Pairing, RandomFailureAtBeginFailsWithoutAStart) {
  {
    // While random generation fails, the begin fails with no window shown, no pairing left active
    // and no start counted.
    qv::platform::ScopedRandomFailureForTesting failing;
    EXPECT_EQ(Begin().error, "LOCAL_PAIRING_FAILED");
  }
  EXPECT_EQ(presence->count(), 0u);
  EXPECT_FALSE(Active());
  for (int i = 0; i < 3; ++i) StartAndClose();
}

TEST_F(Pairing, WindowThatDoesNotAppearFailsTheBeginAndCountsAStart) {
  const struct {
    const char* why;
    FakePresence::Show show;
    bool pastDeadline;
  } cases[] = {
      {"reported not visible", FakePresence::Show::kNotVisible, false},
      {"never reported, deadline passed", FakePresence::Show::kNever, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const int cancels = presence->cancels;
    presence->show = c.show;
    // The hook runs inside presentCode, after the presentation is recorded; in the second case it
    // moves the clock past the deadline while the window never reports.
    presence->beforePresented = [&] {
      if (c.pastDeadline) now += Coordinator::kLifetimeMs;
    };
    EXPECT_EQ(Begin().error, "LOCAL_PAIRING_FAILED");
    // Either way the coordinator withdraws the window exactly once.
    EXPECT_EQ(presence->cancels, cancels + 1);
    EXPECT_FALSE(Active());
    // A late window result changes nothing.
    presence->finish("APPROVED");
    EXPECT_EQ(Confirm(ShownCode()).error, "LOCAL_PAIRING_FAILED");
  }
  presence->show = FakePresence::Show::kVisible;
  presence->beforePresented = nullptr;
  // The two failed begins each counted a start, so this is the third and the next attempt is
  // limited.
  StartAndClose();  // the third start
  EXPECT_EQ(Begin().error, "LOCAL_PAIRING_RATE_LIMITED");
}

TEST_F(Pairing, BeginThatOutlivesItsDeadlineOrWindow) {
  // The clock passes the deadline during presentation, so the begin reports expiry.
  presence->beforePresented = [this] { now += Coordinator::kLifetimeMs; };
  EXPECT_EQ(Begin().error, "LOCAL_PAIRING_EXPIRED");
  EXPECT_FALSE(Active());
  // A window result that arrives before the window is even presented fails the begin.
  presence->beforePresented = [this] { presence->finish("ERROR"); };
  EXPECT_EQ(Begin().error, "LOCAL_PAIRING_FAILED");
  EXPECT_FALSE(Active());
}

TEST_F(Pairing, ThirdWrongCodeEndsThePairing) {
  ASSERT_TRUE(Begin().ok());
  const std::string code = ShownCode();
  // The first two wrong attempts are answered CODE_INVALID and leave the window up.
  EXPECT_EQ(Confirm(Other(code)).error, "LOCAL_PAIRING_CODE_INVALID");
  EXPECT_EQ(Confirm(Lower(code)).error, "LOCAL_PAIRING_CODE_INVALID");  // lower case is wrong
  EXPECT_EQ(presence->cancels, 0);
  // The third wrong attempt, even a malformed one, ends the pairing and withdraws the window.
  EXPECT_EQ(Confirm("not a code").error, "LOCAL_PAIRING_FAILED");
  EXPECT_EQ(presence->cancels, 1);
  EXPECT_FALSE(Active());
  EXPECT_EQ(Confirm(code).error, "LOCAL_PAIRING_FAILED");  // the right code comes too late
  EXPECT_EQ(presence->confirmations, 0);
  // The failed pairing freed the environment for another connection.
  EXPECT_TRUE(Begin("c2").ok());
}

TEST_F(Pairing, RightCodeAfterTwoWrongIsAccepted) {
  ASSERT_TRUE(Begin().ok());
  const std::string code = ShownCode();
  EXPECT_EQ(Confirm(Other(code)).error, "LOCAL_PAIRING_CODE_INVALID");
  // A code-shaped string with a space counts as the second wrong attempt, not a malformed request.
  EXPECT_EQ(Confirm("04HM ASW9").error, "LOCAL_PAIRING_CODE_INVALID");
  presence->onConfirmed = [this] { presence->finish("APPROVED"); };
  // The display form with its hyphen is accepted as the stored code.
  const QVAnswer answer = Confirm(code.substr(0, 4) + "-" + code.substr(4));  // display form
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.result.at("approved"), true);
  // The client identifier is base64url text that decodes to exactly 16 bytes.
  EXPECT_TRUE(
      QVD4D2DecodeBase64URL(answer.result.at("client_id").get<std::string>(), 16).has_value());
  EXPECT_EQ(presence->confirmations, 1);
}

TEST_F(Pairing, ConfirmFromAnotherConnectionOrSessionChangesNothing) {
  ASSERT_TRUE(Begin().ok());
  const std::string code = ShownCode();
  EXPECT_EQ(Confirm(Other(code)).error, "LOCAL_PAIRING_CODE_INVALID");
  EXPECT_EQ(Confirm(Other(code)).error, "LOCAL_PAIRING_CODE_INVALID");
  // Confirms from c2 or from session s2 always fail but use none of the three attempts: after two
  // wrong codes, twelve foreign confirms would otherwise end the pairing before the right code.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Confirm(code, "c2").error, "LOCAL_PAIRING_FAILED");
    EXPECT_EQ(Confirm(Other(code), "c2").error, "LOCAL_PAIRING_FAILED");
    EXPECT_EQ(Confirm(code, "c1", AliveOnce(), nullptr, "s2").error, "LOCAL_PAIRING_FAILED");
  }
  EXPECT_EQ(presence->confirmations, 0);
  EXPECT_TRUE(ConfirmAndApprove().ok());
  // A match ends the code's use, so a repeated confirm fails.
  EXPECT_EQ(Confirm(code).error, "LOCAL_PAIRING_FAILED");  // a second confirm after the match
}

TEST_F(Pairing, WindowEndingWhileConfirmWaits) {
  const struct {
    std::string result;
    std::string answer;
  } cases[] = {
      {"CANCELLED", "LOCAL_PAIRING_CANCELLED"},
      {"EXPIRED", "LOCAL_PAIRING_EXPIRED"},
      {"ERROR", "LOCAL_PAIRING_FAILED"},
      {"SOMETHING", "LOCAL_PAIRING_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    int dismissed = 0;
    // dismissed counts calls to the callback handed to begin; now is advanced at the end of each
    // round to keep clear of the start limit.
    ASSERT_TRUE(Begin("c1", "en", [&] { ++dismissed; }).ok());
    presence->onConfirmed = [&] { presence->finish(c.result); };
    EXPECT_EQ(Confirm(ShownCode()).error, c.answer);
    // Once the code was confirmed, the window's end is reported through the confirm's answer, not
    // the dismissal callback.
    EXPECT_EQ(dismissed, 0);  // the code had been confirmed
    EXPECT_FALSE(Active());
    now += Coordinator::kStartWindowMs;
  }
}

TEST_F(Pairing, WindowDismissedOnlyWhenTheCodeWasStillExpected) {
  for (const char* result : {"CANCELLED", "EXPIRED", "ERROR", "APPROVED"}) {
    SCOPED_TRACE(result);
    int dismissed = 0;
    ASSERT_TRUE(Begin("c1", "en", [&] { ++dismissed; }).ok());
    // The window ends before any confirm, so even APPROVED dismisses the pairing and ends it.
    presence->finish(result);
    EXPECT_EQ(dismissed, 1);
    EXPECT_FALSE(Active());
    presence->finish(result);  // a second result of the same window is ignored
    EXPECT_EQ(dismissed, 1);
    now += Coordinator::kStartWindowMs;
  }
  // The window of a pairing that the connection's close already ended.
  int dismissed = 0;
  ASSERT_TRUE(Begin("c1", "en", [&] { ++dismissed; }).ok());
  // Closing the connection ends the pairing first, so the window's later result does not dismiss.
  coordinator->closeEnvironment("DEV", "c1");
  presence->finish("CANCELLED");
  EXPECT_EQ(dismissed, 0);
}

TEST_F(Pairing, ApprovalEndsTheConfirmWithANewClientID) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.insert(Approved());
    coordinator->closeEnvironment("DEV", "c1");
    now += Coordinator::kStartWindowMs;
  }
  EXPECT_EQ(ids.size(), 3u);
  // 16 bytes encode to 22 unpadded base64url characters (ceil(128 / 6) = 22), and three approvals
  // give three distinct identifiers.
  for (const std::string& id : ids) EXPECT_EQ(id.size(), 22u);
}

TEST_F(Pairing, ApprovalThatCannotDrawAClientIDFails) {
  ASSERT_TRUE(Begin().ok());
  presence->onConfirmed = [this] {
    // Random generation fails only during the approval, so the confirm fails and the pairing ends.
    qv::platform::ScopedRandomFailureForTesting failing;
    presence->finish("APPROVED");
  };
  EXPECT_EQ(Confirm(ShownCode()).error, "LOCAL_PAIRING_FAILED");
  EXPECT_FALSE(Active());
}

TEST_F(Pairing, ApprovalAfterTheDeadlineIsExpired) {
  ASSERT_TRUE(Begin().ok());
  presence->onConfirmed = [this] {
    // The deadline passes between the code's confirmation and the approval, so the approval counts
    // as expired.
    now += Coordinator::kLifetimeMs;
    presence->finish("APPROVED");
  };
  EXPECT_EQ(Confirm(ShownCode()).error, "LOCAL_PAIRING_EXPIRED");
}

TEST_F(Pairing, ConfirmAfterTheDeadlineIsExpired) {
  ASSERT_TRUE(Begin().ok());
  now += Coordinator::kLifetimeMs;
  EXPECT_EQ(Confirm(ShownCode()).error, "LOCAL_PAIRING_EXPIRED");
  // An expired confirm never tells the window the code was confirmed.
  EXPECT_EQ(presence->confirmations, 0);
}

TEST_F(Pairing, SocketEndingWhileConfirmWaitsEndsThePairing) {
  ASSERT_TRUE(Begin().ok());
  int probes = 0;
  // Alive at the first probe, gone at the next one.
  const QVAnswer answer = Confirm(ShownCode(), "c1", [&] { return ++probes > 1; });
  EXPECT_EQ(answer.error, "LOCAL_PAIRING_CANCELLED");
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(presence->cancels, 1);
  EXPECT_FALSE(Active());
  // The withdrawn window's late result is ignored and the environment is free for c2.
  presence->finish("CANCELLED");  // the withdrawn window reports late
  EXPECT_TRUE(Begin("c2").ok());
}

TEST_F(Pairing, CodeConfirmedPushPrecedesApproval) {
  ASSERT_TRUE(Begin("c1", "en").ok());
  std::vector<std::string> order;
  presence->onConfirmed = [&] {
    order.push_back("window enabled");
    presence->finish("APPROVED");
  };
  // The codeConfirmed push runs before the window hears of the confirmation, so the recorded order
  // is push then window.
  const QVAnswer answer = Confirm(ShownCode(), "c1", AliveOnce(), [&] {
    order.push_back("pushed");
    return true;
  });
  EXPECT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(order, (std::vector<std::string>{"pushed", "window enabled"}));
}

TEST_F(Pairing, CodeConfirmedPushThatFailsEndsThePairing) {
  ASSERT_TRUE(Begin("c1", "en").ok());
  // A push that fails cancels the pairing before the window is told, so confirmations stays at 0
  // and the window is withdrawn once.
  EXPECT_EQ(Confirm(ShownCode(), "c1", AliveOnce(), [] { return false; }).error,
            "LOCAL_PAIRING_CANCELLED");
  EXPECT_EQ(presence->confirmations, 0);
  EXPECT_EQ(presence->cancels, 1);
  EXPECT_FALSE(Active());
}

TEST_F(Pairing, ProvisionWritesThePendingCredential) {
  const std::string clientID = Approved();
  const QVAnswer answer = Provision(clientID, secretText);
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.result,
            nlohmann::json(
                {{"pending_written", true}, {"client_id", clientID}, {"expires_at", wall + 600}}));
  const std::optional<ByteVector> item = Get(kPending);
  ASSERT_TRUE(item.has_value());
  const std::optional<QVLARecord> record = QVLADecodePending(*item, kQVLAEnvironmentDEV);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->expiresAt, wall + 600);
  EXPECT_EQ(ToVector(record->clientId), ToVector(QVD4D2DecodeBase64URL(clientID, 16)));
  EXPECT_EQ(ToVector(record->secret), secret);
  // Provision writes only the pending item; the current item stays empty.
  EXPECT_EQ(Get(kCurrent), std::nullopt);  // only the proof makes it current
  EXPECT_FALSE(Active());
  // A successful provision ends the pairing, so a repeat fails.
  EXPECT_EQ(Provision(clientID, secretText).error, "LOCAL_PAIRING_FAILED");
}

TEST_F(Pairing, ProvisionRefusals) {
  const std::string clientID = Approved();
  const std::string other = QVD4D2EncodeBase64URL(Fill(16, 0x77));
  const struct {
    const char* why;
    nlohmann::json clientID;
    nlohmann::json secret;
    std::string connection;
    std::string session;
    std::string error;
  } cases[] = {
      {"client_id not a string", 5, secretText, "c1", "s1", "REQUEST_INVALID"},
      {"secret not a string", clientID, nullptr, "c1", "s1", "REQUEST_INVALID"},
      {"client_id of 15 bytes", QVD4D2EncodeBase64URL(Fill(15, 1)), secretText, "c1", "s1",
       "REQUEST_INVALID"},
      {"padded client_id", clientID + "==", secretText, "c1", "s1", "REQUEST_INVALID"},
      {"secret of 31 bytes", clientID, QVD4D2EncodeBase64URL(Fill(31, 1)), "c1", "s1",
       "REQUEST_INVALID"},
      {"non-canonical secret", clientID, secretText.substr(0, 42) + "B", "c1", "s1",
       "REQUEST_INVALID"},
      {"another client_id", other, secretText, "c1", "s1", "LOCAL_PAIRING_FAILED"},
      {"another connection", clientID, secretText, "c2", "s1", "LOCAL_PAIRING_FAILED"},
      {"another session", clientID, secretText, "c1", "s2", "LOCAL_PAIRING_FAILED"},
  };
  // Guards the non-canonical case: the 43rd character carries four data bits and two spare bits,
  // and 'B' sets a spare bit, but only if it really replaces the original final character.
  ASSERT_NE(secretText.back(), 'B');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Provision(c.clientID, c.secret, nullptr, c.connection, c.session).error, c.error);
  }
  // Refused provisions write no pending item and leave the pairing able to take the right request.
  EXPECT_EQ(Get(kPending), std::nullopt);
  // None of them disturbed the pairing.
  EXPECT_TRUE(Provision(clientID, secretText).ok());
}

TEST_F(Pairing, ProvisionBeforeApprovalFails) {
  ASSERT_TRUE(Begin().ok());
  // Before approval a provision fails, but the pairing stays active and can still be confirmed.
  EXPECT_EQ(Provision(QVD4D2EncodeBase64URL(Fill(16, 1)), secretText).error,
            "LOCAL_PAIRING_FAILED");
  EXPECT_TRUE(Active());
}

TEST_F(Pairing, ProvisionAfterTheDeadlineIsExpired) {
  const std::string clientID = Approved();
  // Approved began with "en", so this long lifetime reaches the deadline exactly.
  now += Coordinator::kLifetimeWithLanguageMs;
  EXPECT_EQ(Provision(clientID, secretText).error, "LOCAL_PAIRING_EXPIRED");
  EXPECT_EQ(Get(kPending), std::nullopt);
}

TEST_F(Pairing, ProvisionFromAClosedSocketIsCancelled) {
  const std::string clientID = Approved();
  // The probe reports disconnected at once, so nothing is written and the pairing ends.
  EXPECT_EQ(Provision(clientID, secretText, [] { return true; }).error, "LOCAL_PAIRING_CANCELLED");
  EXPECT_EQ(Get(kPending), std::nullopt);
  EXPECT_FALSE(Active());
}

TEST_F(Pairing, ProvisionThatCannotWrite) {
  const struct {
    const char* why;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"malformed pending item", [this] { Put(kPending, ByteVector(61, 3)); },
       "LOCAL_AUTH_STORAGE_INVALID"},
      {"keychain refuses the write", [this] { FailOn(KeychainOperation::kAdd); },
       "LOCAL_AUTH_STORAGE_UNAVAILABLE"},
      {"expiry past the record's range", [this] { wall = kQVLAExpiresAtLimit; },
       "LOCAL_AUTH_STORAGE_INVALID"},
      {"wall clock at its end", [this] { wall = std::numeric_limits<std::uint64_t>::max() - 10; },
       "LOCAL_AUTH_STORAGE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    (void)keychain->remove(kService, kPending);
    failures.clear();
    wall = 1'700'000'000;
    const std::string clientID = Approved();
    // With the wall clock near the 64-bit maximum, wall + 600 would overflow, and the code expects
    // that refused as invalid storage.
    c.arrange();
    EXPECT_EQ(Provision(clientID, secretText).error, c.error);
    EXPECT_FALSE(Active());
    failures.clear();
    // Any failed write ends the pairing, so retrying even with storage restored fails.
    EXPECT_EQ(Provision(clientID, secretText).error, "LOCAL_PAIRING_FAILED");
    // Four approvals in a loop would exceed three starts in the window without this step.
    now += Coordinator::kStartWindowMs;
  }
}

TEST_F(Pairing, DeadlineAndClose) {
  ASSERT_TRUE(Begin("c1").ok());
  const std::uint64_t deadline = now + Coordinator::kLifetimeMs;
  EXPECT_EQ(coordinator->deadlineForEnvironment("DEV", "c1"), deadline);
  // Another connection or another environment gets 0, meaning no pairing.
  EXPECT_EQ(coordinator->deadlineForEnvironment("DEV", "c2"), 0u);
  EXPECT_EQ(coordinator->deadlineForEnvironment("PROD", "c1"), 0u);
  EXPECT_TRUE(Active("c1"));
  EXPECT_FALSE(Active("c2"));

  // Closing a connection or environment that does not hold the pairing withdraws nothing.
  coordinator->closeEnvironment("DEV", "c2");  // not its pairing
  coordinator->closeEnvironment("PROD", "c1");
  EXPECT_EQ(presence->cancels, 0);
  EXPECT_TRUE(Active("c1"));

  coordinator->closeEnvironment("DEV", "c1");
  EXPECT_EQ(presence->cancels, 1);
  EXPECT_EQ(coordinator->deadlineForEnvironment("DEV", "c1"), 0u);
  // A second close of the same connection finds nothing to withdraw.
  coordinator->closeEnvironment("DEV", "c1");  // nothing left to withdraw
  EXPECT_EQ(presence->cancels, 1);

  ASSERT_TRUE(Begin("c2").ok());
  now += Coordinator::kLifetimeMs - 1;
  EXPECT_EQ(coordinator->deadlineForEnvironment("DEV", "c2"), now + 1);
  now += 1;
  // At the deadline the answer drops to 0 without cancelling the window.
  EXPECT_EQ(coordinator->deadlineForEnvironment("DEV", "c2"), 0u);  // expired
  EXPECT_EQ(presence->cancels, 1);  // expiry leaves the window to its own timer
}

TEST_F(Pairing, AnotherConnectionsDeadlineIsAnsweredWhileABeginWaitsForTheKeychain) {
  // c1's begin reads the store under the coordinator's lock; the keychain
  // keeps it there until the test lets it go.
  std::promise<void> entered, release;
  // The shared future is copied into the hook so every keychain operation of the begin waits on
  // the same release.
  std::shared_future<void> released = release.get_future().share();
  std::once_flag first;
  hooks->beforeOperation = [&, released](KeychainOperation) {
    // call_once signals entry only for the first keychain operation, since a promise may be set
    // only once.
    std::call_once(first, [&] { entered.set_value(); });
    released.wait();
    return qv::platform::KeychainStatus::kSuccess;
  };
  auto begin = std::async(std::launch::async, [&] { return Begin("c1"); });
  // Waits until c1's begin is blocked inside the keychain, holding whatever it holds there.
  entered.get_future().wait();
  auto other = std::async(std::launch::async,
                          [&] { return coordinator->deadlineForEnvironment("DEV", "c2"); });
  // The 20-second wait bounds the test; release is set afterwards either way so both threads
  // finish.
  const bool answered = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(answered) << "c2's read deadline waited for c1's keychain read";
  EXPECT_EQ(other.get(), 0u);
  const QVAnswer begun = begin.get();
  ASSERT_TRUE(begun.ok()) << begun.error;
  // The pairing's own connection still gets its deadline.
  EXPECT_EQ(coordinator->deadlineForEnvironment("DEV", "c1"), now + Coordinator::kLifetimeMs);
  EXPECT_EQ(coordinator->deadlineForEnvironment("DEV", "c2"), 0u);
}

TEST_F(Pairing, LateWindowResultAfterTheCoordinatorIsGone) {
  ASSERT_TRUE(Begin().ok());
  // Drops the test's reference to the coordinator while the window is still open.
  coordinator.reset();
  // The window's stored result callback outlives the coordinator; the test passes only if calling
  // it does not crash.
  presence->finish("APPROVED");  // must not touch the released coordinator
  EXPECT_EQ(presence->count(), 1u);
}

TEST_F(Pairing, NothingOfTheCodeOrSecretIsWritten) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(Begin("c1", "en").ok());
  const std::string code = ShownCode();
  (void)Confirm(Other(code));
  presence->onConfirmed = [this] { presence->finish("APPROVED"); };
  const QVAnswer confirmed = Confirm(code);
  const QVAnswer provisioned =
      confirmed.ok() ? Provision(confirmed.result.at("client_id"), secretText) : confirmed;
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(provisioned.ok());
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

}  // namespace
