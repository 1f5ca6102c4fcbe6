// One exchange against the test HTTPS server for each way a server can answer.
#include "tests/helper/exchange/transport/exchange_fixture.h"

#include "platform/dispatch/dispatch.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace qv::exchange::test {
namespace {

using support::Framing;
using support::Reply;

// The exact request target the transport must send; the request test compares the target the
// server recorded against it, character for character.
const std::string kPath = "/pluginadmin/api/v1/updates/check.php";

// A well-formed 200 JSON reply must reach the completion unchanged, and it must arrive from the
// exchange's own thread, not from inside the call to start.
TEST_F(ExchangeTest, GoodAnswerIsHandedOverOnTheExchangeThread) {
  auto& server = startServer();
  const std::string body = R"({"release_set":{"id":"x"}})";
  server.setReply(Reply::Json(200, body));
  Outcome outcome;
  auto transport = start(outcome);
  ASSERT_NE(transport, nullptr);
  ExpectAnswer(outcome.wait(), 200, body);
  // Outcome::thread gives the thread of the first completion call. If it differs from the test's
  // thread, the answer was delivered from the runner's thread rather than synchronously during
  // start.
  EXPECT_NE(outcome.thread(), std::this_thread::get_id());
}

// exchange() starts the default server when none is running, waits for the single completion and
// joins the runner. The server's record of the request is therefore complete by the time it is
// read here.
TEST_F(ExchangeTest, RequestCarriesExactlyTheRouteHeadersAndBody) {
  const json result = exchange(Reply::Json(200, R"({"a":1})"));
  ExpectAnswer(result, 200, R"({"a":1})");
  // Exactly one recorded request also shows that nothing was retried or sent twice.
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, kPath);
  EXPECT_EQ(request.version, "HTTP/1.1");
  // The byte comparison checks that the body is nlohmann's default dump of the payload. The parse
  // comparison below reports a content difference separately from a formatting difference.
  EXPECT_EQ(request.body, ValidPayload().dump());
  EXPECT_EQ(json::parse(request.body), ValidPayload());

  // Every field, in order; nothing that libcurl would add by itself (Expect, User-Agent,
  // a second Accept) and nothing of a proxy.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", std::string(kVendorHost)},
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"Accept-Encoding", "identity"},
      {"X-Request-ID", kRequestID},
      {"Authorization", "Bearer " + ValidCredential()},
      {"Content-Length", std::to_string(request.body.size())},
  };
  // The headers are an ordered vector of pairs. Any reordering, any added field or any changed
  // value fails the comparison. Content-Length is taken from the body the server received, so it
  // must match what was actually sent.
  EXPECT_EQ(request.headers, expected);
}

// Every proxy variable names a loopback port where no test server listens, and no_proxy is cleared
// so nothing exempts the target. One request recorded by the test server shows the connection went
// to it directly.
TEST_F(ExchangeTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) setenv(name, "http://127.0.0.1:9", 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  const json result = exchange(Reply::Json(200, "{}"));
  // The variables are cleared right after the exchange, before the result is checked, so the rest
  // of the process runs without them.
  for (const char* name : names) unsetenv(name);
  ExpectAnswer(result, 200, "{}");
  EXPECT_EQ(server_->requests().size(), 1u);
}

// --- Every way the server may answer -------------------------------------------------

struct Answer {
  const char* name;
  // Sent verbatim by the test server in place of a real reply.
  Reply reply;
  // Either a failure code or (when code is empty) an answer of this status and body.
  std::string code;
  // Read only for failure rows; it is compared against the result's retryable field.
  bool retryable = false;
  // Zero for failure rows; for answer rows this is the expected http_status.
  int status = 0;
  std::string body;
};

