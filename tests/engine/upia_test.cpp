/*
 * Tests the agent search from engine/upia.h with bundles built under a fresh root and signed with
 * identities from the build's test PKI. QVUPIAExecutable checks one bundle's identifier,
 * executable name, where the executable resolves to and its architecture. QVUPIAFrom walks a
 * candidate list under a code verifier for the build sysroot, writes one JSON line to standard
 * error for each rejected candidate and fails when none is accepted. QVUPIAOutcome turns a run
 * result and a target state into a verified record or a postcondition failure. A last test covers
 * the registry file: registration, lookup, and refusal of a file or folder another user could
 * write.
 */
#include "engine/upia.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/files.h"
#include "engine/hosts.h"
#include "engine/identity.h"
#include "platform/codesign/sign.h"
#include "platform/launchservices/launchservices.h"
#include "platform/pkg/pki.h"
#include "tests/engine/bundles.h"
#include "tests/engine/support.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;
using test::BundleSpec;
using test::FreshRoot;
using test::MakeBundle;
using test::MakeFile;
using test::Raised;

constexpr const char* kAgentID = "Adobe.UnifiedPluginInstallerAgent";

// Loads the key and certificate named by stem from the build PKI folder, with the code CA and root
// certificates as the chain.
codesign::SigningIdentity Identity(const std::string& stem) {
  const std::string pki = QV_CODESIGN_BUILD_PKI;
  return codesign::LoadIdentity(pki + "/" + stem + ".key", pki + "/" + stem + ".pem",
                                {pki + "/" + pkg::pki::kCodeCA + ".pem", pki + "/" + pkg::pki::kRoot + ".pem"});
}

// Builds an x86-64 agent bundle with kAgentID and version 6.1.0 at path, then signs it as the
// given signer. An empty signer leaves it unsigned, which the unsigned candidate relies on.
// Returns the path so callers can build and name the bundle in one step.
std::string Agent(const std::string& path, const std::string& signer = pkg::pki::kHostMakerCode,
                  BundleSpec spec = {kAgentID, "6.1.0", "UnifiedPluginInstallerAgent", EM_X86_64, true}) {
  MakeBundle(path, spec);
  if (!signer.empty()) codesign::Sign(path, kAgentID, "", Identity(signer));
  return path;
}

