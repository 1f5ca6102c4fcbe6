/*
 * Tests host discovery and selection, from parsing version texts and standardising paths to
 * reading ELF headers, choosing among candidate bundles and scanning application folders under a
 * bound. Selection tests lay bundles out under a fresh root, pass their file URLs as candidates,
 * and compare the result's ok flag, code, selected path, version, verification count and warnings.
 * QVSelectHost takes the verifier as a callback, so tests can count its calls and choose which
 * hosts it rejects. QVSelectInstallationHost takes no verifier. Both ask a cancellation predicate
 * between steps, and warnings name file candidates by path and other candidates by their text as
 * given.
 */
#include "engine/hosts.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine/identity.h"
#include "platform/launchservices/launchservices.h"
#include "tests/engine/bundles.h"
#include "tests/engine/support.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;
using test::BundleSpec;
using test::FreshRoot;
using test::MakeBundle;
using test::MakeFile;

// The one bundle identifier these selections accept; a bundle with another identifier, or with
// none, is rejected with other-bundle-identity.
constexpr const char* kPS = "com.adobe.Photoshop";

// Candidates travel as file URLs; QVFileURL percent-encodes the path, so bundle names with spaces
// pass intact.
std::string URL(const std::string& path) { return QVFileURL(path); }

// A version text is two to four dot-separated parts of ASCII digits, and absent trailing parts
// read as 0. Leading zeros are allowed ("00026" is 26), but a six-digit part such as 100000 is
// refused, as are signs, spaces, empty parts, letters and non-ASCII digits.
TEST(HostVersion, Parts) {
  struct Case {
    std::string text;
    std::optional<HostVersion> want;
  };
  const Case cases[] = {
      {"26.1", HostVersion{26, 1, 0, 0}},
      {"26.10", HostVersion{26, 10, 0, 0}},
      {"1.2.3.4", HostVersion{1, 2, 3, 4}},
      {"00026.09999", HostVersion{26, 9999, 0, 0}},
      {"1.99999", HostVersion{1, 99999, 0, 0}},
      {"0.0", HostVersion{0, 0, 0, 0}},
      {"26", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"26.100000", std::nullopt},
      {"26.1a", std::nullopt},
      {"26..1", std::nullopt},
      {".26", std::nullopt},
      {"26.", std::nullopt},
      {"", std::nullopt},
      {"26.-1", std::nullopt},
      {"26.+1", std::nullopt},
      {"26. 1", std::nullopt},
      {"\xd9\xa2.1", std::nullopt},  // a digit, but not an ASCII one
  };
  for (const Case& c : cases) EXPECT_EQ(parts(c.text), c.want) << c.text;
  // Given JSON, parts reads only a string: the number 26.1 is refused even though its text would
  // parse.
  EXPECT_EQ(parts(nlohmann::json(26.1)), std::nullopt) << "a number is not a version text";
  EXPECT_EQ(parts(nlohmann::json("26.1")), (HostVersion{26, 1, 0, 0}));
}

TEST(HostVersion, Compare) {
  EXPECT_EQ(versions({26, 10, 0, 0}, {26, 1, 0, 0}), 1);
  EXPECT_EQ(versions({26, 1, 0, 0}, {26, 10, 0, 0}), -1);
  EXPECT_EQ(versions({26, 1, 0, 0}, {26, 1, 0, 0}), 0);
  EXPECT_EQ(versions({26, 1, 0, 1}, {26, 1, 0, 0}), 1);
  EXPECT_EQ(versions({25, 99, 99, 99}, {26, 0, 0, 0}), -1);
}