// Builds a failure row. Status and body are left empty because IsClassifiedAsListed reads them
// only when code is empty.
Answer Fails(const char* name, Reply reply, std::string code, bool retryable = false) {
  return {name, std::move(reply), std::move(code), retryable, 0, {}};
}
// Builds an answer row. The empty code is what routes the row to ExpectAnswer.
Answer Passes(const char* name, Reply reply, int status, std::string body) {
  return {name, std::move(reply), {}, false, status, std::move(body)};
}

// Builds a raw response head for rows sent byte for byte with Reply().send. Those rows need
// interim heads, trailers, stalls or truncated bodies that Reply::Json cannot express.
std::string Head(int status, std::vector<std::pair<std::string, std::string>> fields) {
  return Reply::Head(status, fields);
}

class ServerAnswer : public ExchangeTest, public ::testing::WithParamInterface<Answer> {};

// Each row runs one complete exchange on a fresh fixture, so the server's counters start from zero
// for every row.
TEST_P(ServerAnswer, IsClassifiedAsListed) {
  const Answer& c = GetParam();
  const json result = exchange(c.reply);
  if (c.code.empty()) {
    ExpectAnswer(result, c.status, c.body);
  } else {
    ExpectStartedFailure(result, c.code, c.retryable);
  }
  // Nothing is ever followed or repeated.
  EXPECT_EQ(server_->requests().size(), 1u);
  // One connection shows that no redirect was followed and no second attempt was made after a
  // failure.
  EXPECT_EQ(server_->connections(), 1u);
}

// Bodies exactly at and one past 8192 bytes. The table expects 8192 to pass and 8193 to fail with
// RESPONSE_TOO_LARGE, whether the reply uses a length, chunking or the close of the connection.
const std::string k8192 = support::JsonBodyOfSize(8192);
const std::string k8193 = support::JsonBodyOfSize(8193);
const std::string kHtml = "text/html";

