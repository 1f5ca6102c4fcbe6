#include "helper/downloads/router/router.h"

#include "tests/helper/downloads/router/router_fixture.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using nlohmann::json;
using qv::downloads::RouterFailure;
using qv::downloads::test::Client;
using qv::downloads::test::Metadata;

class RouterTest : public qv::downloads::test::RouterFixture {};

// A well-formed 32-character lowercase identifier that the tests use as an operation or receipt id
// found in no table.
const std::string kID = "0123456789abcdef0123456789abcdef";

TEST_F(RouterTest, ChecksRunInOrderClientMetadataCommandPayload) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> client;
    json metadata;
    std::string command;
    json payload;
    std::string code;
  };
  // A two-part plugin version, which the metadata pattern refuses.
  const json bad = Metadata("1.0", "26.1.0");
  // Each case breaks its own check and every later one, so the code returned names the first check
  // that fails. Cases 3 and 4 show metadata is checked before the command and the command before
  // the payload: with good metadata, the unknown command wins over the bad payload.
  const std::vector<Case> cases = {
      {"15-byte client, bad everything", Client(1, 15), bad, "NOPE", json::array(), "LOCAL_AUTH_REQUIRED"},
      {"17-byte client", Client(1, 17), Metadata(), "BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", "rs"}},
       "LOCAL_AUTH_REQUIRED"},
      {"unknown command with bad metadata", Client(1), bad, "NOPE", json::array(), "REQUEST_INVALID"},
      {"unknown command with bad payload", Client(1), Metadata(), "NOPE", json::array(), "COMMAND_NOT_ALLOWED"},
      {"HELLO is not a download command", Client(1), Metadata(), "HELLO", {{"releaseSetId", "rs"}},
       "COMMAND_NOT_ALLOWED"},
      {"bad payload", Client(1), Metadata(), "BEGIN_INSTALLER_DOWNLOAD", json::object(), "REQUEST_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(router_->command(c.command, c.payload, c.client, c.metadata), Error(c.code));
  }
  // No case gets far enough to make a lease, so the store factory is never called.
  EXPECT_EQ(StoresMade(), 0u);
}