// Standardising collapses repeated slashes and "." parts and drops a trailing slash. It folds ".."
// only in absolute paths, where ".." at the root stays "/", and expands "~" for the current user
// but leaves an unknown "~user" as written. It strips a leading "/private" component only when the
// path without it exists, and "/privateer" is not that component.
TEST(StandardizePath, Table) {
  const std::string root = FreshRoot();
  const std::string home = ::getpwuid(::geteuid())->pw_dir;
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/", "/"},
      {"a/./b/../c", "a/b/../c"},  // ".." stays in a relative path
      {"~", home},
      {"~/Applications/", home + "/Applications"},
      {"~no-such-user-xyz/a", "~no-such-user-xyz/a"},
      {"/private" + root, root},  // the shorter path exists
      {"/private" + root + "/missing", "/private" + root + "/missing"},
      {"/private/no-such-place-xyz", "/private/no-such-place-xyz"},
      {"/private", "/private"},
      {"/privateer" + root, "/privateer" + root},
  };
  for (const Case& c : cases) EXPECT_EQ(QVStandardizePath(c.in), c.want) << c.in;
}

// Links are followed in the part of the path that exists, and the missing rest is appended
// standardised. "up" is a relative link inside real, so root/real/up means root/real/inner/../..,
// which is root, and root/link/up/real ends at root/real. Relative and empty paths give nullopt.
TEST(StandardizePath, ResolvesLinksOfTheExistingPart) {
  const std::string root = FreshRoot();
  fs::create_directories(root + "/real/inner");
  fs::create_directory_symlink(root + "/real", root + "/link");
  fs::create_directory_symlink("inner/../..", root + "/real/up");
  EXPECT_EQ(QVResolveStandardPath(root + "/link/inner"), root + "/real/inner");
  EXPECT_EQ(QVResolveStandardPath(root + "/link/missing/x/"), root + "/real/missing/x");
  EXPECT_EQ(QVResolveStandardPath(root + "/link/up/real"), root + "/real");
  EXPECT_EQ(QVResolveStandardPath("relative/path"), std::nullopt);
  EXPECT_EQ(QVResolveStandardPath(""), std::nullopt);
}

// The architecture comes from the ELF machine field, mapped to a CPU_TYPE_* value, and only when
// the file class fits that machine. Unknown machines, a byte-order byte of neither known value,
// scripts and a header cut at 19 bytes all give an empty list; the cut splits the two-byte machine
// field at offset 18.
TEST(ExecutableArchitectures, FromTheElfHeader) {
  const std::string root = FreshRoot();
  struct Case {
    std::string name;
    std::string content;  // empty: copy the probe program
    std::vector<std::int32_t> want;
  };
  const Case cases[] = {
      {"x86-64 program", "", {CPU_TYPE_X86_64}},
      {"arm64", test::ElfHeader(EM_AARCH64), {CPU_TYPE_ARM64}},
      {"i386", test::ElfHeader(EM_386, ELFCLASS32), {CPU_TYPE_X86}},
      {"arm", test::ElfHeader(EM_ARM, ELFCLASS32), {CPU_TYPE_ARM}},
      {"ppc64 big-endian", test::ElfHeader(EM_PPC64, ELFCLASS64, ELFDATA2MSB), {CPU_TYPE_POWERPC64}},
      {"x86-64 machine in a 32-bit file", test::ElfHeader(EM_X86_64, ELFCLASS32), {}},
      {"unknown machine", test::ElfHeader(EM_RISCV), {}},
      {"bad byte order", test::ElfHeader(EM_X86_64, ELFCLASS64, 7), {}},
      {"script", "#!/bin/sh\nexit 0\n", {}},
      {"short", test::ElfHeader(EM_X86_64).substr(0, 19), {}},
  };
  for (const Case& c : cases) {
    const std::string path = root + "/" + c.name;
    if (c.content.empty()) {
      fs::copy_file(QV_ENGINE_WRITE_PROBE, path);
    } else {
      MakeFile(path, c.content, 0755);
    }
    EXPECT_EQ(QVExecutableArchitectures(path), c.want) << c.name;
  }
  EXPECT_TRUE(QVExecutableArchitectures(root + "/missing").empty());
  // Nothing ever opens this FIFO for writing, so a blocking open for reading would never return;
  // the call must instead come back with an empty list.
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  EXPECT_TRUE(QVExecutableArchitectures(root + "/fifo").empty()) << "a FIFO is not waited on";
}

