// Shared helpers of the exchange tests: timers fired by hand, a runner whose threads the
// test joins, a completion recorder, a port that refuses connections, and fixtures with
// a test HTTPS server.
#pragma once

#include "helper/exchange/transport/broker_transport.h"
#include "helper/exchange/transport/vendor.h"
#include "platform/posix/scoped_fd.h"
#include "tests/support/https_server/certificates.h"
#include "tests/support/https_server/server.h"
#include "tests/support/stored_installation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::exchange::test {

using namespace std::chrono_literals;
using nlohmann::json;
namespace support = qv::test_support;

// Timers that fire only when the test says so. Entries are identified by their delay.
class ManualTimers final : public TimerService {
 public:
  struct Entry {
    std::chrono::nanoseconds delay;
    std::function<void()> handler;
    bool cancelled = false;
    bool fired = false;
    bool live() const { return !cancelled && !fired; }
  };

  std::unique_ptr<Timer> after(std::chrono::nanoseconds delay, std::function<void()> handler) override {
    auto entry = std::make_shared<Entry>(Entry{delay, std::move(handler)});
    std::lock_guard lock(state_->mutex);
    state_->entries.push_back(entry);
    state_->changed.notify_all();
    return std::make_unique<Handle>(state_, entry);
  }

  // Waits until a live timer of this delay exists.
  bool waitForLive(std::chrono::nanoseconds delay, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return liveCountLocked(delay) > 0; });
  }
  // Waits until this many timers of this delay were ever started.
  bool waitForStarted(std::chrono::nanoseconds delay, std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return startedCountLocked(delay) >= count; });
  }
  std::size_t liveCount(std::chrono::nanoseconds delay) {
    std::lock_guard lock(state_->mutex);
    return liveCountLocked(delay);
  }
  std::size_t startedCount(std::chrono::nanoseconds delay) {
    std::lock_guard lock(state_->mutex);
    return startedCountLocked(delay);
  }
  std::size_t liveTotal() {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->entries.begin(), state_->entries.end(),
                                                  [](const auto& e) { return e->live(); }));
  }
  // Fires the live timer of this delay, as its thread would; false when none is live.
  bool fire(std::chrono::nanoseconds delay) {
    std::function<void()> handler;
    {
      std::lock_guard lock(state_->mutex);
      for (const auto& entry : state_->entries) {
        if (entry->delay == delay && entry->live()) {
          entry->fired = true;
          handler = std::move(entry->handler);
          break;
        }
      }
    }
    if (!handler) return false;
    handler();
    return true;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Entry>> entries;
  };
  class Handle final : public Timer {
   public:
    Handle(std::shared_ptr<State> state, std::shared_ptr<Entry> entry) : state_(std::move(state)), entry_(std::move(entry)) {}
    ~Handle() override {
      std::function<void()> dropped;
      std::lock_guard lock(state_->mutex);
      if (entry_->live()) {
        entry_->cancelled = true;
        dropped = std::move(entry_->handler);
      }
      state_->changed.notify_all();
    }

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Entry> entry_;
  };

  std::size_t liveCountLocked(std::chrono::nanoseconds delay) const {
    return static_cast<std::size_t>(std::count_if(state_->entries.begin(), state_->entries.end(),
                                                  [&](const auto& e) { return e->delay == delay && e->live(); }));
  }
  std::size_t startedCountLocked(std::chrono::nanoseconds delay) const {
    return static_cast<std::size_t>(std::count_if(state_->entries.begin(), state_->entries.end(),
                                                  [&](const auto& e) { return e->delay == delay; }));
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs each exchange on a thread that the test joins, so that "nothing happens after
// the end" can be checked once the thread is gone.
class JoiningRunner final : public ExchangeRunner {
 public:
  ~JoiningRunner() override { joinAll(); }
  void run(std::function<void()> loop) override {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(loop));
  }
  void joinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Records every completion call with the thread it ran on.
class Outcome {
 public:
  BrokerTransport::Completion completion() {
    return [this](const json& result) {
      std::lock_guard lock(mutex_);
      results_.push_back(result);
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // The first result; a failed expectation and null when none came within `limit`.
  json wait(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !results_.empty(); })) {
      ADD_FAILURE() << "no completion within " << limit.count() << " ms";
      return nullptr;
    }
    return results_.front();
  }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return results_.size();
  }
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return threads_.empty() ? std::thread::id() : threads_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> results_;
  std::vector<std::thread::id> threads_;
};

// A loopback port that refuses every connection: its socket is bound but never listens.
// The socket is held as long as this lives, so no other process can take the port
// meanwhile, as it could take a port that was closed.
struct RefusingPort {
  qv::platform::ScopedFD socket;
  std::uint16_t port = 0;  // 0 when no port could be bound
};

