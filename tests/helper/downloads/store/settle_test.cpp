// RECONCILE and REVEAL over planted records and files, and the retirement of records
// that nothing else could ever settle.
#include "flow_fixture.h"

#include <gtest/gtest.h>

namespace qv::downloads {
namespace {

using namespace qv::downloads::testing;
using nlohmann::json;

// This is the result reconcile gives when it retires a record without confirming a package.
const json kUnconfirmed = {{"status", "UNCONFIRMED"}};

// Returns the Failure code thrown by body, or "" if nothing is thrown. Any other exception
// propagates.
template <class Body>
std::string CodeOfCall(Body&& body) {
  try {
    body();
  } catch (const Failure& failure) {
    return failure.code();
  }
  return "";
}

// Drops the last byte, giving a package one byte short of what was served. bytes must not be
// empty.
std::string Short(const std::string& bytes) { return bytes.substr(0, bytes.size() - 1); }

// The rules by state and files, for a record of the current binding. "receipt": the
// download receipt; "!CODE": that failure; `retired`: the record and its files are
// gone afterwards.
TEST_F(FlowTest, ReconcileTable) {
  // file is the suffix planted beside the record, with "" meaning none. bytes replaces the served
  // content. offerAsked tells whether reconcile looked up the offer. files names what remains, as
  // the fixture reports it.
  struct Row {
    std::string state, file;
    std::optional<std::string> bytes;
    std::string answer;
    bool offerAsked, retired;
    std::string endState;
    std::set<std::string> files;
  };
  const std::string good = world_->bytes;
  // A rejected record is retired without asking for the offer. A dispatched or verifying record
  // whose part is complete becomes VERIFIED as R.pkg. A short part is retired when dispatched but
  // kept when verifying. A VERIFIED record whose package is gone fails and is retired.
  const std::vector<Row> rows = {
      {"HTTP_REJECTED", ".part", std::nullopt, "UNCONFIRMED", false, true, "none", {}},
      {"HTTP_REJECTED", ".pkg", std::nullopt, "UNCONFIRMED", false, true, "none", {}},
      {"PREPARED", ".pkg", std::nullopt, "receipt", true, false, "VERIFIED", {"record", "R.pkg"}},
      {"STREAM_DISPATCHED", ".part", std::nullopt, "receipt", true, false, "VERIFIED", {"record", "R.pkg"}},
      {"TICKET_DISPATCHED", ".part", std::nullopt, "receipt", true, false, "VERIFIED", {"record", "R.pkg"}},
      {"STREAM_DISPATCHED", ".part", Short(good), "UNCONFIRMED", true, true, "none", {}},
      {"TICKET_DISPATCHED", "", std::nullopt, "UNCONFIRMED", false, true, "none", {}},
      {"VERIFIED", ".pkg", std::nullopt, "receipt", true, false, "VERIFIED", {"record", "R.pkg"}},
      {"VERIFYING", ".part", std::nullopt, "receipt", true, false, "VERIFIED", {"record", "R.pkg"}},
      {"VERIFIED", "", std::nullopt, "!DOWNLOAD_UNCONFIRMED", true, true, "none", {}},
      {"VERIFYING", ".part", Short(good), "!DOWNLOAD_UNCONFIRMED", true, false, "VERIFYING", {"record", "R.part"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state + " " + row.file + (row.bytes ? " short" : ""));
    std::filesystem::remove_all(root_);
    auto store = MakeFlow();  // no server: reconcile never transfers anything
    // Plant writes the record in the given state and creates its file, with row.bytes when set.
    Plant(*store, row.state, row.file, row.bytes);
    // offers_ is reset so that the check below tells whether this row alone asked for the offer.
    offers_ = 0;
    std::string answer;
    bool retired = false;
    try {
      const Reconciled out = store->reconcile(Payload());
      retired = out.retired;
      // A failure reported inside Reconciled comes with a null result. Failures that are thrown
      // are caught below and also marked with "!".
      if (out.failure) {
        answer = "!" + *out.failure;
        EXPECT_TRUE(out.result.is_null());
      } else if (out.result == kUnconfirmed) {
        answer = "UNCONFIRMED";
      } else {
        // The planted receipt id is 32 'a', and a confirmed download must report that same id.
        EXPECT_EQ(out.result["receiptId"], std::string(32, 'a'));
        EXPECT_EQ(out.result["status"], "VERIFIED");
        answer = "receipt";
      }
    } catch (const Failure& failure) {
      answer = "!" + failure.code();
    }
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(retired, row.retired);
    EXPECT_EQ(offers_ > 0, row.offerAsked);
    EXPECT_EQ(State(), row.endState);
    EXPECT_EQ(Files(), row.files);
  }
}

// A well-formed payload with no record is unconfirmed. A releaseSetId containing a space, or a
// payload with no releaseSetId, is refused as an invalid request before any lookup.
TEST_F(FlowTest, ReconcileWithoutARecordIsUnconfirmed) {
  auto store = MakeFlow();
  EXPECT_EQ(CodeOfCall([&] { (void)store->reconcile(Payload()); }), "DOWNLOAD_UNCONFIRMED");
  EXPECT_EQ(CodeOfCall([&] { (void)store->reconcile(json{{"releaseSetId", "a b"}}); }), "INVALID_REQUEST");
  EXPECT_EQ(CodeOfCall([&] { (void)store->reconcile(json{{"receiptId", kReleaseSet}}); }), "INVALID_REQUEST");
}

// Failures that may pass retire nothing: the record and its files stay for a later try.
TEST_F(FlowTest, PassingFailuresRetireNothing) {
  struct Row {
    std::string name, state, file;
    std::optional<std::string> bytes;
    std::function<void()> arrange;
    std::string code;
  };
  const std::string shortBytes = Short(world_->bytes);
  // These outlive arrange, so the busy row's other store keeps holding the lock during reconcile.
  // They are released at the end of each row.
  std::unique_ptr<InstallerDownloads> other;
  std::optional<Lock> held;
  const std::vector<Row> rows = {
      {"no offer, package gone", "VERIFIED", "", std::nullopt, [this] { offer_.reset(); }, "OFFER_NOT_AUTHENTICATED"},
      {"no offer, short part", "STREAM_DISPATCHED", ".part", shortBytes, [this] { offer_.reset(); },
       "OFFER_NOT_AUTHENTICATED"},
      {"busy", "HTTP_REJECTED", ".part", std::nullopt, [&] { other = MakeFlow(); held.emplace(other->lock()); },
       "DOWNLOAD_BUSY"},
      {"cancelled", "HTTP_REJECTED", ".part", std::nullopt, [this] { cancelled_ = true; }, "DOWNLOAD_CANCELLED"},
      {"package is not a file", "VERIFIED", ".pkg.dir", std::nullopt, {}, "UNSAFE_STAGING"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(root_);
    // The offer and the cancel flag are restored each row, because earlier rows clear them.
    offer_ = json{{"release_set_id", kReleaseSet}, {"platform", "macos"}, {"installer", installer_}};
    cancelled_ = false;
    auto store = MakeFlow();
    // ".pkg.dir" means no file is planted. Instead a directory takes the package's name.
    Plant(*store, row.state, row.file == ".pkg.dir" ? "" : row.file, row.bytes);
    if (row.file == ".pkg.dir") {
      ASSERT_EQ(::mkdir(at(std::string(32, 'a') + ".pkg").c_str(), 0700), 0);
    }
    const std::set<std::string> before = Files();
    if (row.arrange) row.arrange();
    EXPECT_EQ(CodeOfCall([&] { (void)store->reconcile(Payload()); }), row.code);
    EXPECT_EQ(State(), row.state);
    // Nothing is retired or moved, so the same record state and files remain for a later try.
    EXPECT_EQ(Files(), before);
    held.reset();
    other.reset();
  }
}

// Each record that used to wedge its release set for good: BEGIN refuses it, RECONCILE
// retires it, and the next BEGIN downloads the package afresh.
TEST_F(FlowTest, RetiredRecordsLetTheReleaseSetBeDownloadedAgain) {
  struct Row {
    std::string name;
    std::function<void(InstallerDownloads&)> arrange;
    std::string beginCode;
    json result;
    std::optional<std::string> failure;
  };
  // Each row leaves a record that BEGIN refuses. Examples are a rejected download, a part of only
  // ten bytes, a binding from an earlier pairing, and a package that is absent. RECONCILE must
  // retire each of them.
  const std::vector<Row> rows = {
      {"rejected download", [this](InstallerDownloads& s) { Plant(s, "HTTP_REJECTED", ".part", "denied"); },
       "DOWNLOAD_UNCONFIRMED", kUnconfirmed, std::nullopt},
      {"unfinished download",
       [this](InstallerDownloads& s) { Plant(s, "STREAM_DISPATCHED", ".part", world_->bytes.substr(0, 10)); },
       "DOWNLOAD_UNCONFIRMED", kUnconfirmed, std::nullopt},
      {"record of an earlier credential",
       [this](InstallerDownloads& s) {
         Plant(s, "VERIFIED", ".pkg");
         // Replacing the generation in the snapshot makes the stored binding differ from the
         // current one.
         snapshot_["generation"] = std::string(64, 'e');  // paired again
       },
       "BINDING_CHANGED", nullptr, "DOWNLOAD_UNCONFIRMED"},
      {"package moved by the user", [this](InstallerDownloads& s) { Plant(s, "VERIFIED"); }, "DOWNLOAD_UNCONFIRMED",
       nullptr, "DOWNLOAD_UNCONFIRMED"},
  };
  ServeGood();
  // sent adds two expected server requests for each fresh download, and the final wait checks that
  // they all arrived.
  int sent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(root_);
    snapshot_ = Snapshot();
    auto store = MakeFlow();
    row.arrange(*store);
    EXPECT_EQ(CodeOfCall([&] { (void)store->download(Payload()); }), row.beginCode);
    const Reconciled out = store->reconcile(Payload());
    EXPECT_TRUE(out.retired);
    EXPECT_EQ(out.result, row.result);
    EXPECT_EQ(out.failure, row.failure);
    EXPECT_EQ(State(), "none");
    EXPECT_EQ(Files(), std::set<std::string>{});
    const json receipt = store->download(Payload());
    sent += 2;
    EXPECT_EQ(receipt["status"], "VERIFIED");
    // The fresh download must get a new receipt id, not the retired one.
    EXPECT_NE(receipt["receiptId"], std::string(32, 'a'));
    EXPECT_EQ(State(), "VERIFIED");
    EXPECT_EQ(Files(), (std::set<std::string>{"record", "R.pkg"}));
  }
  ASSERT_TRUE(server_->waitForRequests(sent));
}

// ---------------------------------------------------------------- reveal

TEST_F(FlowTest, RevealShowsAVerifiedPackage) {
  auto store = MakeFlow();
  // Revealing a VERIFYING record with its package verifies it once, moves it to VERIFIED, and
  // reveals the package path.
  Plant(*store, "VERIFYING", ".pkg");
  const std::string receipt(32, 'a');
  EXPECT_EQ(store->reveal(json{{"receiptId", receipt}}), (json{{"status", "REVEAL_REQUESTED"}}));
  EXPECT_EQ(revealed_, std::vector<std::string>{at(receipt + ".pkg")});
  EXPECT_EQ(State(), "VERIFIED");
  EXPECT_EQ(verifications_, 1);
}

TEST_F(FlowTest, RevealRefusals) {
  struct Row {
    std::string name;
    json payload;
    std::function<void(InstallerDownloads&)> arrange;
    std::string code;
  };
  const std::string receipt(32, 'a');
  const std::vector<Row> rows = {
      {"upper-case digits", {{"receiptId", std::string(32, 'A')}}, {}, "INVALID_REQUEST"},
      {"another key", {{"receiptID", receipt}}, {}, "INVALID_REQUEST"},
      {"no record holds it", {{"receiptId", std::string(32, 'b')}},
       [this](InstallerDownloads& s) { Plant(s, "VERIFIED", ".pkg"); }, "UNKNOWN_RECEIPT"},
      {"package modified after staging", {{"receiptId", receipt}},
       [this](InstallerDownloads& s) {
         // Flipping one bit keeps the size but changes the content, which reveal reports as
         // FILE_CHANGED.
         std::string changed = world_->bytes;
         changed[100] = static_cast<char>(changed[100] ^ 1);
         Plant(s, "VERIFIED", ".pkg", changed);
       },
       "FILE_CHANGED"},
      {"record file of mode 0644", {{"receiptId", receipt}},
       [this](InstallerDownloads& s) {
         Plant(s, "VERIFIED", ".pkg");
         // A record readable by others makes the store refuse with UNSAFE_STAGING.
         ASSERT_EQ(::chmod(at(RecordName()).c_str(), 0644), 0);
       },
       "UNSAFE_STAGING"},
      {"record of an earlier credential", {{"receiptId", receipt}},
       [this](InstallerDownloads& s) {
         Plant(s, "VERIFIED", ".pkg");
         snapshot_["generation"] = std::string(64, 'e');
       },
       "BINDING_CHANGED"},
      {"no longer offered", {{"receiptId", receipt}},
       [this](InstallerDownloads& s) {
         Plant(s, "VERIFIED", ".pkg");
         offer_.reset();
       },
       "OFFER_NOT_AUTHENTICATED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(root_);
    // The snapshot and the offer are reset each row, because some arrange steps change them.
    snapshot_ = Snapshot();
    offer_ = json{{"release_set_id", kReleaseSet}, {"platform", "macos"}, {"installer", installer_}};
    auto store = MakeFlow();
    if (row.arrange) row.arrange(*store);
    EXPECT_EQ(CodeOfCall([&] { (void)store->reveal(row.payload); }), row.code);
    // A refused reveal must never reach the reveal hook.
    EXPECT_TRUE(revealed_.empty());
  }
}

}  // namespace
}  // namespace qv::downloads