TEST_F(RouterTest, MetadataAndPayloadPatternsCoverTheWholeValue) {
  struct Case {
    std::string command;
    json payload;
    json metadata;
    bool accepted;
  };
  // One 'A' and 79 'z' make 80 characters, the longest release set id accepted; the next case adds
  // one character and is refused.
  const std::string id80 = "A" + std::string(79, 'z');
  const std::vector<Case> cases = {
      {"BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", id80}}, Metadata(), true},
      {"BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", id80 + "z"}}, Metadata(), false},  // 81 characters
      {"BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", ".rs"}}, Metadata(), false},
      {"BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", "rs\n"}}, Metadata(), false},
      {"BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", "rs"}, {"x", 1}}, Metadata(), false},
      {"BEGIN_INSTALLER_DOWNLOAD", {{"releaseSetId", 7}}, Metadata(), false},
      {"BEGIN_INSTALLER_DOWNLOAD", {{"operationId", kID}}, Metadata(), false},
      {"BEGIN_INSTALLER_DOWNLOAD", json::array({"rs"}), Metadata(), false},
      {"RECONCILE_INSTALLER_DOWNLOAD", {{"releaseSetId", "rs\n"}}, Metadata(), false},
      {"RECONCILE_INSTALLER_DOWNLOAD", {{"releaseSetId", "r_s-1.2"}}, Metadata(), true},
      {"GET_INSTALLER_DOWNLOAD", {{"operationId", "0123456789ABCDEF0123456789ABCDEF"}}, Metadata(), false},
      {"GET_INSTALLER_DOWNLOAD", {{"operationId", kID + "\n"}}, Metadata(), false},
      {"GET_INSTALLER_DOWNLOAD", {{"operationId", kID}}, Metadata(), true},
      {"REVEAL_INSTALLER_DOWNLOAD", {{"receiptId", "0123456789ABCDEF0123456789ABCDEF"}}, Metadata(), false},
      {"REVEAL_INSTALLER_DOWNLOAD", {{"receiptId", kID + "\n"}}, Metadata(), false},
      {"REVEAL_INSTALLER_DOWNLOAD", {{"receiptId", kID}}, Metadata(), true},
      {"GET_INSTALLER_DOWNLOAD", {{"operationId", kID}}, Metadata("1.0.96\n"), false},
      {"GET_INSTALLER_DOWNLOAD", {{"operationId", kID}}, Metadata("1.0.96", "26.1.0\n"), false},
      {"GET_INSTALLER_DOWNLOAD", {{"operationId", kID}}, Metadata("01.0.96"), false},
      {"GET_INSTALLER_DOWNLOAD", {{"operationId", kID}}, Metadata("1.0.96", "026.1.0"), false},
      {"GET_INSTALLER_DOWNLOAD", {{"operationId", kID}}, Metadata("1.0.96", "26.1"), false},
      {"GET_INSTALLER_DOWNLOAD", {{"operationId", kID}}, Metadata("0.0.0", "0.10.200"), true},
      {"GET_INSTALLER_DOWNLOAD", {{"operationId", kID}}, json{{"plugin_version", "1.0.0"}}, false},
      {"GET_INSTALLER_DOWNLOAD",
       {{"operationId", kID}},
       json{{"plugin_version", "1.0.0"}, {"photoshop_version", "1.0.0"}, {"x", "1.0.0"}},
       false},
  };
  // Cases with a leading dot, a trailing newline, uppercase hex, a leading zero, a two-part
  // version, a missing key or an extra key are refused. This shows each pattern must match the
  // whole value, not just a prefix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload.dump() + " " + c.metadata.dump());
    const json record = router_->command(c.command, c.payload, Client(1), c.metadata);
    if (c.accepted) {
      // An accepted case only has to pass validation; whatever the command then answers, such as
      // ACCEPTED or UNCONFIRMED, is fine.
      EXPECT_NE(record, Error("REQUEST_INVALID"));
    } else {
      EXPECT_EQ(record, Error("REQUEST_INVALID"));
    }
  }
  // The accepted BEGIN and RECONCILE cases scheduled work on Client(1)'s lease, so it is drained
  // before the fixture is torn down.
  Drain();
}

TEST_F(RouterTest, GetWithoutLeaseOrForAnUnknownOperationIsUnconfirmed) {
  EXPECT_EQ(Get(kID), (json{{"status", "UNCONFIRMED"}}));
  EXPECT_EQ(StoresMade(), 0u);  // GET makes no lease
  const json accepted = Begin();
  ASSERT_EQ(accepted.at("status"), "ACCEPTED");
  Drain();
  // A lease now exists, yet an id it never handed out is still UNCONFIRMED rather than an error.
  EXPECT_EQ(Get(kID), (json{{"status", "UNCONFIRMED"}}));
  EXPECT_EQ(Get(accepted.at("operationId")), (json{{"status", "VERIFIED"}}));
  // Another identity's lease does not know it.
  Begin("rs-1", Client(2));
  Drain(Client(2));
  // Client(2)'s lease does not know Client(1)'s id, so the GET gives the same answer as for an
  // unknown id.
  EXPECT_EQ(Get(accepted.at("operationId"), Client(2)), (json{{"status", "UNCONFIRMED"}}));
}

