// The download commands on an authenticated connection: the registry check, the
// router made once, the panel metadata, the installer snapshot, and the router's
// invalidation by a new credential generation.
#include "helper/downloads/command/command.h"

#include "helper/auth/registry.h"
#include "helper/exchange/release_check/installation_context.h"
#include "helper/server/globals.h"
#include "tests/helper/downloads/command/fake_provider.h"
#include "tests/helper/downloads/jobs/fake_core.h"
#include "tests/helper/server/error_table.h"
#include "tests/helper/server/ws_peer.h"
#include "tests/platform/keychain/temp_home.h"
#include "tests/support/stored_installation.h"

#include <gtest/gtest.h>

#include <array>

namespace {

using nlohmann::json;
using qv::downloads::test::FakeCore;
using qv::downloads::test::FakeStore;
using qv::platform::FileKeychain;
using qv::platform::KeychainStatus;
using qv::test_support::kDeviceDigest;
using qv::test_support::RequestBody;
using qv::test_support::StoredContext;

// Every Call sends this request ID, and Ok and ErrorReply expect it echoed back.
const std::string kRequestID = "Rq0123456789_-abcdefgh";
const std::string kConnectionID = "download-connection";
using qv::downloads::test::FakeProvider;
using qv::downloads::test::kClient;
using qv::downloads::test::Secret;

// Only host_version and plugin_version are varied by the tests, because InstallerMetadata derives
// its result from those two.
json Hello(const std::string& host = "26.1", const std::string& plugin = "1.0.96") {
  return {{"client_nonce", std::string(43, 'A')},
          {"plugin_id", "p"},
          {"plugin_version", plugin},
          {"host_app", "PS"},
          {"host_version", host},
          {"requested_capabilities", json::array({"installer_download_v1"})}};
}

// Each test gets a socket pair, a temporary keychain holding the stored context, the fake provider
// installed globally, and a registry with one in-flight connection bound to kClient under
// kConnectionID.
class DownloadCommandTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { QVCreateProcessObjects(); }

  void SetUp() override {
    ASSERT_TRUE(pair_.client.valid() && pair_.server.valid());
    saved_ = gAuthProvider;
    gAuthProvider = &provider_;
    // The router is reset first so that routersMade_ and stores_ count only what this test
    // creates.
    QVResetInstallerDownloadRouterForTesting();
    const std::string context = StoredContext().dump();
    ASSERT_EQ(keychain_->add(kInstallationContextService, kInstallationContextAccount,
                             qv::platform::AsBytes(context)),
              KeychainStatus::kSuccess);
    // Connections from earlier tests are dropped before this test's record is added.
    std::lock_guard lock(gGenerationLock);
    gAuthenticatedConnections.clear();
    QVAuthenticatedConnection record;
    record.fd = pair_.server.get();
    record.clientID = qv::foundation::Secret(std::span<const std::uint8_t>(kClient));
    record.inFlight = true;
    gAuthenticatedConnections.emplace(kConnectionID, std::move(record));
  }

  // The router is reset before the registry is cleared and the saved provider restored.
  void TearDown() override {
    QVResetInstallerDownloadRouterForTesting();
    std::lock_guard lock(gGenerationLock);
    gAuthenticatedConnections.clear();
    gAuthProvider = saved_;
  }

  // A fresh environment is built on every call. deviceDigest captures digest_ by value, so a
  // change to digest_ shows only in environments built afterwards. makeRouter counts routers and
  // records each FakeStore in stores_.
  QVInstallerDownloadEnvironment Environment() {
    QVInstallerDownloadEnvironment environment;
    environment.keychain = keychain_;
    environment.deviceDigest = [digest = digest_] { return digest; };
    environment.makeRouter = [this](QVNativeDownloadRouter::Snapshot snapshot, QVNativeDownloadRouter::Offer offer) {
      ++routersMade_;
      return QVNativeDownloadRouter::initPrivateSnapshot(
          std::move(snapshot), std::move(offer), [] { return 0.0; },
          [this](QVInstallerStoreCallbacks callbacks) {
            auto store = std::make_shared<FakeStore>();
            store->callbacks = std::move(callbacks);
            stores_.push_back(store);
            return std::unique_ptr<QVInstallerDownloadCore>(std::make_unique<FakeCore>(store));
          });
    };
    return environment;
  }

