// CHECK_RELEASE_SET end to end inside the process: the handler runs on a thread of its
// own as a connection's thread would, answers on one end of a socket pair, and talks to
// the test HTTPS server through the real transport. Timers are fired by hand, so the
// time-outs are shown without waiting for them.
#include "helper/exchange/release_check/release_check.h"

#include "helper/auth/registry.h"
#include "helper/exchange/release_check/installation_context.h"
#include "helper/server/globals.h"
#include "tests/helper/exchange/transport/exchange_fixture.h"
#include "tests/helper/server/error_table.h"
#include "tests/helper/server/ws_peer.h"
#include "tests/platform/keychain/temp_home.h"
#include "tests/support/stored_installation.h"
#include "tests/support/stored_replies.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::exchange::test::HttpsServerTest;
using qv::exchange::test::Seconds;
using qv::exchange::test::ServerCertificate;
using qv::platform::FileKeychain;
using qv::platform::KeychainOperation;
using qv::platform::KeychainStatus;
using qv::platform::KeychainTestHooks;
using qv::test_support::kCredential;
using qv::test_support::kDeviceDigest;
using qv::test_support::kInstallationID;
using qv::test_support::PanelRequest;
using qv::test_support::ReadReply;
using qv::test_support::RequestBody;
using qv::test_support::StoredContext;
namespace support = qv::test_support;

// A credential that differs from kCredential; the credential_replaced case stores it mid-exchange
// so that the handler's re-read finds another credential than the one it sent.
const std::string kOtherCredential = "qvtak_0000000000000000000000000000000000000000000";
// Passed to the handler as the panel's request identifier. The tests expect it back twice: in the
// X-Request-ID header the server receives, and as request_id in the reply frame.
const std::string kRequestID = "Rq0123456789_-abcdefgh";
const std::string kConnectionID = "connection-under-test";
// The request target the server must see on the one POST of each exchange.
const std::string kPath = "/pluginadmin/api/v1/updates/check.php";

// A view over the string's own bytes, with nothing copied, so the string must outlive the call
// that receives the span; the keychain calls below use it at once.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A complete response with a single Content-Type header, JSON unless the caller names another
// type. The misbehaviour cases use this to serve a good body under the wrong type.
support::Reply Answer(int status, const std::string& body, const std::string& type = "application/json") {
  return support::Reply::Response(status, {{"Content-Type", type}}, body);
}

// The same reply, sent only once the test lets the server go on.
support::Reply Held(support::Reply reply) {
  // A hold step put first makes the server read the request and then wait for release(). During
  // that wait a test can change the store or the connection record while the handler still waits
  // for the reply.
  reply.steps.insert(reply.steps.begin(), support::Step{support::Step::Kind::kHold, {}, {}});
  return reply;
}

// Equality that also tells 1 from 1.0 and from true.
bool StrictlyEqual(const json& a, const json& b) {
  // Signed and unsigned integers map to one kind: json::parse gives 2 as number_unsigned, while
  // the literal 2 in ExpectedSuccess is number_integer, and both must match. A float such as 1.0
  // stays number_float and true stays boolean, so neither equals 1.
  const auto kind = [](const json& v) {
    return v.is_number_integer() ? json::value_t::number_integer : v.type();
  };
  if (kind(a) != kind(b)) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      // Sizes are equal and every key of a is found in b, so both objects have the same set of
      // keys. Values are compared recursively with the same strict rule.
      if (!b.contains(key) || !StrictlyEqual(value, b.at(key))) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!StrictlyEqual(a[i], b[i])) return false;
    }
    return true;
  }
  // Strings, booleans, null and numbers of the same kind end here; nlohmann compares an unsigned
  // and a signed integer by value.
  return a == b;
}

// What the panel gets for a good reply: the contract's helper version, protocol 2 and
// the server's public_update as it stands.
json ExpectedSuccess(const std::string& replyFile) {
  // public_update is copied from the reply file as parsed, so a success means the handler passed
  // it through unchanged. Any other field of the file does not reach the panel.
  const json server = json::parse(ReadReply(replyFile));
  return {{"protocol_version", 2},
          {"request_id", kRequestID},
          {"ok", true},
          {"result", {{"helper_version", "1.1.92"}, {"protocol_version", 2}, {"public_update", server.at("public_update")}}}};
}

json ExpectedError(const std::string& code) {
  // The error object each code should produce comes from the shared error table, so these tests
  // only check which code is chosen.
  return {{"protocol_version", 2}, {"request_id", kRequestID}, {"ok", false}, {"error", qv::test::ExpectedErrorObject(code)}};
}

// Each test gets a fresh temporary home and keychain, a stored context, a started HTTPS server and
// one registered authenticated connection whose socket is pair_.server. The handler then runs
// exactly as it would for that connection.
class ReleaseCheckTest : public HttpsServerTest {
 protected:
  // The process-wide objects the handler uses are created once for the whole suite, before the
  // base class sets up its own suite.
  static void SetUpTestSuite() {
    QVCreateProcessObjects();
    HttpsServerTest::SetUpTestSuite();
  }