// The last argument names each instantiated test after the row's name field, so a failure points
// to the row.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerAnswer,
    ::testing::Values(
        Passes("Ok", Reply::Json(200, R"({"ok":true})"), 200, R"({"ok":true})"),
        Passes("ServerErrorWithJson", Reply::Json(500, R"({"error":"x"})"), 500, R"({"error":"x"})"),
        Passes("BadRequestWithJson", Reply::Json(400, R"({"error":"y"})"), 400, R"({"error":"y"})"),
        Passes("Chunked", Reply::Json(200, R"({"c":1})", Framing::kChunked), 200, R"({"c":1})"),
        Passes("EndedByClose", Reply::Json(200, R"({"c":2})", Framing::kClose), 200, R"({"c":2})"),
        Passes("CharsetParameter",
               Reply::Response(200, {{"Content-Type", "application/json; charset=utf-8"}}, "{}"), 200, "{}"),
        Passes("CapitalType", Reply::Response(200, {{"Content-Type", "APPLICATION/JSON"}}, "{}"), 200, "{}"),
        Passes("IdentityEncoding",
               Reply::Response(200, {{"Content-Type", "application/json"}, {"Content-Encoding", "identity"}}, "{}"),
               200, "{}"),
        Passes("IdentityEncodingCapitals",
               Reply::Response(200, {{"Content-Type", "application/json"}, {"content-encoding", "IDENTITY"}}, "{}"),
               200, "{}"),
        Passes("InterimHeadFirst",
               Reply().send("HTTP/1.1 100 Continue\r\n\r\n" +
                            Head(200, {{"Content-Type", "application/json"}, {"Content-Length", "2"}}) + "{}"),
               200, "{}"),
        Passes("TrailerFields",
               Reply().send(Head(200, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}) +
                            Reply::Chunk("{}") + "0\r\nWWW-Authenticate: late\r\n\r\n"),
               200, "{}"),
        Passes("Exactly8192WithLength", Reply::Json(200, k8192), 200, k8192),
        Passes("Exactly8192Chunked", Reply::Json(200, k8192, Framing::kChunked), 200, k8192),
        Passes("Exactly8192EndedByClose", Reply::Json(200, k8192, Framing::kClose), 200, k8192),
        Passes("ByteOrderMarkIsText", Reply::Json(200, "\xef\xbb\xbf{}"), 200, "\xef\xbb\xbf{}"),

        // 404, 405 and 503 are taken at the head, whatever the type, without the body
        // (which here would never end).
        Passes("NotFound", Reply().send(Head(404, {{"Content-Type", kHtml}, {"Content-Length", "100"}}) + "<html>").stall(),
               404, "{}"),
        Passes("MethodNotAllowed", Reply().send(Head(405, {{"Content-Length", "100"}})).stall(), 405, "{}"),
        Passes("Unavailable", Reply().send(Head(503, {{"Content-Type", "application/json"}, {"Content-Length", "100"}})).stall(),
               503, "{}"),

        Fails("Found", support::Redirect(302, "https://elsewhere.example/"), "REDIRECT_NOT_ALLOWED"),
        Fails("MovedPermanently", support::Redirect(301, "/other"), "REDIRECT_NOT_ALLOWED"),
        Fails("TemporaryRedirect", support::Redirect(307, "/other"), "REDIRECT_NOT_ALLOWED"),
        Fails("PermanentRedirect", support::Redirect(308, "/other"), "REDIRECT_NOT_ALLOWED"),
        Fails("MultipleChoices", Reply::Json(300, "{}"), "REDIRECT_NOT_ALLOWED"),
        Fails("NotModified", Reply().send(Head(304, {})), "REDIRECT_NOT_ALLOWED"),
        Fails("Status399", Reply::Json(399, "{}"), "REDIRECT_NOT_ALLOWED"),
        Fails("Unauthorized", support::Unauthorized(), "INVALID_SERVER_RESPONSE"),
        Fails("AuthenticateLowerCaseOn200",
              Reply::Response(200, {{"Content-Type", "application/json"}, {"www-authenticate", "Basic"}}, "{}"),
              "INVALID_SERVER_RESPONSE"),
        Fails("Gzip", support::GzipBody(), "INVALID_SERVER_RESPONSE"),
        Fails("TextJson", Reply::Response(200, {{"Content-Type", "text/json"}}, "{}"), "INVALID_SERVER_RESPONSE"),
        Fails("Html", Reply::Response(200, {{"Content-Type", kHtml}}, "{}"), "INVALID_SERVER_RESPONSE"),
        Fails("NoContentType", Reply::Response(200, {}, "{}"), "INVALID_SERVER_RESPONSE"),
        Fails("EmptyBody", Reply::Json(200, ""), "INVALID_SERVER_RESPONSE"),
        Fails("InvalidUTF8", Reply::Json(200, support::InvalidUTF8Json()), "INVALID_SERVER_RESPONSE"),
        Fails("Surrogate", Reply::Json(200, "{\"t\":\"\xed\xa0\x80\"}"), "INVALID_SERVER_RESPONSE"),
        Fails("Announced8193", Reply::Json(200, k8193), "RESPONSE_TOO_LARGE"),
        Fails("Chunked8193", Reply::Json(200, k8193, Framing::kChunked), "RESPONSE_TOO_LARGE"),
        Fails("EndedByClose8193", Reply::Json(200, k8193, Framing::kClose), "RESPONSE_TOO_LARGE"),
        Fails("CutMidBody",
              Reply().send(Head(200, {{"Content-Type", "application/json"}, {"Content-Length", "100"}}) + "{\"abc"),
              "INVALID_SERVER_RESPONSE"),
        Fails("ClosedWithoutReply", support::CloseWithoutReply(), "NETWORK_UNAVAILABLE", true),
        Fails("NotHTTP", support::NotHTTP(), "NETWORK_UNAVAILABLE", true)),
    [](const auto& info) { return std::string(info.param.name); });

