// The lease's staging store as the scheduler sees it: reconcile's answers and
// retirements mapped to raised codes and to the lease's report, over planted records.
#include "flow_fixture.h"
#include "helper/downloads/router/router.h"
#include "helper/downloads/router/store_core.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace qv::downloads {
namespace {

using namespace qv::downloads::testing;
using nlohmann::json;

class StoreCoreTest : public FlowTest {
 protected:
  std::unique_ptr<QVStagingStoreCore> Core() {
    return std::make_unique<QVStagingStoreCore>(MakeFlow(),
                                                [this](const std::string& id) { retiredSets_.push_back(id); });
  }
  std::vector<std::string> retiredSets_;
};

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
  struct Row {
    std::string name, state, file;
    std::function<void()> arrange;
    std::string answer;
    bool retired;
  };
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
    std::filesystem::remove_all(root_);
    snapshot_ = Snapshot();
    offer_ = json{{"release_set_id", kReleaseSet}, {"platform", "macos"}, {"installer", installer_}};
    cancelled_ = false;
    retiredSets_.clear();
    auto core = Core();
    {
      auto planter = MakeFlow();
      Plant(*planter, row.state, row.file);
    }
    if (row.arrange) row.arrange();
    std::string answer;
    try {
      const json result = core->reconcile(Payload());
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
    EXPECT_EQ(State(), row.retired ? "none" : row.state);
  }
}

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
  EXPECT_EQ(CodeOfCall([] { QVStagingStoreCore core(nullptr, {}); }), "INVALID_PRIVATE_CONTEXT");
}

// The scheduler keeps a failed download of a release set until the store retires
// that set's records: BEGIN repeats the failure, RECONCILE retires, BEGIN runs again.
TEST_F(StoreCoreTest, SchedulerForgetsAFailedDownloadOnlyAfterARetirement) {
  ServeGood();
  Plant(*MakeFlow(), "HTTP_REJECTED", ".part", std::string("denied"));
  std::shared_ptr<QVInstallerDownloadJobs> jobs;
  auto core = std::make_unique<QVStagingStoreCore>(MakeFlow(), [&jobs, this](const std::string& id) {
    retiredSets_.push_back(id);
    if (jobs) (void)jobs->forget(id);
  });
  jobs = QVInstallerDownloadJobs::initWithCore(std::move(core));
  const auto statusOf = [&](const std::string& id) { return jobs->status({{"operationId", id}}); };

  const std::string failed = jobs->begin(Payload()).at("operationId");
  jobs->drain();
  EXPECT_EQ(statusOf(failed), (json{{"status", "ERROR"}, {"code", "DOWNLOAD_UNCONFIRMED"}}));
  EXPECT_EQ(jobs->begin(Payload()).at("operationId"), failed);

  // A passing failure (another holder of the folder's lock) retires nothing, so the
  // failure is still repeated.
  {
    auto other = MakeFlow();
    const Lock held = other->lock();
    const std::string refused = jobs->beginReconciliation(Payload()).at("operationId");
    jobs->drain();
    EXPECT_EQ(statusOf(refused).at("status"), "ERROR");
  }
  EXPECT_TRUE(retiredSets_.empty());
  EXPECT_EQ(State(), "HTTP_REJECTED");
  EXPECT_EQ(jobs->begin(Payload()).at("operationId"), failed);

  const std::string settled = jobs->beginReconciliation(Payload()).at("operationId");
  jobs->drain();
  EXPECT_EQ(statusOf(settled), (json{{"status", "UNCONFIRMED"}}));
  EXPECT_EQ(retiredSets_, std::vector<std::string>{kReleaseSet});

  const std::string again = jobs->begin(Payload()).at("operationId");
  EXPECT_NE(again, failed);
  jobs->drain();
  EXPECT_EQ(statusOf(again).at("status"), "VERIFIED");
  EXPECT_EQ(State(), "VERIFIED");
  ASSERT_TRUE(server_->waitForRequests(2));
}

// The production router stages in the user's own staging folder: a BEGIN without an
// offer makes the folder, stages and sends nothing, and fails as not dispatched.
TEST_F(StoreCoreTest, ProductionRouterUsesTheUsersStagingStore) {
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