  void SetUp() override {
    ASSERT_TRUE(pair_.client.valid() && pair_.server.valid());
    StoreContext(StoredContext().dump());
    startServer();
    // gAuthenticatedConnections is shared with the handler's thread and with RevokeOldGeneration,
    // so it is changed only under gGenerationLock. It is cleared first so that no record from an
    // earlier test remains.
    std::lock_guard lock(gGenerationLock);
    gAuthenticatedConnections.clear();
    QVAuthenticatedConnection record;
    // The record carries the server end of the socket pair, the same fd the handler writes to, and
    // kClient as its client identifier.
    record.fd = pair_.server.get();
    record.clientID = qv::foundation::Secret(std::span<const std::uint8_t>(kClient));
    record.inFlight = true;  // the dispatcher marks it before calling the handler
    gAuthenticatedConnections.emplace(kConnectionID, std::move(record));
  }

  void TearDown() override {
    // The base teardown runs first; only then is the shared map emptied under the lock.
    HttpsServerTest::TearDown();
    std::lock_guard lock(gGenerationLock);
    gAuthenticatedConnections.clear();
  }

  void StoreContext(const std::string& bytes) {
    // SetUp adds the entry once into a fresh home. Any change a test makes after that goes through
    // ReplaceContext's update instead.
    ASSERT_EQ(keychain_->add(kInstallationContextService, kInstallationContextAccount, Bytes(bytes)),
              KeychainStatus::kSuccess);
  }
  void ReplaceContext(const std::string& bytes) {
    ASSERT_EQ(keychain_->update(kInstallationContextService, kInstallationContextAccount, Bytes(bytes)),
              KeychainStatus::kSuccess);
  }

  // Each call builds a new environment, so a test can change one field, such as the wait or the
  // connect address, without affecting the fixture's default.
  QVReleaseCheckEnvironment Environment() {
    QVReleaseCheckEnvironment environment;
    environment.keychain = keychain_;
    // digest_ is read when the handler asks for it, not when the environment is built. A test
    // therefore sets digest_ before Start, and no test writes it while a handler is running.
    environment.deviceDigest = [this] { return digest_; };
    // The fixture's hand-fired timers replace real ones, so the time-out tests can trigger them
    // without waiting.
    environment.transport.timers = timers_;
    environment.transport.runner = runner_;
    // The connection goes to the local test server, while the Host header stays the service's own
    // name, as the first test checks.
    environment.transport.connectTo = "127.0.0.1:" + std::to_string(server_->port());
    environment.transport.caFile = certificates().caFile;
    // Only a guard against a hung test: every exchange here ends long before it.
    environment.wait = 20s;
    return environment;
  }

  // Starts the handler as the connection's thread would run it.
  std::future<bool> Start(json payload, QVReleaseCheckEnvironment environment) {
    // std::launch::async gives the handler a thread of its own. The payload and environment are
    // moved into the closure so that nothing is shared with the test. If the future is never read,
    // its destructor blocks until the handler returns.
    return std::async(std::launch::async, [this, payload = std::move(payload), environment = std::move(environment)] {
      return HandleConfigurationRead(pair_.server.get(), kRequestID, "CHECK_RELEASE_SET", payload, kConnectionID,
                                     environment);
    });
  }
  std::future<bool> Start(json payload = PanelRequest()) { return Start(std::move(payload), Environment()); }

  // The one frame the handler sent, as JSON; the handler must have returned true and
  // sent nothing else.
  json Finish(std::future<bool>& handler) {
    // get() blocks until the handler returns. Only after that is the reply frame read from the
    // client end.
    EXPECT_TRUE(handler.get());
    const auto frame = qv::test::ReadServerFrame(pair_.client.get());
    if (!frame) {
      ADD_FAILURE() << "no reply frame";
      return nullptr;
    }
    // 0x81 is a final text frame in WebSocket framing. No bytes may remain after it, so the
    // handler sent exactly one frame.
    EXPECT_EQ(frame->byte0, 0x81);
    EXPECT_EQ(qv::test::PendingBytes(pair_.client.get()), 0);
    // Parsing does not throw. A payload that is not JSON becomes a discarded value, which then
    // fails every comparison.
    return json::parse(frame->payload, nullptr, false);
  }

  json Run(json payload = PanelRequest()) {
    auto handler = Start(std::move(payload));
    return Finish(handler);
  }

  json RunWith(support::Reply reply, json payload = PanelRequest()) {
    // The reply must be set before the handler starts, since the handler connects as soon as it
    // runs.
    server_->setReply(std::move(reply));
    return Run(std::move(payload));
  }

  void ExpectError(const json& reply, const std::string& code) {
    EXPECT_TRUE(StrictlyEqual(reply, ExpectedError(code))) << "expected " << code << ", got " << reply;
  }