  // Runs the handler on this thread and returns the one frame it sent.
  json Call(const std::string& command, const json& payload, const json& hello = Hello()) {
    // The handler must report true and write its reply to the server end, which is read back from
    // the client end.
    EXPECT_TRUE(HandleInstallerDownload(pair_.server.get(), kRequestID, command, payload, kConnectionID, hello,
                                        Environment()));
    const auto frame = qv::test::ReadServerFrame(pair_.client.get());
    if (!frame) {
      ADD_FAILURE() << "no reply frame";
      return nullptr;
    }
    // No bytes may be left over, which confirms the handler sent exactly one frame.
    EXPECT_EQ(qv::test::PendingBytes(pair_.client.get()), 0);
    // Parsing with exceptions off turns a malformed payload into a discarded value, so the
    // comparison fails instead of throwing.
    return json::parse(frame->payload, nullptr, false);
  }

  // Router outcomes, router-side errors included, arrive inside an ok reply as result, as the
  // ERROR statuses wrapped by Ok below show.
  static json Ok(const json& record) {
    return {{"protocol_version", 2}, {"request_id", kRequestID}, {"ok", true}, {"result", record}};
  }
  // Refusals made by the handler itself before the router is reached come back with ok false and
  // the error object from the shared table.
  static json ErrorReply(const std::string& code) {
    return {{"protocol_version", 2},
            {"request_id", kRequestID},
            {"ok", false},
            {"error", qv::test::ExpectedErrorObject(code)}};
  }

  // Runs queued jobs so the FakeCore finishes an operation before the next GET. The metadata
  // matches what the default Hello yields, where "26.1" becomes "26.1.0".
  void Drain() {
    std::shared_ptr<QVNativeDownloadRouter> router;
    {
      std::lock_guard lock(gGenerationLock);
      router = gInstallerDownloadRouter;
    }
    const json metadata = {{"plugin_version", "1.0.96"}, {"photoshop_version", "26.1.0"}};
    if (auto jobs = router->jobsFor({kClient.begin(), kClient.end()}, metadata)) jobs->drain();
  }

  // Calls NativeInstallerSnapshot directly with a newly built environment, so each call sees the
  // current provider_, digest_ and keychain_.
  std::optional<json> Snapshot(const json& metadata = {{"plugin_version", "1.0.96"}, {"photoshop_version", "26.1.0"}}) {
    QVInstallerDownloadEnvironment environment = Environment();
    return NativeInstallerSnapshot({kClient.begin(), kClient.end()}, metadata, environment);
  }

  qv::test::SocketPair pair_ = qv::test::SocketPair::Make();
  qv::testing::TempHome home_;
  std::shared_ptr<FileKeychain> keychain_ = std::make_shared<FileKeychain>(home_.path());
  std::optional<std::string> digest_ = kDeviceDigest;
  FakeProvider provider_;
  QVD4D2AuthProvider* saved_ = nullptr;
  int routersMade_ = 0;
  std::vector<std::shared_ptr<FakeStore>> stores_;
};