// Selection over bundles laid out in a folder; candidates are their file URLs.
class HostSelectionTest : public testing::Test {
 protected:
  std::string root_ = FreshRoot();

  // Returns the path MakeBundle reports, which tests compare with selected and with warning
  // candidates.
  std::string Bundle(const std::string& name, const BundleSpec& spec) { return MakeBundle(root_ + "/" + name, spec); }

  // Asks for x86-64 code, uses 26.0 as the default floor and never cancels.
  static HostSelection Select(const std::vector<std::string>& candidates, const std::string& floor = "26.0") {
    return QVSelectInstallationHost(candidates, CPU_TYPE_X86_64, floor, [] { return false; });
  }
};

// Each case lays out one bundle that fails exactly one check. The selection then fails with
// no-eligible-verified-host, never reaches the verifier, and reports a single warning that pairs
// the check's code with the bundle path.
TEST_F(HostSelectionTest, WarningsForEachRejection) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& path)> make;  // returns the candidate URL
    std::string code;
  };
  const Case cases[] = {
      {"no Info.plist", [](const std::string& p) { fs::create_directories(p + "/Contents"); return URL(p); },
       "candidate-metadata-unreadable"},
      {"Info.plist a list", [](const std::string& p) {
         fs::create_directories(p + "/Contents");
         // A well-formed plist whose root is an array rather than a dictionary.
         MakeFile(p + "/Contents/Info.plist", "<plist version=\"1.0\"><array/></plist>");
         return URL(p);
       }, "candidate-metadata-unreadable"},
      {"Info.plist a FIFO", [](const std::string& p) {
         fs::create_directories(p + "/Contents");
         mkfifo((p + "/Contents/Info.plist").c_str(), 0644);
         return URL(p);
       }, "candidate-metadata-unreadable"},
      {"Info.plist over 1 MiB", [](const std::string& p) {
         fs::create_directories(p + "/Contents");
         // The plist text alone is valid; the appended 1 MiB of spaces is what makes it
         // unreadable.
         MakeFile(p + "/Contents/Info.plist", test::InfoPlist({kPS, "26.1"}) + std::string(1 << 20, ' '));
         return URL(p);
       }, "candidate-metadata-unreadable"},
      {"other identity", [](const std::string& p) { return URL(MakeBundle(p, {"com.adobe.Illustrator", "26.1"})); },
       "other-bundle-identity"},
      {"no identity", [](const std::string& p) { return URL(MakeBundle(p, {std::nullopt, "26.1"})); },
       "other-bundle-identity"},
      {"no version", [](const std::string& p) { return URL(MakeBundle(p, {kPS, std::nullopt})); },
       "candidate-version-unknown"},
      {"five parts", [](const std::string& p) { return URL(MakeBundle(p, {kPS, "26.1.0.0.1"})); },
       "candidate-version-unknown"},
      {"letter in a part", [](const std::string& p) { return URL(MakeBundle(p, {kPS, "26.1b"})); },
       "candidate-version-unknown"},
      {"too old", [](const std::string& p) { return URL(MakeBundle(p, {kPS, "25.99.99"})); },
       "candidate-below-minimum"},
      {"no executable key", [](const std::string& p) { return URL(MakeBundle(p, {kPS, "26.1", std::nullopt})); },
       "candidate-executable-name"},
      {"empty executable", [](const std::string& p) { return URL(MakeBundle(p, {kPS, "26.1", ""})); },
       "candidate-executable-name"},
      {"dot dot", [](const std::string& p) { return URL(MakeBundle(p, {kPS, "26.1", ".."})); },
       "candidate-executable-name"},
      {"climbing name", [](const std::string& p) { return URL(MakeBundle(p, {kPS, "26.1", "../../x"})); },
       "candidate-executable-name"},
      {"backslash", [](const std::string& p) { return URL(MakeBundle(p, {kPS, "26.1", "a\\b"})); },
       "candidate-executable-name"},
      {"link out of the bundle", [](const std::string& p) {
         // Laying the bundle out with an executable named Other leaves Contents/MacOS/Program free
         // for a link to a program copied outside the bundle. The rewritten Info.plist then names
         // Program, whose target lies outside.
         MakeBundle(p, {kPS, "26.1", "Other"});
         fs::copy_file(QV_ENGINE_WRITE_PROBE, p + "/../outside-program");
         fs::create_symlink(p + "/../outside-program", p + "/Contents/MacOS/Program");
         const std::string url = URL(p);
         test::MakeFile(p + "/Contents/Info.plist", test::InfoPlist({kPS, "26.1", "Program"}));
         return url;
       }, "candidate-executable-escape"},
      {"missing program", [](const std::string& p) { return URL(MakeBundle(p, {kPS, "26.1", "Program", 0})); },
       "candidate-executable-unavailable"},
      {"program not executable", [](const std::string& p) {
         MakeBundle(p, {kPS, "26.1"});
         chmod((p + "/Contents/MacOS/Program").c_str(), 0644);
         return URL(p);
       }, "candidate-executable-unavailable"},
      {"program a folder", [](const std::string& p) {
         MakeBundle(p, {kPS, "26.1", "Program", 0});
         // A folder takes the program's name, so the name exists but is not a regular file.
         fs::remove(p + "/Contents/MacOS/Program");
         fs::create_directory(p + "/Contents/MacOS/Program");
         return URL(p);
       }, "candidate-executable-unavailable"},
      {"arm64 only", [](const std::string& p) { return URL(MakeBundle(p, {kPS, "26.1", "Program", EM_AARCH64})); },
       "candidate-architecture-unavailable"},
  };
  for (const Case& c : cases) {
    const std::string path = root_ + "/" + c.name + ".app";
    const std::string url = c.make(path);
    // The file is removed after the URL is taken, so only the named executable is absent.
    if (c.name == "missing program") fs::remove(path + "/Contents/MacOS/Program");  // laid as a bare header
    const HostSelection result = Select({url});
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.code, "no-eligible-verified-host") << c.name;
    EXPECT_EQ(result.verification_count, 0) << c.name;
    EXPECT_EQ(result.warnings, (nlohmann::json::array({{{"code", c.code}, {"candidate", path}}}))) << c.name;
  }
}