TEST_F(RouterTest, LeaseLivesSevenHundredEightySecondsFromCreation) {
  const std::string id = Begin().at("operationId");
  Drain();
  // At 779.5 seconds the lease is still live, so a repeated BEGIN returns the same operation.
  Advance(779.5);
  EXPECT_EQ(Begin().at("operationId"), id);
  EXPECT_EQ(Get(id).at("status"), "VERIFIED");
  // At exactly 780 seconds from creation the lease is stale: a lease lives only while its age is
  // below 780.
  Advance(0.5);
  EXPECT_EQ(Get(id), Error("BINDING_CHANGED"));
  EXPECT_EQ(Begin(), Error("DOWNLOAD_UNCONFIRMED"));
  EXPECT_EQ(StoresMade(), 1u);  // BEGIN on a stale lease makes none
  // RECONCILE may replace a stale lease, so it makes a second store where BEGIN made none.
  const json reconciled = Reconcile();
  ASSERT_EQ(reconciled.at("status"), "ACCEPTED");
  EXPECT_EQ(StoresMade(), 2u);
  Drain();
  // The new lease starts with empty tables.
  EXPECT_EQ(Get(id), (json{{"status", "UNCONFIRMED"}}));
  const json again = Begin();
  ASSERT_EQ(again.at("status"), "ACCEPTED");
  EXPECT_NE(again.at("operationId"), id);
  Drain();
}

TEST_F(RouterTest, InvalidationMakesEveryLeaseStale) {
  const std::string a = Begin("rs-1", Client(1)).at("operationId");
  const std::string b = Begin("rs-1", Client(2)).at("operationId");
  Drain(Client(1));
  Drain(Client(2));
  // A single invalidate stales both identities' leases, not only the caller's.
  router_->invalidate();
  EXPECT_EQ(Get(a, Client(1)), Error("BINDING_CHANGED"));
  EXPECT_EQ(Get(b, Client(2)), Error("BINDING_CHANGED"));
  EXPECT_EQ(Begin("rs-1", Client(2)), Error("DOWNLOAD_UNCONFIRMED"));
  // As with an expired lease, only RECONCILE replaces the invalidated one; afterwards BEGIN is
  // accepted again.
  ASSERT_EQ(Reconcile("rs-1", Client(2)).at("status"), "ACCEPTED");
  Drain(Client(2));
  EXPECT_EQ(Begin("rs-1", Client(2)).at("status"), "ACCEPTED");
  Drain(Client(2));
}

TEST_F(RouterTest, ChangedSnapshotBreaksTheBinding) {
  const std::string id = Begin().at("operationId");
  Drain();
  // A new generation changes the snapshot, so the lease no longer matches it although its 780
  // seconds have not run out.
  SetGeneration(std::string(64, '2'));
  EXPECT_EQ(Get(id), Error("BINDING_CHANGED"));
  EXPECT_EQ(Begin(), Error("BINDING_CHANGED"));
  EXPECT_EQ(Reconcile(), Error("BINDING_CHANGED"));  // the lease is not stale, only unbound
}

// The credential is part of the binding although the lease keeps only its wiped
// encoding of the snapshot; going back to the lease's credential binds again.
TEST_F(RouterTest, ChangedCredentialBreaksTheBinding) {
  const std::string id = Begin().at("operationId");
  Drain();
  const json done = Get(id);
  ASSERT_EQ(done.at("status"), "VERIFIED");
  // Only the case of one letter differs, which is enough to break the match.
  SetCredential("qvtak_firsT");
  EXPECT_EQ(Get(id), Error("BINDING_CHANGED"));
  EXPECT_EQ(Begin(), Error("BINDING_CHANGED"));
  SetCredential("qvtak_first");
  // Back on the lease's credential, the binding holds again and the earlier record is returned
  // unchanged.
  EXPECT_EQ(Get(id), done);
}