TEST(InstallerMetadata, HostVersionBecomesThreeNumbers) {
  struct Case {
    std::string host;
    std::optional<std::string> photoshop;
  };
  const std::vector<Case> cases = {
      {"26.1", "26.1.0"},   {"26.1.2", "26.1.2"}, {"26.1.2.3", "26.1.2"}, {"026.1", "026.1.0"},
      {"26", std::nullopt}, {"1.2.3.4.5", std::nullopt}, {"26..1", std::nullopt}, {"26.1a", std::nullopt},
      {"26.1\n", std::nullopt}, {".26.1", std::nullopt}, {"", std::nullopt}, {"26.-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::optional<json> metadata = InstallerMetadata(Hello(c.host, "9.8.7"));
    if (!c.photoshop) {
      EXPECT_FALSE(metadata.has_value()) << metadata->dump();
    } else {
      EXPECT_EQ(metadata, (json{{"plugin_version", "9.8.7"}, {"photoshop_version", *c.photoshop}}));
    }
  }
  // A hello without host_version yields no metadata.
  EXPECT_FALSE(InstallerMetadata(json{{"plugin_version", "1.0.0"}}).has_value());
}

// After each refusal the flags are restored so the next case starts from a usable record. The
// record is then removed outright. Because every refusal comes before a router is made, none is
// built.
TEST_F(DownloadCommandTest, RegistryRefusalsAnswerLocalAuthRequiredAndMakeNoRouter) {
  const std::vector<std::pair<std::string, std::function<void(QVAuthenticatedConnection&)>>> cases = {
      {"revoked", [](QVAuthenticatedConnection& r) { r.revoked = true; }},
      {"not in flight", [](QVAuthenticatedConnection& r) { r.inFlight = false; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    {
      std::lock_guard lock(gGenerationLock);
      change(gAuthenticatedConnections.at(kConnectionID));
    }
    EXPECT_EQ(Call("BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", "rs"}}), ErrorReply("LOCAL_AUTH_REQUIRED"));
    std::lock_guard lock(gGenerationLock);
    gAuthenticatedConnections.at(kConnectionID).revoked = false;
    gAuthenticatedConnections.at(kConnectionID).inFlight = true;
  }
  {
    std::lock_guard lock(gGenerationLock);
    gAuthenticatedConnections.clear();
  }
  EXPECT_EQ(Call("GET_INSTALLER_DOWNLOAD", {{"operationId", std::string(32, 'a')}}),
            ErrorReply("LOCAL_AUTH_REQUIRED"));
  EXPECT_EQ(routersMade_, 0);
  std::lock_guard lock(gGenerationLock);
  EXPECT_EQ(gInstallerDownloadRouter, nullptr);
}

// "26" fails InstallerMetadata, so the handler refuses it. "026.1" passes there, and the router's
// own check returns ERROR inside an ok reply.
TEST_F(DownloadCommandTest, UnusableHostVersionAnswersRequestInvalid) {
  EXPECT_EQ(Call("BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", "rs"}}, Hello("26")), ErrorReply("REQUEST_INVALID"));
  // A leading zero passes here and is refused by the router's metadata check.
  EXPECT_EQ(Call("BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", "rs"}}, Hello("026.1")),
            Ok({{"status", "ERROR"}, {"code", "REQUEST_INVALID"}}));
}

// One router serves several commands. An unknown command and an operationId with a trailing
// newline are refused by the router, not the handler. Drain lets the fake core finish, so GET
// reports VERIFIED.
TEST_F(DownloadCommandTest, CommandsReachTheRouterMadeOnce) {
  const json accepted = Call("BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", "rs-1"}});
  ASSERT_EQ(accepted.at("result").at("status"), "ACCEPTED") << accepted;
  const std::string id = accepted.at("result").at("operationId");
  Drain();
  EXPECT_EQ(Call("GET_INSTALLER_DOWNLOAD", {{"operationId", id}}), Ok({{"status", "VERIFIED"}}));
  EXPECT_EQ(Call("NOT_A_DOWNLOAD", {{"operationId", id}}), Ok({{"status", "ERROR"}, {"code", "COMMAND_NOT_ALLOWED"}}));
  EXPECT_EQ(Call("GET_INSTALLER_DOWNLOAD", {{"operationId", id + "\n"}}),
            Ok({{"status", "ERROR"}, {"code", "REQUEST_INVALID"}}));
  EXPECT_EQ(routersMade_, 1);
  EXPECT_EQ(stores_.size(), 1u);
}

// With a router in place, a revocation makes the old operation answer BINDING_CHANGED and a new
// BEGIN answer DOWNLOAD_UNCONFIRMED, while RECONCILE is still accepted. The last Drain finishes
// that job before TearDown.
TEST_F(DownloadCommandTest, NewCredentialGenerationInvalidatesTheRouter) {
  // Before any router exists a revocation changes only the registry.
  RevokeOldGeneration(QVBytes(kClient));
  const json accepted = Call("BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", "rs-1"}});
  const std::string id = accepted.at("result").at("operationId");
  Drain();
  RevokeOldGeneration(QVBytes(kClient));
  EXPECT_EQ(Call("GET_INSTALLER_DOWNLOAD", {{"operationId", id}}),
            Ok({{"status", "ERROR"}, {"code", "BINDING_CHANGED"}}));
  EXPECT_EQ(Call("BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", "rs-1"}}),
            Ok({{"status", "ERROR"}, {"code", "DOWNLOAD_UNCONFIRMED"}}));
  EXPECT_EQ(Call("RECONCILE_INSTALLER_DOWNLOAD", {{"releaseSetId", "rs-1"}}).at("result").at("status"), "ACCEPTED");
  Drain();
}