// 26.10 beats 26.1 because parts compare as numbers.
TEST_F(HostSelectionTest, NewestFirstThenLiteralPathOrder) {
  const std::string a = Bundle("Photoshop 26.1.app", {kPS, "26.1"});
  const std::string b = Bundle("Photoshop 26.10.app", {kPS, "26.10"});
  HostSelection result = Select({URL(a), URL(b)});
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.code, "eligible-host-selected");
  EXPECT_EQ(result.selected, b);
  EXPECT_EQ(result.version, "26.10");
  // The first host in order is verified and accepted, so the verifier runs once and the older
  // bundle is never checked.
  EXPECT_EQ(result.verification_count, 1);
  EXPECT_EQ(result.warnings, nlohmann::json::array());
  EXPECT_EQ(result.ToJSON(), (nlohmann::json{{"ok", true}, {"code", "eligible-host-selected"}, {"selected", b},
                                             {"version", "26.10"}, {"verification_count", 1},
                                             {"warnings", nlohmann::json::array()}}));

  // All three versions below are equal (27.0 = 27.0.0), so the literal byte order of paths
  // decides. "B" (0x42) sorts before "Z" (0x5A) and both before "a" (0x61), so the B bundle wins,
  // and its version keeps its own text, 27.0.0.
  const std::string upper = Bundle("Z Photoshop.app", {kPS, "27.0"});
  const std::string lower = Bundle("B Photoshop.app", {kPS, "27.0.0"});
  const std::string lowest = Bundle("a Photoshop.app", {kPS, "27.0"});
  result = Select({URL(lowest), URL(upper), URL(lower)});
  EXPECT_EQ(result.selected, lower) << "upper-case letters sort before lower-case ones literally";
  EXPECT_EQ(result.version, "27.0.0");
}