inline RefusingPort BindRefusingPort() {
  RefusingPort refusing{qv::platform::ScopedFD(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  if (!refusing.socket.valid()) return refusing;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(refusing.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(refusing.socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return refusing;
  }
  refusing.port = ntohs(address.sin_port);
  return refusing;
}

inline std::chrono::nanoseconds Seconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

inline std::string ValidCredential() {
  return std::string(kAccessCredentialPrefix) + "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-abcde";
}

// The transport counts the body's members and sends it as it is; the body the helper
// builds for the stored installation serves.
inline json ValidPayload() { return support::RequestBody(); }

inline const std::string kRequestID = "AAAABBBBCCCCDDDDEEEE_-";

inline json ValidContext() { return {{"request_id", kRequestID}}; }

inline std::vector<std::string> Keys(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

enum class ServerCertificate { kGood, kUntrusted, kExpired, kWrongName };

// Test certificates made once per suite, a test HTTPS server, hand-fired timers and a
// joining runner: what every test of an exchange against the server needs.
class HttpsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-exchange-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = new std::string(pattern);
    certificates_ = new support::TestCertificates(support::MakeTestCertificates(*directory_));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*directory_);
    delete certificates_;
    delete directory_;
    certificates_ = nullptr;
    directory_ = nullptr;
  }

  void TearDown() override {
    if (server_) server_->stop();
    runner_->joinAll();
  }

  static const support::TestCertificates& certificates() { return *certificates_; }

  support::TestHttpsServer& startServer(ServerCertificate which = ServerCertificate::kGood,
                                        std::string clientCAFile = {}, bool tls12Only = false) {
    support::TestHttpsServer::Options options;
    const auto& c = certificates();
    switch (which) {
      case ServerCertificate::kGood: options.certFile = c.serverCert, options.keyFile = c.serverKey; break;
      case ServerCertificate::kUntrusted: options.certFile = c.untrustedCert, options.keyFile = c.untrustedKey; break;
      case ServerCertificate::kExpired: options.certFile = c.expiredCert, options.keyFile = c.expiredKey; break;
      case ServerCertificate::kWrongName: options.certFile = c.wrongNameCert, options.keyFile = c.wrongNameKey; break;
    }
    options.clientCAFile = std::move(clientCAFile);
    options.tls12Only = tls12Only;
    server_ = std::make_unique<support::TestHttpsServer>(std::move(options));
    return *server_;
  }

  std::unique_ptr<support::TestHttpsServer> server_;
  std::shared_ptr<ManualTimers> timers_ = std::make_shared<ManualTimers>();
  std::shared_ptr<JoiningRunner> runner_ = std::make_shared<JoiningRunner>();

 private:
  static inline std::string* directory_ = nullptr;
  static inline support::TestCertificates* certificates_ = nullptr;
};

// One transport exchange against the test server.
class ExchangeTest : public HttpsServerTest {
 protected:
  // Production durations, hand-fired timers, the test server and the test CA.
  BrokerTransportOptions options() {
    BrokerTransportOptions o;
    o.timers = timers_;
    o.runner = runner_;
    if (server_) o.connectTo = "127.0.0.1:" + std::to_string(server_->port());
    o.caFile = certificates().caFile;
    return o;
  }

  std::shared_ptr<BrokerTransport> start(Outcome& outcome, const BrokerTransportOptions& o) {
    return BrokerTransport::executeConfiguration(false, ValidPayload(), ValidCredential(), ValidContext(),
                                                 outcome.completion(), o);
  }
  std::shared_ptr<BrokerTransport> start(Outcome& outcome) { return start(outcome, options()); }

  // Runs one exchange to its end with the given reply and returns its result.
  json exchange(support::Reply reply) {
    if (!server_) startServer();
    server_->setReply(std::move(reply));
    Outcome outcome;
    auto transport = start(outcome);
    EXPECT_NE(transport, nullptr);
    json result = outcome.wait();
    runner_->joinAll();
    EXPECT_EQ(outcome.calls(), 1u);
    return result;
  }
};

// Expectations on the 6-key failure of an exchange that was started.
inline void ExpectStartedFailure(const json& result, const std::string& code, bool retryable) {
  ASSERT_TRUE(result.is_object()) << result;
  EXPECT_EQ(Keys(result), (std::vector<std::string>{"code", "family", "peak_buffer_bytes", "possibly_sent",
                                                     "request_id", "retryable"}))
      << result;
  EXPECT_EQ(result.value("family", ""), "transport_failure");
  EXPECT_EQ(result.value("code", ""), code) << result;
  EXPECT_EQ(result.value("retryable", !retryable), retryable);
  EXPECT_EQ(result.value("request_id", ""), kRequestID);
  EXPECT_EQ(result.value("possibly_sent", false), true);
}

inline void ExpectAnswer(const json& result, int status, const std::string& body) {
  ASSERT_TRUE(result.is_object()) << result;
  EXPECT_EQ(Keys(result), (std::vector<std::string>{"configuration_body", "family", "http_status"})) << result;
  EXPECT_EQ(result.value("family", ""), "configuration_response");
  EXPECT_EQ(result.value("http_status", 0), status);
  EXPECT_EQ(result.value("configuration_body", ""), body);
}

}  // namespace qv::exchange::test
