#include "helper/exchange/transport/broker_transport.h"

#include "helper/exchange/foundation.h"
#include "helper/exchange/transport/curl_errors.h"
#include "helper/exchange/transport/curl_memory.h"
#include "helper/exchange/transport/http_head.h"
#include "helper/exchange/transport/route.h"
#include "helper/exchange/transport/trust_store.h"
#include "helper/exchange/utf8.h"
#include "helper/exchange/transport/vendor.h"
#include "platform/dispatch/dispatch.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace qv::exchange {
namespace {

// Longest single wait of the state loop. Every event (socket activity, libcurl's own
// timers, a posted operation) ends the wait earlier; this only bounds it.
constexpr int kLongestWaitMilliseconds = 60'000;

nlohmann::json PreflightFailure(std::string_view code, const nlohmann::json& context) {
  nlohmann::json requestID = nullptr;
  if (context.is_object()) {
    if (const auto found = context.find("request_id"); found != context.end()) requestID = *found;
  }
  return {{"family", "transport_failure"},
          {"code", code},
          {"retryable", false},
          {"request_id", std::move(requestID)},
          {"possibly_sent", false}};
}

// JSON text cannot carry NaN or infinities; the serialiser would quietly write null.
bool HasOnlyFiniteNumbers(const nlohmann::json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    return std::all_of(value.begin(), value.end(), [](const nlohmann::json& v) { return HasOnlyFiniteNumbers(v); });
  }
  return true;
}

std::optional<std::string> Serialise(const nlohmann::json& payload) {
  if (!HasOnlyFiniteNumbers(payload)) return std::nullopt;
  try {
    return payload.dump();
  } catch (const nlohmann::json::exception&) {  // strings that are not UTF-8
    return std::nullopt;
  }
}

// The state loop blocks for up to the whole exchange; the utility global queue grows
// a thread for every block that keeps its threads busy, so exchanges never wait on
// each other.
class GlobalQueueRunner final : public ExchangeRunner {
 public:
  void run(std::function<void()> loop) override {
    platform::GlobalQueue(platform::QualityOfService::Utility).Async(std::move(loop));
  }
};