// Each captured line must be one JSON object; a stray non-JSON line makes parse throw and fails
// the test.
std::vector<nlohmann::json> Lines(const std::string& err) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Each case builds a bundle named after its label and expects either acceptance or the exact
// failure reason in code.
TEST(UPIAExecutable, Table) {
  const std::string root = FreshRoot();
  const std::string name = "UnifiedPluginInstallerAgent";
  struct Case {
    std::string label;
    std::function<void(const std::string& bundle)> make;
    std::string code;  // empty: accepted
  };
  // Name cases cover a missing key, a climbing path, ".", a tab, a Unicode direction override and
  // a backslash, all reported as UPIA-executable-name. Links that resolve outside the bundle give
  // UPIA-executable-escape, while a link resolving inside it is accepted.
  const Case cases[] = {
      {"good", [&](const std::string& b) { MakeBundle(b, {kAgentID, "6.1.0", name}); }, ""},
      {"no Info.plist", [](const std::string& b) { fs::create_directories(b + "/Contents/MacOS"); },
       "UPIA-bundle-identity"},
      {"other identity", [&](const std::string& b) { MakeBundle(b, {"com.example.agent", "6.1.0", name}); },
       "UPIA-bundle-identity"},
      {"identity in another case", [&](const std::string& b) { MakeBundle(b, {"adobe.unifiedplugininstalleragent", "6.1.0", name}); },
       "UPIA-bundle-identity"},
      {"no executable key", [](const std::string& b) { MakeBundle(b, {kAgentID, "6.1.0", std::nullopt}); },
       "UPIA-executable-name"},
      {"climbing name", [](const std::string& b) { MakeBundle(b, {kAgentID, "6.1.0", "../../x"}); },
       "UPIA-executable-name"},
      {"dot", [](const std::string& b) { MakeBundle(b, {kAgentID, "6.1.0", "."}); }, "UPIA-executable-name"},
      {"tab", [](const std::string& b) { MakeBundle(b, {kAgentID, "6.1.0", "Agent\tX"}); }, "UPIA-executable-name"},
      {"right-to-left override", [](const std::string& b) { MakeBundle(b, {kAgentID, "6.1.0", "Agent\u202eX"}); },
       "UPIA-executable-name"},
      {"backslash", [](const std::string& b) { MakeBundle(b, {kAgentID, "6.1.0", "a\\b"}); }, "UPIA-executable-name"},
      {"link out of the bundle", [&](const std::string& b) {
         // The bundle is first made with executable "Other" so the chosen name is free for the
         // link; the plist is then rewritten to name it. The link's target is a copy of the write
         // probe, a real executable, so its location outside the bundle is the only fault.
         MakeBundle(b, {kAgentID, "6.1.0", "Other"});
         fs::copy_file(QV_ENGINE_WRITE_PROBE, b + ".outside");
         fs::create_symlink(b + ".outside", b + "/Contents/MacOS/" + name);
         MakeFile(b + "/Contents/Info.plist", test::InfoPlist({kAgentID, "6.1.0", name}));
       }, "UPIA-executable-escape"},
      {"MacOS a link out", [&](const std::string& b) {
         // The whole MacOS folder is replaced by a link into another bundle, so the executable
         // name itself is plain while its resolved path leaves this bundle.
         MakeBundle(b + ".elsewhere", {kAgentID, "6.1.0", name});
         MakeBundle(b, {kAgentID, "6.1.0", "Other"});
         fs::remove_all(b + "/Contents/MacOS");
         fs::create_directory_symlink(b + ".elsewhere/Contents/MacOS", b + "/Contents/MacOS");
         MakeFile(b + "/Contents/Info.plist", test::InfoPlist({kAgentID, "6.1.0", name}));
       }, "UPIA-executable-escape"},
      {"link inside the bundle", [&](const std::string& b) {
         // A relative target "Real" resolves inside Contents/MacOS, so the agent is accepted
         // although it is reached through a link.
         MakeBundle(b, {kAgentID, "6.1.0", "Real"});
         fs::create_symlink("Real", b + "/Contents/MacOS/" + name);
         MakeFile(b + "/Contents/Info.plist", test::InfoPlist({kAgentID, "6.1.0", name}));
       }, ""},
      {"missing program", [&](const std::string& b) {
         MakeBundle(b, {kAgentID, "6.1.0", name});
         fs::remove(b + "/Contents/MacOS/" + name);
       }, "UPIA-executable-unavailable"},
      {"not executable", [&](const std::string& b) {
         MakeBundle(b, {kAgentID, "6.1.0", name});
         // Mode 0644 removes every execute bit; the file exists but is refused with the same
         // reason as a missing one.
         chmod((b + "/Contents/MacOS/" + name).c_str(), 0644);
       }, "UPIA-executable-unavailable"},
      {"arm64 only", [&](const std::string& b) { MakeBundle(b, {kAgentID, "6.1.0", name, EM_AARCH64}); },
       "Adobe-UPIA-native-architecture-required"},
  };
  for (const Case& c : cases) {
    const std::string bundle = root + "/" + c.label + ".app";
    c.make(bundle);
    // On acceptance the returned path must lie under Contents/MacOS and carry only the x86-64
    // slice.
    if (c.code.empty()) {
      const QVUPIARecord agent = QVUPIAExecutable(bundle, CPU_TYPE_X86_64);
      EXPECT_EQ(agent.version, "6.1.0") << c.label;
      EXPECT_TRUE(agent.path.starts_with(bundle + "/Contents/MacOS/")) << c.label << ": " << agent.path;
      EXPECT_EQ(QVExecutableArchitectures(agent.path), std::vector<std::int32_t>{CPU_TYPE_X86_64});
    } else {
      // Raised runs the call and returns the QVStageFailure it threw, or nothing if it returned
      // normally.
      const std::optional<QVStageFailure> failure = Raised([&] { (void)QVUPIAExecutable(bundle, CPU_TYPE_X86_64); });
      ASSERT_TRUE(failure.has_value()) << c.label;
      EXPECT_EQ(failure->reason(), c.code) << c.label;
    }
  }
  // The path comes resolved and standardized; a version that is no text is "unknown".
  const std::string real = MakeBundle(root + "/Real.app", {kAgentID, std::nullopt, name});
  // Linked.app is only a link to Real.app, and the record must name Real.app, so the path is
  // resolved before it is returned. Real.app has no version text, so the version is "unknown".
  fs::create_directory_symlink(real, root + "/Linked.app");
  const QVUPIARecord agent = QVUPIAExecutable(root + "/Linked.app", CPU_TYPE_X86_64);
  EXPECT_EQ(agent.path, real + "/Contents/MacOS/" + name);
  EXPECT_EQ(agent.version, "unknown");
  // The same bundle carries only x86-64, so asking for arm64 fails on architecture.
  EXPECT_EQ(Raised([&] { (void)QVUPIAExecutable(real, CPU_TYPE_ARM64); })->reason(),
            "Adobe-UPIA-native-architecture-required");
}