// Candidates that reach the same bundle through a link, "." parts, a trailing slash or repetition
// are evaluated once, and a repeated non-file URL is warned about once. Evaluation warnings come
// in candidate order, and the verifier's come after them.
TEST_F(HostSelectionTest, EachBundleEvaluatedOnce) {
  const std::string app = Bundle("Photoshop.app", {kPS, "26.1"});
  fs::create_directory_symlink(app, root_ + "/Photoshop link.app");
  const std::string old = Bundle("Old.app", {kPS, "20.0"});
  const std::vector<std::string> candidates = {URL(old), URL(root_ + "/Photoshop link.app"), URL(app),
                                               URL(root_ + "/./Photoshop.app/"), URL(old), "https://example.invalid/x",
                                               "https://example.invalid/x"};
  std::vector<std::string> verified;
  // QVSelectHost calls this verifier for each eligible host, newest first. The verifier writes an
  // OSStatus through its second argument and returns whether the host is accepted.
  const HostSelection result = QVSelectHost(
      candidates, CPU_TYPE_X86_64, "26.0",
      [&](const EligibleHost& host, codesign::OSStatus& status) {
        verified.push_back(host.path);
        EXPECT_EQ(host.url, URL(app));
        EXPECT_EQ(host.executable, URL(app + "/Contents/MacOS/Program"));
        EXPECT_EQ(host.bundle_id, kPS);
        EXPECT_EQ(host.version, (HostVersion{26, 1, 0, 0}));
        // A rejecting verifier's status appears as osstatus in the warning, together with the
        // version text.
        status = -67050;
        return false;
      },
      [] { return false; });
  // The link and path variants all collapsed into the real bundle, and the old bundle fell below
  // the floor before verification.
  EXPECT_EQ(verified, std::vector<std::string>{app});
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.code, "no-eligible-verified-host");
  EXPECT_EQ(result.verification_count, 1);
  EXPECT_EQ(result.warnings, (nlohmann::json::array({
                                 {{"code", "candidate-below-minimum"}, {"candidate", old}},
                                 {{"code", "nonfile-candidate"}, {"candidate", "https://example.invalid/x"}},
                                 {{"code", "candidate-signature-rejected"}, {"candidate", app}, {"osstatus", -67050},
                                  {"version", "26.1"}},
                             })));
}

// New 27.0 is verified first; its rejection adds a warning with status 7, and selection goes on to
// Older 26.0, which is accepted. verification_count counts both calls, the rejected one included.
TEST_F(HostSelectionTest, VerifierRejectionsMoveToTheNext) {
  const std::string newer = Bundle("New.app", {kPS, "27.0"});
  const std::string older = Bundle("Older.app", {kPS, "26.0"});
  int calls = 0;
  const HostSelection result = QVSelectHost(
      {URL(older), URL(newer)}, CPU_TYPE_X86_64, "26.0",
      [&](const EligibleHost& host, codesign::OSStatus& status) {
        ++calls;
        status = 7;
        return host.path == older;
      },
      [] { return false; });
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.selected, older);
  EXPECT_EQ(result.verification_count, 2);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_EQ(result.warnings[0]["candidate"], newer);
  EXPECT_EQ(result.warnings[0]["osstatus"], 7);
}

