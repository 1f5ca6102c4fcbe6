// The user worker's own pieces that run without a second user: the host-selection
// facts built from a selection's warnings, and the user binding.
#include "engine/worker.h"

#include <algorithm>
#include <string>

#include "engine/files.h"
#include "tests/engine/support.h"

namespace qv::engine {
namespace {

using test::Reason;

// Builds countable version-too-old warnings with distinct candidate paths. It then inserts
// otherIdentity other-bundle-identity warnings at positions 0, 3, 6 and so on, counted in the
// array as it grows.
Facts Warnings(int countable, int otherIdentity) {
  Facts warnings = Facts::array();
  for (int i = 0; i < countable; ++i) {
    warnings.push_back({{"code", "version-too-old"}, {"candidate", "/Applications/P" + std::to_string(i) + ".app"}});
  }
  // The ignored ones are spread among the others, every third place first.
  for (int i = 0; i < otherIdentity; ++i) {
    // The position is clamped to the current size, so an insert past the end appends. With 0
    // countable and 3 others, the others go in at 0, 1 and 2.
    const auto at = static_cast<std::ptrdiff_t>(std::min<std::size_t>(static_cast<std::size_t>(i) * 3, warnings.size()));
    warnings.insert(warnings.begin() + at, Facts{{"code", "other-bundle-identity"}, {"candidate", "/Applications/O.app"}});
  }
  return warnings;
}

// Other-bundle-identity warnings are dropped before counting, and at most 32 notes are kept.
// notes_total counts every remaining warning, and notes_limited is 1 only above 32: 33 keeps 32
// with limited 1, while exactly 32 gives limited 0.
TEST(HostSelectionFacts, NotesLeaveOutOtherBundlesAndKeepTheFirst32) {
  struct Case {
    int countable;
    int other;
    std::size_t notes;
    int total;
    int limited;
  };
  for (const Case& c : {Case{30, 10, 30, 30, 0}, Case{40, 0, 32, 40, 1}, Case{32, 0, 32, 32, 0},
                        Case{33, 0, 32, 33, 1}, Case{0, 3, 0, 0, 0}}) {
    SCOPED_TRACE(std::to_string(c.countable) + "+" + std::to_string(c.other));
    const Facts facts = QVHostSelectionFacts(Facts{{"code", "no-eligible-verified-host"},
                                                   {"verification_count", 0},
                                                   {"warnings", Warnings(c.countable, c.other)}});
    EXPECT_EQ(facts["candidate_notes"].size(), c.notes);
    EXPECT_EQ(facts["notes_total"], c.total);
    EXPECT_EQ(facts["notes_limited"], c.limited);
    for (const Facts& note : facts["candidate_notes"]) EXPECT_EQ(note["code"], "version-too-old");
  }
}

// Paths never appear: the selected host and each candidate are named by the first 16 hex
// characters of their SHA-256. A warning without a code becomes "unknown", and the
// other-bundle-identity warning is dropped, leaving two notes.
TEST(HostSelectionFacts, NamesBundlesByDigestOnly) {
  const std::string selected = "/Applications/Adobe Photoshop 2025/Adobe Photoshop 2025.app";
  const Facts facts = QVHostSelectionFacts(Facts{
      {"ok", true},
      {"code", "selected"},
      {"selected", selected},
      {"version", "26.1.0"},
      {"verification_count", 2},
      {"warnings",
       {{{"code", "architecture"}, {"candidate", "/Applications/A.app"}, {"version", "24.0"}, {"osstatus", -67062}},
        {{"candidate", "/Applications/B.app"}},
        {{"code", "other-bundle-identity"}, {"candidate", "/Applications/C.app"}}}}});
  EXPECT_EQ(facts.size(), 9u);
  EXPECT_EQ(facts["outcome"], "selected");
  EXPECT_EQ(facts["selected_id"], QVSHA(selected).substr(0, 16));
  EXPECT_EQ(facts["version"], "26.1.0");
  EXPECT_EQ(facts["signature_checks"], 0);
  // The selection's verification_count of 2 is reported as metadata_selections, while
  // signature_checks stays 0.
  EXPECT_EQ(facts["metadata_selections"], 2);
  EXPECT_EQ(facts["Photoshop_executed"], false);
  const Facts notes = facts["candidate_notes"];
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], (Facts{{"code", "architecture"},
                             {"candidate_id", QVSHA("/Applications/A.app").substr(0, 16)},
                             {"version", "24.0"},
                             {"osstatus", -67062}}));
  EXPECT_EQ(notes[1], (Facts{{"code", "unknown"}, {"candidate_id", QVSHA("/Applications/B.app").substr(0, 16)}}));
  EXPECT_EQ(facts.dump().find("/Applications"), std::string::npos);
}

// A failed selection reports no host: selected_id is "none", version is "unknown" and there are no
// notes.
TEST(HostSelectionFacts, AFailedSelectionNamesNoHost) {
  const Facts facts = QVHostSelectionFacts(Facts{{"ok", false}, {"code", "invalid-product-contract"},
                                                 {"verification_count", 0}, {"warnings", Facts::array()}});
  EXPECT_EQ(facts["selected_id"], "none");
  EXPECT_EQ(facts["version"], "unknown");
  EXPECT_EQ(facts["notes_total"], 0);
}

// A relative word, an empty string, a number, null or a missing key all fail as worker-home even
// with uid 0, so the home is checked before the user. With a valid home, uid 0 fails as
// worker-user.
TEST(WorkerUser, HomeMustBeAnAbsolutePathAndRootIsNoWorker) {
  const Facts base{{"uid", 0}, {"home", "/root"}, {"phase", "postinstall"}};
  for (const Facts& home : {Facts("root"), Facts(""), Facts(5), Facts(nullptr)}) {
    Facts context = base;
    context["home"] = home;
    EXPECT_EQ(Reason([&] { QVWorkerUser(context); }), "worker-home") << home.dump();
  }
  Facts missing = base;
  missing.erase("home");
  EXPECT_EQ(Reason([&] { QVWorkerUser(missing); }), "worker-home");
  // These tests run as root, whose home matches: the uid 0 alone refuses it.
  EXPECT_EQ(Reason([&] { QVWorkerUser(base); }), "worker-user");
}

}  // namespace
}  // namespace qv::engine