// A libcurl header list whose strings are wiped before they are freed: one of them
// carries the bearer credential.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { reset(); }

  [[nodiscard]] bool append(const char* line) {
    curl_slist* extended = curl_slist_append(list_, line);
    if (extended == nullptr) return false;
    list_ = extended;
    return true;
  }
  curl_slist* get() const { return list_; }
  void reset() {
    for (curl_slist* item = list_; item != nullptr; item = item->next) {
      foundation::eraseMemory(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(list_);
    list_ = nullptr;
  }

 private:
  curl_slist* list_ = nullptr;
};

// Sockets are made close-on-exec so that no child process inherits a connection.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

bool IsAccessCredential(std::string_view credential) {
  if (credential.size() != kAccessCredentialLength) return false;
  if (credential.substr(0, kAccessCredentialPrefix.size()) != kAccessCredentialPrefix) return false;
  return std::all_of(credential.begin() + kAccessCredentialPrefix.size(), credential.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// The state of one exchange. After set-up, every member is touched only by the state
// loop's thread; other threads reach it only through post().
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using Operation = void (*)(Exchange&);

  ~Exchange() { teardown(); }

  // Adds an operation to the state queue; dropped once the exchange has finished.
  void post(Operation operation) {
    std::lock_guard lock(queueMutex_);
    if (queueClosed_) return;
    operations_.push_back(operation);
    curl_multi_wakeup(session);
  }

  void runLoop();

  // Set-up, on the caller's thread.
  [[nodiscard]] bool configure(const BrokerConfiguration& route, const std::string& body,
                               std::string_view credential, const BrokerTransportOptions& options);
  void start(ExchangeRunner& runner);

  static void cancelOperation(Exchange& exchange) {
    if (exchange.finished) return;
    exchange.failureCode = "REQUEST_CANCELLED";
    exchange.finish(exchange.failure("REQUEST_CANCELLED", false));
  }

  // Declared in the order of the transport's documented properties.
  BrokerTransport::Completion completion;
  CURLM* session = nullptr;
  CURL* task = nullptr;
  bool configurationRead = true;
  std::string buffer;
  std::optional<ResponseHead> httpResponse;
  std::string requestID;
  std::string failureCode;
  std::uint64_t responseLimit = 0;
  std::uint64_t peakBufferBytes = 0;
  bool finished = false;
  bool responseReceived = false;
  bool possiblySent = false;
  std::unique_ptr<Timer> firstTimer;
  std::unique_ptr<Timer> progressTimer;
  std::unique_ptr<Timer> resourceTimer;
  double firstSeconds = 5.0;
  double progressSeconds = 8.0;
  double resourceSeconds = 15.0;

  std::shared_ptr<TimerService> timers;

 private:
  static void timeoutOperation(Exchange& exchange) {
    if (exchange.finished) return;
    exchange.failureCode = "NETWORK_TIMEOUT";
    exchange.finish(exchange.failure("NETWORK_TIMEOUT", true));
  }

  // libcurl calls this just before each handshake, after its own TLS set-up.
  static CURLcode onTlsContext(CURL*, void* context, void* self) {
    return static_cast<Exchange*>(self)->prepareTls(static_cast<SSL_CTX*>(context));
  }
  // OpenSSL calls this when the server asks for a client certificate: in the handshake
  // (TLS 1.2 and 1.3), or after it (TLS 1.3 post-handshake authentication, which
  // libcurl offers). Returning 0 aborts the connection with a fatal alert.
  static int onCertificateRequest(SSL*, void* self) {
    static_cast<Exchange*>(self)->failureCode = "INVALID_SERVER_RESPONSE";
    return 0;
  }
  CURLcode prepareTls(SSL_CTX* context);

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    const std::size_t length = size * count;
    return static_cast<Exchange*>(self)->didReceiveHeaderLine({data, length}) ? length : 0;
  }
  static std::size_t onData(char* data, std::size_t size, std::size_t count, void* self) {
    const std::size_t length = size * count;
    return static_cast<Exchange*>(self)->didReceiveData({data, length}) ? length : 0;
  }

  std::unique_ptr<Timer> timerAfter(double seconds);
  void resetProgressTimer() {
    progressTimer.reset();
    progressTimer = timerAfter(progressSeconds);
  }
  void clearTimers() {
    firstTimer.reset();
    progressTimer.reset();
    resourceTimer.reset();
  }
  nlohmann::json failure(std::string_view code, bool retryable) const {
    return {{"family", "transport_failure"}, {"code", code},          {"retryable", retryable},
            {"request_id", requestID},        {"peak_buffer_bytes", peakBufferBytes},
            {"possibly_sent", possiblySent}};
  }
  // Hands the result over once. It may be reached from inside a libcurl callback, where
  // the transfer cannot be torn down, so the completion is called by the loop after it
  // has stopped the transfer.
  void finish(nlohmann::json result) {
    if (finished) return;
    finished = true;
    clearTimers();
    handedOver_ = std::move(completion);
    completion = nullptr;
    result_ = std::move(result);
  }
  // Records a refusal; returning false from a callback makes libcurl stop the transfer,
  // and its end then reports the recorded code.
  bool refuse(const char* code) {
    failureCode = code;
    return false;
  }

  bool didReceiveHeaderLine(std::string_view line);
  bool didReceiveResponse();
  bool didReceiveData(std::string_view chunk);
  void didComplete(CURLcode error);
  void teardown();

  std::mutex queueMutex_;
  std::deque<Operation> operations_;  // guarded by queueMutex_
  bool queueClosed_ = false;          // guarded by queueMutex_

  ResponseHead incomingHead_;
  bool expectStatusLine_ = true;
  HeaderList headers_;
  HeaderList connectTo_;
  TrustStore* trustStore_ = nullptr;
  BrokerTransport::Completion handedOver_;
  nlohmann::json result_;
};

std::unique_ptr<Timer> Exchange::timerAfter(double seconds) {
  const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  std::weak_ptr<Exchange> weak = weak_from_this();
  return timers->after(delay, [weak] {
    if (const auto exchange = weak.lock()) exchange->post(&Exchange::timeoutOperation);
  });
}

bool Exchange::configure(const BrokerConfiguration& route, const std::string& body,
                         std::string_view credential, const BrokerTransportOptions& options) {
  session = curl_multi_init();
  task = curl_easy_init();
  if (session == nullptr || task == nullptr) return false;

  foundation::Secret authorization(std::string_view("Authorization: Bearer ").size() + credential.size() + 1);
  {
    constexpr std::string_view kLead = "Authorization: Bearer ";
    auto* out = reinterpret_cast<char*>(authorization.mutableData());
    std::memcpy(out, kLead.data(), kLead.size());
    std::memcpy(out + kLead.size(), credential.data(), credential.size());
  }
  const std::string requestIDField = "X-Request-ID: " + requestID;
  if (!headers_.append("Content-Type: application/json") || !headers_.append("Accept: application/json") ||
      !headers_.append("Accept-Encoding: identity") || !headers_.append(requestIDField.c_str()) ||
      !headers_.append(reinterpret_cast<const char*>(authorization.data())) ||
      // libcurl would otherwise add these on its own.
      !headers_.append("Expect:") || !headers_.append("User-Agent:")) {
    return false;
  }

  bool ok = true;
  const auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(task, option, value) == CURLE_OK; };
  set(CURLOPT_URL, route.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_COPYPOSTFIELDS, body.c_str());
  if (route.method != "POST") set(CURLOPT_CUSTOMREQUEST, route.method.c_str());
  set(CURLOPT_HTTPHEADER, headers_.get());
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  set(CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Exchange::onData);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  // libcurl loads no certificates of its own; prepareTls supplies them.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  trustStore_ = options.caFile.empty() ? &SystemTrustStore() : &TrustStoreForFile(options.caFile);
  set(CURLOPT_SSL_CTX_FUNCTION, &Exchange::onTlsContext);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  if (!options.connectTo.empty()) {
    const std::string entry = "::" + options.connectTo;
    ok = ok && connectTo_.append(entry.c_str());
    set(CURLOPT_CONNECT_TO, connectTo_.get());
  }
  return ok && curl_multi_add_handle(session, task) == CURLM_OK;
}