TEST(LeaseSnapshot, KeepsTheEncodingAndComparesIt) {
  const json snapshot = {{"generation", std::string(64, 'a')}, {"credential", "qvtak_secret"},
                         {"clientID", json::binary({1, 2, 3})}, {"request", {{"n", 1}}}};
  const QVLeaseSnapshot kept(snapshot);
  const std::vector<std::uint8_t> cbor = json::to_cbor(snapshot);
  // The kept bytes are exactly the CBOR encoding of the snapshot, so matching compares encodings,
  // not parsed values.
  EXPECT_EQ(std::vector<std::uint8_t>(kept.bytes().bytes().begin(), kept.bytes().bytes().end()), cbor);
  EXPECT_TRUE(kept.matches(snapshot));
  json changed = snapshot;
  // A one-letter case change, a trailing space, a number turned into a string, a shorter binary
  // value and an added key, even a null one, each change the encoding and so fail to match.
  for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
           {"credential", "qvtak_secreT"}, {"credential", "qvtak_secret "}, {"request", {{"n", "1"}}},
           {"clientID", json::binary({1, 2})}, {"extra", nullptr}}) {
    SCOPED_TRACE(key + " " + value.dump());
    changed = snapshot;
    changed[key] = value;
    EXPECT_FALSE(kept.matches(changed));
  }
  // A default-constructed snapshot matches no snapshot at all.
  EXPECT_FALSE(QVLeaseSnapshot().matches(snapshot));
}

TEST_F(RouterTest, NoSnapshotForANewLease) {
  // With no snapshot a new lease cannot be bound, so BEGIN is refused before any store is made.
  snapshots_ = false;
  EXPECT_EQ(Begin(), Error("PRIVATE_AUTH_UNAVAILABLE"));
  EXPECT_EQ(StoresMade(), 0u);
}

TEST_F(RouterTest, StoreFailuresWhileMakingTheLease) {
  for (const std::string code : {"UNSAFE_STAGING", "DOWNLOAD_NOT_DISPATCHED", "STAGING_WRITE_FAILED"}) {
    SCOPED_TRACE(code);
    factoryFailure_ = code;
    // STAGING_WRITE_FAILED from the factory is answered as DOWNLOAD_UNCONFIRMED; the other two
    // codes pass through unchanged.
    EXPECT_EQ(Begin(), Error(code == "STAGING_WRITE_FAILED" ? "DOWNLOAD_UNCONFIRMED" : code));
    // Nothing was stored: a GET still finds no lease.
    EXPECT_EQ(Get(kID), (json{{"status", "UNCONFIRMED"}}));
    EXPECT_EQ(router_->leaseCount(), 0u);
  }
  // A failed lease creation reserves no operation place.
  EXPECT_EQ(router_->countedOperations(), 0u);
}

TEST_F(RouterTest, StoreContextFailureWhileSchedulingIsUnconfirmed) {
  contextFailure_ = "DOWNLOAD_CANCELLED";
  EXPECT_EQ(Begin(), Error("DOWNLOAD_UNCONFIRMED"));
  EXPECT_EQ(router_->countedOperations(), 0u);  // the reservation was given back
}

TEST_F(RouterTest, RepeatedBeginUsesNoFurtherPlace) {
  const std::string id = Begin().at("operationId");
  // A second BEGIN of the same set, before and after the run, returns the first operation id and
  // takes no new place.
  EXPECT_EQ(Begin().at("operationId"), id);
  Drain();
  EXPECT_EQ(Begin().at("operationId"), id);
  EXPECT_EQ(router_->countedOperations(), 1u);
}

// 32 identifiers of live leases: the next operation is refused even once every
// earlier one has finished. Spread over two identities so that neither
// scheduler's own table is full.
TEST_F(RouterTest, ThirtyThirdOperationOfLiveLeasesIsRefused) {
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(Reconcile("rs", Client(1)).at("status"), "ACCEPTED") << i;
    Drain(Client(1));
    ASSERT_EQ(Reconcile("rs", Client(2)).at("status"), "ACCEPTED") << i;
    Drain(Client(2));
  }
  // The 33rd is refused both for a known identity and, through BEGIN, for a new one.
  EXPECT_EQ(Reconcile("rs", Client(1)), Error("DOWNLOAD_BUSY"));
  EXPECT_EQ(Begin("new", Client(3)), Error("DOWNLOAD_BUSY"));
  // GET is not limited.
  EXPECT_EQ(Get(kID, Client(1)), (json{{"status", "UNCONFIRMED"}}));
}