// Each test holds a code verifier for the build sysroot for its whole lifetime and gets its own
// fresh root.
class UPIASearch : public testing::Test {
 protected:
  QVScopedCodeVerifier verifier_{codesign::CodeVerifier::ForSysroot(QV_CODESIGN_BUILD_SYSROOT)};
  std::string root_ = FreshRoot();
};

// One missing bundle yields candidates_rejected 1 and exactly one unusable line with reason
// UPIA-bundle-identity and osstatus 0.
TEST_F(UPIASearch, NoAgentAnywhere) {
  testing::internal::CaptureStderr();
  const std::optional<QVStageFailure> failure = Raised([&] { (void)QVUPIAFrom({root_ + "/Missing.app"}); });
  const std::vector<nlohmann::json> lines = Lines(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->reason(), "no-compatible-trusted-UPIA");
  EXPECT_EQ(failure->facts(), (nlohmann::json{{"candidates_rejected", 1}}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["stage"], "UPIA-candidate-unusable");
  EXPECT_EQ(lines[0]["facts"], (nlohmann::json{{"reason", "UPIA-bundle-identity"}, {"osstatus", 0}}));
}

// The list names one bundle four ways: its path, a link alias, a spelling with "./" and a trailing
// slash, and its path again. All resolve to one bundle, so it is rejected and logged once.
TEST_F(UPIASearch, SameBundleTriedOnce) {
  const std::string agent = Agent(root_ + "/Agent.app", pkg::pki::kOtherCode);
  fs::create_directory_symlink(agent, root_ + "/Alias.app");
  testing::internal::CaptureStderr();
  const std::optional<QVStageFailure> failure =
      Raised([&] { (void)QVUPIAFrom({agent, root_ + "/Alias.app", root_ + "/./Agent.app/", agent}); });
  const std::vector<nlohmann::json> lines = Lines(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->facts(), (nlohmann::json{{"candidates_rejected", 1}}));
  std::vector<nlohmann::json> unusable;
  for (const nlohmann::json& line : lines) {
    if (line["stage"] == "UPIA-candidate-unusable") unusable.push_back(line["facts"]);
  }
  ASSERT_EQ(unusable.size(), 1u);
  // The kOtherCode signer fails the signature check, reported as signature-identity with a nonzero
  // OSStatus.
  EXPECT_EQ(unusable[0]["reason"], "signature-identity") << "signed by another team";
  EXPECT_NE(unusable[0]["osstatus"], 0);
}

// Candidates are tried in list order and the first acceptable one wins. Missing fails on identity,
// and the other-team, unsigned and vendor-signed agents each fail signature-identity. Good is
// returned, and Later is never logged because the search stops at Good.
TEST_F(UPIASearch, FirstAcceptableInOrder) {
  const std::string foreign = Agent(root_ + "/Foreign.app", pkg::pki::kOtherCode);
  const std::string unsignedAgent = Agent(root_ + "/Unsigned.app", "");
  const std::string vendor = Agent(root_ + "/Vendor.app", pkg::pki::kVendorCode);
  const std::string good = Agent(root_ + "/Good.app");
  const std::string later = Agent(root_ + "/Later.app");
  testing::internal::CaptureStderr();
  const QVUPIARecord agent = QVUPIAFrom({root_ + "/Missing.app", foreign, unsignedAgent, vendor, good, later});
  const std::vector<nlohmann::json> lines = Lines(testing::internal::GetCapturedStderr());
  EXPECT_EQ(agent.path, good + "/Contents/MacOS/UnifiedPluginInstallerAgent");
  EXPECT_EQ(agent.version, "6.1.0");
  std::vector<std::string> reasons;
  for (const nlohmann::json& line : lines) {
    if (line["stage"] == "UPIA-candidate-unusable") reasons.push_back(line["facts"]["reason"]);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"UPIA-bundle-identity", "signature-identity", "signature-identity",
                                                "signature-identity"}));
}