// The connection verifies against the process's shared trust store instead of a bundle
// parsed for it alone. A server that asks for a client certificate is refused before
// the handshake ends, so it is never sent the request and its bearer credential: the
// exchange has none to offer, and such a server is not the vendor's.
CURLcode Exchange::prepareTls(SSL_CTX* context) {
  const X509StorePtr store = trustStore_->acquire();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(context, store.get());
  SSL_CTX_set_cert_cb(context, &Exchange::onCertificateRequest, this);
  return CURLE_OK;
}

void Exchange::start(ExchangeRunner& runner) {
  firstTimer = timerAfter(firstSeconds);
  resourceTimer = timerAfter(resourceSeconds);
  possiblySent = true;
  runner.run([self = shared_from_this()] { self->runLoop(); });
}

void Exchange::runLoop() {
  while (!finished) {
    std::deque<Operation> ready;
    {
      std::lock_guard lock(queueMutex_);
      ready.swap(operations_);
    }
    for (const Operation operation : ready) operation(*this);
    if (finished) break;

    int running = 0;
    CURLMcode status = curl_multi_perform(session, &running);
    if (finished) break;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(session, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == task) didComplete(message->data.result);
    }
    if (finished) break;
    if (status == CURLM_OK) status = curl_multi_poll(session, nullptr, 0, kLongestWaitMilliseconds, nullptr);
    if (status != CURLM_OK) {
      // The multi interface itself failed: the same as any other system error.
      didComplete(status == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT);
    }
  }

  BrokerTransport::Completion completion = std::move(handedOver_);
  const nlohmann::json result = std::move(result_);
  teardown();
  if (completion) completion(result);
}

void Exchange::teardown() {
  {
    std::lock_guard lock(queueMutex_);
    queueClosed_ = true;
    operations_.clear();
  }
  clearTimers();
  if (session != nullptr && task != nullptr) curl_multi_remove_handle(session, task);
  if (task != nullptr) curl_easy_cleanup(task);
  if (session != nullptr) curl_multi_cleanup(session);
  task = nullptr;
  session = nullptr;
  headers_.reset();
  connectTo_.reset();
  buffer.clear();
  buffer.shrink_to_fit();
}

bool Exchange::didReceiveHeaderLine(std::string_view line) {
  if (finished) return false;
  if (responseReceived) return true;  // trailer fields after a chunked body
  if (expectStatusLine_) {
    expectStatusLine_ = false;
    incomingHead_.clear();
    return true;
  }
  if (line != "\r\n" && line != "\n") {
    incomingHead_.addLine(line);
    return true;
  }
  long status = 0;
  curl_easy_getinfo(task, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status <= 199) {  // an interim head; the real one follows
    expectStatusLine_ = true;
    return true;
  }
  incomingHead_.status = status;
  return didReceiveResponse();
}

