/*
 * Checks the signature identity of code. QVNativeVerify reports an OSStatus for a file URL and a
 * requirement text, and QVCheckCode raises a QVStageFailure with reason signature-identity when
 * code is not signed by the team as the identifier. Code is built from the build's probe program,
 * as a lone executable or as a bundle with resources, signed with leaves of the build's test PKI
 * and then altered case by case. The fixture installs a scoped verifier anchored in the build
 * sysroot, while tests without it see the platform anchor; log lines and file URL conversion are
 * checked too.
 */
#include "engine/identity.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/codesign/sign.h"
#include "platform/pkg/pki.h"
#include "tests/engine/support.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;
using test::FreshRoot;
using test::MakeFile;
using test::Raised;

constexpr const char* kHelperID = "com.qvtalvern.plugin.helper";
constexpr const char* kTeam = "Q7TZ3KX2WM";

// Loads a leaf key and certificate with its chain. The untrusted leaf chains only to the untrusted
// root, so its signatures end at a root other than the one the test anchor holds.
codesign::SigningIdentity Identity(const std::string& stem) {
  const std::string pki = QV_CODESIGN_BUILD_PKI;
  std::vector<std::string> chain = {pki + "/" + pkg::pki::kCodeCA + ".pem", pki + "/" + pkg::pki::kRoot + ".pem"};
  if (stem == pkg::pki::kUntrustedCode) chain = {pki + "/" + pkg::pki::kUntrustedRoot + ".pem"};
  return codesign::LoadIdentity(pki + "/" + stem + ".key", pki + "/" + stem + ".pem", chain);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Flips the lowest bit of one byte in place. Opening for both input and output keeps the file's
// contents and length, so only that byte changes.
void FlipByte(const std::string& path, std::streamoff at) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekg(at);
  const char c = static_cast<char>(file.get());
  file.seekp(at);
  file.put(static_cast<char>(c ^ 0x01));
}

// Code of each kind in `folder`: a lone executable (a copy of a small program of the
// build) and a bundle with two resources, signed with the PKI leaf `signer` as
// `identifier`, or left unsigned when `signer` is empty.
std::string SignedFile(const std::string& folder, const std::string& signer, const std::string& identifier) {
  const std::string path = folder + "/qv-talvern-plugin-helper";
  // Each case gets its own copy, so signing and damaging it leave the build's program untouched.
  fs::copy_file(QV_ENGINE_WRITE_PROBE, path);
  if (!signer.empty()) codesign::Sign(path, identifier, "", Identity(signer));
  return path;
}

std::string SignedBundle(const std::string& folder, const std::string& signer, const std::string& identifier) {
  const std::string app = folder + "/QV TALVERN.app";
  fs::create_directories(app + "/Contents/MacOS");
  fs::create_directories(app + "/Contents/Resources");
  // The "launcher" text in this plist is what the changed-Info.plist case rewrites after signing.
  MakeFile(app + "/Contents/Info.plist",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleExecutable</key><string>QV TALVERN</string>\n"
           "<key>CFBundleIdentifier</key><string>com.qvtalvern.installers.launcher</string>\n</dict>\n</plist>\n");
  fs::copy_file(QV_ENGINE_WRITE_PROBE, app + "/Contents/MacOS/QV TALVERN");
  // Two resources give the added, removed and changed resource cases something to act on.
  MakeFile(app + "/Contents/Resources/en.txt", "hello\n");
  MakeFile(app + "/Contents/Resources/es.txt", "hola\n");
  if (!signer.empty()) codesign::Sign(app, identifier, "", Identity(signer));
  return app;
}

// Every check in this file judges against the build's test anchor.
class CodeIdentity : public testing::Test {
 protected:
  // Lives as long as the fixture, so each CodeIdentity test verifies against the test anchor, and
  // the previous verifier returns when the fixture is destroyed.
  QVScopedCodeVerifier verifier_{codesign::CodeVerifier::ForSysroot(QV_CODESIGN_BUILD_SYSROOT)};
};

struct IdentityCase {
  std::string name;
  bool bundle;
  std::string signer;      // PKI leaf; empty: unsigned
  std::string identifier;  // signed as
  // Applied to the signed code before it is verified.
  std::function<void(const std::string& code)> change;
  std::string team;        // checked against
  OSStatus status;         // 0: passes
};