// The limit is on identifiers handed out in the life of the process: once 32
// operations have finished and their leases went stale (by time or by a new
// credential), the 33rd is still refused, by old identities and new ones alike.
TEST_F(RouterTest, IdentifiersOfStaleLeasesKeepCounting) {
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(Reconcile("rs", Client(1)).at("status"), "ACCEPTED") << i;
    Drain(Client(1));
  }
  // Client(1)'s lease was made at clock 1000, and Client(2)'s is made at 1400.
  Advance(400);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(Reconcile("rs", Client(2)).at("status"), "ACCEPTED") << i;
    Drain(Client(2));
  }
  EXPECT_EQ(router_->countedOperations(), 32u);
  // At 1800 Client(1)'s lease is 800 seconds old, past 780, while Client(2)'s is 400 seconds old.
  Advance(400);  // client 1's lease is stale, client 2's is not
  EXPECT_EQ(router_->countedOperations(), 32u);
  EXPECT_EQ(Reconcile("rs", Client(1)), Error("DOWNLOAD_BUSY"));
  // At 2200 Client(2)'s lease is 800 seconds old as well.
  Advance(400);  // every lease is stale
  EXPECT_EQ(Reconcile("rs", Client(2)), Error("DOWNLOAD_BUSY"));
  EXPECT_EQ(Reconcile("rs", Client(3)), Error("DOWNLOAD_BUSY"));
  router_->invalidate();
  EXPECT_EQ(Reconcile("rs", Client(1)), Error("DOWNLOAD_BUSY"));
  // REVEAL from an identity that has never been seen is counted against the same limit.
  EXPECT_EQ(Command("REVEAL_INSTALLER_DOWNLOAD", {{"receiptId", kID}}, Client(4)), Error("DOWNLOAD_BUSY"));
  EXPECT_EQ(router_->countedOperations(), 32u);
  // GET is not limited: the lease RECONCILE made for client 1 answers.
  EXPECT_EQ(Get(kID, Client(1)), (json{{"status", "UNCONFIRMED"}}));
}

// An operation that is still running when its lease goes stale counts, and it
// goes on counting once it has finished.
TEST_F(RouterTest, IdentifiersCountWhileAndAfterTheirOperationRuns) {
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(Reconcile("rs", Client(1)).at("status"), "ACCEPTED") << i;
    Drain(Client(1));
  }
  auto first = LastStore();
  // The held store is Client(1)'s, so its next operation, the sixteenth, stays running until
  // Release.
  first->Hold();
  ASSERT_EQ(Reconcile("rs", Client(1)).at("status"), "ACCEPTED");
  // Wait until that operation has started, so it is already running when the clock makes its lease
  // stale.
  first->WaitStarted(16);
  Advance(400);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(Reconcile("rs", Client(2)).at("status"), "ACCEPTED") << i;
    Drain(Client(2));
  }
  Advance(400);
  // Keep the stale lease's jobs so the held operation can be drained after the busy refusal below.
  auto oldJobs = router_->jobsFor(Client(1), Metadata());
  EXPECT_EQ(Reconcile("rs", Client(1)), Error("DOWNLOAD_BUSY"));
  EXPECT_EQ(router_->countedOperations(), 32u);
  first->Release();
  oldJobs->drain();
  // Finishing the held operation does not return its place: still 32.
  EXPECT_EQ(router_->countedOperations(), 32u);
  EXPECT_EQ(Reconcile("rs", Client(1)), Error("DOWNLOAD_BUSY"));
  EXPECT_EQ(Begin("rs", Client(2)), Error("DOWNLOAD_BUSY"));
}

