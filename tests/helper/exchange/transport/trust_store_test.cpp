// The shared trust store: one parse per bundle, a new parse when the file changes, and
// exchanges that follow the file.
#include "helper/exchange/transport/trust_store.h"
#include "tests/helper/exchange/transport/exchange_fixture.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::exchange::test {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Written next to the target and renamed over it, as package managers replace files.
void Replace(const std::string& path, const std::string& contents) {
  // Renaming gives the path a new file, unlike the in-place rewrite in the first test, so both
  // kinds of change are exercised.
  const std::string temporary = path + ".new";
  std::ofstream(temporary, std::ios::binary | std::ios::trunc) << contents;
  fs::rename(temporary, path);
}

// Loads one PEM certificate and verifies its chain against the store. A failure to open, parse,
// create the context or verify gives false, and OpenSSL's free functions accept null, so the
// cleanup below runs on every path.
bool Verifies(X509_STORE* store, const std::string& certificateFile) {
  BIO* file = BIO_new_file(certificateFile.c_str(), "r");
  if (file == nullptr) return false;
  X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
  BIO_free(file);
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  const bool ok = certificate != nullptr && context != nullptr &&
                  X509_STORE_CTX_init(context, store, certificate, nullptr) == 1 &&
                  X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  X509_free(certificate);
  return ok;
}

class TrustStoreTest : public ExchangeTest {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests from sharing a bundle
    // file.
    folder_ = fs::temp_directory_path() / ("qv-trust-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    bundle_ = (folder_ / "bundle.pem").string();
  }
  void TearDown() override {
    // The base cleanup runs before the folder that holds the bundle is removed.
    ExchangeTest::TearDown();
    fs::remove_all(folder_);
  }

  fs::path folder_;
  std::string bundle_;
};

TEST_F(TrustStoreTest, OneParseServesEveryConnectionUntilTheFileChanges) {
  // Starts from a bundle holding only the test CA, so the server certificate verifies and the
  // untrusted one does not.
  Replace(bundle_, Slurp(certificates().caFile));
  TrustStore trust(bundle_, "");
  const X509StorePtr first = trust.acquire();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Verifies(first.get(), certificates().serverCert));
  EXPECT_FALSE(Verifies(first.get(), certificates().untrustedCert));
  // While the file is unchanged, acquire hands back the same store, so the bundle is parsed once.
  EXPECT_EQ(trust.acquire().get(), first.get());

  // A bundle that no longer holds the test CA.
  Replace(bundle_, Slurp(certificates().wrongNameCert));
  const X509StorePtr second = trust.acquire();
  ASSERT_NE(second, nullptr);
  // A new store pointer shows that the change to the file was noticed and the bundle was parsed
  // again.
  EXPECT_NE(second.get(), first.get());
  EXPECT_FALSE(Verifies(second.get(), certificates().serverCert));
  // The store handed out before stays whole for the connection that holds it.
  EXPECT_TRUE(Verifies(first.get(), certificates().serverCert));

  // Rewritten in place, same inode.
  std::ofstream(bundle_, std::ios::binary | std::ios::trunc) << Slurp(certificates().caFile);
  const X509StorePtr third = trust.acquire();
  ASSERT_NE(third, nullptr);
  EXPECT_TRUE(Verifies(third.get(), certificates().serverCert));
}

TEST_F(TrustStoreTest, UnusableBundleGivesNoStore) {
  // The three cases are a missing file, a file holding just a newline, and PEM markers around text
  // that is not base64. Each of them, like an empty path, gives no store.
  const std::pair<const char*, std::string> cases[] = {
      {"missing", ""},
      {"empty", "\n"},
      {"not PEM", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& [name, contents] : cases) {
    SCOPED_TRACE(name);
    fs::remove(bundle_);
    if (std::string(name) != "missing") Replace(bundle_, contents);
    TrustStore trust(bundle_, "");
    EXPECT_EQ(trust.acquire(), nullptr);
  }
  EXPECT_EQ(TrustStore("", "").acquire(), nullptr);

  // A bundle that appears later is used from then on.
  TrustStore trust((folder_ / "later.pem").string(), "");
  // A missing bundle is looked for again on the next acquire instead of staying unavailable.
  EXPECT_EQ(trust.acquire(), nullptr);
  Replace((folder_ / "later.pem").string(), Slurp(certificates().caFile));
  const X509StorePtr store = trust.acquire();
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(Verifies(store.get(), certificates().serverCert));
}

TEST_F(TrustStoreTest, SystemStoreIsLibcurlsDefaultBundle) {
  const X509StorePtr store = SystemTrustStore().acquire();
  ASSERT_NE(store, nullptr);
  // The default bundle does not hold the test CA, so the test server's certificate must fail
  // against it.
  EXPECT_FALSE(Verifies(store.get(), certificates().serverCert));
}

TEST_F(TrustStoreTest, ExchangesFollowTheBundleFile) {
  startServer();
  Replace(bundle_, Slurp(certificates().caFile));
  BrokerTransportOptions o = options();
  o.caFile = bundle_;
  // Each run sets a fresh reply and waits for the outcome, then joinAll waits for the runner's
  // threads to finish before the next run starts.
  const auto run = [&] {
    server_->setReply(support::Reply::Json(200, "{}"));
    Outcome outcome;
    auto transport = start(outcome, o);
    EXPECT_NE(transport, nullptr);
    json result = outcome.wait();
    runner_->joinAll();
    return result;
  };

  ExpectAnswer(run(), 200, "{}");
  Replace(bundle_, Slurp(certificates().wrongNameCert));
  // A bundle without the test CA makes the handshake fail with a non-retryable TLS_ERROR.
  ExpectStartedFailure(run(), "TLS_ERROR", false);
  fs::remove(bundle_);
  // A removed bundle also ends in TLS_ERROR rather than falling back to another store.
  ExpectStartedFailure(run(), "TLS_ERROR", false);
  // Only the first run reached the server; the failed handshakes never sent a request.
  EXPECT_EQ(server_->requests().size(), 1u);
  Replace(bundle_, Slurp(certificates().caFile));
  // Restoring the CA bundle makes exchanges succeed again without a new TrustStore.
  ExpectAnswer(run(), 200, "{}");
}

}  // namespace
}  // namespace qv::exchange::test
