// The three timers, fired by hand: which one runs when, and what its firing reports.
#include "tests/helper/exchange/transport/exchange_fixture.h"

namespace qv::exchange::test {
namespace {

using support::Reply;

// Timers are told apart only by their durations, so these three values must stay distinct. The
// first test checks that they match what the transport starts with under the fixture's default
// options.
const auto kFirst = Seconds(5.0);
const auto kIdle = Seconds(8.0);
const auto kTotal = Seconds(15.0);

// For example, JsonHead(2) declares the two-byte body "{}" sent by several tests below.
std::string JsonHead(std::size_t length) {
  return Reply::Head(200, {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(length)}});
}

TEST_F(ExchangeTest, FirstAndTotalTimersStartWithTheExchangeAtTheirProductionDurations) {
  // StallBeforeHead keeps the head from arriving, so the idle timer cannot have started yet.
  startServer().setReply(support::StallBeforeHead());
  Outcome outcome;
  auto transport = start(outcome);
  ASSERT_NE(transport, nullptr);
  // Started on the caller's thread, before the request goes out.
  EXPECT_EQ(timers_->liveCount(kFirst), 1u);
  EXPECT_EQ(timers_->liveCount(kTotal), 1u);
  EXPECT_EQ(timers_->startedCount(kIdle), 0u);
  // Two live timers in total means nothing besides the first and total timers is armed.
  EXPECT_EQ(timers_->liveTotal(), 2u);
  // Cancels and waits so the exchange is finished before the test returns.
  transport->cancel();
  outcome.wait();
}

TEST_F(ExchangeTest, NoHeadBeforeTheFirstTimerIsARetryableTimeout) {
  auto& server = startServer();
  server.setReply(support::StallBeforeHead());
  Outcome outcome;
  auto transport = start(outcome);
  // Fires only after the server has seen the request, so the time-out lands while the exchange
  // waits for the head.
  ASSERT_TRUE(server.waitForRequests(1, 20s));
  ASSERT_TRUE(timers_->fire(kFirst));
  const json result = outcome.wait();
  ExpectStartedFailure(result, "NETWORK_TIMEOUT", true);
  // No body byte arrived, so nothing was ever buffered.
  EXPECT_EQ(result["peak_buffer_bytes"], 0u);
  EXPECT_EQ(timers_->liveTotal(), 0u);  // all cleared at the end
}

TEST_F(ExchangeTest, TheHeadStopsTheFirstTimerAndStartsTheIdleTimer) {
  // hold pauses the reply after the head until server_->release(), leaving the idle timer live
  // while the test looks.
  startServer().setReply(Reply().send(JsonHead(2)).hold().send("{}"));
  Outcome outcome;
  auto transport = start(outcome);
  ASSERT_TRUE(timers_->waitForLive(kIdle));
  EXPECT_EQ(timers_->liveCount(kFirst), 0u);
  EXPECT_EQ(timers_->liveCount(kTotal), 1u);
  // fire returns false when no live timer of that duration is left to run.
  EXPECT_FALSE(timers_->fire(kFirst));  // cancelled: its firing can no longer happen
  server_->release();
  ExpectAnswer(outcome.wait(), 200, "{}");
  EXPECT_EQ(timers_->liveTotal(), 0u);
}

TEST_F(ExchangeTest, NoByteWithinTheIdleTimeAfterTheHeadIsARetryableTimeout) {
  startServer().setReply(Reply().send(JsonHead(2)).stall());
  Outcome outcome;
  auto transport = start(outcome);
  ASSERT_TRUE(timers_->waitForLive(kIdle));
  ASSERT_TRUE(timers_->fire(kIdle));
  const json result = outcome.wait();
  ExpectStartedFailure(result, "NETWORK_TIMEOUT", true);
  EXPECT_EQ(result["peak_buffer_bytes"], 0u);
}

TEST_F(ExchangeTest, EveryBodyChunkRestartsTheIdleTimer) {
  // Head with the first 4 bytes, then two more chunks, each let go by the test.
  const std::string body = R"({"abc":"defgh"})";
  // The 15-byte body is split 4 + 5 + 6: "{\"ab" goes with the head, then 5 bytes after the first
  // release, and the last 6 bytes are never released.
  startServer().setReply(
      Reply().send(JsonHead(body.size()) + body.substr(0, 4)).hold().send(body.substr(4, 5)).hold().send(body.substr(9)));
  Outcome outcome;
  auto transport = start(outcome);

  ASSERT_TRUE(timers_->waitForStarted(kIdle, 2));  // at the head, again at the first chunk
  EXPECT_EQ(timers_->liveCount(kIdle), 1u);
  server_->release();
  ASSERT_TRUE(timers_->waitForStarted(kIdle, 3));
  EXPECT_EQ(timers_->liveCount(kIdle), 1u);
  // The idle timer that is now live fires: the body so far is what was held.
  ASSERT_TRUE(timers_->fire(kIdle));
  const json result = outcome.wait();
  ExpectStartedFailure(result, "NETWORK_TIMEOUT", true);
  // Bytes 4 + 5 had arrived when the idle timer fired, so the peak is 9.
  EXPECT_EQ(result["peak_buffer_bytes"], 9u);
}

TEST_F(ExchangeTest, AReplacedIdleTimerCannotEndTheExchange) {
  const std::string body = R"({"abc":1})";
  // The 9-byte body is split 4 + 5, so the second idle start comes with the head itself and a
  // third would follow the release.
  startServer().setReply(Reply().send(JsonHead(body.size()) + body.substr(0, 4)).hold().send(body.substr(4)));
  Outcome outcome;
  auto transport = start(outcome);
  ASSERT_TRUE(timers_->waitForStarted(kIdle, 2));
  EXPECT_EQ(timers_->liveCount(kIdle), 1u);  // the one started at the head was cancelled
  server_->release();
  ExpectAnswer(outcome.wait(), 200, body);
}

TEST_F(ExchangeTest, TheTotalTimerEndsAnExchangeThatKeepsDripping) {
  const std::string body = support::JsonBodyOfSize(64);
  // Only 10 of the 64 body bytes are sent before the stall, so without the total timer the
  // exchange would hang on the idle timer.
  startServer().setReply(Reply().send(JsonHead(body.size()) + body.substr(0, 10)).stall());
  Outcome outcome;
  auto transport = start(outcome);
  ASSERT_TRUE(timers_->waitForStarted(kIdle, 2));
  ASSERT_TRUE(timers_->fire(kTotal));
  const json result = outcome.wait();
  ExpectStartedFailure(result, "NETWORK_TIMEOUT", true);
  // The peak is the 10 body bytes that arrived before the total timer fired.
  EXPECT_EQ(result["peak_buffer_bytes"], 10u);
  EXPECT_EQ(timers_->liveTotal(), 0u);
}

// firstSeconds, progressSeconds and resourceSeconds become the first, idle and total durations.
// The first and total timers are checked at once because they start on the caller's thread; the
// idle timer is waited for because it starts only when the head arrives.
TEST_F(ExchangeTest, TimersTakeTheirDurationsFromTheOptions) {
  startServer().setReply(Reply().send(JsonHead(2)).hold().send("{}"));
  BrokerTransportOptions o = options();
  o.firstSeconds = 0.25;
  o.progressSeconds = 0.5;
  o.resourceSeconds = 1.5;
  Outcome outcome;
  auto transport = start(outcome, o);
  EXPECT_EQ(timers_->liveCount(Seconds(0.25)), 1u);
  EXPECT_EQ(timers_->liveCount(Seconds(1.5)), 1u);
  ASSERT_TRUE(timers_->waitForLive(Seconds(0.5)));
  server_->release();
  ExpectAnswer(outcome.wait(), 200, "{}");
}

TEST_F(ExchangeTest, AnswersTakenAtTheHeadClearTheTimersAtOnce) {
  // The 503 head declares 10 bytes and then stalls, yet the answer arrives at once with "{}". The
  // answer is taken at the head, so every timer is cleared and the idle timer never starts.
  startServer().setReply(Reply().send(Reply::Head(503, {{"Content-Length", "10"}})).stall());
  Outcome outcome;
  auto transport = start(outcome);
  ExpectAnswer(outcome.wait(), 503, "{}");
  EXPECT_EQ(timers_->liveTotal(), 0u);
  EXPECT_EQ(timers_->startedCount(kIdle), 0u);
}

}  // namespace
}  // namespace qv::exchange::test