// 32 identities hold the lease table for the life of the process: a 33rd is
// refused, also once every lease went stale and after a new credential; a
// known identity may still replace its stale lease. The stores here refuse to
// schedule, so no operation is counted and only the key limit speaks.
TEST_F(RouterTest, ThirtyThirdLeaseKeyIsRefusedForTheLifeOfTheProcess) {
  // Every store refuses to schedule, so each RECONCILE makes a lease key but hands back its
  // reservation, leaving zero counted operations.
  contextFailure_ = "DOWNLOAD_CANCELLED";
  for (std::uint8_t c = 1; c <= 32; ++c) {
    ASSERT_EQ(Reconcile("rs", Client(c)), Error("DOWNLOAD_UNCONFIRMED")) << int(c);
  }
  EXPECT_EQ(router_->leaseCount(), 32u);
  EXPECT_EQ(router_->countedOperations(), 0u);
  contextFailure_.clear();
  // With scheduling working again, the 33rd identity is refused by the key limit alone.
  EXPECT_EQ(Reconcile("rs", Client(33)), Error("DOWNLOAD_BUSY"));
  // 780 seconds makes all 32 leases stale, and they still fill the table.
  Advance(780);
  EXPECT_EQ(Reconcile("rs", Client(33)), Error("DOWNLOAD_BUSY"));
  router_->invalidate();
  EXPECT_EQ(Reconcile("rs", Client(33)), Error("DOWNLOAD_BUSY"));
  EXPECT_EQ(router_->leaseCount(), 32u);
  EXPECT_EQ(router_->jobsFor(Client(33), Metadata()), nullptr);
  EXPECT_EQ(Get(kID, Client(33)), (json{{"status", "UNCONFIRMED"}}));  // no lease
  // Client(5)'s stale lease is still in the table, so the answer is BINDING_CHANGED rather than
  // UNCONFIRMED.
  EXPECT_EQ(Get(kID, Client(5)), Error("BINDING_CHANGED"));            // still there, stale
  // A known key replaces its stale lease in place: the table stays at 32 and this becomes the
  // first counted operation.
  const json replaced = Reconcile("rs", Client(5));
  ASSERT_EQ(replaced.at("status"), "ACCEPTED");
  Drain(Client(5));
  EXPECT_EQ(router_->leaseCount(), 32u);
  EXPECT_EQ(router_->countedOperations(), 1u);
}

TEST_F(RouterTest, InvalidationBeforeTheRunCancelsTheOperation) {
  ASSERT_EQ(Begin("first").at("status"), "ACCEPTED");
  Drain();
  auto store = LastStore();
  auto jobs = router_->jobsFor(Client(1), Metadata());
  // The hold comes after the first drain, so only the next operation, the RECONCILE, blocks in the
  // store.
  store->Hold();
  const std::string blocker = Reconcile("first").at("operationId");
  store->WaitStarted(2);
  // The second BEGIN queues behind the held RECONCILE on the same lease.
  const std::string queued = Begin("second").at("operationId");
  router_->invalidate();
  store->Release();
  jobs->drain();
  EXPECT_EQ(jobs->publicRecord(queued), Error("DOWNLOAD_CANCELLED"));
  // The running one saw the cancellation midway, as a transfer does.
  EXPECT_EQ(jobs->publicRecord(blocker), Error("DOWNLOAD_UNCONFIRMED"));
  // The queued BEGIN never reached the store; only the first download and the held reconcile did.
  EXPECT_EQ(store->Calls(), (std::vector<std::string>{"download:first", "reconcile:first"}));
  EXPECT_EQ(Get(queued), Error("BINDING_CHANGED"));
  EXPECT_EQ(Get(blocker), Error("BINDING_CHANGED"));
}

