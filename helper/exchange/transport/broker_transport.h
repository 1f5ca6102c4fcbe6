// One HTTPS POST of a JSON body to the vendor's server per instance, with exactly one
// transport result handed to the completion.
//
// Transport result, a JSON object in one of three shapes:
//   failure after the request was started:
//     {family "transport_failure", code, retryable, request_id, peak_buffer_bytes,
//      possibly_sent true}
//   pre-flight failure (nothing sent):
//     {family "transport_failure", code, retryable false, request_id (or null),
//      possibly_sent false}
//   server answer:
//     {family "configuration_response", http_status, configuration_body}
#pragma once

#include "helper/exchange/transport/timer.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv::exchange {

class Exchange;

// Runs one exchange's state loop on a thread of its own. The loop returns once the
// exchange has finished and its completion has run.
class ExchangeRunner {
 public:
  virtual ~ExchangeRunner() = default;
  // May throw std::system_error when no thread can be had.
  virtual void run(std::function<void()> loop) = 0;
};

struct BrokerTransportOptions {
  double firstSeconds = 5.0;      // start to response head
  double progressSeconds = 8.0;   // head or last body chunk to the next one
  double resourceSeconds = 15.0;  // start to end
  std::shared_ptr<TimerService> timers;    // empty: SystemTimerService()
  std::shared_ptr<ExchangeRunner> runner;  // empty: the utility global queue

  // For tests only; production code leaves both empty. `connectTo` ("host:port") sends
  // the connection there while the URL, the Host field and the certificate check keep
  // the route's host name. `caFile` replaces the system's trust store.
  std::string connectTo;
  std::string caFile;
};

class BrokerTransport {
 public:
  using Completion = std::function<void(const nlohmann::json& result)>;

  // `otherOperation` is false in every call: it selects the release check. Returns the
  // running exchange, or nothing after a pre-flight failure, whose completion has then
  // already run on this thread. Otherwise the completion runs once, on the exchange's
  // own thread.
  [[nodiscard]] static std::shared_ptr<BrokerTransport> executeConfiguration(
      bool otherOperation, const nlohmann::json& payload, std::string_view credential,
      const nlohmann::json& context, Completion completion,
      const BrokerTransportOptions& options = {});

  // Asks the exchange to stop. Safe at any time, any number of times, from any thread;
  // the completion is still called exactly once (with "REQUEST_CANCELLED" unless the
  // exchange had already ended otherwise).
  void cancel();

  explicit BrokerTransport(std::shared_ptr<Exchange> exchange);
  ~BrokerTransport();
  BrokerTransport(const BrokerTransport&) = delete;
  BrokerTransport& operator=(const BrokerTransport&) = delete;

 private:
  std::shared_ptr<Exchange> exchange_;
};

// True for an access credential of the right form: the built-in prefix followed by 43
// characters from A-Z, a-z, 0-9, '_' and '-'.
[[nodiscard]] bool IsAccessCredential(std::string_view credential);

}  // namespace qv::exchange
