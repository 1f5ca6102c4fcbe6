// Download commands of several connections while a new credential generation
// invalidates the router: the snapshot callback takes gGenerationLock and the
// installation-context lock outside the router's lock, RevokeOldGeneration takes
// gGenerationLock and then the router's lock. The race detector checks the order.
#include "helper/downloads/command/command.h"

#include "helper/auth/registry.h"
#include "helper/exchange/release_check/installation_context.h"
#include "helper/server/globals.h"
#include "platform/crypto/crypto.h"
#include "tests/helper/downloads/command/fake_provider.h"
#include "tests/helper/downloads/jobs/fake_core.h"
#include "tests/helper/server/ws_peer.h"
#include "tests/platform/keychain/temp_home.h"
#include "tests/support/stored_installation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using nlohmann::json;
using qv::downloads::test::FakeCore;
using qv::downloads::test::FakeProvider;
using qv::downloads::test::FakeStore;
using qv::downloads::test::kClient;

// Four threads each issue eight commands. Those with (t + n) % 3 == 0 are RECONCILE; for t = 0
// that is n = 0, 3 and 6, and the rest are BEGIN. A fifth thread revokes four times meanwhile. Any
// reply status other than ACCEPTED or ERROR counts as unexpected.
TEST(DownloadCommandConcurrency, CommandsAndRevocationKeepTheLockOrder) {
  QVCreateProcessObjects();
  FakeProvider provider;
  // The global provider is swapped for the fake and restored at the end, so later tests see the
  // one they started with.
  QVD4D2AuthProvider* saved = gAuthProvider;
  gAuthProvider = &provider;
  qv::testing::TempHome home;
  auto keychain = std::make_shared<qv::platform::FileKeychain>(home.path());
  // The stored installation context goes into a temporary keychain, where the router's snapshot
  // reads it.
  const std::string context = qv::test_support::StoredContext().dump();
  ASSERT_EQ(keychain->add(kInstallationContextService, kInstallationContextAccount, qv::platform::AsBytes(context)),
            qv::platform::KeychainStatus::kSuccess);
  // The test starts with no router, so the first handled command is the one that builds it.
  QVResetInstallerDownloadRouterForTesting();

  QVInstallerDownloadEnvironment environment;
  environment.keychain = keychain;
  environment.deviceDigest = [] { return std::optional<std::string>(qv::test_support::kDeviceDigest); };
  // The router gets a clock that always returns 0.0 and a core factory that wraps a FakeStore
  // holding the router's store callbacks in a FakeCore.
  environment.makeRouter = [](QVNativeDownloadRouter::Snapshot snapshot, QVNativeDownloadRouter::Offer offer) {
    return QVNativeDownloadRouter::initPrivateSnapshot(
        std::move(snapshot), std::move(offer), [] { return 0.0; }, [](QVInstallerStoreCallbacks callbacks) {
          auto store = std::make_shared<FakeStore>();
          store->callbacks = std::move(callbacks);
          return std::unique_ptr<QVInstallerDownloadCore>(std::make_unique<FakeCore>(store));
        });
  };

  // The first command makes the router, as a connection's would.
  auto pair = qv::test::SocketPair::Make();
  {
    // The handler accepts only a registered, in-flight connection bound to kClient. The registry
    // is changed under gGenerationLock, the lock it is read under.
    std::lock_guard lock(gGenerationLock);
    QVAuthenticatedConnection record;
    record.fd = pair.server.get();
    record.clientID = qv::foundation::Secret(std::span<const std::uint8_t>(kClient));
    record.inFlight = true;
    gAuthenticatedConnections.emplace("first", std::move(record));
  }
  const json hello = {{"host_version", "26.1"}, {"plugin_version", "1.0.96"}};
  // This command is here only to make the router. Its single reply frame is read and its content
  // ignored.
  ASSERT_TRUE(HandleInstallerDownload(pair.server.get(), "Rq0123456789_-abcdefgh", "GET_INSTALLER_DOWNLOAD",
                                      {{"operationId", std::string(32, 'a')}}, "first", hello, environment));
  ASSERT_TRUE(qv::test::ReadServerFrame(pair.client.get()).has_value());
  std::shared_ptr<QVNativeDownloadRouter> router;
  {
    // gInstallerDownloadRouter is read under gGenerationLock. The shared_ptr copy keeps the router
    // alive for the threads whatever happens to the global meanwhile.
    std::lock_guard lock(gGenerationLock);
    router = gInstallerDownloadRouter;
  }
  ASSERT_NE(router, nullptr);

  const std::vector<std::uint8_t> client(kClient.begin(), kClient.end());
  const json metadata = {{"plugin_version", "1.0.96"}, {"photoshop_version", "26.1.0"}};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 8; ++n) {
        const char* command = (t + n) % 3 == 0 ? "RECONCILE_INSTALLER_DOWNLOAD" : "BEGIN_INSTALLER_DOWNLOAD";
        // Commands go straight to the router and bypass the handler, so the router's lock order is
        // exercised against revocation.
        const json reply = router->command(command, {{"releaseSetId", "rs"}}, client, metadata);
        const std::string status = reply.value("status", "");
        if (status != "ACCEPTED" && status != "ERROR") unexpected.fetch_add(1);
        if (status == "ACCEPTED") {
          (void)router->command("GET_INSTALLER_DOWNLOAD", {{"operationId", reply.at("operationId")}}, client,
                                metadata);
        }
      }
    });
  }
  threads.emplace_back([&] {
    // Each revocation takes gGenerationLock and then the router's lock while the command threads
    // are running.
    for (int n = 0; n < 4; ++n) RevokeOldGeneration(QVBytes(kClient));
  });
  for (auto& thread : threads) thread.join();
  // Queued jobs are run to completion before the router is reset. jobsFor may return nothing, and
  // that case is skipped.
  if (auto jobs = router->jobsFor(client, metadata)) jobs->drain();
  EXPECT_EQ(unexpected.load(), 0);

  // Cleanup mirrors the setup: reset the router, clear the registry under its lock, and put the
  // saved provider back.
  QVResetInstallerDownloadRouterForTesting();
  {
    std::lock_guard lock(gGenerationLock);
    gAuthenticatedConnections.clear();
  }
  gAuthProvider = saved;
}

}  // namespace