// With the default framing the head announces 8193 bytes, so the refusal can come before any body
// is read. The default of 99 makes a missing peak_buffer_bytes fail rather than pass as zero.
TEST_F(ExchangeTest, SizeRefusalAtTheHeadHoldsNoBody) {
  const json announced = exchange(Reply::Json(200, k8193));
  ExpectStartedFailure(announced, "RESPONSE_TOO_LARGE", false);
  EXPECT_EQ(announced.value("peak_buffer_bytes", 99u), 0u);
}

// Chunked and close-delimited replies give no size up front. The transport must stop buffering by
// the 8192-byte limit, and the default of 99999 makes a missing field fail.
TEST_F(ExchangeTest, SizeRefusalWithoutLengthNeverHoldsMoreThanTheLimit) {
  for (const Framing framing : {Framing::kChunked, Framing::kClose}) {
    const json result = exchange(Reply::Json(200, k8193, framing));
    ExpectStartedFailure(result, "RESPONSE_TOO_LARGE", false);
    EXPECT_LE(result.value("peak_buffer_bytes", 99999u), 8192u);
    // Dropping the server makes the next exchange() start a fresh one. Without this, the second
    // framing would reuse the server whose reply was already set.
    server_.reset();
  }
}

// The head promises 100 bytes, but only the five bytes of "{\"abc" follow. The reported peak must
// equal exactly those five bytes, and the default of 0 makes a missing field fail.
TEST_F(ExchangeTest, BodyCutAfterTheHeadReportsWhatWasHeld) {
  const json result =
      exchange(Reply().send(Head(200, {{"Content-Type", "application/json"}, {"Content-Length", "100"}}) + "{\"abc"));
  ExpectStartedFailure(result, "INVALID_SERVER_RESPONSE", false);
  EXPECT_EQ(result.value("peak_buffer_bytes", 0u), 5u);
}

// --- Certificates ----------------------------------------------------------------------

struct Certificate {
  const char* name;
  // Chooses which of the suite's server certificates startServer installs.
  ServerCertificate which;
};

class ServerCertificateRefused : public ExchangeTest, public ::testing::WithParamInterface<Certificate> {};

