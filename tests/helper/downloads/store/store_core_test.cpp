// The lease's staging store as the scheduler sees it: reconcile's answers and
// retirements mapped to raised codes and to the lease's report, over planted records.
#include "flow_fixture.h"
#include "helper/downloads/router/router.h"
#include "helper/downloads/router/store_core.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace qv::downloads {
namespace {

using namespace qv::downloads::testing;
using nlohmann::json;

// Runs a QVStagingStoreCore over the flow that FlowTest builds. Its retirement callback appends
// each reported release-set id to retiredSets_, so tests can check both what reconcile answers and
// which sets it retired.
class StoreCoreTest : public FlowTest {
 protected:
  // Each call builds a fresh flow through MakeFlow. The callback captures this, so a core made
  // here must not outlive the fixture.
  std::unique_ptr<QVStagingStoreCore> Core() {
    return std::make_unique<QVStagingStoreCore>(MakeFlow(),
                                                [this](const std::string& id) { retiredSets_.push_back(id); });
  }
  // Entries are kept in callback order, duplicates included, so a single retirement of kReleaseSet
  // shows up as exactly one entry.
  std::vector<std::string> retiredSets_;
};

// Returns the code of a thrown Failure, or an empty string when the body returns normally; any
// other exception passes through to the test.
template <class Body>
std::string CodeOfCall(Body&& body) {
  try {
    body();
  } catch (const Failure& failure) {
    return failure.code();
  }
  return "";
}

// Each kind of outcome of the store's reconcile: "receipt", "UNCONFIRMED" or "!CODE"
// for a raised code, and whether the lease hears of a retirement.
TEST_F(StoreCoreTest, ReconcileAnswersAndRetirements) {
  // arrange runs after the record is planted and before reconcile, so it changes only what the
  // core reads during reconcile, not the planted record. retired expects both one callback for
  // kReleaseSet and the record gone.
  struct Row {
    std::string name, state, file;
    std::function<void()> arrange;
    std::string answer;
    bool retired;
  };
  // In the earlier-credential row the record is planted under the default snapshot, then the
  // generation becomes 64 'e' characters. The record then no longer matches the current binding
  // and is retired. The no-offer and cancelled rows raise without retiring and leave the planted
  // state in place.
  const std::vector<Row> rows = {
      {"staged package", "VERIFIED", ".pkg", {}, "receipt", false},
      {"rejected download", "HTTP_REJECTED", ".part", {}, "UNCONFIRMED", true},
      {"package gone", "VERIFIED", "", {}, "!DOWNLOAD_UNCONFIRMED", true},
      {"record of an earlier credential", "VERIFIED", ".pkg",
       [this] { snapshot_["generation"] = std::string(64, 'e'); }, "!DOWNLOAD_UNCONFIRMED", true},
      {"no offer", "VERIFIED", "", [this] { offer_.reset(); }, "!OFFER_NOT_AUTHENTICATED", false},
      {"cancelled", "HTTP_REJECTED", ".part", [this] { cancelled_ = true; }, "!DOWNLOAD_CANCELLED", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row starts from an empty root and default inputs, because earlier rows retire records,
    // reset offer_ or set cancelled_.
    std::filesystem::remove_all(root_);
    snapshot_ = Snapshot();
    offer_ = json{{"release_set_id", kReleaseSet}, {"platform", "macos"}, {"installer", installer_}};
    cancelled_ = false;
    retiredSets_.clear();
    // The planter's flow lives only in the inner block, so it is destroyed before the core
    // reconciles.
    auto core = Core();
    {
      auto planter = MakeFlow();
      Plant(*planter, row.state, row.file);
    }
    if (row.arrange) row.arrange();
    std::string answer;
    try {
      const json result = core->reconcile(Payload());
      // Any result other than exactly {"status":"UNCONFIRMED"} is taken as a receipt, and must
      // then be VERIFIED with the receipt id of 32 'a' characters.
      answer = result == json{{"status", "UNCONFIRMED"}} ? "UNCONFIRMED" : "receipt";
      if (answer == "receipt") {
        EXPECT_EQ(result["status"], "VERIFIED");
        EXPECT_EQ(result["receiptId"], std::string(32, 'a'));
      }
    } catch (const Failure& failure) {
      answer = "!" + failure.code();
    }
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(retiredSets_, row.retired ? std::vector<std::string>{kReleaseSet} : std::vector<std::string>{});
    // State() reads "none" after a retirement, so retiring both calls back and removes the record;
    // without a retirement the planted state survives.
    EXPECT_EQ(State(), row.retired ? "none" : row.state);
  }
}

// context, binding and reveal go straight to the store. context equals the snapshot, the binding
// matches a separate flow's, and cancellation raises from context. reveal of a planted receipt
// records the package path without retiring anything.
TEST_F(StoreCoreTest, ContextBindingAndRevealAreTheStores) {
  auto core = Core();
  const json context = core->context();
  EXPECT_EQ(context, snapshot_);
  EXPECT_EQ(core->binding(context), MakeFlow()->binding(context));
  cancelled_ = true;
  EXPECT_EQ(CodeOfCall([&] { (void)core->context(); }), "DOWNLOAD_CANCELLED");
  cancelled_ = false;
  Plant(*MakeFlow(), "VERIFIED", ".pkg");
  EXPECT_EQ(core->reveal({{"receiptId", std::string(32, 'a')}}), (json{{"status", "REVEAL_REQUESTED"}}));
  EXPECT_EQ(revealed_, std::vector<std::string>{at(std::string(32, 'a') + ".pkg")});
  EXPECT_TRUE(retiredSets_.empty());
}

TEST_F(StoreCoreTest, RefusesAMissingStore) {
  // Construction with a null flow fails at once with INVALID_PRIVATE_CONTEXT.
  EXPECT_EQ(CodeOfCall([] { QVStagingStoreCore core(nullptr, {}); }), "INVALID_PRIVATE_CONTEXT");
}

// The scheduler keeps a failed download of a release set until the store retires
// that set's records: BEGIN repeats the failure, RECONCILE retires, BEGIN runs again.
TEST_F(StoreCoreTest, SchedulerForgetsAFailedDownloadOnlyAfterARetirement) {
  ServeGood();
  Plant(*MakeFlow(), "HTTP_REJECTED", ".part", std::string("denied"));
  // jobs is declared before the core so the retirement callback can forward to it. The callback
  // checks for null because the core exists before initWithCore returns jobs.
  std::shared_ptr<QVInstallerDownloadJobs> jobs;
  auto core = std::make_unique<QVStagingStoreCore>(MakeFlow(), [&jobs, this](const std::string& id) {
    retiredSets_.push_back(id);
    if (jobs) jobs->retired(id);
  });
  jobs = QVInstallerDownloadJobs::initWithCore(std::move(core));
  const auto statusOf = [&](const std::string& id) { return jobs->status({{"operationId", id}}); };

  // The planted rejected record makes the first BEGIN fail with DOWNLOAD_UNCONFIRMED, and a second
  // BEGIN hands back the same operation instead of starting another.
  const std::string failed = jobs->begin(Payload()).at("operationId");
  jobs->drain();
  EXPECT_EQ(statusOf(failed), (json{{"status", "ERROR"}, {"code", "DOWNLOAD_UNCONFIRMED"}}));
  EXPECT_EQ(jobs->begin(Payload()).at("operationId"), failed);

  // A passing failure (another holder of the folder's lock) retires nothing, so the
  // failure is still repeated.
  {
    // A second flow holding the folder lock makes this reconciliation fail without touching the
    // record.
    auto other = MakeFlow();
    const Lock held = other->lock();
    const std::string refused = jobs->beginReconciliation(Payload()).at("operationId");
    jobs->drain();
    EXPECT_EQ(statusOf(refused).at("status"), "ERROR");
  }
  EXPECT_TRUE(retiredSets_.empty());
  EXPECT_EQ(State(), "HTTP_REJECTED");
  EXPECT_EQ(jobs->begin(Payload()).at("operationId"), failed);

  // With the lock free, reconciliation answers UNCONFIRMED and retires kReleaseSet. The callback
  // forwards that to jobs, which is what lets the next BEGIN start afresh.
  const std::string settled = jobs->beginReconciliation(Payload()).at("operationId");
  jobs->drain();
  EXPECT_EQ(statusOf(settled), (json{{"status", "UNCONFIRMED"}}));
  EXPECT_EQ(retiredSets_, std::vector<std::string>{kReleaseSet});

  // A new operation id shows the remembered failure was dropped; this time the good server lets
  // the download finish as VERIFIED.
  const std::string again = jobs->begin(Payload()).at("operationId");
  EXPECT_NE(again, failed);
  jobs->drain();
  EXPECT_EQ(statusOf(again).at("status"), "VERIFIED");
  EXPECT_EQ(State(), "VERIFIED");
  ASSERT_TRUE(server_->waitForRequests(2));
}

// Room made by the quota: the retired release set is no longer answered as
// verified by any lease, and its next BEGIN downloads it again.
TEST_F(StoreCoreTest, QuotaRetirementReachesEveryLeasesScheduler) {
  ServeGood();
  // Every lease gets the same snapshot, and the offer callback copies offer_ with the requested
  // release-set id, so any set has an offer, including the fillers and qv-ninth. The factory
  // builds each lease's core with the router's retired callback, which is how a retirement made
  // through one lease reaches the others.
  auto router = QVNativeDownloadRouter::initPrivateSnapshot(
      [this](const std::vector<std::uint8_t>&, const json&) { return std::optional<json>(snapshot_); },
      [this](const std::string& id, const json&) {
        json offer = *offer_;
        offer["release_set_id"] = id;
        return std::optional<json>(offer);
      },
      [] { return 1000.0; },
      [this](QVInstallerStoreCallbacks callbacks) -> std::unique_ptr<QVInstallerDownloadCore> {
        auto store = MakeFlowWith(callbacks.snapshot, callbacks.offer, callbacks.cancelled, callbacks.retired);
        return std::make_unique<QVStagingStoreCore>(std::move(store), callbacks.retired);
      });
  const json metadata = {{"plugin_version", "1.0.0"}, {"photoshop_version", "26.1.0"}};
  // Two 16-byte client ids give two separate leases sharing one staging folder.
  const std::vector<std::uint8_t> mine(16, 1), theirs(16, 2);
  const auto command = [&](const char* name, const json& payload, const std::vector<std::uint8_t>& client) {
    return router->command(name, payload, client, metadata);
  };
  // BEGIN, wait for the operation, and its identifier and public record.
  const auto download = [&](const std::string& set, const std::vector<std::uint8_t>& client) {
    const json accepted = command("BEGIN_INSTALLER_DOWNLOAD", Payload(set), client);
    EXPECT_EQ(accepted.value("status", ""), "ACCEPTED") << accepted;
    router->jobsFor(client, metadata)->drain();
    const std::string id = accepted.value("operationId", "");
    return std::make_pair(id, command("GET_INSTALLER_DOWNLOAD", {{"operationId", id}}, client));
  };
  const auto get = [&](const std::string& id, const std::vector<std::uint8_t>& client) {
    return command("GET_INSTALLER_DOWNLOAD", {{"operationId", id}}, client);
  };

  const auto [first, firstReceipt] = download(kReleaseSet, mine);
  ASSERT_EQ(firstReceipt.value("status", ""), "VERIFIED") << firstReceipt;
  // The second lease finds the first lease's verified record, so the package is fetched once.
  const auto [other, otherReceipt] = download(kReleaseSet, theirs);  // verified again, not downloaded
  ASSERT_EQ(otherReceipt, firstReceipt);
  ASSERT_EQ(RequestsTo(kPackagePath).size(), 1u);

  // Seven newer verified sets: the set downloaded first is now the oldest of eight.
  const struct timespec old[2] = {{100, 0}, {100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at(RecordName()).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  {
    // Each filler gets a 32-character receipt of one repeated fill character, the current binding,
    // and a package file holding the served bytes, so each counts as a verified set.
    auto planter = MakeFlow();
    const std::string binding = planter->binding(planter->context());
    for (const char fill : std::string("bcdef01")) {
      const std::string receipt(32, fill);
      planter->save({{"schema", 1}, {"releaseSetId", std::string("filler-") + fill}, {"receiptId", receipt},
                     {"binding", binding}, {"installer", installer_}, {"state", "VERIFIED"}},
                    RecordName(std::string("filler-") + fill));
      WriteFile(at(receipt + ".pkg"), world_->bytes);
    }
  }
  // Downloading a ninth set makes room by retiring the oldest, which is the first set, so its
  // record reads "none".
  const auto [ninth, ninthReceipt] = download("qv-ninth", mine);
  ASSERT_EQ(ninthReceipt.value("status", ""), "VERIFIED") << ninthReceipt;
  ASSERT_EQ(State(), "none") << "the oldest set was not retired";

  const json unconfirmed = {{"status", "UNCONFIRMED"}};
  // Both leases' earlier operations now answer UNCONFIRMED rather than their old receipt.
  EXPECT_EQ(get(first, mine), unconfirmed);
  EXPECT_EQ(get(other, theirs), unconfirmed);
  const auto [again, againReceipt] = download(kReleaseSet, mine);
  EXPECT_NE(again, first);
  EXPECT_EQ(againReceipt.value("status", ""), "VERIFIED") << againReceipt;
  EXPECT_NE(againReceipt.value("receiptId", ""), firstReceipt.value("receiptId", ""));
  // Three ticket and three package requests come from the first download, qv-ninth and this fresh
  // one, since the second lease reused the first download.
  EXPECT_EQ(RequestsTo(kTicketPath).size(), 3u);
  EXPECT_EQ(RequestsTo(kPackagePath).size(), 3u);
  EXPECT_EQ(State(), "VERIFIED");
  EXPECT_TRUE(Exists(at(Receipt() + ".pkg")));
  const auto [otherAgain, otherAgainReceipt] = download(kReleaseSet, theirs);
  EXPECT_NE(otherAgain, other);
  // The other lease again gets a new operation but the same receipt as the fresh download, so both
  // share its record.
  EXPECT_EQ(otherAgainReceipt, againReceipt);
}

// The production router stages in the user's own staging folder: a BEGIN without an
// offer makes the folder, stages and sends nothing, and fails as not dispatched.
TEST_F(StoreCoreTest, ProductionRouterUsesTheUsersStagingStore) {
  // The offer callback returns nothing, so BEGIN is accepted but the operation fails as
  // DOWNLOAD_NOT_DISPATCHED. The default staging root must still exist as a 0700 directory, with
  // no files in it.
  auto router = QVNativeDownloadRouter::initWithSnapshot(
      [this](const std::vector<std::uint8_t>&, const json&) { return std::optional<json>(snapshot_); },
      [](const std::string&, const json&) { return std::optional<json>(); });
  const std::vector<std::uint8_t> client(16, 7);
  const json metadata = {{"plugin_version", "1.0.0"}, {"photoshop_version", "26.1.0"}};
  const json accepted = router->command("BEGIN_INSTALLER_DOWNLOAD", Payload(), client, metadata);
  ASSERT_EQ(accepted.value("status", ""), "ACCEPTED") << accepted;
  router->jobsFor(client, metadata)->drain();
  EXPECT_EQ(router->command("GET_INSTALLER_DOWNLOAD", {{"operationId", accepted["operationId"]}}, client, metadata),
            (json{{"status", "ERROR"}, {"code", "DOWNLOAD_NOT_DISPATCHED"}}));
  struct stat folder {};
  ASSERT_EQ(::lstat(DefaultStagingRoot()->c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(Files(), std::set<std::string>{});
}

}  // namespace
}  // namespace qv::downloads