// A floor that is not a version text ends selection at once with invalid-product-contract. There
// are no warnings, not even for the non-file candidate, and no cancellation question, so the floor
// is checked before anything else.
TEST_F(HostSelectionTest, InvalidFloor) {
  const std::string app = Bundle("Photoshop.app", {kPS, "26.1"});
  for (const std::string floor : {"26", "26.100000", "", "26.x"}) {
    int asked = 0;
    const HostSelection result = QVSelectInstallationHost({URL(app), "nonfile"}, CPU_TYPE_X86_64, floor, [&] {
      ++asked;
      return false;
    });
    EXPECT_EQ(result.ToJSON(), (nlohmann::json{{"ok", false}, {"code", "invalid-product-contract"},
                                               {"verification_count", 0}, {"warnings", nlohmann::json::array()}}))
        << floor;
    EXPECT_EQ(asked, 0);
  }
}

// The cancellation is asked before every candidate and around every verifier call;
// answering true at the n-th question ends the selection there.
TEST_F(HostSelectionTest, Cancellation) {
  // A (27.0) is verified before B (26.0). Old (1.0) is warned about as below the floor and never
  // verified, and every verifier call rejects with status 1.
  const std::string a = Bundle("A.app", {kPS, "27.0"});
  const std::string b = Bundle("B.app", {kPS, "26.0"});
  const std::string old = Bundle("Old.app", {kPS, "1.0"});
  const std::vector<std::string> candidates = {URL(a), URL(old), URL(b)};
  struct Case {
    int cancelAt;  // the question that answers true
    int verified;  // verifier calls made
    int count;  // verification_count
    std::size_t warnings;
  };
  // Questions: 1-3 before the candidates; 4 before A's verification, 5 after it;
  // 6 before B's, 7 after it.
  const Case cases[] = {{1, 0, 0, 0}, {3, 0, 0, 1}, {4, 0, 0, 1}, {5, 1, 1, 1}, {6, 1, 1, 2}, {7, 2, 2, 2}};
  // Traced: cancelling at question 3 stops before B is evaluated, leaving only Old's warning;
  // cancelling at 6 comes after A's rejection, giving warnings for Old and A and one verification.
  for (const Case& c : cases) {
    int asked = 0;
    int verified = 0;
    const HostSelection result = QVSelectHost(
        candidates, CPU_TYPE_X86_64, "26.0",
        [&](const EligibleHost&, codesign::OSStatus& status) {
          ++verified;
          status = 1;
          return false;
        },
        [&] { return ++asked == c.cancelAt; });
    EXPECT_FALSE(result.ok) << c.cancelAt;
    EXPECT_EQ(result.code, "cancelled") << c.cancelAt;
    EXPECT_EQ(asked, c.cancelAt);
    EXPECT_EQ(verified, c.verified) << c.cancelAt;
    EXPECT_EQ(result.verification_count, c.count) << c.cancelAt;
    EXPECT_EQ(result.warnings.size(), c.warnings) << c.cancelAt;
  }
}

