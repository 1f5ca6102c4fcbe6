// One release-check exchange of the HTTPS transport against a bare curl_easy_perform of
// the same POST, interleaved, both to the in-process test HTTPS server on loopback, a new TCP
// connection and TLS handshake each time. The bare perform is the anchor: what libcurl
// itself costs for this request on this machine. What the transport adds is the
// hand-over to its exchange thread, the multi handle, the timers and the checks of the
// reply. The reply is 2000 bytes of JSON.
#include "bench/common/ratio_reporter.h"
#include "helper/exchange/transport/broker_transport.h"
#include "helper/exchange/transport/route.h"
#include "helper/exchange/transport/vendor.h"
#include "tests/support/https_server/certificates.h"
#include "tests/support/https_server/server.h"
#include "tests/support/stored_installation.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace support = qv::test_support;
using nlohmann::json;

constexpr std::size_t kReplyBytes = 2000;
const std::string kRequestID = "AAAABBBBCCCCDDDDEEEE_-";

std::string Credential() {
  return std::string(qv::exchange::kAccessCredentialPrefix) + "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-abcde";
}

// Certificates in a temporary folder and the server, made once for the whole run.
struct Server {
  std::string directory;
  support::TestCertificates certificates;
  std::unique_ptr<support::TestHttpsServer> https;
  std::string connectTo;
  std::string url;

  Server() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-transport-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory = pattern;
    certificates = support::MakeTestCertificates(directory);
    support::TestHttpsServer::Options options;
    options.certFile = certificates.serverCert;
    options.keyFile = certificates.serverKey;
    https = std::make_unique<support::TestHttpsServer>(std::move(options));
    https->setReply(support::Reply::Json(200, support::JsonBodyOfSize(kReplyBytes)));
    connectTo = "127.0.0.1:" + std::to_string(https->port());
    const auto route = qv::exchange::BrokerConfiguration::resolveOperation(
        qv::exchange::kReleaseCheckOperation, support::RequestBody(), {{"request_id", kRequestID}});
    if (!route) throw std::runtime_error("no route for the release check");
    url = route->url;
  }
  ~Server() {
    https->stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
};

Server& TheServer() {
  static Server server;
  return server;
}

// The completion runs on the exchange's thread; this waits for it on the benchmark's.
struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  bool called = false;
  json result;
};

// One exchange through the transport; the reply's status, 0 when it failed.
int TransportOnce(Server& server) {
  static const json payload = support::RequestBody();
  static const json context = {{"request_id", kRequestID}};
  static const std::string credential = Credential();
  qv::exchange::BrokerTransportOptions options;
  options.connectTo = server.connectTo;
  options.caFile = server.certificates.caFile;
  {
    auto completion = std::make_shared<Completion>();
    auto transport = qv::exchange::BrokerTransport::executeConfiguration(
        false, payload, credential, context,
        [completion](const json& result) {
          std::lock_guard lock(completion->mutex);
          completion->result = result;
          completion->called = true;
          completion->done.notify_all();
        },
        options);
    std::unique_lock lock(completion->mutex);
    completion->done.wait(lock, [&] { return completion->called; });
    return completion->result.value("http_status", 0);
  }
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// The same request as the transport makes it: URL, headers, body, a fresh connection,
// the test CA as the only trust anchor, the connection sent to the test server.
// The reply's status, 0 when the perform failed or the body was not all there.
long BareCurlOnce(Server& server) {
  static const std::string body = support::RequestBody().dump();
  static const std::string authorization = "Authorization: Bearer " + Credential();
  static const std::string requestID = "X-Request-ID: " + kRequestID;
  const std::string connectEntry = "::" + server.connectTo;
  {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const char* field : {"Content-Type: application/json", "Accept: application/json",
                              "Accept-Encoding: identity", requestID.c_str(), authorization.c_str(), "Expect:",
                              "User-Agent:"}) {
      headers = curl_slist_append(headers, field);
    }
    curl_slist* connectTo = curl_slist_append(nullptr, connectEntry.c_str());
    std::string reply;
    curl_easy_setopt(easy, CURLOPT_URL, server.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, server.certificates.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&reply));
    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(connectTo);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return code == CURLE_OK && reply.size() == kReplyBytes ? status : 0;
  }
}

double Seconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Each iteration makes one exchange of each kind, in alternating order, so that a change
// of load hits both alike. The counters are the medians of each kind, their ratio, and
// the ratio of the fastest of each (the cost when nothing else got in the way).
void TransportAgainstBareCurl(benchmark::State& state) {
  Server& server = TheServer();
  std::vector<double> transport, curl;
  bool transportFirst = true;
  for (auto _ : state) {
    double t = 0, c = 0;
    for (int side = 0; side < 2; ++side) {
      const bool doTransport = (side == 0) == transportFirst;
      const auto start = std::chrono::steady_clock::now();
      const long status = doTransport ? TransportOnce(server) : BareCurlOnce(server);
      const double elapsed = Seconds(start, std::chrono::steady_clock::now());
      if (status != 200) {
        state.SkipWithError(doTransport ? "transport exchange failed" : "bare curl perform failed");
        return;
      }
      (doTransport ? t : c) = elapsed;
    }
    transport.push_back(t);
    curl.push_back(c);
    transportFirst = !transportFirst;
  }
  const double fastestTransport = *std::min_element(transport.begin(), transport.end());
  const double fastestCurl = *std::min_element(curl.begin(), curl.end());
  state.counters["transport_ms"] = qv::bench::Median(transport) * 1e3;
  state.counters["curl_ms"] = qv::bench::Median(curl) * 1e3;
  state.counters["median_ratio"] = qv::bench::Median(transport) / qv::bench::Median(curl);
  state.counters["min_ratio"] = fastestTransport / fastestCurl;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::RegisterBenchmark("TransportAgainstBareCurl", TransportAgainstBareCurl)->Iterations(300)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The ratios are counters of the one benchmark; the reporter adds the machine.
  qv::bench::RatioReporter reporter({}, qv::bench::RatioReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
