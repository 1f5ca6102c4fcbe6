// BEGIN against the download test server: the download, its ticket and package
// requests, and what every failure leaves in the staging folder.
#include "flow_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <map>
#include <thread>

namespace qv::downloads {
namespace {

using namespace qv::downloads::testing;
using nlohmann::json;

// Finds a header in a logged request, whose headers are [name, value] pairs, ignoring ASCII case
// on both names. It returns the first match, or nullopt when no header has that name.
std::optional<std::string> FieldOf(const json& request, std::string_view name) {
  for (const auto& field : request["headers"]) {
    std::string n = field[0];
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string wanted(name);
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
    if (n == wanted) return field[1].get<std::string>();
  }
  return std::nullopt;
}

// The failure's code and detail ("" for none).
template <class Body>
std::pair<std::string, std::string> FailureOf(Body&& body) {
  // Only Failure is caught, so any other exception escapes to the test; a body that returns gives
  // {"", ""}.
  try {
    body();
  } catch (const Failure& failure) {
    return {failure.code(), failure.detail()};
  }
  return {"", ""};
}

// Writes a package variant beside the test packages and returns its path, for use as a reply's
// body_file.
std::string WriteVariant(const std::string& name, const std::string& bytes) {
  const std::string path = pkg::test::World::Get().root + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// The whole success path: one ticket POST, one package GET carrying the ticket's token, a VERIFIED
// record, and a 0600 package named by the receipt.
TEST_F(FlowTest, DownloadsVerifiesAndReturnsTheReceipt) {
  ServeGood();
  auto store = MakeFlow();
  const json receipt = store->download(Payload());
  ASSERT_TRUE(Record().has_value());
  EXPECT_EQ(receipt, (json{{"status", "VERIFIED"},
                           {"releaseSetId", kReleaseSet},
                           {"sha256", installer_["sha256"]},
                           {"bytes", world_->bytes.size()},
                           {"signatureVerified", true},
                           {"notarizationVerified", true},
                           {"receiptId", Receipt()}}));
  // The receipt identifier is 32 lowercase hex characters; Files() relies on that length when it
  // renames "<receipt>.pkg" to "R.pkg".
  EXPECT_TRUE(Match(json(Receipt()), "^[a-f0-9]{32}$"));
  EXPECT_EQ(State(), "VERIFIED");
  EXPECT_EQ(Record()->at("installer"), installer_);
  EXPECT_EQ(Record()->at("binding"), store->binding(Snapshot()));
  // Only the record and the package remain, with no .part file left behind.
  EXPECT_EQ(Files(), (std::set<std::string>{"record", "R.pkg"}));
  EXPECT_EQ(Contents(at(Receipt() + ".pkg")), world_->bytes);
  struct stat st {};
  ASSERT_EQ(::stat(at(Receipt() + ".pkg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(verifications_, 1);

  // Waits until the server has logged both requests before they are read.
  ASSERT_TRUE(server_->waitForRequests(2));
  const std::vector<json> tickets = RequestsTo(kTicketPath);
  const std::vector<json> packages = RequestsTo(kPackagePath);
  ASSERT_EQ(tickets.size(), 1u);
  ASSERT_EQ(packages.size(), 1u);
  // The expected ticket body is the snapshot's request from Request() plus the release set
  // identifier, compared as JSON() text.
  json body = Request();
  body["release_set_id"] = kReleaseSet;
  EXPECT_EQ(tickets[0]["method"], "POST");
  EXPECT_EQ(tickets[0]["body"], JSON(body));
  EXPECT_EQ(FieldOf(tickets[0], "Authorization"), "Bearer qvtak_credential");
  EXPECT_EQ(FieldOf(tickets[0], "Content-Type"), "application/json");
  EXPECT_EQ(packages[0]["method"], "GET");
  EXPECT_EQ(packages[0]["target"], kPackagePath);
  EXPECT_EQ(packages[0]["status"], 200);  // the token of the ticket was sent and live
  EXPECT_EQ(FieldOf(packages[0], "Authorization"), "Bearer qvtak_credential");
  EXPECT_EQ(FieldOf(packages[0], "X-Release-Set-Contract"), "1");
  EXPECT_EQ(FieldOf(packages[0], "X-Installation-ID"), Request()["installation_id"]);
  EXPECT_EQ(FieldOf(packages[0], "X-Device-Hash"), Request()["device_hash"]);
  EXPECT_EQ(FieldOf(packages[0], "X-Device-Hash-Version"), "1");
  // The token header carries 43 characters; a ticket whose token has 42 is refused in
  // WhatEachFailureLeaves.
  EXPECT_EQ(FieldOf(packages[0], "X-Download-Token")->size(), 43u);
}

// A record that is already VERIFIED or VERIFYING, with its package staged, is checked again in
// place. download returns the first receipt, leaves the state VERIFIED and sends nothing.
TEST_F(FlowTest, StagedRecordIsVerifiedAgainWithoutAnyRequest) {
  ServeGood();
  auto store = MakeFlow();
  const json first = store->download(Payload());
  ASSERT_TRUE(server_->waitForRequests(2));
  // Reset so that the count covers only the two repeat downloads.
  offers_ = 0;
  for (const char* state : {"VERIFIED", "VERIFYING"}) {
    json record = *Record();
    record["state"] = state;
    store->save(record, RecordName());
    EXPECT_EQ(store->download(Payload()), first) << state;
    EXPECT_EQ(State(), "VERIFIED");
  }
  EXPECT_EQ(offers_, 2);  // every verification asks for the offer again
  // Still only the ticket and package requests of the first download.
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(FlowTest, UnfinishedRecordFailsAndSendsNothing) {
  auto store = MakeFlow();  // no server: a request could not even connect
  // Each state marks a download whose outcome is not known. It fails DOWNLOAD_UNCONFIRMED and
  // keeps the record exactly as planted.
  for (const char* state : {"PREPARED", "TICKET_DISPATCHED", "STREAM_DISPATCHED", "HTTP_REJECTED"}) {
    Plant(*store, state);
    EXPECT_EQ(FailureOf([&] { (void)store->download(Payload()); }).first, "DOWNLOAD_UNCONFIRMED") << state;
    EXPECT_EQ(State(), state);
  }
  // The failure comes before the offer callback is ever asked.
  EXPECT_EQ(offers_, 0);
}

TEST_F(FlowTest, TicketExpiryBounds) {
  struct Case {
    std::string expires;
    bool passes;
  };
  // The good ticket lives 300 s. expires_at passes only when it is after now_ and at most kNow +
  // 301, so +302, kNow itself and past times fail. An offset with a colon is converted:
  // 13:05:01+01:00 and 11:06:01-00:59 both equal kNow + 301, while 13:05:02+01:00 is kNow + 302.
  // Fractions, a missing zone, a space separator, an offset without a colon, a day its month
  // lacks, and empty text are all refused.
  const std::vector<Case> cases = {
      {At(kNow + 301), true},           {At(kNow + 1), true},
      {"2026-12-16T13:05:01+01:00", true}, {"2026-12-16T11:06:01-00:59", true},
      {"2026-12-16T13:05:02+01:00", false}, {"2026-02-30T12:01:00Z", false},
      {At(kNow + 302), false},          {At(kNow), false},
      {At(kNow - 5), false},            {"2026-12-16T12:05:00.000Z", false},
      {"2026-12-16T12:05:00", false},   {"2026-12-16 12:05:00Z", false},
      {"2026-12-16T12:05:00+0100", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires);
    // A fresh folder and server per case, so no earlier record is reused and each case makes its
    // own ticket request.
    std::filesystem::remove_all(root_);
    Serve(Ticket({{"expires_at", c.expires}}), PackageReply());
    auto store = MakeFlow();
    const auto [code, detail] = FailureOf([&] { (void)store->download(Payload()); });
    EXPECT_EQ(code, c.passes ? "" : "TICKET_EXPIRED_OR_INVALID");
    // A refused ticket leaves the record in TICKET_DISPATCHED, not in any later state.
    EXPECT_EQ(State(), c.passes ? "VERIFIED" : "TICKET_DISPATCHED");
  }
}

TEST_F(FlowTest, TicketBodyOfExactly8192BytesIsSent) {
  json body = Request();
  body["release_set_id"] = kReleaseSet;
  body["photoshop_version"] = "";
  // base is the body size with an empty version. Padding it with total - base digits makes the
  // body exactly 8192 or 8193 bytes; for a base of 300 that is 7892 or 7893 digits.
  const std::size_t base = JSON(body).size();
  for (const std::size_t total : {8192u, 8193u}) {
    SCOPED_TRACE(total);
    std::filesystem::remove_all(root_);
    snapshot_["request"]["photoshop_version"] = std::string(total - base, '9');
    ServeGood();
    const int before = static_cast<int>(server_->requests().size());
    auto store = MakeFlow();
    const auto [code, detail] = FailureOf([&] { (void)store->download(Payload()); });
    // An 8192-byte body is still sent in full. An 8193-byte body is refused as
    // INVALID_PRIVATE_CONTEXT before any request goes out or any record is saved.
    if (total == 8192) {
      EXPECT_EQ(code, "");
      ASSERT_TRUE(server_->waitForRequests(before + 2));
      EXPECT_EQ(RequestsTo(kTicketPath).back()["body"].get<std::string>().size(), 8192u);
    } else {
      EXPECT_EQ(code, "DOWNLOAD_NOT_DISPATCHED");
      EXPECT_EQ(detail, "INVALID_PRIVATE_CONTEXT");
      EXPECT_EQ(State(), "none");
      EXPECT_EQ(static_cast<int>(server_->requests().size()), before);
    }
  }
}

// A full staging folder (eight verified sets, a leftover of a failed save and a
// package no record names): a failure in the preflight after the quota allowed the
// download leaves every file as it was, byte for byte; a download that goes ahead
// makes the room first.
TEST_F(FlowTest, FailuresAfterTheQuotaLeaveEveryFileAsItWas) {
  json body = Request();
  body["release_set_id"] = kReleaseSet;
  body["photoshop_version"] = "";
  // Digits that bring the ticket body to 8193 bytes, one byte over the size
  // TicketBodyOfExactly8192BytesIsSent shows being sent.
  const std::string longVersion(8193 - JSON(body).size(), '9');
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string detail;  // "" for a download that goes ahead
  };
  // The binding row changes the snapshot's generation from inside the offer check, so the store
  // sees a different binding after asking for the offer. The row with an empty detail is the
  // download that goes ahead.
  const std::vector<Row> rows = {
      {"binding changed", [this] { onOffer_ = [this] { snapshot_["generation"] = std::string(64, 'e'); }; },
       "BINDING_CHANGED"},
      {"ticket body of 8193 bytes", [&] { snapshot_["request"]["photoshop_version"] = longVersion; },
       "INVALID_PRIVATE_CONTEXT"},
      {"nothing in the way", {}, ""},
  };
  // Every file's name and bytes except the lock, so a comparison catches changed contents as well
  // as any file added or removed.
  const auto contents = [this] {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      if (entry.path().filename() != "broker.lock") files[entry.path().filename()] = Contents(entry.path());
    }
    return files;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(root_);
    // Resets the snapshot and the offer hook, which earlier rows' arrange steps changed.
    snapshot_ = Snapshot();
    onOffer_ = nullptr;
    ServeGood();
    {
      // A separate store plants the folder inside this scope, so it is gone before the store under
      // test is made.
      auto planter = MakeFlow();
      const std::string binding = planter->binding(planter->context());
      const std::string fills = "bcdef012";
      for (std::size_t i = 0; i < fills.size(); ++i) {
        const std::string id = std::string("filler-") + fills[i];
        const std::string receipt(32, fills[i]);
        planter->save({{"schema", 1}, {"releaseSetId", id}, {"receiptId", receipt}, {"binding", binding},
                       {"installer", installer_}, {"state", "VERIFIED"}},
                      RecordName(id));
        // Both times of record i are set to 100 + i s, so filler-b's record is the oldest and
        // filler-2's the newest.
        const struct timespec times[2] = {{static_cast<time_t>(100 + i), 0}, {static_cast<time_t>(100 + i), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, at(RecordName(id)).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        WriteFile(at(receipt + ".pkg"), "package " + id);
      }
      // A leftover of a failed save, then a package whose receipt no record names.
      WriteFile(at("write-0F4B3C1D-2E5A-4B6C-8D7E-9F0A1B2C3D4E"), "{\"half\":");
      WriteFile(at(std::string(32, '9') + ".pkg"), "nobody's");
    }
    // Taken before arrange, so the failing rows must match the folder exactly as planted.
    const std::map<std::string, std::string> before = contents();
    if (row.arrange) row.arrange();
    auto store = MakeFlow();
    const auto [code, detail] = FailureOf([&] { (void)store->download(Payload()); });
    if (!row.detail.empty()) {
      EXPECT_EQ(code, "DOWNLOAD_NOT_DISPATCHED");
      EXPECT_EQ(detail, row.detail);
      EXPECT_EQ(contents(), before);
      // No ticket request went out, so the refusal happened in the preflight.
      EXPECT_TRUE(RequestsTo(kTicketPath).empty());
      continue;
    }
    EXPECT_EQ(code, "");
    EXPECT_EQ(State(), "VERIFIED");
    // Going ahead removes the oldest set's record and package, the leftover and the orphan
    // package. It adds only this set's record and package, and every other filler stays byte for
    // byte.
    std::map<std::string, std::string> expected = before;
    expected.erase(RecordName("filler-b"));  // the oldest set
    expected.erase(std::string(32, 'b') + ".pkg");
    expected.erase("write-0F4B3C1D-2E5A-4B6C-8D7E-9F0A1B2C3D4E");
    expected.erase(std::string(32, '9') + ".pkg");
    std::map<std::string, std::string> after = contents();
    after.erase(RecordName());
    after.erase(Receipt() + ".pkg");
    EXPECT_EQ(after, expected);
  }
}

// Every row starts from an empty staging folder; `sent` is how many requests reach
// the server.
TEST_F(FlowTest, WhatEachFailureLeaves) {
  const std::string& good = world_->bytes;
  // Variants of the good package: one byte more, one byte less, and the same size with the last
  // bit flipped, which only the digest can tell apart.
  const std::string longer = WriteVariant("longer.pkg", good + "x");
  const std::string shorter = WriteVariant("shorter.pkg", good.substr(0, good.size() - 1));
  std::string flipped = good;
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  const std::string other = WriteVariant("other.pkg", flipped);
  const std::string size = std::to_string(good.size());
  const std::string token(43, 'T');
  // raw sends a literal ticket body, for replies that a json value cannot produce, such as a
  // repeated key or an escaped character.
  const auto raw = [](const std::string& body) { return json{{"status", 201}, {"body", body}}; };
  // tail holds the token, the two header names and the URL as JSON text. With the contract version
  // and expires_at, these make the six keys of a ticket.
  const std::string tail = R"("token":")" + token + R"(","token_header":"X-Download-Token",)" +
                           R"("contract_header":"X-Release-Set-Contract","download_url":")" + PackageURL() + "\"";
  const std::string expires = "\"expires_at\":\"" + At(kNow + 60) + "\"";

  struct Row {
    std::string name;
    json payload;
    std::function<void()> arrange;  // changes the offer, the snapshot or the replies
    json ticket, package;
    std::string code, detail, state;
    std::set<std::string> files;
    int sent;
  };
  const json none = json::object();
  // Builds an arrange step that changes one field of the offered installer.
  const auto offer = [this](const char* key, json value) {
    return [this, key, value] { (*offer_)["installer"][key] = value; };
  };
  // Refusals before any request leave no record and send nothing. Ticket-stage failures leave
  // TICKET_DISPATCHED and one request. Package failures leave HTTP_REJECTED or STREAM_DISPATCHED
  // with the .part file and two requests. A verifier refusal leaves VERIFYING with the .pkg. A
  // body one byte too long ends DOWNLOAD_UNCONFIRMED rather than SIZE_OR_HTTP_MISMATCH, and the
  // nested object ends INVALID_REQUEST.
  const std::vector<Row> rows = {
      {"payload with another key", {{"releaseSetId", kReleaseSet}, {"x", 1}}, {}, Ticket(), PackageReply(),
       "INVALID_REQUEST", "", "none", {}, 0},
      {"malformed identifier", {{"releaseSetId", ".qv"}}, {}, Ticket(), PackageReply(), "INVALID_REQUEST", "", "none", {}, 0},
      {"cancelled lease", Payload(), [this] { cancelled_ = true; }, Ticket(), PackageReply(), "DOWNLOAD_CANCELLED", "",
       "none", {}, 0},
      {"no offer", Payload(), [this] { offer_.reset(); }, Ticket(), PackageReply(), "DOWNLOAD_NOT_DISPATCHED",
       "OFFER_NOT_AUTHENTICATED", "none", {}, 0},
      {"offer for another platform", Payload(), [this] { (*offer_)["platform"] = "windows"; }, Ticket(), PackageReply(),
       "DOWNLOAD_NOT_DISPATCHED", "OFFER_NOT_AUTHENTICATED", "none", {}, 0},
      {"size 0", Payload(), offer("size", 0), Ticket(), PackageReply(), "DOWNLOAD_NOT_DISPATCHED", "INVALID_OFFER",
       "none", {}, 0},
      {"upper-case digest", Payload(), offer("sha256", std::string(64, 'A')), Ticket(), PackageReply(),
       "DOWNLOAD_NOT_DISPATCHED", "INVALID_OFFER", "none", {}, 0},
      {"another package URL", Payload(), offer("download_url", "https://elsewhere.example/p.pkg"), Ticket(),
       PackageReply(), "DOWNLOAD_NOT_DISPATCHED", "INVALID_OFFER", "none", {}, 0},
      {"snapshot changes in the preflight", Payload(), [this] { offer_ = std::nullopt; snapshot_["generation"] = "x"; },
       Ticket(), PackageReply(), "DOWNLOAD_NOT_DISPATCHED", "OFFER_NOT_AUTHENTICATED", "none", {}, 0},
      {"installation identifier that is not text", Payload(),
       [this] { snapshot_["request"]["installation_id"] = 7; }, Ticket(), PackageReply(), "DOWNLOAD_NOT_DISPATCHED",
       "INVALID_PRIVATE_CONTEXT", "none", {}, 0},
      {"ticket answered 200", Payload(), {}, json{{"status", 200}, {"ticket", {{"expires_at", At(kNow + 60)}}}},
       PackageReply(), "DOWNLOAD_UNCONFIRMED", "", "TICKET_DISPATCHED", {"record"}, 1},
      {"ticket with a seventh key", Payload(), {}, Ticket({{"extra", 1}}), PackageReply(), "INVALID_TICKET_REPLY", "",
       "TICKET_DISPATCHED", {"record"}, 1},
      {"ticket with a repeated key", Payload(), {}, raw(R"({"release_set_contract_version":1,)" + tail + "," + expires +
                                                        "," + expires + "}"),
       PackageReply(), "INVALID_TICKET_REPLY", "", "TICKET_DISPATCHED", {"record"}, 1},
      {"ticket with an escape", Payload(), {}, raw(R"({"release_set_contract_version":1,)" + tail + "," +
                                                   "\"expires_at\":\"2026-12-16T12:01:00\\u005a\"}"),
       PackageReply(), "INVALID_TICKET_REPLY", "", "TICKET_DISPATCHED", {"record"}, 1},
      {"token of 42 characters", Payload(), {}, Ticket({{"token", std::string(42, 'T')}}), PackageReply(),
       "INVALID_TICKET_REPLY", "", "TICKET_DISPATCHED", {"record"}, 1},
      {"another contract version", Payload(), {}, Ticket({{"release_set_contract_version", 2}}), PackageReply(),
       "INVALID_TICKET_REPLY", "", "TICKET_DISPATCHED", {"record"}, 1},
      {"ticket for another URL", Payload(), {}, Ticket({{"download_url", "https://elsewhere.example/d.php"}}),
       PackageReply(), "INVALID_TICKET_REPLY", "", "TICKET_DISPATCHED", {"record"}, 1},
      {"six names nested in another object", Payload(), {},
       raw(R"({"Outer":{"release_set_contract_version":1,)" + tail + "}," + expires + "}"), PackageReply(),
       "INVALID_REQUEST", "", "TICKET_DISPATCHED", {"record"}, 1},
      {"ticket expired", Payload(), {}, Ticket({{"expires_at", At(kNow)}}), PackageReply(), "TICKET_EXPIRED_OR_INVALID",
       "", "TICKET_DISPATCHED", {"record"}, 1},
      {"package answered 403", Payload(), {}, Ticket(), json{{"status", 403}, {"body", "denied"}},
       "SIZE_OR_HTTP_MISMATCH", "", "HTTP_REJECTED", {"record", "R.part"}, 2},
      {"body one byte longer", Payload(), {}, Ticket(), PackageReply({{"body_file", longer}}), "DOWNLOAD_UNCONFIRMED",
       "", "STREAM_DISPATCHED", {"record", "R.part"}, 2},
      {"body one byte shorter", Payload(), {}, Ticket(), PackageReply({{"body_file", shorter}}),
       "SIZE_OR_HTTP_MISMATCH", "", "STREAM_DISPATCHED", {"record", "R.part"}, 2},
      {"Content-Length with a leading zero", Payload(), {}, Ticket(),
       PackageReply({{"framing", "close"}, {"headers", json::array({json::array({"Content-Length", "0" + size})})}}),
       "SIZE_OR_HTTP_MISMATCH", "", "STREAM_DISPATCHED", {"record", "R.part"}, 2},
      {"chunked reply", Payload(), {}, Ticket(), PackageReply({{"framing", "chunked"}}), "SIZE_OR_HTTP_MISMATCH", "",
       "STREAM_DISPATCHED", {"record", "R.part"}, 2},
      {"other bytes of the offered size", Payload(), {}, Ticket(), PackageReply({{"body_file", other}}),
       "HASH_MISMATCH", "", "STREAM_DISPATCHED", {"record", "R.part"}, 2},
      {"not notarized by the verifier", Payload(), [this] { notarized_ = false; }, Ticket(), PackageReply(),
       "NATIVE_VERIFICATION_FAILED", "", "VERIFYING", {"record", "R.pkg"}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every knob a row's arrange step may change is reset first, so rows do not leak into each
    // other.
    std::filesystem::remove_all(root_);
    offer_ = json{{"release_set_id", kReleaseSet}, {"platform", "macos"}, {"installer", installer_}};
    snapshot_ = Snapshot();
    cancelled_ = false;
    notarized_ = true;
    Serve(row.ticket, row.package);
    // arrange runs after Serve and before MakeFlow, so its changes are what this row's store sees.
    if (row.arrange) row.arrange();
    auto store = MakeFlow();
    const auto [code, detail] = FailureOf([&] { (void)store->download(row.payload); });
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(detail, row.detail);
    EXPECT_EQ(State(), row.state);
    EXPECT_EQ(Files(), row.files);
    // Waits for the expected count and then checks that it is exact, so a late or extra request
    // still fails the row.
    ASSERT_TRUE(server_->waitForRequests(row.sent));
    EXPECT_EQ(static_cast<int>(server_->requests().size()), row.sent);
    // A rejected reply's body is kept in the .part file rather than discarded.
    if (row.name == "package answered 403") {
      EXPECT_EQ(Contents(at(Receipt() + ".part")), "denied");
    }
  }
}

TEST_F(FlowTest, DefaultStoreWorksInTheUsersStagingFolder) {
  // The three-callback constructor uses the default staging root, which in this fixture is root_.
  InstallerDownloads store([this] { return snapshot_; }, [this](const std::string&) { return offer_; },
                           [this] { return cancelled_; });
  EXPECT_EQ(store.root(), DefaultStagingRoot());
  EXPECT_EQ(store.root(), root_);
  Plant(store, "VERIFIED", ".pkg");
  // A receipt of 'b's is unknown while the planted record names 'a's.
  EXPECT_EQ(FailureOf([&] { (void)store.reveal(json{{"receiptId", std::string(32, 'b')}}); }).first,
            "UNKNOWN_RECEIPT");
  // A null snapshot callback makes construction itself throw Failure.
  EXPECT_THROW(InstallerDownloads(nullptr, [](const std::string&) { return std::optional<json>(); },
                                  [] { return false; }),
               Failure);
}

TEST_F(FlowTest, BusyStoreFailsAtOnce) {
  auto store = MakeFlow();
  auto other = MakeFlow();
  // Another store holds the lock, so download fails DOWNLOAD_BUSY at once, without waiting and
  // before the snapshot is ever taken.
  const Lock held = other->lock();
  EXPECT_EQ(FailureOf([&] { (void)store->download(Payload()); }).first, "DOWNLOAD_BUSY");
  EXPECT_EQ(snapshots_, 0);
}

TEST_F(FlowTest, ExistingPackageIsNeverReplaced) {
  // A ".pkg" of the new receipt identifier appearing while the package arrives.
  Serve(Ticket(), PackageReply({{"hold_after", 1000}}));
  auto store = MakeFlow();
  std::thread planter([&] {
    // The package request's connection: the record was saved STREAM_DISPATCHED before
    // it was made, and the server holds the body after 1000 bytes.
    ASSERT_TRUE(server_->waitForConnections(2));
    // Receipt() reads the record the store has already saved, so the planted file takes the exact
    // name the store will use for its package.
    WriteFile(at(Receipt() + ".pkg"), "someone else's");
    // Lets the rest of the body flow so the store reaches the step where it stages the package.
    server_->release();
  });
  const auto [code, detail] = FailureOf([&] { (void)store->download(Payload()); });
  planter.join();
  // The store does not overwrite the planted file. It fails STAGING_WRITE_FAILED, keeps the record
  // at STREAM_DISPATCHED, and leaves both the .part and the planted .pkg.
  EXPECT_EQ(code, "STAGING_WRITE_FAILED");
  EXPECT_EQ(State(), "STREAM_DISPATCHED");
  EXPECT_EQ(Contents(at(Receipt() + ".pkg")), "someone else's");
  EXPECT_EQ(Files(), (std::set<std::string>{"record", "R.part", "R.pkg"}));
}

}  // namespace
}  // namespace qv::downloads