TEST_F(RouterTest, InvalidationMidwayLeavesTheOperationUnconfirmed) {
  ASSERT_EQ(Begin().at("status"), "ACCEPTED");
  Drain();
  auto store = LastStore();
  auto jobs = router_->jobsFor(Client(1), Metadata());
  store->Hold();
  // This RECONCILE is the one held in the store when invalidate runs.
  const std::string id = Reconcile().at("operationId");
  store->WaitStarted(2);
  router_->invalidate();
  store->Release();
  jobs->drain();
  EXPECT_EQ(jobs->publicRecord(id), Error("DOWNLOAD_UNCONFIRMED"));
  EXPECT_EQ(Get(id), Error("BINDING_CHANGED"));
}

TEST_F(RouterTest, StoreCallbacksFollowTheLease) {
  ASSERT_EQ(Begin().at("status"), "ACCEPTED");
  Drain();
  auto store = LastStore();
  // A copy of the callbacks given to the store, used after the lease changes to see what they
  // still do.
  const QVInstallerStoreCallbacks callbacks = *store->callbacks;
  EXPECT_FALSE(callbacks.cancelled());
  EXPECT_EQ(callbacks.snapshot().at("generation"), std::string(64, '1'));
  EXPECT_EQ(callbacks.offer("rs-1"), (json{{"release_set_id", "rs-1"}}));
  EXPECT_EQ(offers_.load(), 1);
  SetGeneration(std::string(64, '3'));
  // With the binding broken, offer throws before the offer callback is reached, so offers_ stays
  // at 1.
  EXPECT_THROW(callbacks.offer("rs-1"), qv::downloads::Failure);
  EXPECT_EQ(offers_.load(), 1);
  // Restore the generation so that only the clock makes the lease stale below.
  SetGeneration(std::string(64, '1'));
  // 780 seconds after creation, the lease is stale.
  Advance(780);
  EXPECT_TRUE(callbacks.cancelled());
  try {
    callbacks.snapshot();
    ADD_FAILURE() << "a stale lease gave a snapshot";
  } catch (const qv::downloads::Failure& failure) {
    EXPECT_EQ(failure.code(), "BINDING_CHANGED");
  }
  // Once the lease is replaced and released, its callbacks find nothing.
  ASSERT_EQ(Reconcile().at("status"), "ACCEPTED");
  Drain();
  // Even after a new lease replaces it, the old callbacks stay cancelled and give no snapshot.
  EXPECT_TRUE(callbacks.cancelled());
  EXPECT_THROW(callbacks.snapshot(), qv::downloads::Failure);
}

TEST_F(RouterTest, RetiredReleaseSetLetsBeginRunAgain) {
  std::shared_ptr<qv::downloads::test::FakeStore> store;
  {
    // The first lease's store is made by the first command.
    ASSERT_EQ(Reconcile("other").at("status"), "ACCEPTED");
    store = LastStore();
  }
  store->Script("download", {{}, "SIGNATURE_REJECTED"});
  const std::string failed = Begin().at("operationId");
  Drain();
  EXPECT_EQ(Get(failed), Error("SIGNATURE_REJECTED"));
  // A failed operation of a set is not run again: BEGIN returns the same id.
  EXPECT_EQ(Begin().at("operationId"), failed);
  // Retirement clears the failed set, so the next BEGIN gets a new operation.
  store->callbacks->retired("rs-1");
  const std::string again = Begin().at("operationId");
  EXPECT_NE(again, failed);
  Drain();
  EXPECT_EQ(Get(again), (json{{"status", "VERIFIED"}}));
}

