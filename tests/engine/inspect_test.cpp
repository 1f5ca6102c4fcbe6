/*
 * Exercises the engine's inspection checks: version comparison through cmp, launch agent
 * validation through agentValid in both XML and binary plist form, the JSON round trip of a
 * QVInspection record, and launcher bundle verification through QVVerifyLauncher. Failures are
 * observed through the support helpers: Raised returns the failure a call threw, if any, and
 * Reason returns just its reason text. The LauncherCheck fixture copies the built bundle into a
 * fresh root in SetUp. Tests that try several damaging changes call SetUp again before each one,
 * so every change starts from an untouched copy.
 */
#include "engine/inspect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "engine/identity.h"
#include "platform/codesign/sign.h"
#include "platform/pkg/pki.h"
#include "platform/plist/plist.h"
#include "tests/engine/support.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;
using test::FreshRoot;
using test::MakeFile;
using test::Raised;
using test::Reason;

// ---------------------------------------------------------------- versions

TEST(VersionCompare, ComparesEachPartAsANumber) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Leading zeros do not count, so "0001" equals "1". Parts compare as numbers, so 1.10.0 is above
  // 1.9.0. A seven-digit part is accepted here, while the eight-digit "12345678.0.0" below is
  // refused.
  const Case cases[] = {
      {"1.2.0", "1.2.0", 0},       {"1.1.0", "1.2.0", -1},      {"1.3.0", "1.2.0", 1},
      {"1.10.0", "1.9.0", 1},      {"1.2.10", "1.2.9", 1},      {"0001.2.0", "1.2.0", 0},
      {"9999999.0.0", "1.0.0", 1}, {"0.0.0", "0.0.1", -1},      {"2.0.0", "1.9999999.9999999", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmp(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result, so cmp must return exactly -1, 0 or 1 and be
    // antisymmetric.
    EXPECT_EQ(cmp(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(VersionCompare, MalformedOnEitherSideIsUnknown) {
  // Only three dot-separated runs of digits pass. Empty parts, a fourth part, spaces at either
  // end, signs, letters, other separators and an eight-digit part are all refused.
  for (const char* bad : {"", "1.2", "1.2.0.0", "1..0", "1.2.0 ", " 1.2.0", "12345678.0.0", "1.2.a", "+1.2.0",
                          "1.-2.0", "1.2.", ".1.2", "1,2,0", "v1.2.0"}) {
    // The refusal must come as a thrown failure, not a result, and from either argument position.
    EXPECT_EQ(Reason([&] { (void)cmp(bad, "1.2.0"); }), "version-unknown") << "'" << bad << "'";
    EXPECT_EQ(Reason([&] { (void)cmp("1.2.0", bad); }), "version-unknown") << "'" << bad << "'";
  }
}

// ---------------------------------------------------------------- agent definition

// An agent definition in XML: the package's own keys, with `changes` applied (a key
// mapped to the empty text is removed, else its XML value replaces or adds it).
std::string Agent(const std::map<std::string, std::string>& changes = {}) {
  // The map sorts keys, so the XML lists them alphabetically rather than in this order, and each
  // key can appear only once.
  std::map<std::string, std::string> keys = {
      {"Label", "<string>com.qvtalvern.plugin.helper</string>"},
      {"ProgramArguments", std::string("<array><string>") + QVHelper + "</string></array>"},
      {"LimitLoadToSessionType", "<string>Aqua</string>"},
      {"KeepAlive", "<false/>"},
      {"RunAtLoad", "<true/>"},
      {"ProcessType", "<string>Interactive</string>"},
  };
  for (const auto& [key, value] : changes) {
    // Since empty text means removal, this helper can never set a key to an empty value.
    if (value.empty()) {
      keys.erase(key);
    } else {
      keys[key] = value;
    }
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [key, value] : keys) xml += "<key>" + key + "</key>" + value + "\n";
  return xml + "</dict>\n</plist>\n";
}

// From the cases: Label, the one-element ProgramArguments naming QVHelper, the session type string
// and a boolean false KeepAlive are required exactly. RunAtLoad and ProcessType may be left out,
// unlisted keys like StandardErrorPath are tolerated, and EnvironmentVariables, WorkingDirectory
// and Program are refused even when empty.
TEST(AgentDefinition, RuleTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    bool valid;
  };
  // QVHelper is copied into a std::string so that the case initializers below can join it with the
  // + operator.
  const std::string helper = QVHelper;
  const Case cases[] = {
      {"as shipped", {}, true},
      {"a free key more", {{"StandardErrorPath", "<string>/dev/null</string>"}}, true},
      {"without the free keys", {{"RunAtLoad", ""}, {"ProcessType", ""}}, true},
      {"another label", {{"Label", "<string>com.qvtalvern.plugin.helper2</string>"}}, false},
      {"label missing", {{"Label", ""}}, false},
      {"two arguments", {{"ProgramArguments", "<array><string>" + helper + "</string><string>-v</string></array>"}},
       false},
      {"no argument", {{"ProgramArguments", "<array/>"}}, false},
      {"arguments as a text", {{"ProgramArguments", "<string>" + helper + "</string>"}}, false},
      {"another program", {{"ProgramArguments", "<array><string>/usr/bin/true</string></array>"}}, false},
      {"arguments missing", {{"ProgramArguments", ""}}, false},
      {"another session type", {{"LimitLoadToSessionType", "<string>Background</string>"}}, false},
      {"session types as an array", {{"LimitLoadToSessionType", "<array><string>Aqua</string></array>"}}, false},
      {"session type missing", {{"LimitLoadToSessionType", ""}}, false},
      {"kept alive", {{"KeepAlive", "<true/>"}}, false},
      {"kept alive on a condition", {{"KeepAlive", "<dict><key>SuccessfulExit</key><false/></dict>"}}, false},
      {"KeepAlive missing", {{"KeepAlive", ""}}, false},
      {"KeepAlive as the text false", {{"KeepAlive", "<string>false</string>"}}, false},
      {"KeepAlive as the number 0", {{"KeepAlive", "<integer>0</integer>"}}, false},
      {"environment variables", {{"EnvironmentVariables", "<dict><key>DYLD_INSERT_LIBRARIES</key><string>x</string></dict>"}},
       false},
      {"empty environment variables", {{"EnvironmentVariables", "<dict/>"}}, false},
      {"working directory", {{"WorkingDirectory", "<string>/tmp</string>"}}, false},
      {"program", {{"Program", "<string>" + helper + "</string>"}}, false},
  };
  for (const Case& c : cases) {
    const std::string xml = Agent(c.changes);
    EXPECT_EQ(agentValid(xml), c.valid) << c.name;
    // The binary form of the same list is judged the same.
    const auto document = platform::plist::Document::Parse(xml);
    ASSERT_TRUE(document) << c.name;
    const auto binary = document->ToBinary();
    ASSERT_TRUE(binary) << c.name;
    EXPECT_EQ(agentValid(*binary), c.valid) << c.name << " (binary)";
  }
}

TEST(AgentDefinition, AnythingButADictionaryIsInvalidPlist) {
  const std::string array = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>"
                            "<string>com.qvtalvern.plugin.helper</string></array>\n</plist>\n";
  // The inputs are empty bytes, plain text, an array at the top level, the bare binary header with
  // nothing after it, and XML cut off after 80 bytes. All of them raise plist-invalid instead of
  // returning false.
  for (const std::string& bytes : {std::string(), std::string("not a list"), array, std::string("bplist00"),
                                   Agent().substr(0, 80)}) {
    EXPECT_EQ(Reason([&] { (void)agentValid(bytes); }), "plist-invalid") << bytes;
  }
}

// ---------------------------------------------------------------- inspection record

TEST(InspectionRecord, RoundTripsAndRefusesAMalformedRecord) {
  QVInspection record;
  record.classification = kOwnedCodeRecovery;
  record.helper_present = true;
  record.receipt = {{"pkgid", kComponentReceiptIDs[0]}, {"pkg-version", "1.1.0"}};
  record.observed_helper_sha256 = std::string(64, 'a');
  record.helper_upgrade_authorized = true;
  record.allow_registered_code_repair = true;
  const nlohmann::json json = QVInspectionJSON(record);
  // Eight keys are written even though only six fields were set here. The other two come out as
  // their defaults.
  EXPECT_EQ(json.size(), 8u);
  EXPECT_EQ(json["classification"], "owned-code-recovery");
  EXPECT_EQ(json["agent_present"], false);
  EXPECT_EQ(json["allow_owned_orphan_recovery"], false);
  // Converting to JSON, reading back and converting again must give identical JSON.
  EXPECT_EQ(QVInspectionJSON(QVInspectionFromJSON(json)), json);

  // A record without a key reads it as its default; a key of another type is refused.
  const nlohmann::json defaults = QVInspectionJSON(QVInspection{});
  EXPECT_EQ(QVInspectionJSON(QVInspectionFromJSON(nlohmann::json::object())), defaults);
  EXPECT_EQ(defaults["observed_helper_sha256"], "absent");
  EXPECT_EQ(defaults["receipt"], nlohmann::json::object());
  // Removing a key must change only that key, to its default. Setting it to the integer 1 must
  // raise previous-record with the key named in the facts. Every key fails on 1, so none of the
  // eight is read as an integer.
  for (const auto& item : json.items()) {
    const std::string key = item.key();
    nlohmann::json missing = json;
    missing.erase(key);
    nlohmann::json expected = json;
    expected[key] = defaults[key];
    EXPECT_EQ(QVInspectionJSON(QVInspectionFromJSON(missing)), expected) << key;
    nlohmann::json retyped = json;
    retyped[key] = 1;
    const auto failure = Raised([&] { (void)QVInspectionFromJSON(retyped); });
    ASSERT_TRUE(failure) << key;
    EXPECT_EQ(failure->reason(), "previous-record");
    EXPECT_EQ(failure->facts()["key"], key);
  }
  // Null, a string and an array are refused because the record must be a JSON object.
  for (const nlohmann::json& notRecord : {nlohmann::json(), nlohmann::json("x"), nlohmann::json::array()}) {
    EXPECT_EQ(Reason([&] { (void)QVInspectionFromJSON(notRecord); }), "previous-record") << notRecord;
  }
}

// ---------------------------------------------------------------- launcher bundle

codesign::SigningIdentity Identity(const std::string& stem) {
  // Keys and certificates come from the build PKI folder. The chain is the code CA then the root,
  // except for the untrusted stem, which chains only to the untrusted root.
  const std::string pki = QV_CODESIGN_BUILD_PKI;
  std::vector<std::string> chain = {pki + "/" + pkg::pki::kCodeCA + ".pem", pki + "/" + pkg::pki::kRoot + ".pem"};
  if (stem == pkg::pki::kUntrustedCode) chain = {pki + "/" + pkg::pki::kUntrustedRoot + ".pem"};
  return codesign::LoadIdentity(pki + "/" + stem + ".key", pki + "/" + stem + ".pem", chain);
}

std::string RecordedLauncherDigest() {
  // Reads the first whitespace-separated token from the file. A missing or empty file gives an
  // empty string.
  std::ifstream in(std::string(QV_LAUNCHER_BUNDLE_DIR) + "/launcher-sha256");
  std::string digest;
  in >> digest;
  return digest;
}

class LauncherCheck : public testing::Test {
 protected:
  // FreshRoot gives each call a new folder, so calling SetUp again inside a test drops every
  // earlier change. copy_symlinks keeps links in the bundle as links instead of following them.
  void SetUp() override {
    root_ = FreshRoot();
    app_ = root_ + "/QV TALVERN.app";
    fs::copy(std::string(QV_LAUNCHER_BUNDLE_DIR) + "/QV TALVERN.app", app_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    exe_ = app_ + "/Contents/MacOS/QV TALVERN Launcher";
    ASSERT_TRUE(fs::is_regular_file(exe_));
  }
  // Moves a part of the bundle aside and puts a link to it in its place.
  void LinkInPlace(const std::string& relative) {
    const std::string path = app_ + "/" + relative;
    // The original is moved outside the bundle, named after its last component, so that only the
    // link remains inside.
    const std::string aside = root_ + "/aside-" + fs::path(relative).filename().string();
    fs::rename(path, aside);
    fs::create_symlink(aside, path);
  }

  // Created for the build sysroot and kept alive for the whole fixture, so every verification in
  // these tests happens while it exists.
  QVScopedCodeVerifier verifier_{codesign::CodeVerifier::ForSysroot(QV_CODESIGN_BUILD_SYSROOT)};
  std::string root_;
  std::string app_;
  std::string exe_;
};

TEST_F(LauncherCheck, TheBuiltBundlePassesWithAndWithoutItsDigest) {
  const std::string digest = RecordedLauncherDigest();
  ASSERT_EQ(digest.size(), 64u);
  // With no digest, only the bundle's form and signature are checked. A digest that is given must
  // also match.
  EXPECT_FALSE(Raised([&] { QVVerifyLauncher(app_, std::nullopt); }));
  EXPECT_FALSE(Raised([&] { QVVerifyLauncher(app_, digest); }));
  std::string other = digest;
  // Changes the first hex digit so the digest differs: "0..." becomes "1...", and anything else,
  // such as "a3...", becomes "03...".
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_EQ(Reason([&] { QVVerifyLauncher(app_, other); }), "native-launcher-integrity");
}

TEST_F(LauncherCheck, BundlePathThatIsNoFolderIsForeign) {
  // A link to a valid bundle is refused, so the bundle path itself must be a real folder, and a
  // missing path or a regular file fails the same way.
  const std::string link = root_ + "/Linked.app";
  fs::create_symlink(app_, link);
  EXPECT_EQ(Reason([&] { QVVerifyLauncher(link, std::nullopt); }), "foreign-launcher-path");
  EXPECT_EQ(Reason([&] { QVVerifyLauncher(root_ + "/Missing.app", std::nullopt); }), "foreign-launcher-path");
  MakeFile(root_ + "/File.app", "x");
  EXPECT_EQ(Reason([&] { QVVerifyLauncher(root_ + "/File.app", std::nullopt); }), "foreign-launcher-path");
}

TEST_F(LauncherCheck, LinkOnThePathToTheExecutable) {
  // A link at any level on the way to the executable fails. The facts name the linked component by
  // its last name, for example "MacOS" for "Contents/MacOS".
  for (const char* relative : {"Contents", "Contents/MacOS", "Contents/MacOS/QV TALVERN Launcher"}) {
    SetUp();
    LinkInPlace(relative);
    const auto failure = Raised([&] { QVVerifyLauncher(app_, RecordedLauncherDigest()); });
    ASSERT_TRUE(failure) << relative;
    EXPECT_EQ(failure->reason(), "launcher-link") << relative;
    EXPECT_EQ(failure->facts()["component"], fs::path(relative).filename().string());
  }
  SetUp();
  // A missing executable is reported under the same reason as a link.
  fs::remove(exe_);
  EXPECT_EQ(Reason([&] { QVVerifyLauncher(app_, std::nullopt); }), "launcher-link");
}

TEST_F(LauncherCheck, ChangedOrForeignBundleFailsItsIdentity) {
  // Every change, including a valid signature under another identifier, is reported with the
  // launcher's identifier QVLauncherID in the facts, not with whatever identifier was found.
  const std::map<std::string, std::function<void()>> changes = {
      {"a link added inside the bundle",
       [&] { fs::create_symlink("/etc/passwd", app_ + "/Contents/MacOS/extra"); }},
      {"the executable changed after signing",
       [&] {
         std::fstream file(exe_, std::ios::binary | std::ios::in | std::ios::out);
         // Overwrites one byte at offset 300 in place. Opening with in and out keeps the rest of
         // the file rather than truncating it.
         file.seekp(300);
         file.put('\x7f');
       }},
      {"Info.plist changed after signing",
       [&] { std::ofstream(app_ + "/Contents/Info.plist", std::ios::app) << "\n"; }},
      {"signed as another program", [&] { codesign::Sign(app_, "com.example.other", "", Identity(pkg::pki::kVendorCode)); }},
      {"signed by another maker", [&] { codesign::Sign(app_, QVLauncherID, "", Identity(pkg::pki::kOtherCode)); }},
      {"signed under a foreign anchor",
       [&] { codesign::Sign(app_, QVLauncherID, "", Identity(pkg::pki::kUntrustedCode)); }},
  };
  for (const auto& [name, change] : changes) {
    SetUp();
    change();
    const auto failure = Raised([&] { QVVerifyLauncher(app_, std::nullopt); });
    ASSERT_TRUE(failure) << name;
    EXPECT_EQ(failure->reason(), "signature-identity") << name;
    EXPECT_EQ(failure->facts()["identifier"], QVLauncherID) << name;
  }
  // Re-signed by the maker as the launcher, it is genuine again but no longer the
  // shipped executable.
  SetUp();
  // Signed again by the vendor identity under the launcher identifier, the bundle passes the
  // signature check on its own.
  codesign::Sign(app_, QVLauncherID, "", Identity(pkg::pki::kVendorCode));
  EXPECT_FALSE(Raised([&] { QVVerifyLauncher(app_, std::nullopt); }));
  const std::string digest = RecordedLauncherDigest();
  // The recorded digest is checked independently of the signature, so a validly re-signed bundle
  // still fails it.
  const auto failure = Raised([&] { QVVerifyLauncher(app_, digest); });
  // Re-signing rewrites the signing time, so the executable's bytes change.
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason(), "native-launcher-integrity");
}

}  // namespace
}  // namespace qv::engine
