/*
 * Exercises the download scheduler through FakeCore: begin and the other schedule calls queue
 * operations, a single worker runs them in order, and drain waits for it, so each test checks the
 * published records afterwards. Holding the fake store keeps the first operation running, so tests
 * can look at queued and running records without any timing. Scripted outcomes decide what each
 * run answers or raises. Changing the store's binding tests how records are tied to it. retired()
 * tests how a retired release set's records are replaced. Status and publicRecord read the result
 * back.
 */
#include "helper/downloads/jobs/jobs.h"

#include "helper/downloads/failure.h"
#include "platform/regex/regex.h"
#include "tests/helper/downloads/jobs/fake_core.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using nlohmann::json;
using qv::downloads::Failure;
using qv::downloads::test::FakeCore;
using qv::downloads::test::FakeStore;
using qv::downloads::test::Outcome;

const json kBegin = {{"releaseSetId", "rs-2026.1"}};
const json kReconcile = {{"releaseSetId", "rs-2026.1"}};
// 32 lower-case hex characters, the only receipt form reveal accepts (see the payload cases).
const std::string kReceipt = "0123456789abcdef0123456789abcdef";

// The code a call raises, or "" when it answers.
template <typename F>
std::string CodeOf(F&& f) {
  // Only Failure is caught, so any other exception still fails the test.
  try {
    f();
    return "";
  } catch (const Failure& failure) {
    return failure.code();
  }
}

class JobsTest : public ::testing::Test {
 protected:
  // Each test gets its own store, and jobs_ is built after store_ because of member order.
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<QVInstallerDownloadJobs> jobs_ =
      QVInstallerDownloadJobs::initWithCore(std::make_unique<FakeCore>(store_));

  std::string Begin(const json& payload = kBegin) { return jobs_->begin(payload).at("operationId"); }
  json Status(const std::string& id) { return jobs_->status({{"operationId", id}}); }
};

TEST_F(JobsTest, AcceptsWithAFreshLowerCaseIdentifierAndRunsTheDownload) {
  const json reply = jobs_->begin(kBegin);
  ASSERT_EQ(reply.at("status"), "ACCEPTED");
  const std::string id = reply.at("operationId");
  // An identifier must be exactly 32 lower-case hex characters.
  EXPECT_TRUE(qv::platform::RegexCoversWholeString("^[a-f0-9]{32}$", id)) << id;
  jobs_->drain();
  EXPECT_EQ(Status(id), (json{{"status", "VERIFIED"}}));
  EXPECT_EQ(store_->Calls(), std::vector<std::string>{"download:rs-2026.1"});
}

TEST_F(JobsTest, PublicRecordGoesFromQueuedToRunningToResult) {
  store_->Hold();
  const std::string first = Begin();
  const std::string second = jobs_->beginReveal({{"receiptId", kReceipt}}).at("operationId");
  // Waiting for one start makes sure the first operation is running and the second is still
  // queued.
  store_->WaitStarted(1);
  EXPECT_EQ(Status(first), (json{{"status", "PENDING"}, {"operationId", first}, {"phase", "NATIVE_OPERATION"}}));
  EXPECT_EQ(Status(second), (json{{"status", "PENDING"}, {"operationId", second}, {"phase", "QUEUED"}}));
  store_->Release();
  jobs_->drain();
  EXPECT_EQ(Status(first).at("status"), "VERIFIED");
  // One at a time, in the order scheduled.
  EXPECT_EQ(store_->Calls(), (std::vector<std::string>{"download:rs-2026.1", "reveal:" + kReceipt}));
}