// Bytes appended after signing break the signature, so the only candidate is rejected and the
// search fails.
TEST_F(UPIASearch, ChangedAfterSigning) {
  const std::string agent = Agent(root_ + "/Agent.app");
  {
    // Append mode keeps the signed bytes intact and only adds a tail.
    std::ofstream out(agent + "/Contents/MacOS/UnifiedPluginInstallerAgent", std::ios::binary | std::ios::app);
    out << "tail";
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(Raised([&] { (void)QVUPIAFrom({agent}); })->reason(), "no-compatible-trusted-UPIA");
  (void)testing::internal::GetCapturedStderr();
}

// Two bundles with different identifiers are registered. Lookup by kAgentID must return only the
// agent's file URL, and the path decoded from it must be accepted after a missing candidate.
TEST_F(UPIASearch, KnownToTheRegistry) {
  const std::string registry = root_ + "/db/registry";
  const std::string agent = Agent(root_ + "/Registered.app");
  const std::string other = MakeBundle(root_ + "/Other.app", {"com.example.other", "1.0"});
  ASSERT_EQ(platform::launchservices::Register(other, registry), "");
  ASSERT_EQ(platform::launchservices::Register(agent, registry), "");
  const std::vector<std::string> urls =
      platform::launchservices::URLsForApplicationsWithBundleIdentifier(kAgentID, registry);
  ASSERT_EQ(urls, std::vector<std::string>{QVFileURL(agent)});
  testing::internal::CaptureStderr();
  const QVUPIARecord found = QVUPIAFrom({root_ + "/Missing.app", *QVPathOfFileURL(urls[0])});
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(found.path, agent + "/Contents/MacOS/UnifiedPluginInstallerAgent");
}

// Success needs a run without a termination signal and a state of current-intact with intact
// exactly the boolean true. Exit status 1 still passes but logs the tool-warning event, and
// tool_status carries the run's status. A kill, a wrong state, intact given as 1, a missing state
// and a missing run all fail.
TEST(UPIAOutcome, Table) {
  const nlohmann::json intact = {{"state", "current-intact"}, {"intact", true}};
  struct Case {
    std::string label;
    std::optional<QVCommandResult> run;
    nlohmann::json after;
    std::string event;  // empty: the failure
  };
  const Case cases[] = {
      {"installed", QVCommandResult{0, "agent-output-7f3a\n", 1.0, 0}, intact, "UPIA-target-verified"},
      {"exit 1 after installing", QVCommandResult{1, "agent-notice-91c2\n", 1.0, 0}, intact,
       "UPIA-target-verified-with-tool-warning"},
      {"killed after installing", QVCommandResult{137, "half", 1.0, 9}, intact, ""},
      {"installed nothing", QVCommandResult{0, "", 1.0, 0}, {{"state", "absent"}, {"intact", false}}, ""},
      {"current but not intact", QVCommandResult{0, "", 1.0, 0}, {{"state", "current-intact"}, {"intact", false}}, ""},
      {"intact as a number", QVCommandResult{0, "", 1.0, 0}, {{"state", "current-intact"}, {"intact", 1}}, ""},
      {"no state", QVCommandResult{0, "", 1.0, 0}, nlohmann::json::object(), ""},
      {"no run", std::nullopt, intact, ""},
  };
  for (const Case& c : cases) {
    // nullptr stands for no run; the expected facts then use status -1, zero output bytes and the
    // digest of an empty string.
    const QVCommandResult* run = c.run ? &*c.run : nullptr;
    // The same facts are expected both in the failure and in the success log line. A state that is
    // absent reads as "unknown", and the output appears only as its length and SHA-256.
    const nlohmann::json facts = {
        {"result_status", run ? run->status : -1},
        {"target_state", c.after.contains("state") ? c.after["state"] : nlohmann::json("unknown")},
        {"output_bytes", run ? run->output.size() : 0},
        {"output_sha256", QVSHA(run ? run->output : std::string())}};
    testing::internal::CaptureStderr();
    std::optional<QVUPIAOutcomeRecord> outcome;
    const std::optional<QVStageFailure> failure = Raised([&] { outcome = QVUPIAOutcome(run, c.after); });
    const std::vector<nlohmann::json> lines = Lines(testing::internal::GetCapturedStderr());
    if (c.event.empty()) {
      ASSERT_TRUE(failure.has_value()) << c.label;
      EXPECT_EQ(failure->reason(), "UPIA-target-postcondition-failed") << c.label;
      EXPECT_EQ(failure->facts(), facts) << c.label;
      EXPECT_TRUE(lines.empty()) << c.label;
    } else {
      ASSERT_FALSE(failure.has_value()) << c.label << ": " << failure->reason();
      EXPECT_TRUE(outcome->postconditions_verified);
      EXPECT_EQ(outcome->tool_status, run->status) << c.label;
      ASSERT_EQ(lines.size(), 1u) << c.label;
      EXPECT_EQ(lines[0]["stage"], c.event) << c.label;
      EXPECT_EQ(lines[0]["facts"], facts) << c.label;
      // The search drops the output's last character, the newline in both success cases, so even
      // the bare text must be absent from the line.
      EXPECT_EQ(lines[0].dump().find(run->output.substr(0, run->output.size() - 1)), std::string::npos) << "the output is never logged";
    }
  }
}

// The registry: registered bundles, each Info.plist read again at every lookup.
TEST(LaunchServices, RegisterAndLookUp) {
  namespace ls = platform::launchservices;
  const std::string root = FreshRoot();
  const std::string registry = root + "/db/registry";
  const std::string a = MakeBundle(root + "/A.app", {"com.adobe.Photoshop", "26.1"});
  // Both bundles share one identifier. B's name holds a space and a percent sign, which must come
  // back encoded as %20 and %25.
  const std::string b = MakeBundle(root + "/B c%.app", {"com.adobe.Photoshop", "26.2"});
  // Before any registration there is no registry file, and lookup returns an empty list rather
  // than failing.
  EXPECT_TRUE(ls::URLsForApplicationsWithBundleIdentifier("com.adobe.Photoshop", registry).empty()) << "no registry";
  ASSERT_EQ(ls::Register(b, registry), "");
  ASSERT_EQ(ls::Register(a, registry), "");
  // Registering B again keeps a single entry in its first place, so URLs come back in registration
  // order: B, then A.
  ASSERT_EQ(ls::Register(b, registry), "") << "registering again changes nothing";
  EXPECT_EQ(ls::URLsForApplicationsWithBundleIdentifier("com.adobe.Photoshop", registry),
            (std::vector<std::string>{"file://" + root + "/B%20c%25.app", "file://" + root + "/A.app"}));
  struct stat st {};
  ASSERT_EQ(stat(registry.c_str(), &st), 0);
  // The registry is written with mode 0644, owner-writable only.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The identifier is read afresh; a bundle that went away is not listed.
  MakeFile(a + "/Contents/Info.plist", test::InfoPlist({"com.example.renamed", "1.0"}));
  // Every lookup rereads Info.plist, so after A is renamed and B is deleted the old identifier
  // matches nothing and the new one matches A alone. An empty identifier matches nothing.
  fs::remove_all(b);
  EXPECT_TRUE(ls::URLsForApplicationsWithBundleIdentifier("com.adobe.Photoshop", registry).empty());
  EXPECT_EQ(ls::URLsForApplicationsWithBundleIdentifier("com.example.renamed", registry),
            std::vector<std::string>{"file://" + root + "/A.app"});
  EXPECT_TRUE(ls::URLsForApplicationsWithBundleIdentifier("", registry).empty());

  // Refused registrations.
  EXPECT_NE(ls::Register("relative.app", registry), "");
  EXPECT_NE(ls::Register(root + "/missing.app", registry), "");
  EXPECT_NE(ls::Register(MakeBundle(root + "/NoID.app", {std::nullopt, "1.0"}), registry), "");
  EXPECT_NE(ls::Register(root + "/A.app\n/etc", registry), "");

  // A registry that another user could have written is not believed.
  for (const auto& [path, uid, mode] : std::vector<std::tuple<std::string, uid_t, mode_t>>{
           {registry, test::kUser, 0644}, {registry, 0, 0666}, {root + "/db", 0, 0777}, {root + "/db", test::kUser, 0755}}) {
    // The four cases are a registry file owned by test::kUser, a world-writable file, a
    // world-writable folder and a folder owned by test::kUser. In each, lookup returns nothing and
    // Register fails. Root ownership and mode 0644 or 0755 are restored afterwards so the next
    // case starts trusted.
    ASSERT_EQ(chown(path.c_str(), uid, 0), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_TRUE(ls::URLsForApplicationsWithBundleIdentifier("com.example.renamed", registry).empty()) << path;
    EXPECT_NE(ls::Register(a, registry), "") << path;
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(path.c_str(), path == registry ? 0644 : 0755), 0);
  }
  // With ownership restored, A is found again, so the refused cases changed nothing.
  EXPECT_EQ(ls::URLsForApplicationsWithBundleIdentifier("com.example.renamed", registry).size(), 1u);
}

}  // namespace
}  // namespace qv::engine