// Each case is judged twice. QVNativeVerify must give the expected status, and QVCheckCode must
// pass exactly when that status is OK and otherwise raise with it in its facts.
TEST_F(CodeIdentity, Table) {
  const auto none = [](const std::string&) {};
  const std::string vendor = pkg::pki::kVendorCode;
  const std::vector<IdentityCase> cases = {
      {"signed file", false, vendor, kHelperID, none, kTeam, codesign::kStatusOK},
      {"signed bundle", true, vendor, kHelperID, none, kTeam, codesign::kStatusOK},
      {"file of another identifier", false, vendor, "com.qvtalvern.installers.launcher", none, kTeam,
       codesign::kStatusRequirementFailed},
      {"bundle of another identifier", true, vendor, "com.qvtalvern.plugin.helper2", none, kTeam,
       codesign::kStatusRequirementFailed},
      {"file of another team", false, pkg::pki::kOtherCode, kHelperID, none, kTeam, codesign::kStatusRequirementFailed},
      {"checked against another team", false, vendor, kHelperID, none, pkg::kOtherTeam,
       codesign::kStatusRequirementFailed},
      {"file under a foreign anchor", false, pkg::pki::kUntrustedCode, kHelperID, none, kTeam,
       codesign::kStatusRequirementFailed},
      {"bundle under a foreign anchor", true, pkg::pki::kUntrustedCode, kHelperID, none, kTeam,
       codesign::kStatusRequirementFailed},
      {"file with a flipped byte", false, vendor, kHelperID, [](const std::string& c) { FlipByte(c, 200); }, kTeam,
       codesign::kStatusCodeModified},
      {"bundle executable with a flipped byte", true, vendor, kHelperID,
       [](const std::string& c) { FlipByte(c + "/Contents/MacOS/QV TALVERN", 200); }, kTeam,
       codesign::kStatusCodeModified},
      {"changed Info.plist", true, vendor, kHelperID,
       [](const std::string& c) {
         const std::string plist = c + "/Contents/Info.plist";
         std::string text = ReadAll(plist);
         // "launchex" has the same length as "launcher", so only the signed plist content differs.
         text.replace(text.find("launcher"), 8, "launchex");
         MakeFile(plist, text);
       },
       kTeam, codesign::kStatusInfoPlistModified},
      {"added resource", true, vendor, kHelperID,
       [](const std::string& c) { MakeFile(c + "/Contents/Resources/pt.txt", "olá\n"); }, kTeam,
       codesign::kStatusResourceAdded},
      {"removed resource", true, vendor, kHelperID,
       [](const std::string& c) { fs::remove(c + "/Contents/Resources/es.txt"); }, kTeam,
       codesign::kStatusResourceMissing},
      {"changed resource", true, vendor, kHelperID,
       [](const std::string& c) { MakeFile(c + "/Contents/Resources/en.txt", "hallo\n"); }, kTeam,
       codesign::kStatusResourceModified},
      {"unsigned file", false, "", kHelperID, none, kTeam, codesign::kStatusUnsigned},
      {"nothing there", false, vendor, kHelperID, [](const std::string& c) { fs::remove(c); }, kTeam,
       codesign::kStatusNotFound},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Spaces and a per cent sign in the folder: the path travels as a file URL.
    const std::string folder = FreshRoot() + "/Application Support/100% QV";
    fs::create_directories(folder);
    const std::string code =
        c.bundle ? SignedBundle(folder, c.signer, c.identifier) : SignedFile(folder, c.signer, c.identifier);
    c.change(code);

    // Starts at 1 rather than 0, so a call that never writes the status cannot pass for success.
    OSStatus status = 1;
    EXPECT_EQ(QVNativeVerify(nlohmann::json{{"url", QVFileURL(code)}}, codesign::RequirementText(kHelperID, c.team),
                             &status),
              c.status == codesign::kStatusOK);
    EXPECT_EQ(status, c.status);

    // Raised runs the check and returns the failure it throws, or nothing.
    const std::optional<QVStageFailure> failure = Raised([&] { QVCheckCode(code, kHelperID, c.team); });
    if (c.status == codesign::kStatusOK) {
      EXPECT_FALSE(failure.has_value()) << failure->reason() << " " << failure->facts().dump();
      continue;
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->reason(), "signature-identity");
    const Facts& facts = failure->facts();
    // Exactly three facts: osstatus, identifier and seconds, the last a non-negative number.
    EXPECT_EQ(facts.size(), 3u) << facts.dump();
    EXPECT_EQ(facts.value("osstatus", 1), c.status);
    EXPECT_EQ(facts.value("identifier", ""), kHelperID);
    ASSERT_TRUE(facts.contains("seconds") && facts["seconds"].is_number()) << facts.dump();
    EXPECT_GE(facts["seconds"].get<double>(), 0);
  }
}