TEST_F(JobsTest, RepeatedBeginWhileQueuedOrRunningReturnsTheSameOperation) {
  store_->Hold();
  const std::string running = Begin();
  // The first begin must be running before the second is queued, so the two are told apart by
  // phase.
  store_->WaitStarted(1);
  const std::string queued = Begin({{"releaseSetId", "other"}});
  EXPECT_EQ(Begin(), running);
  EXPECT_EQ(Begin({{"releaseSetId", "other"}}), queued);
  // A pending reconcile is reused too.
  const std::string reconcile = jobs_->beginReconciliation(kReconcile).at("operationId");
  EXPECT_EQ(jobs_->beginReconciliation(kReconcile).at("operationId"), reconcile);
  store_->Release();
  jobs_->drain();
  // Three operations ran: the held download, the queued download and one reconcile.
  EXPECT_EQ(store_->Calls().size(), 3u);
}

// Which finished downloads a new BEGIN reuses, and what the panel reads of them.
TEST_F(JobsTest, FinishedDownloadReuseByOutcome) {
  struct Case {
    Outcome outcome;
    json published;
    bool reused;
  };
  // published is what status shows for the finished download, and reused says whether a second
  // BEGIN for the same set hands back the same identifier instead of downloading again. Some codes
  // are published as DOWNLOAD_UNCONFIRMED rather than as raised.
  const std::vector<Case> cases = {
      {{json{{"status", "VERIFIED"}, {"receiptId", kReceipt}}, ""},
       json{{"status", "VERIFIED"}, {"receiptId", kReceipt}}, true},
      {{{}, "HASH_MISMATCH"}, json{{"status", "ERROR"}, {"code", "HASH_MISMATCH"}}, true},
      {{{}, "PUBLISHER_OR_TIMESTAMP_REJECTED"}, json{{"status", "ERROR"}, {"code", "DOWNLOAD_UNCONFIRMED"}}, true},
      {{{}, "DOWNLOAD_UNCONFIRMED"}, json{{"status", "ERROR"}, {"code", "DOWNLOAD_UNCONFIRMED"}}, true},
      // Nothing was sent: a new BEGIN may try again.
      {{{}, "DOWNLOAD_NOT_DISPATCHED"}, json{{"status", "ERROR"}, {"code", "DOWNLOAD_NOT_DISPATCHED"}}, false},
      // Another lease held the staging directory: nothing was sent or written
      // either, so it is not repeated for the lease's life. The panel still
      // reads the code as before.
      {{{}, "DOWNLOAD_BUSY"}, json{{"status", "ERROR"}, {"code", "DOWNLOAD_UNCONFIRMED"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.published.dump() + (c.outcome.failure.empty() ? "" : " from " + c.outcome.failure));
    // A fresh store and scheduler for each case, because scripts are used up and reuse depends on
    // the set's earlier records.
    auto store = std::make_shared<FakeStore>();
    auto jobs = QVInstallerDownloadJobs::initWithCore(std::make_unique<FakeCore>(store));
    store->Script("download", c.outcome);
    const std::string first = jobs->begin(kBegin).at("operationId");
    jobs->drain();
    EXPECT_EQ(jobs->status({{"operationId", first}}), c.published);
    const std::string second = jobs->begin(kBegin).at("operationId");
    jobs->drain();
    EXPECT_EQ(second == first, c.reused);
    // A reused operation means one download; otherwise the second BEGIN ran a second one.
    EXPECT_EQ(store->Calls().size(), c.reused ? 1u : 2u);
  }
}

TEST_F(JobsTest, FinishedReconcileAndRevealRunAgain) {
  std::set<std::string> ids;
  // Each round drains before the next begin, so the earlier operation is finished and is never
  // reused: 3 rounds of 2 give 6 identifiers and 6 runs.
  for (int i = 0; i < 3; ++i) {
    ids.insert(jobs_->beginReconciliation(kReconcile).at("operationId"));
    jobs_->drain();
    ids.insert(jobs_->beginReveal({{"receiptId", kReceipt}}).at("operationId"));
    jobs_->drain();
  }
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(store_->Calls().size(), 6u);
}

TEST_F(JobsTest, PayloadChecksCoverTheWholeValue) {
  struct Case {
    std::string action;
    json payload;
    bool accepted;
  };
  // "a" plus 79 characters is 80 and is accepted, while 81 is refused. A leading dot or dash, a
  // newline, a slash, a non-string, an extra or wrong key and a non-object are refused too.
  // Receipts must be exactly 32 lower-case hex characters.
  const std::vector<Case> cases = {
      {"download", {{"releaseSetId", "a" + std::string(79, 'b')}}, true},
      {"download", {{"releaseSetId", "a" + std::string(80, 'b')}}, false},  // 81 characters
      {"download", {{"releaseSetId", ".hidden"}}, false},
      {"download", {{"releaseSetId", "-dash"}}, false},
      {"download", {{"releaseSetId", "rs\n"}}, false},
      {"download", {{"releaseSetId", "rs/x"}}, false},
      {"download", {{"releaseSetId", 5}}, false},
      {"download", {{"releaseSetId", "rs"}, {"extra", "x"}}, false},
      {"download", {{"receiptId", kReceipt}}, false},
      {"download", json::array({"rs"}), false},
      {"reconcile", {{"releaseSetId", "rs\n"}}, false},
      {"reveal", {{"receiptId", kReceipt}}, true},
      {"reveal", {{"receiptId", "0123456789ABCDEF0123456789ABCDEF"}}, false},
      {"reveal", {{"receiptId", kReceipt + "\n"}}, false},
      {"reveal", {{"receiptId", kReceipt.substr(1)}}, false},
      {"unknown", {{"releaseSetId", "rs"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.payload.dump());
    // schedule takes the action name directly, so an unknown action is refused the same way.
    EXPECT_EQ(CodeOf([&] { jobs_->schedule(c.payload, c.action); }), c.accepted ? "" : "INVALID_REQUEST");
  }
  // Status identifiers get the same whole-value check: upper case, a trailing newline and a number
  // are all refused.
  for (const json& id : {json("0123456789ABCDEF0123456789ABCDEF"), json(kReceipt + "\n"), json(1)}) {
    EXPECT_EQ(CodeOf([&] { jobs_->status({{"operationId", id}}); }), "INVALID_REQUEST") << id.dump();
  }
  jobs_->drain();
  // Only the two accepted cases, one download and one reveal, ever ran.
  EXPECT_EQ(store_->Calls().size(), 2u);
}

TEST_F(JobsTest, UnknownIdentifierIsUnconfirmed) {
  EXPECT_EQ(Status(kReceipt), (json{{"status", "UNCONFIRMED"}}));
}

TEST_F(JobsTest, BindingChangedBeforeTheRunEndsTheOperation) {
  store_->Hold();
  // The blocker keeps the worker busy, so the next operation is still queued when the binding
  // changes.
  const std::string blocker = Begin({{"releaseSetId", "first"}});
  store_->WaitStarted(1);
  const std::string id = Begin();
  store_->SetBinding(std::string(64, 'b'));
  store_->Release();
  jobs_->drain();
  // publicRecord still reads the record, while status under the new binding raises.
  EXPECT_EQ(jobs_->publicRecord(id), (json{{"status", "ERROR"}, {"code", "BINDING_CHANGED"}}));
  EXPECT_EQ(store_->Calls(), std::vector<std::string>{"download:first"});
  // The operations of the old binding are not shown under the new one, and a
  // repeated BEGIN does not reuse them.
  EXPECT_EQ(CodeOf([&] { Status(id); }), "BINDING_CHANGED");
  EXPECT_EQ(CodeOf([&] { Begin(); }), "BINDING_CHANGED");
}

TEST_F(JobsTest, ResultUnderAChangedBindingIsDropped) {
  store_->Hold();
  const std::string id = Begin();
  store_->WaitStarted(1);
  // Here the binding changes while the operation is running, so its result is dropped on arrival.
  store_->SetBinding(std::string(64, 'c'));
  store_->Release();
  jobs_->drain();
  EXPECT_EQ(jobs_->publicRecord(id), (json{{"status", "ERROR"}, {"code", "BINDING_CHANGED"}}));
}

TEST_F(JobsTest, ContextFailuresReachTheCallerAndScheduleNothing) {
  // A context failure is raised by both begin and status before anything is queued.
  store_->contextFailure = "DOWNLOAD_CANCELLED";
  EXPECT_EQ(CodeOf([&] { Begin(); }), "DOWNLOAD_CANCELLED");
  EXPECT_EQ(CodeOf([&] { Status(kReceipt); }), "DOWNLOAD_CANCELLED");
  store_->contextFailure.clear();
  jobs_->drain();
  EXPECT_TRUE(store_->Calls().empty());
  EXPECT_EQ(jobs_->activity()->load(), 0u);
}

TEST_F(JobsTest, ThirtyThirdOperationIsRefused) {
  // Each reconcile is drained before the next, so none is reused and each adds a record until the
  // limit is reached; BEGIN for a new set is then refused as well.
  for (std::size_t i = 0; i < QVInstallerDownloadJobs::kMaxJobs; ++i) {
    ASSERT_EQ(CodeOf([&] { jobs_->beginReconciliation(kReconcile); }), "") << i;
    jobs_->drain();
  }
  EXPECT_EQ(CodeOf([&] { jobs_->beginReconciliation(kReconcile); }), "DOWNLOAD_BUSY");
  EXPECT_EQ(CodeOf([&] { Begin(); }), "DOWNLOAD_BUSY");
}

// A retired release set: its finished downloads and reconciles, failed or
// verified, answer UNCONFIRMED and are not reused, so BEGIN downloads again;
// their records still count; other sets are untouched.
TEST_F(JobsTest, RetirementReplacesTheFinishedOperationsOfItsSet) {
  const json unconfirmed = {{"status", "UNCONFIRMED"}};
  store_->Script("download", {{}, "HASH_MISMATCH"});
  const std::string failed = Begin();
  jobs_->drain();
  ASSERT_EQ(Begin(), failed);  // BEGIN alone never repeats it
  const std::string other = Begin({{"releaseSetId", "other"}});
  jobs_->drain();
  // Retiring a set with no records changes nothing.
  jobs_->retired("unknown");
  EXPECT_EQ(Begin(), failed);
  jobs_->retired("rs-2026.1");
  EXPECT_EQ(Status(failed), unconfirmed);
  const std::string again = Begin();
  EXPECT_NE(again, failed);
  jobs_->drain();
  ASSERT_EQ(Status(again), (json{{"status", "VERIFIED"}}));
  ASSERT_EQ(Begin(), again);
  const std::string reconciled = jobs_->beginReconciliation(kReconcile).at("operationId");
  jobs_->drain();
  ASSERT_EQ(Status(reconciled), (json{{"status", "VERIFIED"}}));

  // A verified download and a verified reconcile are no longer answered.
  jobs_->retired("rs-2026.1");
  EXPECT_EQ(Status(again), unconfirmed);
  EXPECT_EQ(Status(reconciled), unconfirmed);
  EXPECT_EQ(Status(failed), unconfirmed);
  EXPECT_EQ(Status(other), (json{{"status", "VERIFIED"}}));
  EXPECT_EQ(Begin({{"releaseSetId", "other"}}), other);
  const std::string third = Begin();
  EXPECT_NE(third, again);
  jobs_->drain();
  EXPECT_EQ(Status(third), (json{{"status", "VERIFIED"}}));

  // Records are replaced, not removed: five are held, so 27 more fit.
  std::size_t accepted = 0;
  // Each fill reconcile is drained, so the next one is a new record until DOWNLOAD_BUSY.
  while (CodeOf([&] { jobs_->beginReconciliation({{"releaseSetId", "fill"}}); }).empty()) {
    ++accepted;
    jobs_->drain();
  }
  EXPECT_EQ(accepted, QVInstallerDownloadJobs::kMaxJobs - 5);
}

// A running operation may have settled before the retirement: it answers
// UNCONFIRMED once it ends. A queued one runs after it and keeps its answer.
TEST_F(JobsTest, RetirementWhileOperationsArePending) {
  // Only rs-2026.1 is running when both sets retire; later is still queued.
  store_->Hold();
  const std::string running = Begin();
  const std::string queued = Begin({{"releaseSetId", "later"}});
  store_->WaitStarted(1);
  jobs_->retired("rs-2026.1");
  jobs_->retired("later");
  EXPECT_EQ(Begin(), running);  // still pending: still the operation of its set
  EXPECT_EQ(Begin({{"releaseSetId", "later"}}), queued);
  store_->Release();
  jobs_->drain();
  EXPECT_EQ(Status(running), (json{{"status", "UNCONFIRMED"}}));
  EXPECT_EQ(Status(queued), (json{{"status", "VERIFIED"}}));
  EXPECT_NE(Begin(), running);
  // The queued operation ran after the retirement, so it is still reused.
  EXPECT_EQ(Begin({{"releaseSetId", "later"}}), queued);
  jobs_->drain();
}

// The operation whose store retires its own release set (a reconcile settling a
// record) keeps its answer; the set's earlier download does not.
TEST_F(JobsTest, TheReportingOperationKeepsItsAnswer) {
  const std::string downloaded = Begin();
  jobs_->drain();
  store_->Script("reconcile", {{}, "DOWNLOAD_UNCONFIRMED"});
  // The hook runs inside the reconcile's own run, before it raises its scripted failure.
  store_->during = [this] { jobs_->retired("rs-2026.1"); };
  const std::string settled = jobs_->beginReconciliation(kReconcile).at("operationId");
  jobs_->drain();
  EXPECT_EQ(Status(settled), (json{{"status", "ERROR"}, {"code", "DOWNLOAD_UNCONFIRMED"}}));
  EXPECT_EQ(Status(downloaded), (json{{"status", "UNCONFIRMED"}}));
  EXPECT_NE(Begin(), downloaded);
  jobs_->drain();
}

TEST_F(JobsTest, NoIdentifierNoOperation) {
  auto jobs = QVInstallerDownloadJobs::initWithCore(std::make_unique<FakeCore>(store_),
                                                    [] { return std::optional<std::string>(); });
  EXPECT_EQ(CodeOf([&] { jobs->begin(kBegin); }), "RANDOM_UNAVAILABLE");
  jobs->drain();
  EXPECT_TRUE(store_->Calls().empty());
  EXPECT_EQ(jobs->activity()->load(), 0u);
}

TEST_F(JobsTest, ActivityCountsQueuedAndRunningOperations) {
  store_->Hold();
  Begin();
  Begin({{"releaseSetId", "other"}});
  // One operation is running and one is queued, and both count.
  EXPECT_EQ(jobs_->activity()->load(), 2u);
  store_->Release();
  jobs_->drain();
  EXPECT_EQ(jobs_->activity()->load(), 0u);
}

TEST_F(JobsTest, PassedCodes) {
  // Codes the scheduler passes through as raised; the second list is not passed, and the reuse
  // table shows DOWNLOAD_BUSY published as DOWNLOAD_UNCONFIRMED.
  for (const char* code : {"DOWNLOAD_NOT_DISPATCHED", "DOWNLOAD_QUOTA", "UNSAFE_STAGING", "BINDING_CHANGED",
                           "HASH_MISMATCH", "SIGNATURE_REJECTED", "NOTARIZATION_UNCONFIRMED",
                           "GATEKEEPER_REJECTED", "NATIVE_VERIFIER_TIMEOUT", "TICKET_EXPIRED_OR_INVALID",
                           "DOWNLOAD_CANCELLED", "FILE_CHANGED"}) {
    EXPECT_TRUE(QVSchedulerPassesCode(code)) << code;
  }
  for (const char* code : {"DOWNLOAD_BUSY", "INVALID_OFFER", "SIZE_MISMATCH", "STAGING_READ_FAILED",
                           "SIGNATURE_POLICY_REJECTED", "NATIVE_VERIFIER_UNAVAILABLE", "NATIVE_VERIFIER_OUTPUT"}) {
    EXPECT_FALSE(QVSchedulerPassesCode(code)) << code;
  }
}

}  // namespace
