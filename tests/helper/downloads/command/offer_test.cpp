// The offer check against the test HTTPS server through the real transport. The
// transport's timers are fired by hand; the wait is only a guard against a hung test.
#include "helper/downloads/command/command.h"

#include "helper/exchange/release_check/installation_context.h"
#include "helper/server/globals.h"
#include "platform/crypto/crypto.h"
#include "tests/helper/downloads/command/fake_provider.h"
#include "tests/helper/exchange/transport/exchange_fixture.h"
#include "tests/platform/keychain/temp_home.h"
#include "tests/support/stored_installation.h"
#include "tests/support/stored_replies.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qv::downloads::test::FakeProvider;
using qv::downloads::test::kClient;
using qv::exchange::test::HttpsServerTest;
using qv::platform::FileKeychain;
using qv::platform::KeychainStatus;
using qv::test_support::kCredential;
using qv::test_support::kDeviceDigest;
using qv::test_support::ReadReply;
using qv::test_support::RequestBody;
using qv::test_support::StoredContext;
namespace support = qv::test_support;

// The release set every check asks about; only the case that asks for this set and gets
// update_available.json expects an offer.
const std::string kOffered = "qvt-2025.06.1-macos";
// Metadata handed to every snapshot the tests take.
const json kMetadata = {{"plugin_version", "1.0.96"}, {"photoshop_version", "26.1.0"}};

class OfferTest : public HttpsServerTest {
 protected:
  static void SetUpTestSuite() {
    QVCreateProcessObjects();
    HttpsServerTest::SetUpTestSuite();
  }

  // The fake provider replaces the global one for the whole test, and the old pointer is kept so
  // TearDown can put it back. The stored installation context goes into the temporary keychain
  // before the server starts, so every snapshot can find it; a failed add stops SetUp there.
  void SetUp() override {
    saved_ = gAuthProvider;
    gAuthProvider = &provider_;
    const std::string context = StoredContext().dump();
    ASSERT_EQ(keychain_->add(kInstallationContextService, kInstallationContextAccount,
                             qv::platform::AsBytes(context)),
              KeychainStatus::kSuccess);
    startServer();
  }

  // The global provider is restored only after the server fixture has torn down.
  void TearDown() override {
    HttpsServerTest::TearDown();
    gAuthProvider = saved_;
  }

  // Points the real transport at the local server by address and CA file and hands it the
  // fixture's timers and runner, which the tests fire by hand; the 20 s wait is only there to stop
  // a hung test.
  QVInstallerDownloadEnvironment Environment() {
    QVInstallerDownloadEnvironment environment;
    environment.keychain = keychain_;
    environment.deviceDigest = [] { return std::optional<std::string>(kDeviceDigest); };
    environment.transport.timers = timers_;
    environment.transport.runner = runner_;
    environment.transport.connectTo = "127.0.0.1:" + std::to_string(server_->port());
    environment.transport.caFile = certificates().caFile;
    environment.wait = 20s;
    return environment;
  }

  // Takes a snapshot and then asks for the offer. A missing snapshot is a test failure here, and
  // it returns no offer so the caller's check still runs.
  std::optional<json> Offer(const std::string& releaseSetID) {
    const std::optional<json> snapshot =
        NativeInstallerSnapshot({kClient.begin(), kClient.end()}, kMetadata, Environment());
    EXPECT_TRUE(snapshot.has_value());
    if (!snapshot) return std::nullopt;
    return NativeInstallerOffer(releaseSetID, *snapshot, Environment());
  }

  qv::testing::TempHome home_;
  // home_ is declared above keychain_, so the home directory exists before the keychain is built
  // on its path.
  std::shared_ptr<FileKeychain> keychain_ = std::make_shared<FileKeychain>(home_.path());
  FakeProvider provider_;
  QVD4D2AuthProvider* saved_ = nullptr;
};

TEST_F(OfferTest, DownloadableCompatibleOfferOfTheSameReleaseSet) {
  const std::string body = ReadReply("update_available.json");
  server_->setReply(support::Reply::Json(200, body));
  const std::optional<json> offer = Offer(kOffered);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(*offer, json::parse(body).at("public_update").at("release_set"));
  // The release check went out with the snapshot's body and credential.
  const auto requests = server_->requests();
  // Exactly one request means the snapshot sent nothing and the offer sent the release check.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body), RequestBody());
  EXPECT_NE(requests[0].header("Authorization").find(kCredential), std::string::npos);
}

// The first case asks for a different release set than the one offered; each of the others keeps
// the set but serves a reply that must not produce an offer, the last one with status 500.
TEST_F(OfferTest, NoOfferUnlessDownloadableCompatibleAndTheSameSet) {
  struct Case {
    std::string file;
    int status;
    std::string releaseSet;
  };
  const std::vector<Case> cases = {
      {"update_available.json", 200, "qvt-2025.06.2-macos"},
      {"download_not_allowed.json", 200, kOffered},
      {"incompatible_host.json", 200, kOffered},
      {"current_release.json", 200, kOffered},
      {"other_installation.json", 200, kOffered},
      {"malformed_extra_key.json", 200, kOffered},
      {"server_error.json", 500, kOffered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.releaseSet);
    // Each case replaces the server's reply before a new snapshot and offer are taken.
    server_->setReply(support::Reply::Json(c.status, ReadReply(c.file)));
    EXPECT_FALSE(Offer(c.releaseSet).has_value());
  }
}

TEST_F(OfferTest, ChangedCredentialMeansNoOfferAndNothingSent) {
  const std::optional<json> snapshot =
      NativeInstallerSnapshot({kClient.begin(), kClient.end()}, kMetadata, Environment());
  ASSERT_TRUE(snapshot.has_value());
  {
    // readCurrent takes the same mutex, so the secret is changed under it.
    std::lock_guard guard(provider_.mutex);
    provider_.secret.assign(32, 0x55);
  }
  server_->setReply(support::Reply::Json(200, ReadReply("update_available.json")));
  EXPECT_FALSE(NativeInstallerOffer(kOffered, *snapshot, Environment()).has_value());
  // The changed credential is caught before any request goes out.
  EXPECT_TRUE(server_->requests().empty());
}

// The wait ends before any answer can come: the server holds its reply until
// the test lets it go, after the check has given up.
TEST_F(OfferTest, NoAnswerWithinTheWaitMeansNoOffer) {
  support::Reply held = support::Reply::Json(200, ReadReply("update_available.json"));
  // The hold step goes first, so the server holds back the whole reply.
  held.steps.insert(held.steps.begin(), support::Step{support::Step::Kind::kHold, {}, {}});
  server_->setReply(std::move(held));
  QVInstallerDownloadEnvironment environment = Environment();
  // A zero wait lets the check give up before the held reply can arrive.
  environment.wait = 0ms;
  const std::optional<json> snapshot =
      NativeInstallerSnapshot({kClient.begin(), kClient.end()}, kMetadata, environment);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_FALSE(NativeInstallerOffer(kOffered, *snapshot, environment).has_value());
  // Lets the held reply go so the server is not still holding it when the test tears down.
  server_->release();
}

}  // namespace