// The scan: application bundles up to level 3 below a root, none inside a bundle,
// behind a link or a hidden name; 2048 entries over both roots at most.
TEST(HostDiscovery, ScanDepthLinksAndHiddenEntries) {
  // ".APP" matches in any letter case. Readme.app is listed though it is a file, and Alias.app
  // though it is a link, but the link folder is not entered, so Linked.app is not reached through
  // it. Top.app's inner bundle is skipped, a/b/Deep.app is at level 3, and a/b/c/TooDeep.app at
  // level 4 is not listed.
  const std::string root = FreshRoot();
  const std::string apps = root + "/Applications";
  const std::string home = root + "/home/Applications";
  for (const std::string& folder :
       {apps + "/Top.app/Contents/Inner.app", apps + "/Adobe/Photoshop.APP", apps + "/a/b/Deep.app",
        apps + "/a/b/c/TooDeep.app", apps + "/.hidden/Hidden.app", apps + "/.Hidden.app", home + "/Mine.app",
        root + "/elsewhere/Linked.app"}) {
    fs::create_directories(folder);
  }
  fs::create_directory_symlink(root + "/elsewhere", apps + "/link");
  fs::create_directory_symlink(root + "/elsewhere/Linked.app", apps + "/Alias.app");
  MakeFile(apps + "/Readme.app", "a file named like a bundle");
  nlohmann::json notes = nlohmann::json::array();
  // The missing root adds a note and the scan goes on to the next root.
  const std::vector<std::string> found = QVScanForApplications({apps, root + "/missing", home}, 2048, &notes);
  const std::vector<std::string> want = {URL(apps + "/Adobe/Photoshop.APP"), URL(apps + "/Alias.app"),
                                         URL(apps + "/Readme.app"), URL(apps + "/Top.app"),
                                         URL(apps + "/a/b/Deep.app"), URL(home + "/Mine.app")};
  EXPECT_EQ(found, want);
  EXPECT_EQ(notes, (nlohmann::json::array({{{"code", "discovery-root-unreadable"},
                                            {"candidate", URL(root + "/missing")}}})));
}

// Entries are counted across both roots in scan order, files included. "E10000" to "E11999" sort
// before the bundle since 'E' < 'P', so 2000 + 48 entries come first and the bundle would be the
// 2049th. The scan stops at the bound and notes the root it was in, as a URL.
TEST(HostDiscovery, BoundOverBothRoots) {
  const std::string root = FreshRoot();
  const std::string apps = root + "/Applications";
  const std::string home = root + "/home";
  fs::create_directories(apps);
  fs::create_directories(home);
  // 2000 entries in the first root, then 48 in the second that sort before the
  // bundle: the bundle would be the 2049th entry of the scan.
  for (int i = 0; i < 2000; ++i) MakeFile(apps + "/E" + std::to_string(10000 + i), "");
  for (int i = 0; i < 48; ++i) MakeFile(home + "/E" + std::to_string(10000 + i), "");
  const std::string photoshop = home + "/Photoshop.app";
  MakeBundle(photoshop, {kPS, "26.1"});
  nlohmann::json notes = nlohmann::json::array();
  EXPECT_TRUE(QVScanForApplications({apps, home}, 2048, &notes).empty());
  EXPECT_EQ(notes, (nlohmann::json::array({{{"code", "bounded-discovery-limit"}, {"candidate", URL(home)}}})));

  // One entry fewer and the bundle is the 2048th.
  fs::remove(home + "/E10000");
  notes = nlohmann::json::array();
  // With 2047 entries before it, the bundle is the 2048th and is found with no note.
  EXPECT_EQ(QVScanForApplications({apps, home}, 2048, &notes), std::vector<std::string>{URL(photoshop)});
  EXPECT_EQ(notes, nlohmann::json::array());

  // Collected bundles before the bound are kept; a bundle known elsewhere is still
  // selected when the scan ends before reaching it.
  MakeFile(home + "/E10000", "");
  // "Early.app" sorts after the E1... files because '1' < 'a', so it is the 2001st entry and is
  // collected. The bundle in home would now be the 2050th and is cut off.
  MakeBundle(apps + "/Early.app", {kPS, "26.0"});
  notes = nlohmann::json::array();
  const std::vector<std::string> scanned = QVScanForApplications({apps, home}, 2048, &notes);
  EXPECT_EQ(scanned, std::vector<std::string>{URL(apps + "/Early.app")});
  std::vector<std::string> candidates = {URL(photoshop)};
  candidates.insert(candidates.end(), scanned.begin(), scanned.end());
  // The bundle supplied from elsewhere, at 26.1, beats the scanned 26.0 one.
  const HostSelection result = QVSelectInstallationHost(candidates, CPU_TYPE_X86_64, "26.0", [] { return false; });
  EXPECT_EQ(result.selected, photoshop);
}

}  // namespace
}  // namespace qv::engine