// The server is started with the chosen certificate before exchange(), which reuses it because
// server_ is already set. Verification fails during the handshake, so no request is recorded and
// nothing is buffered.
TEST_P(ServerCertificateRefused, WithTlsErrorAndNoRequest) {
  startServer(GetParam().which);
  const json result = exchange(Reply::Json(200, "{}"));
  ExpectStartedFailure(result, "TLS_ERROR", false);
  EXPECT_EQ(result.value("peak_buffer_bytes", 99u), 0u);
  EXPECT_TRUE(server_->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, ServerCertificateRefused,
                         ::testing::Values(Certificate{"Untrusted", ServerCertificate::kUntrusted},
                                           Certificate{"Expired", ServerCertificate::kExpired},
                                           Certificate{"WrongName", ServerCertificate::kWrongName}),
                         [](const auto& info) { return std::string(info.param.name); });

// With caFile cleared, the test CA is no longer given to the transport. The server's otherwise
// good certificate must then fail verification, and no request may reach the server.
TEST_F(ExchangeTest, SystemTrustStoreDoesNotTrustTheTestCA) {
  startServer();
  BrokerTransportOptions o = options();
  o.caFile.clear();
  Outcome outcome;
  auto transport = start(outcome, o);
  ExpectStartedFailure(outcome.wait(), "TLS_ERROR", false);
  EXPECT_TRUE(server_->requests().empty());
}

// A server asking for a client certificate is a challenge the exchange cannot meet; it
// is refused whether the certificate is optional or required, before the request and
// its bearer credential are sent.
struct CertificateRequest {
  const char* name;
  // Limits the server to TLS 1.2.
  bool tls12Only;
  // The server asks for a client certificate but does not insist on one.
  bool optional;
  bool afterRequest;  // TLS 1.3 post-handshake: the request has been read already
};

class ClientCertificateRequested : public ExchangeTest,
                                   public ::testing::WithParamInterface<CertificateRequest> {};

// The server is built by hand because startServer exposes no client-certificate settings. It
// replaces server_ before exchange(), so exchange() uses it instead of starting the default one.
TEST_P(ClientCertificateRequested, IsAnInvalidServerResponse) {
  const CertificateRequest& c = GetParam();
  support::TestHttpsServer::Options o;
  o.certFile = certificates().serverCert;
  o.keyFile = certificates().serverKey;
  o.clientCAFile = certificates().caFile;
  o.clientCertificateOptional = c.optional;
  o.clientCertificateAfterRequest = c.afterRequest;
  o.tls12Only = c.tls12Only;
  server_ = std::make_unique<support::TestHttpsServer>(std::move(o));

  const json result = exchange(Reply::Json(200, "{}"));
  ExpectStartedFailure(result, "INVALID_SERVER_RESPONSE", false);
  EXPECT_EQ(result.value("peak_buffer_bytes", 99u), 0u);
  const auto requests = server_->requests();
  // In the post-handshake case the server has already read the request when it asks for a
  // certificate, so exactly one request is expected. In every other case none is.
  if (c.afterRequest) {
    ASSERT_EQ(requests.size(), 1u);
  } else {
    // The message is evaluated only when the expectation fails, that is, when requests is
    // non-empty. front() is then valid, and the message shows the Authorization header that was
    // exposed.
    EXPECT_TRUE(requests.empty()) << requests.front().header("Authorization");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tls, ClientCertificateRequested,
    ::testing::Values(CertificateRequest{"Tls12Required", true, false, false},
                      CertificateRequest{"Tls12Optional", true, true, false},
                      CertificateRequest{"Tls13Required", false, false, false},
                      CertificateRequest{"Tls13Optional", false, true, false},
                      CertificateRequest{"Tls13AfterTheRequest", false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The port is bound but never listens, so the connection is refused. A zero port means binding
// failed, and the assert stops the test instead of connecting to port 0.
TEST_F(ExchangeTest, NobodyListeningIsNetworkUnavailable) {
  const RefusingPort refusing = BindRefusingPort();
  ASSERT_NE(refusing.port, 0);
  BrokerTransportOptions o = options();
  o.connectTo = "127.0.0.1:" + std::to_string(refusing.port);
  Outcome outcome;
  auto transport = start(outcome, o);
  ExpectStartedFailure(outcome.wait(), "NETWORK_UNAVAILABLE", true);
}

// --- Pre-flight failures -------------------------------------------------------------

struct Preflight {
  const char* name;
  // Passed as the first argument of executeConfiguration; true must be refused before anything is
  // sent.
  bool otherOperation;
  json payload;
  std::string credential;
  json context;
  std::string code;
  // The request_id the failure must echo. It is null when the context is not an object or has no
  // request_id, and otherwise it is the given value, even an invalid one such as "short".
  json reportedRequestID;
};

class PreflightFailure : public ExchangeTest, public ::testing::WithParamInterface<Preflight> {};

// A pre-flight failure returns a null transport and calls the completion synchronously on the
// caller's thread. Its result has five keys, with no peak_buffer_bytes because nothing was read.
TEST_P(PreflightFailure, IsAnsweredBeforeTheCallReturnsAndSendsNothing) {
  const Preflight& c = GetParam();
  startServer();
  std::size_t callsAtReturn = 0;
  Outcome outcome;
  auto transport = BrokerTransport::executeConfiguration(c.otherOperation, c.payload, c.credential, c.context,
                                                         outcome.completion(), options());
  // The count is taken immediately after the call returns, before waiting, to prove the completion
  // ran during the call itself.
  callsAtReturn = outcome.calls();
  EXPECT_EQ(transport, nullptr);
  EXPECT_EQ(callsAtReturn, 1u);
  EXPECT_EQ(outcome.thread(), std::this_thread::get_id());
  const json result = outcome.wait();
  EXPECT_EQ(Keys(result), (std::vector<std::string>{"code", "family", "possibly_sent", "request_id", "retryable"}));
  EXPECT_EQ(result["family"], "transport_failure");
  EXPECT_EQ(result["code"], c.code);
  EXPECT_EQ(result["retryable"], false);
  EXPECT_EQ(result["possibly_sent"], false);
  EXPECT_EQ(result["request_id"], c.reportedRequestID);
  // No timer was started and no connection made.
  EXPECT_EQ(timers_->liveTotal(), 0u);
  // The server is stopped first so the connection count read next is final.
  server_->stop();
  EXPECT_EQ(server_->connections(), 0u);
}

// Takes the payload by value and returns a modified copy, so each row starts from its own
// ValidPayload.
json WithEntry(json payload, const std::string& key, json value) {
  payload[key] = std::move(value);
  return payload;
}

// With WithEntry this gives the TenEntries and TwelveEntries rows: one member fewer and one member
// more than the valid payload.
json WithoutEntry(json payload, const std::string& key) {
  payload.erase(key);
  return payload;
}

// Replaces a single character of the valid credential. The index must lie inside it. With a
// six-character prefix, as the OtherPrefix row assumes, the 43 characters after it make 49, so
// index 48 is the last character.
std::string CredentialWith(std::size_t index, char c) {
  std::string credential = ValidCredential();
  credential[index] = c;
  return credential;
}

// The request_id every row with a valid context expects to see echoed.
const json kID = kRequestID;

INSTANTIATE_TEST_SUITE_P(
    Cases, PreflightFailure,
    ::testing::Values(
        Preflight{"Credential48", false, ValidPayload(), ValidCredential().substr(0, 48), ValidContext(),
                  "BROKER_REQUEST_INVALID", kID},
        Preflight{"Credential50", false, ValidPayload(), ValidCredential() + "a", ValidContext(),
                  "BROKER_REQUEST_INVALID", kID},
        Preflight{"OtherPrefix", false, ValidPayload(), "zzzzzz" + ValidCredential().substr(6), ValidContext(),
                  "BROKER_REQUEST_INVALID", kID},
        Preflight{"PlusInCredential", false, ValidPayload(), CredentialWith(30, '+'), ValidContext(),
                  "BROKER_REQUEST_INVALID", kID},
        Preflight{"SlashInCredential", false, ValidPayload(), CredentialWith(48, '/'), ValidContext(),
                  "BROKER_REQUEST_INVALID", kID},
        Preflight{"LineBreakInCredential", false, ValidPayload(), CredentialWith(40, '\n'), ValidContext(),
                  "BROKER_REQUEST_INVALID", kID},
        Preflight{"TenEntries", false, WithoutEntry(ValidPayload(), "helper_version"), ValidCredential(),
                  ValidContext(), "BROKER_REQUEST_INVALID", kID},
        Preflight{"TwelveEntries", false, WithEntry(ValidPayload(), "extra", 1), ValidCredential(), ValidContext(),
                  "BROKER_REQUEST_INVALID", kID},
        Preflight{"PayloadNotObject", false, json::array(), ValidCredential(), ValidContext(),
                  "BROKER_REQUEST_INVALID", kID},
        Preflight{"ShortRequestID", false, ValidPayload(), ValidCredential(), {{"request_id", "short"}},
                  "BROKER_REQUEST_INVALID", "short"},
        Preflight{"NoRequestID", false, ValidPayload(), ValidCredential(), json::object(), "BROKER_REQUEST_INVALID",
                  nullptr},
        Preflight{"ContextNotObject", false, ValidPayload(), ValidCredential(), "x", "BROKER_REQUEST_INVALID",
                  nullptr},
        Preflight{"PayloadNotUTF8", false, WithEntry(ValidPayload(), "helper_version", "\xff"), ValidCredential(),
                  ValidContext(), "BROKER_REQUEST_INVALID", kID},
        Preflight{"PayloadNaN", false,
                  WithEntry(ValidPayload(), "helper_version", std::numeric_limits<double>::quiet_NaN()),
                  ValidCredential(), ValidContext(), "BROKER_REQUEST_INVALID", kID},
        Preflight{"NestedInfinity", false,
                  WithEntry(ValidPayload(), "helper_version", json{{"x", std::numeric_limits<double>::infinity()}}),
                  ValidCredential(), ValidContext(), "BROKER_REQUEST_INVALID", kID},
        Preflight{"OtherOperation", true, ValidPayload(), ValidCredential(), ValidContext(),
                  "BROKER_REQUEST_INVALID", kID}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs exchanges on a pool of the dispatch layer, as the default runner does, whose
// threads cannot be started while `failing` is set.
class StarvedPoolRunner final : public ExchangeRunner {
 public:
  // Hands the exchange loop to the pool, which starts its thread through the factory below.
  void run(std::function<void()> loop) override { pool.Async(std::move(loop)); }

  // While set, the factory throws the same kind of system_error that std::thread throws when no
  // thread can be created.
  std::atomic<bool> failing{true};
  platform::ConcurrentQueue pool{"starved", [this](std::function<void()> work) {
                                   if (failing) {
                                     throw std::system_error(
                                         std::make_error_code(std::errc::resource_unavailable_try_again));
                                   }
                                   return std::thread(std::move(work));
                                 }};
};

// A thread that cannot start must surface as a pre-flight INTERNAL_TRANSPORT_ERROR with a null
// transport. The rest of the test checks that no queued copy of the exchange runs once threads
// become available again.
TEST_F(ExchangeTest, NoThreadForTheExchangeIsAPreflightFailureAndNothingIsSentLater) {
  startServer();
  auto runner = std::make_shared<StarvedPoolRunner>();
  BrokerTransportOptions o = options();
  o.runner = runner;
  Outcome outcome;
  EXPECT_EQ(start(outcome, o), nullptr);
  ASSERT_EQ(outcome.calls(), 1u);
  const json result = outcome.wait();
  EXPECT_EQ(Keys(result), (std::vector<std::string>{"code", "family", "possibly_sent", "request_id", "retryable"}));
  EXPECT_EQ(result["code"], "INTERNAL_TRANSPORT_ERROR");
  EXPECT_EQ(result["possibly_sent"], false);
  EXPECT_EQ(timers_->liveTotal(), 0u) << "nothing of the exchange is left";

  // A thread the pool starts later, for other work, must not find the exchange waiting.
  runner->failing = false;
  platform::Semaphore ran;
  runner->pool.Async([&] { ran.Signal(); });
  EXPECT_TRUE(ran.Wait(20s));
  // Both references to the runner are dropped so the pool is destroyed here, and anything it still
  // held runs before the server's counters are read.
  o.runner = nullptr;
  runner.reset();  // the pool's destructor runs whatever it still holds
  server_->stop();
  EXPECT_EQ(server_->connections(), 0u);
  EXPECT_TRUE(server_->requests().empty());
  // A second completion call would mean the exchange ran after its failure had already been
  // reported.
  EXPECT_EQ(outcome.calls(), 1u);
}

// --- Logging ---------------------------------------------------------------------------

TEST_F(ExchangeTest, NothingIsWrittenToTheStandardStreams) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The good exchange starts the server, and the refused one reuses it with a new reply. Both run
  // entirely inside the capture.
  const json good = exchange(Reply::Json(200, "{}"));
  const json refused = exchange(support::Unauthorized());
  // The captures are read back before the checks run, so failure messages from the checks
  // themselves are not captured.
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ExpectAnswer(good, 200, "{}");
  ExpectStartedFailure(refused, "INVALID_SERVER_RESPONSE", false);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace qv::exchange::test