  // Returns once the server has read one request, so the test acts only after the request is sent.
  // It gives up after 20 s.
  bool WaitForRequest() { return server_->waitForRequests(1, 20s); }

  // This identifier belongs to the registered connection. Revoking old generations for this same
  // client leaves the record untouched, as GoodReplyWithRecordUntouchedSucceeds shows.
  static constexpr std::array<std::uint8_t, 16> kClient = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

  // Initialised before SetUp runs, which asserts that both ends are valid.
  qv::test::SocketPair pair_ = qv::test::SocketPair::Make();
  qv::testing::TempHome home_;
  std::shared_ptr<KeychainTestHooks> hooks_ = std::make_shared<KeychainTestHooks>();
  // Members are initialised in declaration order, so home_ already exists when its path is given
  // here. hooks_ is shared with the keychain, so a test can make later operations fail.
  std::shared_ptr<FileKeychain> keychain_ = std::make_shared<FileKeychain>(home_.path(), hooks_);
  // std::nullopt stands for a machine whose digest cannot be obtained.
  std::optional<std::string> digest_ = kDeviceDigest;
};

// ---------------------------------------------------------------------------
// what the server receives

TEST_F(ReleaseCheckTest, ServerReceivesExactlyTheBodyTheCredentialAndTheRequestIdentifier) {
  const json reply = RunWith(Answer(200, ReadReply("current_release.json")));
  EXPECT_TRUE(StrictlyEqual(reply, ExpectedSuccess("current_release.json"))) << reply;

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const support::ReceivedRequest& request = requests.front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, kPath);
  EXPECT_EQ(request.version, "HTTP/1.1");
  // The connect address was replaced by the loopback port, yet the Host header still names the
  // service.
  EXPECT_EQ(request.header("Host"), "updates.qv-talvern.example");
  EXPECT_EQ(request.header("Authorization"), "Bearer " + kCredential);
  EXPECT_EQ(request.header("X-Request-ID"), kRequestID);
  EXPECT_EQ(request.header("Content-Type"), "application/json");

  const json body = json::parse(request.body, nullptr, false);
  const json expected = RequestBody();
  // The body must equal the support file's expected body strictly, with no extra key and no
  // integer written as a float.
  EXPECT_TRUE(StrictlyEqual(body, expected)) << request.body;
  // Neither the credential nor anything else of the stored context beyond the
  // installation identifier goes into the body.
  EXPECT_EQ(request.body.find(kCredential), std::string::npos);
  EXPECT_EQ(request.body.find("credential_version"), std::string::npos);
}

TEST_F(ReleaseCheckTest, BodyCarriesThePanelsVersionsAndTheDigestGiven) {
  digest_ = std::string(64, 'f');
  // The panel versions differ from the reply's, so the reply is refused. The body is checked below
  // all the same.
  const json reply = RunWith(Answer(200, ReadReply("current_release.json")), PanelRequest("2.0.0", "25.0.1"));
  // The reply names 1.0.96 as the installed plug-in, which this request did not send.
  ExpectError(reply, "INVALID_SERVER_RESPONSE");
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const json body = json::parse(requests.front().body, nullptr, false);
  EXPECT_EQ(body.value("current_plugin_version", ""), "2.0.0");
  EXPECT_EQ(body.value("photoshop_version", ""), "25.0.1");
  // Each value in the body comes from this run's panel payload and digest_, not from fixed values.
  EXPECT_EQ(body.value("device_hash", ""), std::string(64, 'f'));
}

// ---------------------------------------------------------------------------
// the server's answers

struct ReplyCase {
  std::string file;
  int status;
  // The numeric status is served as given, and the file is read from the replies directory.
  std::string code;  // empty: the public reply
};

// Every reply of tests/support/replies with what its MANIFEST says the contract makes
// of it; the one that passes the contract but names the device digest is refused here.
std::vector<ReplyCase> ManifestCases() {
  std::vector<ReplyCase> cases;
  // Each line that is neither empty nor a # comment holds three fields: file name, status, and
  // either OK or the expected error code.
  std::istringstream manifest(ReadReply("MANIFEST"));
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ReplyCase c;
    std::string expected;
    fields >> c.file >> c.status >> expected;
    c.code = expected == "OK" ? "" : expected;
    // This file's override comes after the OK mapping, so it replaces whatever the manifest says
    // for this file.
    if (c.file == "device_digest_in_changelog.json") c.code = "INVALID_SERVER_RESPONSE";
    cases.push_back(c);
  }
  return cases;
}