bool Exchange::didReceiveResponse() {
  if (finished) return false;
  responseReceived = true;
  firstTimer.reset();

  if (incomingHead_.status < 100 || incomingHead_.status > 999) return refuse("INVALID_SERVER_RESPONSE");
  httpResponse = incomingHead_;
  const long status = httpResponse->status;

  if (status >= 300 && status <= 399) return refuse("REDIRECT_NOT_ALLOWED");
  if (httpResponse->has("WWW-Authenticate")) return refuse("INVALID_SERVER_RESPONSE");
  if (configurationRead && (status == 404 || status == 405 || status == 503)) {
    finish({{"family", "configuration_response"}, {"http_status", status}, {"configuration_body", "{}"}});
    return false;
  }
  for (const std::string& encoding : httpResponse->values("Content-Encoding")) {
    if (LowerASCII(encoding) != "identity") return refuse("INVALID_SERVER_RESPONSE");
  }
  curl_off_t announced = -1;
  if (curl_easy_getinfo(task, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK) announced = -1;
  if (announced >= 0 && static_cast<std::uint64_t>(announced) > responseLimit) return refuse("RESPONSE_TOO_LARGE");

  resetProgressTimer();
  return true;
}

bool Exchange::didReceiveData(std::string_view chunk) {
  if (finished || !failureCode.empty() || !responseReceived) return false;
  if (chunk.size() > responseLimit - buffer.size()) return refuse("RESPONSE_TOO_LARGE");
  buffer.append(chunk);
  peakBufferBytes = std::max<std::uint64_t>(peakBufferBytes, buffer.size());
  resetProgressTimer();
  return true;
}

void Exchange::didComplete(CURLcode error) {
  if (finished) return;
  if (!failureCode.empty()) {
    finish(failure(failureCode, false));
    return;
  }
  if (error != CURLE_OK) {
    const TransferFailure classified = ClassifyTransferError(error, responseReceived);
    finish(failure(classified.code, classified.retryable));
    return;
  }
  if (!httpResponse || httpResponse->mimeType() != "application/json" || buffer.empty() ||
      !foundation::IsValidUTF8(buffer)) {
    finish(failure("INVALID_SERVER_RESPONSE", false));
    return;
  }
  finish({{"family", "configuration_response"},
          {"http_status", httpResponse->status},
          {"configuration_body", buffer}});
}

BrokerTransport::BrokerTransport(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
BrokerTransport::~BrokerTransport() = default;

void BrokerTransport::cancel() { exchange_->post(&Exchange::cancelOperation); }

std::shared_ptr<BrokerTransport> BrokerTransport::executeConfiguration(
    bool otherOperation, const nlohmann::json& payload, std::string_view credential,
    const nlohmann::json& context, Completion completion, const BrokerTransportOptions& options) {
  const auto preflight = [&](std::string_view code) -> std::shared_ptr<BrokerTransport> {
    if (completion) completion(PreflightFailure(code, context));
    return nullptr;
  };

  if (!IsAccessCredential(credential)) return preflight("BROKER_REQUEST_INVALID");

  // The flag names no operation of this system but the release check.
  std::string errorCode;
  const std::optional<BrokerConfiguration> route = BrokerConfiguration::resolveOperation(
      otherOperation ? 0 : kReleaseCheckOperation, payload, context, &errorCode);
  if (!route) return preflight(errorCode);

  const std::optional<std::string> body = Serialise(payload);
  if (!body) return preflight("BROKER_REQUEST_INVALID");

  auto exchange = std::make_shared<Exchange>();
  exchange->configurationRead = true;
  exchange->requestID = context["request_id"].get<std::string>();
  exchange->responseLimit = route->responseLimit;
  exchange->firstSeconds = options.firstSeconds;
  exchange->progressSeconds = options.progressSeconds;
  exchange->resourceSeconds = options.resourceSeconds;
  exchange->timers = options.timers ? options.timers : SystemTimerService();

  // Nothing has been sent when the transfer cannot even be set up; that is reported
  // like the other failures before sending.
  if (!CurlReady() || !exchange->configure(*route, *body, credential, options)) {
    return preflight("INTERNAL_TRANSPORT_ERROR");
  }
  exchange->completion = std::move(completion);
  try {
    static const auto global = std::make_shared<GlobalQueueRunner>();
    exchange->start(options.runner ? *options.runner : *global);
  } catch (const std::system_error&) {
    completion = std::move(exchange->completion);
    exchange->completion = nullptr;
    exchange.reset();
    return preflight("INTERNAL_TRANSPORT_ERROR");
  }
  return std::make_shared<BrokerTransport>(std::move(exchange));
}

}  // namespace qv::exchange
