/*
 * Tests the stage engine's journal handling, its UUID source and its gate on stage names.
 * Prepared() builds one journal that passes for uid 501 and kPlanSHA. Table rows mutate a copy of
 * it and expect either no failure or a named reason from QVCheckPreparedJournal. Further tests
 * round-trip the helper-continuity record, check which keys QVVerifiedJournal carries over, and
 * check the shape and freshness of QVUUID.
 */
#include "engine/stage.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/engine/support.h"

namespace qv::engine {
namespace {

using nlohmann::json;
using test::Reason;

// A 64-character lower-case hex digest standing for this run's plan; the journal must carry
// exactly this text.
constexpr const char* kPlanSHA = "5f1d0c1a9a7c2e9b8b3f6c4d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f";

// This baseline passes as it is, so each row of a table needs to break only the one field it
// tests.
json Prepared() {
  return json{{"schema", 1},
              {"state", "prepared"},
              {"version", "1.2.0"},
              {"uid", 501},
              {"assets", "/tmp/assets"},
              {"plan_identity", {{"plugin_id", "Test-9wq2kd"}}},
              {"plan_sha256", kPlanSHA},
              {"previous", {{"classification", "clean"}}},
              {"adobe_before", {{"state", "absent"}}},
              {"helper_continuity",
               {{"was_running", false}, {"target_bytes", false}, {"listener_ready", false}, {"stop_requested", false}}},
              {"backup", "/Library/Application Support/QV TALVERN/Installers/PROD/Native/Backups/X"}};
}

TEST(PreparedJournal, OnlyThePreparationOfThisRunIsContinued) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string code;
  };
  // "(none)" is what Reason returns when no failure was raised. Changed state, version, uid or
  // digest give one reason, while any defect in the continuity record gives another.
  const Case cases[] = {
      {"as prepared", [](json&) {}, "(none)"},
      {"still preparing", [](json& j) { j["state"] = "preparing"; }, "postinstall-context-changed"},
      {"already verified", [](json& j) { j["state"] = "essential-verified-await-PackageKit-commit"; },
       "postinstall-context-changed"},
      {"no state", [](json& j) { j.erase("state"); }, "postinstall-context-changed"},
      {"other version", [](json& j) { j["version"] = "1.1.0"; }, "postinstall-context-changed"},
      {"other user", [](json& j) { j["uid"] = 502; }, "postinstall-context-changed"},
      {"user as text", [](json& j) { j["uid"] = "501"; }, "postinstall-context-changed"},
      {"negative user", [](json& j) { j["uid"] = -501; }, "postinstall-context-changed"},
      {"user as fraction", [](json& j) { j["uid"] = 501.5; }, "postinstall-context-changed"},
      {"other plan", [](json& j) { j["plan_sha256"] = std::string(64, '0'); }, "postinstall-context-changed"},
      {"plan digest upper-case",
       [](json& j) {
         // An upper-case copy of the same digest is refused, so the comparison is on the exact
         // text, not on case-insensitive hex.
         std::string upper = kPlanSHA;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         j["plan_sha256"] = upper;
       },
       "postinstall-context-changed"},
      {"no plan digest", [](json& j) { j.erase("plan_sha256"); }, "postinstall-context-changed"},
      {"stop requested", [](json& j) { j["helper_continuity"]["stop_requested"] = true; }, "helper-continuity-record"},
      {"stop as number", [](json& j) { j["helper_continuity"]["stop_requested"] = 0; }, "helper-continuity-record"},
      {"no continuity", [](json& j) { j.erase("helper_continuity"); }, "helper-continuity-record"},
      {"continuity not an object", [](json& j) { j["helper_continuity"] = json::array(); },
       "helper-continuity-record"},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh copy, so the mutations never pile up.
    json journal = Prepared();
    c.change(journal);
    EXPECT_EQ(Reason([&] { QVCheckPreparedJournal(journal, 501, kPlanSHA); }), c.code) << c.name;
  }
  // A journal that is not an object at all is refused as a changed context.
  EXPECT_EQ(Reason([] { QVCheckPreparedJournal(json::array(), 501, kPlanSHA); }), "postinstall-context-changed");
}

TEST(PreparedJournal, ContinuityRecordIsReadBack) {
  json record{{"was_running", true}, {"target_bytes", false}, {"listener_ready", true}, {"stop_requested", false}};
  // The record must survive a round trip: JSON to struct and back gives an equal object.
  const QVHelperContinuity continuity = QVContinuityFromJSON(record);
  EXPECT_TRUE(continuity.was_running);
  EXPECT_FALSE(continuity.target_bytes);
  EXPECT_TRUE(continuity.listener_ready);
  EXPECT_FALSE(continuity.stop_requested);
  EXPECT_EQ(QVContinuityJSON(continuity), record);
  // Each of the four keys is refused when missing and when it is the string "true"; only a real
  // boolean is accepted.
  for (const char* key : {"was_running", "target_bytes", "listener_ready", "stop_requested"}) {
    json missing = record;
    missing.erase(key);
    EXPECT_EQ(Reason([&] { (void)QVContinuityFromJSON(missing); }), "helper-continuity-record") << key;
    json mistyped = record;
    mistyped[key] = "true";
    EXPECT_EQ(Reason([&] { (void)QVContinuityFromJSON(mistyped); }), "helper-continuity-record") << key;
  }
}

TEST(VerifiedJournal, CarriesOnlyItsKeys) {
  const json plan{{"plugin_id", "Test-9wq2kd"}, {"ccx_sha256", std::string(64, 'a')}};
  // The verified journal copies version, uid, backup and previous, takes plan_identity from
  // `plan`, and sets a new state and receipts_committed false. plan_sha256, assets, adobe_before
  // and helper_continuity are dropped.
  const json verified = QVVerifiedJournal(Prepared(), plan, 501);
  EXPECT_EQ(verified, (json{{"schema", 1},
                            {"state", "essential-verified-await-PackageKit-commit"},
                            {"version", "1.2.0"},
                            {"uid", 501},
                            {"backup", Prepared()["backup"]},
                            {"plan_identity", plan},
                            {"previous", {{"classification", "clean"}}},
                            {"receipts_committed", false}}));
  json bare = Prepared();
  bare.erase("backup");
  bare.erase("previous");
  const json fromBare = QVVerifiedJournal(bare, plan, 501);
  // A missing backup becomes an empty string, and a missing previous becomes an empty object.
  EXPECT_EQ(fromBare["backup"], "");
  EXPECT_EQ(fromBare["previous"], json::object());
}

TEST(StageUUID, FreshUpperCaseVersion4) {
  // Upper-case hex, with version digit 4 and a variant digit from 8 to B.
  const std::regex shape("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string uuid = QVUUID();
    EXPECT_TRUE(std::regex_match(uuid, shape)) << uuid;
    seen.insert(uuid);
  }
  // 64 distinct values in 64 calls show that each call is fresh.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Stage, UnknownStageIsRefusedBeforeAnythingElse) {
  for (const char* stage : {"", "PREINSTALL", "install", "postinstall "}) {
    // Empty, wrong-case, unknown and trailing-space names all fail with stage-invalid while the
    // path does not exist, so the name is checked before the path is used.
    EXPECT_EQ(Reason([&] { (void)QVStage(stage, "/nonexistent"); }), "stage-invalid") << stage;
  }
}

}  // namespace
}  // namespace qv::engine
