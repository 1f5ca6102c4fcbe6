// cancel from any thread, the one-completion rule, and the real timer service.
#include "tests/helper/exchange/transport/exchange_fixture.h"

#include <latch>

namespace qv::exchange::test {
namespace {

using support::Reply;

TEST_F(ExchangeTest, CancelBeforeTheHeadReportsCancelledAfterSending) {
  auto& server = startServer();
  server.setReply(support::StallBeforeHead());
  Outcome outcome;
  auto transport = start(outcome);
  ASSERT_TRUE(server.waitForRequests(1, 20s));
  transport->cancel();
  const json result = outcome.wait();
  ExpectStartedFailure(result, "REQUEST_CANCELLED", false);
  EXPECT_EQ(result["peak_buffer_bytes"], 0u);
  EXPECT_EQ(timers_->liveTotal(), 0u);
}

TEST_F(ExchangeTest, CancelMidBodyReportsWhatWasHeld) {
  startServer().setReply(Reply().send(Reply::Head(200, {{"Content-Type", "application/json"}, {"Content-Length", "20"}}) +
                                      "{\"a\":").stall());
  Outcome outcome;
  auto transport = start(outcome);
  ASSERT_TRUE(timers_->waitForStarted(Seconds(8.0), 2));  // head and first chunk are in
  transport->cancel();
  const json result = outcome.wait();
  ExpectStartedFailure(result, "REQUEST_CANCELLED", false);
  EXPECT_EQ(result["peak_buffer_bytes"], 5u);
}

TEST_F(ExchangeTest, CancelFromManyThreadsAtOnceReportsOnce) {
  startServer().setReply(support::StallBeforeHead());
  Outcome outcome;
  auto transport = start(outcome);
  std::vector<std::thread> threads;
  std::latch go(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      transport->cancel();
      transport->cancel();
    });
  }
  for (auto& thread : threads) thread.join();
  ExpectStartedFailure(outcome.wait(), "REQUEST_CANCELLED", false);
  runner_->joinAll();  // the exchange's thread is gone: nothing more can arrive
  EXPECT_EQ(outcome.calls(), 1u);
}

TEST_F(ExchangeTest, CancelAfterTheEndDoesNothing) {
  startServer().setReply(Reply::Json(200, "{}"));
  Outcome outcome;
  auto transport = start(outcome);
  ExpectAnswer(outcome.wait(), 200, "{}");
  transport->cancel();
  runner_->joinAll();
  transport->cancel();
  transport->cancel();
  EXPECT_EQ(outcome.calls(), 1u);
}

TEST_F(ExchangeTest, CancelInsideTheCompletionDoesNothing) {
  // The server waits until the test has stored the instance, so the completion sees it.
  startServer().setReply(Reply().hold().send(
      Reply::Head(200, {{"Content-Type", "application/json"}, {"Content-Length", "2"}}) + "{}"));
  std::mutex mutex;
  std::shared_ptr<BrokerTransport> transport;
  bool sawInstance = false;
  Outcome outcome;
  auto record = outcome.completion();
  auto started = BrokerTransport::executeConfiguration(
      false, ValidPayload(), ValidCredential(), ValidContext(),
      [&](const json& result) {
        std::shared_ptr<BrokerTransport> self;
        {
          std::lock_guard lock(mutex);
          self = transport;
        }
        sawInstance = self != nullptr;
        if (self) self->cancel();
        record(result);
      },
      options());
  {
    std::lock_guard lock(mutex);
    transport = started;
  }
  server_->release();
  ExpectAnswer(outcome.wait(), 200, "{}");
  runner_->joinAll();
  EXPECT_TRUE(sawInstance);
  EXPECT_EQ(outcome.calls(), 1u);
}

TEST_F(ExchangeTest, CancelRacingTheAnswerStillGivesExactlyOneResult) {
  startServer().setReply(Reply::Json(200, "{}"));
  for (int round = 0; round < 20; ++round) {
    Outcome outcome;
    auto transport = start(outcome);
    std::thread canceller([&] { transport->cancel(); });
    const json result = outcome.wait();
    canceller.join();
    runner_->joinAll();
    EXPECT_EQ(outcome.calls(), 1u);
    const std::string family = result.value("family", "");
    if (family == "configuration_response") {
      ExpectAnswer(result, 200, "{}");
    } else {
      ExpectStartedFailure(result, "REQUEST_CANCELLED", false);
    }
  }
}