TEST_F(DownloadCommandTest, SnapshotFixesTheGenerationAndTheRequest) {
  const std::optional<json> snapshot = Snapshot();
  ASSERT_TRUE(snapshot.has_value());
  // The snapshot has five keys. The four checked below show it ties the generation, credential,
  // request and client together.
  EXPECT_EQ(snapshot->size(), 5u);
  // Sized once: growing the vector by insert trips g++ 12's -Warray-bounds at -O2.
  const auto secret = Secret(7);
  std::vector<std::uint8_t> joined;
  joined.reserve(kClient.size() + secret.size());
  joined.insert(joined.end(), kClient.begin(), kClient.end());
  joined.insert(joined.end(), secret.begin(), secret.end());
  // generation is the hex SHA-256 of the kClient bytes followed by the bytes of Secret(7).
  EXPECT_EQ(snapshot->at("generation"), qv::platform::HexEncode(qv::platform::SHA256(joined)));
  EXPECT_EQ(snapshot->at("credential"), StoredContext().at("access_credential"));
  EXPECT_EQ(snapshot->at("request"), RequestBody());
  EXPECT_EQ(snapshot->at("clientID"), json::binary(std::vector<std::uint8_t>(kClient.begin(), kClient.end())));
  // Two snapshots taken under the same credential are equal.
  EXPECT_EQ(Snapshot(), snapshot);
  // A new credential: a new generation.
  {
    // The provider's fields are changed under its mutex, the same one that guards them while the
    // code under test reads them.
    std::lock_guard guard(provider_.mutex);
    provider_.secret.assign(32, 9);
  }
  ASSERT_TRUE(Snapshot().has_value());
  EXPECT_NE(Snapshot(), snapshot);
}

// Each case first restores a working state and asserts a snapshot exists, then breaks one part. A
// missing snapshot afterwards is therefore due to that single change.
TEST_F(DownloadCommandTest, NoSnapshotWithoutItsParts) {
  struct Case {
    const char* name;
    std::function<void(DownloadCommandTest&)> change;
  };
  const std::vector<Case> cases = {
      {"no current credential", [](DownloadCommandTest& t) { t.provider_.status = 0; }},
      {"credential unavailable", [](DownloadCommandTest& t) { t.provider_.status = 3; }},
      {"another client", [](DownloadCommandTest& t) { t.provider_.client.assign(16, 0xee); }},
      {"short secret", [](DownloadCommandTest& t) { t.provider_.secret.assign(31, 1); }},
      {"no device digest", [](DownloadCommandTest& t) { t.digest_.reset(); }},
      {"no stored context",
       [](DownloadCommandTest& t) {
         (void)t.keychain_->remove(kInstallationContextService, kInstallationContextAccount);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_.status = 1;
    provider_.client.assign(kClient.begin(), kClient.end());
    provider_.secret.assign(32, 7);
    digest_ = kDeviceDigest;
    (void)keychain_->remove(kInstallationContextService, kInstallationContextAccount);
    const std::string context = StoredContext().dump();
    ASSERT_EQ(keychain_->add(kInstallationContextService, kInstallationContextAccount,
                             qv::platform::AsBytes(context)),
              KeychainStatus::kSuccess);
    ASSERT_TRUE(Snapshot().has_value());
    c.change(*this);
    // Any one missing or mismatched part, whether credential, client, secret length, device digest
    // or stored context, leaves no snapshot at all.
    EXPECT_FALSE(Snapshot().has_value());
  }
  // Metadata the request body refuses.
  EXPECT_FALSE(Snapshot({{"plugin_version", "1.0.96\n"}, {"photoshop_version", "26.1.0"}}).has_value());
}

// NativeInstallerOffer checks the snapshot against the current state. A generation that no longer
// matches, or a snapshot missing its request, gives no offer.
TEST_F(DownloadCommandTest, OfferIsRefusedBeforeAnyExchangeWhenTheSnapshotChanged) {
  std::optional<json> snapshot = Snapshot();
  ASSERT_TRUE(snapshot.has_value());
  json changed = *snapshot;
  // Only the generation value changes; every other key stays as snapshotted.
  changed["generation"] = std::string(64, '0');
  EXPECT_FALSE(NativeInstallerOffer("rs-1", changed, Environment()).has_value());
  json incomplete = *snapshot;
  incomplete.erase("request");
  EXPECT_FALSE(NativeInstallerOffer("rs-1", incomplete, Environment()).has_value());
}

}  // namespace