// A store's retirement reaches the schedulers of every lease in the table: a
// verified operation of the set, of this lease or another, answers UNCONFIRMED
// and BEGIN runs the set again.
TEST_F(RouterTest, RetirementReachesEveryLease) {
  const std::string mine = Begin("rs-1", Client(1)).at("operationId");
  Drain(Client(1));
  // The store made by Client(1)'s lease, which reports the retirement below.
  auto store = LastStore();
  const std::string theirs = Begin("rs-1", Client(2)).at("operationId");
  const std::string unrelated = Begin("rs-2", Client(2)).at("operationId");
  Drain(Client(2));
  ASSERT_EQ(Get(theirs, Client(2)), (json{{"status", "VERIFIED"}}));
  store->callbacks->retired("rs-1");  // the first lease's store reports it
  EXPECT_EQ(Get(mine, Client(1)), (json{{"status", "UNCONFIRMED"}}));
  EXPECT_EQ(Get(theirs, Client(2)), (json{{"status", "UNCONFIRMED"}}));
  // Only operations of the retired set change; rs-2 stays VERIFIED.
  EXPECT_EQ(Get(unrelated, Client(2)), (json{{"status", "VERIFIED"}}));
  for (std::uint8_t c : {1, 2}) {
    const std::string old = c == 1 ? mine : theirs;
    const json again = Begin("rs-1", Client(c));
    ASSERT_EQ(again.at("status"), "ACCEPTED");
    EXPECT_NE(again.at("operationId"), old);
    Drain(Client(c));
    EXPECT_EQ(Get(again.at("operationId"), Client(c)), (json{{"status", "VERIFIED"}}));
  }
}

// Each empty callback alone makes creation throw PRIVATE_AUTH_UNAVAILABLE.
TEST(RouterMaking, EveryCallbackIsNeeded) {
  const auto snapshot = [](const std::vector<std::uint8_t>&, const json&) { return std::optional<json>(); };
  const auto offer = [](const std::string&, const json&) { return std::optional<json>(); };
  const auto clock = [] { return 0.0; };
  const auto factory = [](QVInstallerStoreCallbacks) { return std::unique_ptr<QVInstallerDownloadCore>(); };
  // Returns an empty string when no exception is thrown, or the RouterFailure's code; any other
  // exception passes through to the test.
  const auto code = [](auto f) {
    try {
      f();
      return std::string();
    } catch (const RouterFailure& failure) {
      return failure.code();
    }
  };
  EXPECT_EQ(code([&] { QVNativeDownloadRouter::initPrivateSnapshot({}, offer, clock, factory); }),
            "PRIVATE_AUTH_UNAVAILABLE");
  EXPECT_EQ(code([&] { QVNativeDownloadRouter::initPrivateSnapshot(snapshot, {}, clock, factory); }),
            "PRIVATE_AUTH_UNAVAILABLE");
  EXPECT_EQ(code([&] { QVNativeDownloadRouter::initPrivateSnapshot(snapshot, offer, {}, factory); }),
            "PRIVATE_AUTH_UNAVAILABLE");
  EXPECT_EQ(code([&] { QVNativeDownloadRouter::initPrivateSnapshot(snapshot, offer, clock, {}); }),
            "PRIVATE_AUTH_UNAVAILABLE");
  // A factory that returns an empty pointer is still accepted here: creation only checks that each
  // callback is present.
  EXPECT_EQ(code([&] { QVNativeDownloadRouter::initPrivateSnapshot(snapshot, offer, clock, factory); }), "");
}

TEST(RouterKey, DependsOnClientAndMetadata) {
  const std::string key = QVDownloadLeaseKey(Client(1), Metadata());
  // 64 characters: the hex form of a 32-byte SHA-256 digest.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key, QVDownloadLeaseKey(Client(1), Metadata()));
  EXPECT_NE(key, QVDownloadLeaseKey(Client(2), Metadata()));
  EXPECT_NE(key, QVDownloadLeaseKey(Client(1), Metadata("1.0.97")));
  // The compact, sorted text of {client: base64 of 16 bytes of 1, metadata}.
  const std::string text =
      R"({"client":"AQEBAQEBAQEBAQEBAQEBAQ==","metadata":{"photoshop_version":"26.1.0","plugin_version":"1.0.96"}})";
  // The key is the hex SHA-256 of that exact text, so changing key order, spacing or the client's
  // encoding would change it.
  EXPECT_EQ(key, qv::platform::HexEncode(qv::platform::SHA256(qv::platform::AsBytes(text))));
}

}  // namespace