class ManifestReplyTest : public ReleaseCheckTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ManifestReplyTest, PanelGetsWhatTheReplyDeserves) {
  const ReplyCase& c = GetParam();
  // Files ending in .html are served as text/html and every other file as JSON, so error pages
  // arrive with the type a real server would give them.
  const bool html = c.file.ends_with(".html");
  const json reply = RunWith(Answer(c.status, ReadReply(c.file), html ? "text/html" : "application/json"));
  if (c.code.empty()) {
    EXPECT_TRUE(StrictlyEqual(reply, ExpectedSuccess(c.file))) << reply;
  } else {
    ExpectError(reply, c.code);
  }
  // No reply makes the handler retry: each case records exactly one request.
  EXPECT_EQ(server_->requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Replies, ManifestReplyTest, ::testing::ValuesIn(ManifestCases()),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in parameter
                           // names, so current_release.json becomes current_release_json.
                           std::string name = info.param.file;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(ManifestTest, ListsTheRepliesThisSuiteDependsOn) {
  const auto cases = ManifestCases();
  // If the manifest were empty or unreadable, the suite above would run no cases at all and still
  // pass. This test fails instead, and it also requires the four files that other tests read by
  // name.
  EXPECT_GE(cases.size(), 30u);
  const auto has = [&](const std::string& file) {
    return std::any_of(cases.begin(), cases.end(), [&](const ReplyCase& c) { return c.file == file; });
  };
  EXPECT_TRUE(has("current_release.json") && has("device_digest_in_changelog.json") &&
              has("service_unavailable.html") && has("other_installation.json"));
}

struct MisbehaviourCase {
  const char* name;
  // A factory rather than a Reply value, so each test builds its own reply when it runs.
  std::function<support::Reply()> reply;
  std::string code;
};

class MisbehaviourTest : public ReleaseCheckTest, public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(MisbehaviourTest, GivesItsCode) {
  // The server must see the request exactly once whatever it answers, so a bad answer causes no
  // second attempt.
  ExpectError(RunWith(GetParam().reply()), GetParam().code);
  EXPECT_EQ(server_->requests().size(), 1u);
}

// Statuses 404, 405 and 503 map to CONFIGURATION_UNAVAILABLE. Other error statuses, every redirect
// tried, 401, compressed bodies, wrong content types, 8193-byte bodies (announced or ended by
// close), invalid UTF-8 and empty bodies map to INVALID_SERVER_RESPONSE.
INSTANTIATE_TEST_SUITE_P(
    Server, MisbehaviourTest,
    ::testing::Values(
        MisbehaviourCase{"status_404", [] { return Answer(404, "{}"); }, "CONFIGURATION_UNAVAILABLE"},
        MisbehaviourCase{"status_405", [] { return Answer(405, "{}"); }, "CONFIGURATION_UNAVAILABLE"},
        MisbehaviourCase{"status_503", [] { return Answer(503, "<html>down</html>", "text/html"); },
                         "CONFIGURATION_UNAVAILABLE"},
        MisbehaviourCase{"status_500_json", [] { return Answer(500, R"({"error":"x"})"); }, "INVALID_SERVER_RESPONSE"},
        MisbehaviourCase{"status_400", [] { return Answer(400, R"({"error":"x"})"); }, "INVALID_SERVER_RESPONSE"},
        MisbehaviourCase{"redirect_301", [] { return support::Redirect(301, "https://updates.qv-talvern.example/x"); },
                         "INVALID_SERVER_RESPONSE"},
        MisbehaviourCase{"redirect_302", [] { return support::Redirect(302, "https://example.invalid/"); },
                         "INVALID_SERVER_RESPONSE"},
        MisbehaviourCase{"redirect_307", [] { return support::Redirect(307, "https://example.invalid/"); },
                         "INVALID_SERVER_RESPONSE"},
        MisbehaviourCase{"redirect_308", [] { return support::Redirect(308, "https://example.invalid/"); },
                         "INVALID_SERVER_RESPONSE"},
        MisbehaviourCase{"unauthorized", [] { return support::Unauthorized(); }, "INVALID_SERVER_RESPONSE"},
        MisbehaviourCase{"gzip", [] { return support::GzipBody(); }, "INVALID_SERVER_RESPONSE"},
        MisbehaviourCase{"wrong_content_type",
                         [] { return Answer(200, ReadReply("current_release.json"), "text/plain"); },
                         "INVALID_SERVER_RESPONSE"},
        MisbehaviourCase{"body_8193", [] { return support::Reply::Json(200, support::JsonBodyOfSize(8193)); },
                         "INVALID_SERVER_RESPONSE"},
        MisbehaviourCase{"body_8193_unannounced",
                         [] { return support::Reply::Json(200, support::JsonBodyOfSize(8193), support::Framing::kClose); },
                         "INVALID_SERVER_RESPONSE"},
        MisbehaviourCase{"body_8192_not_a_reply", [] { return support::Reply::Json(200, support::JsonBodyOfSize(8192)); },
                         "INVALID_SERVER_RESPONSE"},
        MisbehaviourCase{"invalid_utf8", [] { return support::Reply::Json(200, support::InvalidUTF8Json()); },
                         "INVALID_SERVER_RESPONSE"},
        MisbehaviourCase{"empty_body", [] { return Answer(200, ""); }, "INVALID_SERVER_RESPONSE"},
        // Nothing came back before the connection ended: the network is at fault.
        MisbehaviourCase{"closed_without_reply", [] { return support::CloseWithoutReply(); }, "CONFIGURATION_OFFLINE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReleaseCheckTest, ChunkedGoodReplyIsAccepted) {
  // A body sent in chunks, with no length announced, gives the same success as one sent with a
  // declared length.
  const json reply =
      RunWith(support::Reply::Json(200, ReadReply("update_available.json"), support::Framing::kChunked));
  EXPECT_TRUE(StrictlyEqual(reply, ExpectedSuccess("update_available.json"))) << reply;
}

TEST_F(ReleaseCheckTest, ReplyEchoingTheDeviceDigestIsRefusedOnlyForThisDevice) {
  const std::string text = ReadReply("device_digest_in_changelog.json");
  // The refusal below is meaningful only if the file really contains this device's digest.
  ASSERT_NE(text.find(kDeviceDigest), std::string::npos);
  ExpectError(RunWith(Answer(200, text)), "INVALID_SERVER_RESPONSE");

  // The same reply for a machine with another digest passes: the refusal is about
  // this device's digest reaching the panel, not about the reply's form.
  digest_ = std::string(64, 'e');
  // server_ still holds the reply set by RunWith above, so the same body is served again. Both
  // requests are then recorded on one server.
  const json reply = Run();
  EXPECT_TRUE(StrictlyEqual(reply, ExpectedSuccess("device_digest_in_changelog.json"))) << reply;
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[0].body).value("device_hash", ""), kDeviceDigest);
  EXPECT_EQ(json::parse(requests[1].body).value("device_hash", ""), std::string(64, 'e'));
}

TEST_F(ReleaseCheckTest, UntrustedCertificateIsAnInvalidServerResponse) {
  // The running server is replaced by one whose certificate the test CA does not vouch for. Its
  // reply is set afterwards because it is a new server.
  server_->stop();
  startServer(ServerCertificate::kUntrusted);
  server_->setReply(Answer(200, ReadReply("current_release.json")));
  ExpectError(Run(), "INVALID_SERVER_RESPONSE");
  // The handshake failed, so no request was ever read.
  EXPECT_TRUE(server_->requests().empty());
}

// A server that asks for a client certificate, optional or required, under either TLS
// version, is never sent the request; the panel is told the server is at fault, not
// that it is offline.
TEST_F(ReleaseCheckTest, ServerAskingForAClientCertificateIsAnInvalidServerResponse) {
  // Each of the four combinations builds a fresh server. requests() therefore reflects only that
  // iteration, and the reply must be set again.
  for (const bool tls12Only : {false, true}) {
    for (const bool optional : {false, true}) {
      SCOPED_TRACE(std::string(tls12Only ? "TLS 1.2" : "TLS 1.3") + (optional ? ", optional" : ", required"));
      server_->stop();
      support::TestHttpsServer::Options o;
      o.certFile = certificates().serverCert;
      o.keyFile = certificates().serverKey;
      // Giving the server a client CA is what makes it ask for a client certificate. The optional
      // flag decides whether the handshake could continue without one.
      o.clientCAFile = certificates().caFile;
      o.clientCertificateOptional = optional;
      o.tls12Only = tls12Only;
      server_ = std::make_unique<support::TestHttpsServer>(std::move(o));
      server_->setReply(Answer(200, ReadReply("current_release.json")));
      ExpectError(Run(), "INVALID_SERVER_RESPONSE");
      EXPECT_TRUE(server_->requests().empty());
    }
  }
}

TEST_F(ReleaseCheckTest, RefusedConnectionIsOffline) {
  // A port on the local machine where connecting is refused. The assertion checks that such a port
  // was obtained before the test relies on it.
  const qv::exchange::test::RefusingPort refusing = qv::exchange::test::BindRefusingPort();
  ASSERT_NE(refusing.port, 0);
  QVReleaseCheckEnvironment environment = Environment();
  environment.transport.connectTo = "127.0.0.1:" + std::to_string(refusing.port);
  auto handler = Start(PanelRequest(), environment);
  ExpectError(Finish(handler), "CONFIGURATION_OFFLINE");
}

// ---------------------------------------------------------------------------
// refused before anything is sent

TEST_F(ReleaseCheckTest, NoStoredContextIsMissing) {
  // With no stored context, the handler stops before the network: the server never sees a
  // connection.
  ASSERT_EQ(keychain_->remove(kInstallationContextService, kInstallationContextAccount), KeychainStatus::kSuccess);
  ExpectError(Run(), "SECURE_STORE_MISSING");
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(ReleaseCheckTest, MalformedStoredContextIsCorrupt) {
  // The cases are an empty object, a credential one character short, another installation
  // identifier, and bytes that are not JSON. Each is stored in turn and must fail the same way.
  for (const std::string& item : {std::string("{}"), StoredContext(kCredential.substr(1)).dump(),
                                  StoredContext(kCredential, "0123456789ABCDEF0123456789abcdef").dump(),
                                  std::string("not json")}) {
    ReplaceContext(item);
    ExpectError(Run(), "SECURE_STORE_CORRUPT");
  }
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(ReleaseCheckTest, UnreadableStoreIsUnavailable) {
  // From now on every keychain operation reports an I/O error, even when an entry exists.
  hooks_->beforeOperation = [](KeychainOperation) { return KeychainStatus::kIO; };
  ExpectError(Run(), "SECURE_STORE_UNAVAILABLE");
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(ReleaseCheckTest, NoDeviceDigestIsDeviceIdUnavailable) {
  digest_ = std::nullopt;
  ExpectError(Run(), "DEVICE_ID_UNAVAILABLE");
  // A digest of the wrong form is refused by the body builder with the same code.
  for (const std::string& digest : {kDeviceDigest.substr(1), std::string(64, 'A'), std::string()}) {
    digest_ = digest;
    ExpectError(Run(), "DEVICE_ID_UNAVAILABLE");
  }
  EXPECT_EQ(server_->connections(), 0u);
}

TEST_F(ReleaseCheckTest, StoreIsCheckedBeforeTheDigestAndTheDigestBeforeThePayload) {
  // The leading zero alone makes this payload invalid, as the leading_zero case shows. Here it
  // must lose to the store and digest errors.
  const json badPayload = {{"plugin_version", "01.2.3"}, {"photoshop_version", "26.1.0"}};
  digest_ = std::nullopt;
  // With both the digest and the payload bad, the digest error is the one reported.
  ExpectError(Run(badPayload), "DEVICE_ID_UNAVAILABLE");
  ASSERT_EQ(keychain_->remove(kInstallationContextService, kInstallationContextAccount), KeychainStatus::kSuccess);
  // The digest is still missing and the payload still bad, yet the store error is reported. This
  // shows the order: store, then digest, then payload.
  ExpectError(Run(badPayload), "SECURE_STORE_MISSING");
  EXPECT_EQ(server_->connections(), 0u);
}

struct PayloadCase {
  const char* name;
  json payload;
  std::string code;
};

class PayloadTest : public ReleaseCheckTest, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(PayloadTest, IsRefusedAndNothingReachesTheServer) {
  // A good reply is set, so if the handler did contact the server it would succeed. The two checks
  // below would then fail.
  server_->setReply(Answer(200, ReadReply("current_release.json")));
  ExpectError(Run(GetParam().payload), GetParam().code);
  EXPECT_EQ(server_->connections(), 0u);
  EXPECT_TRUE(server_->requests().empty());
}

// version_51_bytes is 4 characters of "1.1.", one "1" and 46 zeros, 51 in all. The neighbouring
// cases cover missing or extra keys, wrong part counts, leading zeros, spaces and non-string
// values.
INSTANTIATE_TEST_SUITE_P(
    Panel, PayloadTest,
    ::testing::Values(
        PayloadCase{"extra_key", {{"plugin_version", "1.0.96"}, {"photoshop_version", "26.1.0"}, {"channel", "beta"}},
                    "REQUEST_INVALID"},
        PayloadCase{"missing_photoshop", {{"plugin_version", "1.0.96"}}, "REQUEST_INVALID"},
        PayloadCase{"missing_plugin", {{"photoshop_version", "26.1.0"}}, "REQUEST_INVALID"},
        PayloadCase{"empty_object", json::object(), "REQUEST_INVALID"},
        PayloadCase{"leading_zero", PanelRequest("01.2.3"), "REQUEST_INVALID"},
        PayloadCase{"two_parts", PanelRequest("1.0"), "REQUEST_INVALID"},
        PayloadCase{"four_parts", PanelRequest("1.0.0", "26.1.0.0"), "REQUEST_INVALID"},
        PayloadCase{"trailing_space", PanelRequest("1.0.96 "), "REQUEST_INVALID"},
        PayloadCase{"version_51_bytes", PanelRequest("1.1." + std::string("1") + std::string(46, '0')), "REQUEST_INVALID"},
        PayloadCase{"version_number", {{"plugin_version", 1}, {"photoshop_version", "26.1.0"}}, "REQUEST_INVALID"},
        PayloadCase{"version_true", {{"plugin_version", true}, {"photoshop_version", "26.1.0"}}, "REQUEST_INVALID"},
        PayloadCase{"array", json::array({"1.0.96", "26.1.0"}), "REQUEST_INVALID"},
        // Values the contract cannot even convert end in its catch-all code.
        PayloadCase{"string", "1.0.96", "INVALID_SERVER_RESPONSE"},
        PayloadCase{"null", nullptr, "INVALID_SERVER_RESPONSE"},
        PayloadCase{"fraction", {{"plugin_version", 1.5}, {"photoshop_version", "26.1.0"}}, "INVALID_SERVER_RESPONSE"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// time-outs, with the transport's timers fired by hand

TEST_F(ReleaseCheckTest, ServerThatNeverAnswersIsOfflineAtTheFirstResponseTimer) {
  // The server reads the request and never sends a status line.
  server_->setReply(support::StallBeforeHead());
  auto handler = Start();
  ASSERT_TRUE(WaitForRequest());
  // The fake timers are addressed by their duration. This waits until the 5 s timer is running and
  // then fires it, rather than sleeping.
  ASSERT_TRUE(timers_->waitForLive(Seconds(5.0)));
  ASSERT_TRUE(timers_->fire(Seconds(5.0)));
  ExpectError(Finish(handler), "CONFIGURATION_OFFLINE");
}

TEST_F(ReleaseCheckTest, ServerThatStallsMidBodyIsOfflineAtTheIdleTimer) {
  server_->setReply(support::StallMidBody(ReadReply("current_release.json")));
  auto handler = Start();
  ASSERT_TRUE(WaitForRequest());
  // The idle timer restarts with every chunk; it is live once the head is in. A
  // chunk of the body that comes in just as the test fires leaves no timer live
  // for a moment (the old one is gone, the new one not yet started): the test then
  // fires the one started after it.
  ASSERT_TRUE(timers_->waitForStarted(Seconds(8.0), 1));
  // fire returns false when no 8 s timer is live at that instant. The loop then waits for the next
  // one, up to 100 attempts.
  bool fired = false;
  for (int chunk = 0; chunk < 100 && !fired; ++chunk) {
    ASSERT_TRUE(timers_->waitForLive(Seconds(8.0)));
    fired = timers_->fire(Seconds(8.0));
  }
  ASSERT_TRUE(fired);
  ExpectError(Finish(handler), "CONFIGURATION_OFFLINE");
}

TEST_F(ReleaseCheckTest, TotalTimerEndsAnExchangeThatKeepsDripping) {
  // A piece of the body arrives every 200 ms, so the idle timer keeps restarting. Only the 15 s
  // limit on the whole exchange can end it.
  server_->setReply(support::DripBody(ReadReply("current_release.json"), 200ms));
  auto handler = Start();
  ASSERT_TRUE(WaitForRequest());
  ASSERT_TRUE(timers_->waitForLive(Seconds(15.0)));
  ASSERT_TRUE(timers_->fire(Seconds(15.0)));
  ExpectError(Finish(handler), "CONFIGURATION_OFFLINE");
}

TEST_F(ReleaseCheckTest, HandlerWaitEndsCancelsTheExchange) {
  // No transport timer ever fires here, so only the handler's own limit ends the wait.
  server_->setReply(support::StallBeforeHead());
  QVReleaseCheckEnvironment environment = Environment();
  // Far shorter than any transport timer, which is fake here and never fired.
  environment.wait = 50ms;
  auto handler = Start(PanelRequest(), environment);
  ExpectError(Finish(handler), "CONFIGURATION_OFFLINE");
  // The cancelled exchange still ends, and its late completion finds the result slot
  // alive although the handler is gone (the sanitizer builds check the latter).
  runner_->joinAll();
  EXPECT_EQ(timers_->liveTotal(), 0u);
}

TEST_F(ReleaseCheckTest, ShortRealTimersEndTheExchangeBeforeTheHandlersWait) {
  server_->setReply(support::StallBeforeHead());
  QVReleaseCheckEnvironment environment = Environment();
  // The 0.2 s and 0.4 s limits are well below the default 20 s wait, so the offline result comes
  // from the transport's own timer.
  environment.transport.timers = nullptr;  // the system's timer thread
  environment.transport.firstSeconds = 0.2;
  environment.transport.progressSeconds = 0.2;
  environment.transport.resourceSeconds = 0.4;
  auto handler = Start(PanelRequest(), environment);
  ExpectError(Finish(handler), "CONFIGURATION_OFFLINE");
  // The transport ended on its own: its loop is over without a cancel.
  runner_->joinAll();
  // The time-out came after the request was sent, not during connecting.
  EXPECT_EQ(server_->requests().size(), 1u);
}

// ---------------------------------------------------------------------------
// what changes while the exchange runs (the handler's thread races the test's)

TEST_F(ReleaseCheckTest, GoodReplyWithRecordUntouchedSucceeds) {
  // The reply is held so that the revocation below happens while the handler waits for it.
  server_->setReply(Held(Answer(200, ReadReply("current_release.json"))));
  auto handler = Start();
  ASSERT_TRUE(WaitForRequest());
  // A revocation of every other client leaves this connection's record alone.
  RevokeOldGeneration(std::span<const std::uint8_t>(kClient));
  server_->release();
  EXPECT_TRUE(StrictlyEqual(Finish(handler), ExpectedSuccess("current_release.json")));
}

TEST_F(ReleaseCheckTest, ConnectionRevokedDuringTheExchangeIsContextChanged) {
  server_->setReply(Held(Answer(200, ReadReply("current_release.json"))));
  auto handler = Start();
  ASSERT_TRUE(WaitForRequest());
  const std::array<std::uint8_t, 16> other = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  // Revoking on behalf of another client marks this connection's record revoked, as the assertion
  // under the lock confirms before the reply is released.
  RevokeOldGeneration(std::span<const std::uint8_t>(other));
  {
    std::lock_guard lock(gGenerationLock);
    ASSERT_TRUE(gAuthenticatedConnections.at(kConnectionID).revoked);
  }
  server_->release();
  // The reply itself was good. The changed record alone turns it into CONTEXT_CHANGED.
  ExpectError(Finish(handler), "CONTEXT_CHANGED");
}

TEST_F(ReleaseCheckTest, ConnectionRecordGoneDuringTheExchangeIsContextChanged) {
  server_->setReply(Held(Answer(200, ReadReply("current_release.json"))));
  auto handler = Start();
  ASSERT_TRUE(WaitForRequest());
  // The record is removed, not just marked, while the reply is held.
  UnregisterAuthenticatedConnection(kConnectionID);
  server_->release();
  ExpectError(Finish(handler), "CONTEXT_CHANGED");
}

TEST_F(ReleaseCheckTest, ConnectionNeverRecordedIsContextChanged) {
  UnregisterAuthenticatedConnection(kConnectionID);
  // The record is checked only after the exchange: the request is still sent once, and the reply
  // is then refused.
  ExpectError(RunWith(Answer(200, ReadReply("current_release.json"))), "CONTEXT_CHANGED");
  EXPECT_EQ(server_->requests().size(), 1u);
}

// Declared ahead because ChangeCase holds a function taking this fixture.
class ContextChangeTest;

struct ChangeCase {
  const char* name;
  std::function<void(ContextChangeTest&)> change;
  bool changed;
};

// The case lambdas are defined outside the class, so these public wrappers reach the fixture's
// protected keychain and hooks.
class ContextChangeTest : public ReleaseCheckTest, public ::testing::WithParamInterface<ChangeCase> {
 public:
  void Replace(const std::string& bytes) { ReplaceContext(bytes); }
  void Remove() {
    ASSERT_EQ(keychain_->remove(kInstallationContextService, kInstallationContextAccount), KeychainStatus::kSuccess);
  }
  void Break() {
    // Makes every later keychain operation fail, including the handler's re-read after the reply.
    hooks_->beforeOperation = [](KeychainOperation) { return KeychainStatus::kIO; };
  }
};

TEST_P(ContextChangeTest, DuringTheExchange) {
  server_->setReply(Held(Answer(200, ReadReply("current_release.json"))));
  auto handler = Start();
  ASSERT_TRUE(WaitForRequest());
  // The change happens after the request is sent and before the reply is released, so it can only
  // show up in the handler's second read.
  GetParam().change(*this);
  server_->release();
  const json reply = Finish(handler);
  if (GetParam().changed) {
    ExpectError(reply, "CONTEXT_CHANGED");
  } else {
    EXPECT_TRUE(StrictlyEqual(reply, ExpectedSuccess("current_release.json"))) << reply;
  }
  // The request went out with the context read at the start.
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  // Whatever the change, the request carried the credential read before the exchange began.
  EXPECT_EQ(requests.front().header("Authorization"), "Bearer " + kCredential);
}

INSTANTIATE_TEST_SUITE_P(
    Store, ContextChangeTest,
    ::testing::Values(
        ChangeCase{"credential_replaced",
                   [](ContextChangeTest& t) { t.Replace(StoredContext(kOtherCredential).dump()); },
                   true},
        ChangeCase{"installation_replaced",
                   [](ContextChangeTest& t) {
                     // The credential is kept and only the installation identifier differs from
                     // the one stored.
                     t.Replace(StoredContext(kCredential, std::string(32, 'f')).dump());
                   },
                   true},
        ChangeCase{"removed", [](ContextChangeTest& t) { t.Remove(); }, true},
        ChangeCase{"corrupted", [](ContextChangeTest& t) { t.Replace("{}"); }, true},
        ChangeCase{"unreadable", [](ContextChangeTest& t) { t.Break(); }, true},
        // Rewritten with the same values (another layout): equal, so not a change.
        ChangeCase{"rewritten_equal",
                   [](ContextChangeTest& t) {
                     // Spaces after the colons, and the key order written here, make these bytes
                     // differ from StoredContext().dump(). The expected success shows that the
                     // handler compares the parsed values, not the stored bytes.
                     t.Replace("{\"installation_id\": \"" + kInstallationID +
                                                                "\", \"credential_version\": 1, \"access_credential\": \"" +
                                                                kCredential + "\"}");
                   },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReleaseCheckTest, ReplyThatCannotBeSentReturnsFalse) {
  server_->setReply(Held(Answer(200, ReadReply("current_release.json"))));
  auto handler = Start();
  ASSERT_TRUE(WaitForRequest());
  // Closing the panel's end means the handler's attempt to send the reply fails. The test reads
  // the future directly, because Finish expects true.
  pair_.client.reset();  // the panel went away
  server_->release();
  EXPECT_FALSE(handler.get());
}

}  // namespace