// The status is the first that is not 0 of: the code, the requirement, the check.
TEST_F(CodeIdentity, NativeVerifyFirstFailingStep) {
  // badText names only an identifier and is expected to be refused as an invalid requirement. With
  // both a missing code and that text, the status is NotFound, so the code is looked up first. The
  // attributes must be an object whose "url" is a file URL string with an empty host or localhost;
  // otherwise the status is a parameter error.
  const std::string root = FreshRoot();
  const std::string file = SignedFile(root, pkg::pki::kVendorCode, kHelperID);
  const std::string good = codesign::RequirementText(kHelperID, kTeam);
  const std::string badText = "identifier \"" + std::string(kHelperID) + "\"";
  struct Case {
    const char* name;
    nlohmann::json attributes;
    std::string requirement;
    OSStatus status;
  } cases[] = {
      {"valid", {{"url", QVFileURL(file)}}, good, codesign::kStatusOK},
      {"localhost URL", {{"url", "file://localhost" + file}}, good, codesign::kStatusOK},
      {"malformed requirement", {{"url", QVFileURL(file)}}, badText, codesign::kStatusRequirementInvalid},
      {"missing code before the requirement", {{"url", QVFileURL(root + "/gone")}}, badText, codesign::kStatusNotFound},
      {"wrong identifier", {{"url", QVFileURL(file)}}, codesign::RequirementText("com.other", kTeam),
       codesign::kStatusRequirementFailed},
      {"no url", nlohmann::json::object(), good, codesign::kStatusParam},
      {"url not a text", {{"url", 7}}, good, codesign::kStatusParam},
      {"not a file URL", {{"url", "https://example.com" + file}}, good, codesign::kStatusParam},
      {"attributes not an object", nlohmann::json::array({QVFileURL(file)}), good, codesign::kStatusParam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OSStatus status = 1;
    EXPECT_EQ(QVNativeVerify(c.attributes, c.requirement, &status), c.status == codesign::kStatusOK);
    EXPECT_EQ(status, c.status);
    // The overload without a status pointer must give the same answer.
    EXPECT_EQ(QVNativeVerify(c.attributes, c.requirement), c.status == codesign::kStatusOK) << "without status out";
  }
}

// QVCheckCode writes one JSON line to stderr per stage. A pass writes begin and verified, the
// latter with identifier, osstatus 0 and seconds. A failure writes only begin before raising, so
// the two calls give three lines.
TEST_F(CodeIdentity, LogLines) {
  const std::string root = FreshRoot();
  const std::string file = SignedFile(root, pkg::pki::kVendorCode, kHelperID);
  testing::internal::CaptureStderr();
  QVCheckCode(file, kHelperID, kTeam);
  EXPECT_TRUE(Raised([&] { QVCheckCode(file, kHelperID, pkg::kOtherTeam); }).has_value());
  const std::string err = testing::internal::GetCapturedStderr();

  std::vector<nlohmann::json> lines;
  std::istringstream in(err);
  // Every captured line must be JSON; parse throws on anything else and fails the test.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 3u) << err;
  EXPECT_EQ(lines[0]["stage"], "code-identity-begin");
  EXPECT_EQ(lines[0]["facts"], (nlohmann::json{{"identifier", kHelperID}}));
  EXPECT_EQ(lines[1]["stage"], "code-identity-verified");
  EXPECT_EQ(lines[1]["facts"]["identifier"], kHelperID);
  EXPECT_EQ(lines[1]["facts"]["osstatus"], 0);
  EXPECT_TRUE(lines[1]["facts"]["seconds"].is_number());
  EXPECT_EQ(lines[1]["facts"].size(), 3u);
  EXPECT_EQ(lines[2]["stage"], "code-identity-begin") << "a failure is raised, not logged as verified";
}

// Without a replacement, checks use the platform anchor at its fixed path, whatever
// the environment says; a replacement lasts for its scope.
TEST(CodeIdentityVerifier, PlatformAnchorByDefault) {
  // Without the fixture, the current verifier uses the platform anchor path.
  EXPECT_EQ(QVCodeVerifier().anchorPath(), codesign::kAnchorPath);
  {
    // The scoped replacement puts the sysroot before the anchor path until the block ends.
    QVScopedCodeVerifier scoped(codesign::CodeVerifier::ForSysroot(QV_CODESIGN_BUILD_SYSROOT));
    EXPECT_EQ(QVCodeVerifier().anchorPath(), std::string(QV_CODESIGN_BUILD_SYSROOT) + codesign::kAnchorPath);
  }
  EXPECT_EQ(QVCodeVerifier().anchorPath(), codesign::kAnchorPath);

  // In this private mount namespace the platform folder holds no anchor, so code that
  // the test PKI signed is not trusted by the default verifier.
  // The empty folder lasts for this test only: later tests of the process see the
  // platform folder as it was.
  const bool hidden = fs::exists("/etc/qv-platform");
  if (hidden) {
    ASSERT_EQ(mount("qv-empty", "/etc/qv-platform", "tmpfs", 0, "mode=0755"), 0);
  }
  const std::string file = SignedFile(FreshRoot(), pkg::pki::kVendorCode, kHelperID);
  const std::optional<QVStageFailure> failure = Raised([&] { QVCheckCode(file, kHelperID, kTeam); });
  if (hidden) {
    // Unmounting comes before the ASSERT below, because a failing ASSERT returns from the test and
    // would leave the empty folder mounted.
    EXPECT_EQ(umount("/etc/qv-platform"), 0);
  }
  ASSERT_TRUE(failure.has_value());
  // Code the default verifier does not trust fails the requirement; it is not reported as
  // unsigned.
  EXPECT_EQ(failure->facts().value("osstatus", 1), codesign::kStatusRequirementFailed);
}

// QVFileURL percent-encodes spaces, "%", the UTF-8 bytes of non-ASCII text, "?" and "#" but keeps
// "/", and QVPathOfFileURL reverses it.
TEST(FileURL, RoundTrip) {
  const struct {
    std::string path, url;
  } cases[] = {
      {"/Library/Application Support/QV TALVERN/x", "file:///Library/Application%20Support/QV%20TALVERN/x"},
      {"/a/100%/é?#", "file:///a/100%25/%C3%A9%3F%23"},
      {"/", "file:///"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QVFileURL(c.path), c.url);
    EXPECT_EQ(QVPathOfFileURL(c.url), c.path);
  }
  // A relative path is made absolute against the current folder before encoding.
  EXPECT_EQ(QVFileURL("rel/x"), QVFileURL((fs::current_path() / "rel/x").string())) << "relative to the current folder";

  const struct {
    std::string url;
    std::optional<std::string> path;
  } reads[] = {
      {"file://localhost/a", "/a"}, {"file:///a%2fb", "/a/b"},   {"file://host/a", std::nullopt},
      {"http:///a", std::nullopt},  {"file:///a%00b", std::nullopt}, {"file:///a%2", std::nullopt},
      {"file:///a%zz", std::nullopt}, {"file:///a?b", std::nullopt}, {"file:///a#b", std::nullopt},
      {"file://", std::nullopt},    {"/a", std::nullopt},
  };
  // Reading accepts an empty host or localhost and decodes "%2f" to "/". It refuses other hosts
  // and schemes, an encoded NUL, a short or non-hex escape, a raw "?" or "#", a URL with no path
  // and a bare path.
  for (const auto& r : reads) EXPECT_EQ(QVPathOfFileURL(r.url), r.path) << r.url;
}

}  // namespace
}  // namespace qv::engine