TEST_F(ExchangeTest, TimerCancelAndAnswerRacingGiveExactlyOneResult) {
  startServer().setReply(Reply().send(Reply::Head(200, {{"Content-Type", "application/json"}, {"Content-Length", "2"}}))
                             .hold()
                             .send("{}"));
  Outcome outcome;
  auto transport = start(outcome);
  ASSERT_TRUE(timers_->waitForLive(Seconds(8.0)));
  std::latch go(4);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    go.arrive_and_wait();
    timers_->fire(Seconds(15.0));
  });
  threads.emplace_back([&] {
    go.arrive_and_wait();
    timers_->fire(Seconds(8.0));
  });
  threads.emplace_back([&] {
    go.arrive_and_wait();
    transport->cancel();
  });
  threads.emplace_back([&] {
    go.arrive_and_wait();
    server_->release();
  });
  for (auto& thread : threads) thread.join();
  const json result = outcome.wait();
  runner_->joinAll();
  EXPECT_EQ(outcome.calls(), 1u);
  const std::string code = result.value("code", "");
  EXPECT_TRUE(code == "NETWORK_TIMEOUT" || code == "REQUEST_CANCELLED" ||
              result.value("family", "") == "configuration_response")
      << result;
}

TEST_F(ExchangeTest, DroppingTheInstanceDoesNotStopTheExchange) {
  startServer().setReply(Reply().hold().send(Reply::Head(200, {{"Content-Type", "application/json"},
                                                                {"Content-Length", "2"}}) + "{}"));
  Outcome outcome;
  start(outcome).reset();
  ASSERT_TRUE(server_->waitForRequests(1, 20s));
  server_->release();
  ExpectAnswer(outcome.wait(), 200, "{}");
}

// --- The real timer service and the default runner -------------------------------------

BrokerTransportOptions Real(BrokerTransportOptions o, double first, double idle, double total) {
  o.timers = nullptr;
  o.runner = nullptr;
  o.firstSeconds = first;
  o.progressSeconds = idle;
  o.resourceSeconds = total;
  return o;
}

TEST_F(ExchangeTest, RealFirstTimerEndsAServerThatNeverAnswers) {
  startServer().setReply(support::StallBeforeHead());
  Outcome outcome;
  auto transport = start(outcome, Real(options(), 0.2, 600, 600));
  ExpectStartedFailure(outcome.wait(), "NETWORK_TIMEOUT", true);
}

TEST_F(ExchangeTest, RealIdleTimerEndsAStalledBody) {
  startServer().setReply(support::StallMidBody(support::JsonBodyOfSize(100)));
  Outcome outcome;
  auto transport = start(outcome, Real(options(), 600, 0.2, 600));
  const json result = outcome.wait();
  ExpectStartedFailure(result, "NETWORK_TIMEOUT", true);
  EXPECT_EQ(result["peak_buffer_bytes"], 50u);
}

TEST_F(ExchangeTest, RealTotalTimerEndsABodyThatKeepsDripping) {
  startServer().setReply(support::DripBody(support::JsonBodyOfSize(8000), 20ms));
  Outcome outcome;
  auto transport = start(outcome, Real(options(), 600, 600, 0.5));
  const json result = outcome.wait();
  ExpectStartedFailure(result, "NETWORK_TIMEOUT", true);
  EXPECT_GT(result["peak_buffer_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_LT(result["peak_buffer_bytes"].get<std::uint64_t>(), 8000u);
}

TEST_F(ExchangeTest, ManyExchangesAtOnceEachCompleteOnce) {
  startServer().setReply(Reply::Json(200, R"({"n":1})"));
  constexpr int kCount = 8;
  std::vector<std::unique_ptr<Outcome>> outcomes;
  std::vector<std::shared_ptr<BrokerTransport>> transports;
  std::vector<std::thread> starters;
  std::mutex mutex;
  for (int i = 0; i < kCount; ++i) outcomes.push_back(std::make_unique<Outcome>());
  const BrokerTransportOptions o = Real(options(), 5, 8, 15);
  for (int i = 0; i < kCount; ++i) {
    starters.emplace_back([&, i] {
      auto transport = start(*outcomes[i], o);
      std::lock_guard lock(mutex);
      transports.push_back(std::move(transport));
    });
  }
  for (auto& starter : starters) starter.join();
  for (auto& outcome : outcomes) ExpectAnswer(outcome->wait(), 200, R"({"n":1})");
  EXPECT_EQ(server_->requests().size(), static_cast<std::size_t>(kCount));
}

}  // namespace
}  // namespace qv::exchange::test
