// The package verification over real packages of the test PKI, judged by the stand-in
// pkgutil and spctl: every case runs through VerifyPKG with the strict file rules and
// through the exported QVVerifyInstallerPKG without them. This program supplies its
// own SystemPackageTools, so the exported function runs the tools each case names.
#include "helper/downloads/failure.h"
#include "helper/downloads/verify/exported.h"
#include "helper/downloads/verify/verify.h"

#include "platform/crypto/crypto.h"
#include "tests/platform/pkg/pkg_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

namespace qv::downloads {
namespace {

namespace fs = std::filesystem;
using pkg::Variant;
using pkg::test::World;

// Returned by SystemPackageTools below; each test stores its trial's tools here before any call
// that takes its tools from there.
PackageTools gSystemTools;

}  // namespace

// Defined here, so the exported function and the free VerifyPKG, which take their tools from this
// call, run the tools the current test names.
PackageTools SystemPackageTools() { return gSystemTools; }

namespace {

// The exact text a passing verification returns, keys in this order.
const std::string kVerified = R"({"notarizationVerified":true,"signatureVerified":true})";

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file's digest in the form the offer check accepts; the DigestUpperCase case shows that
// upper-case hex is refused.
std::string DigestOfFile(const std::string& path) {
  return platform::HexEncode(platform::SHA256(platform::AsBytes(Contents(path))));
}

// A file URL with every byte outside the unreserved set and "/" escaped.
std::string URLOf(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      // High nibble first: a space, 0x20, gives '2' then '0'.
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

// The scratch folder of this program, inside the shared test folder.
const std::string& Scratch() {
  // Made once per program run, on first use.
  static const std::string folder = [] {
    const std::string f = World::Get().root + "/verify";
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

// One package per variant for the whole program; cases work on copies.
const std::string& PackageOf(Variant variant) {
  // Packages are built once per variant; std::map keeps returned references valid as later
  // variants are added.
  static std::map<Variant, std::string> built;
  auto it = built.find(variant);
  if (it == built.end()) {
    // The variant's number keeps each variant's file name distinct.
    const std::string name = "verify-" + std::to_string(static_cast<int>(variant)) + ".pkg";
    it = built.emplace(variant, World::Get().Build(name, variant)).first;
  }
  return it->second;
}

// An executable shell script in the scratch folder.
std::string Script(const std::string& name, const std::string& body) {
  const std::string path = Scratch() + "/" + name;
  // An existing script is returned unchanged, so a name must always go with the same body; each
  // case's script has a name of its own.
  if (!fs::exists(path)) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms(0755));
  }
  return path;
}

// The real stand-in, run after `before` (shell text; $2 or $5 is the package's path).
std::string Wrapped(const std::string& name, bool pkgutil, const std::string& before) {
  const World& w = World::Get();
  // The shell runs `before`, then execs the real tool with the same arguments: with pkgutil's
  // "--check-signature PATH" the path is $2, with spctl's "--assess --type install --verbose=4
  // PATH" it is $5.
  return Script(name, before + "\nexec " + (pkgutil ? w.pkgutil : w.spctl) + " \"$@\"\n");
}

int OpenDescriptors() {
  int n = 0;
  // The listing's own descriptor is counted too; it is the same on each call, so only a difference
  // between two calls matters.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// One verification's package, record and tools.
struct Trial {
  std::string dir, path;
  nlohmann::json installer;
  PackageTools tools;
};

Trial Prepare(const std::string& label, Variant variant) {
  Trial run;
  run.dir = Scratch() + "/" + label;
  // Clears whatever an earlier run left under the same label.
  fs::remove_all(run.dir);
  fs::create_directories(run.dir);
  run.path = run.dir + "/package.pkg";
  // Each trial works on its own copy, so renaming, linking or deleting it leaves the cached
  // package as built.
  fs::copy_file(PackageOf(variant), run.path);
  // The strict rules refuse a file that others can read, as the Mode0644 case shows, so the copy
  // starts at 0600.
  fs::permissions(run.path, fs::perms(0600));
  // A record that matches the copy: its size, its digest and the identity and team under which the
  // Good package passes.
  run.installer = {
      {"kind", "macos_pkg"},
      {"download_url", "https://downloads.qvtalvern.example/installers/qv-talvern.pkg"},
      {"size", fs::file_size(run.path)},
      {"sha256", DigestOfFile(run.path)},
      {"signature",
       {{"scheme", "developer_id_installer"},
        {"identity", pkg::kVendorInstallerIdentity},
        {"team_id", pkg::kVendorTeam},
        {"notarized", true},
        {"stapled", true}}},
  };
  const World& w = World::Get();
  // World's tools with default limits; cases may swap either tool or the limits.
  run.tools = PackageTools{w.pkgutil, w.spctl, ToolLimits{}};
  return run;
}

// Moves the package to `name` in its folder; the record still matches it.
void Rename(Trial& run, const std::string& name) {
  const std::string to = run.dir + "/" + name;
  // rename keeps the inode and the bytes, so the record's size and digest still match.
  fs::rename(run.path, to);
  run.path = to;
}

std::string StrictCode(const Trial& run) {
  try {
    // true selects the strict file rules; a pass must also return exactly kVerified.
    const nlohmann::json result = PackageVerifier(run.tools).VerifyPKG(run.path, run.installer, true);
    EXPECT_EQ(result.dump(), kVerified);
    return "";
  } catch (const Failure& failure) {
    return failure.code();
  }
}

struct Freed {
  // The exported function's strings are released with free, as the C caller does.
  void operator()(char* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, Freed>;

// The exported function's code ("" when it passed), checking the shape of its answer.
std::string ExportedCode(const std::string& url, const std::string& installer) {
  // A start value other than NULL, so the checks below see whether the call wrote the failure
  // out-parameter: NULL on a pass, a code on a failure.
  char* failure = reinterpret_cast<char*>(1);
  CText result(QVVerifyInstallerPKG(url.c_str(), installer.c_str(), &failure));
  CText code(failure);
  // A pass carries a result and no code; a failure carries a code and no result.
  if (result) {
    EXPECT_EQ(code, nullptr);
    EXPECT_EQ(std::string(result.get()), kVerified);
    return "";
  }
  EXPECT_NE(code, nullptr);
  return code ? code.get() : "(no code)";
}

std::string ExportedCode(const Trial& run) {
  // The exported function takes its tools from SystemPackageTools, so the trial's tools go there
  // first.
  gSystemTools = run.tools;
  return ExportedCode(URLOf(run.path), run.installer.dump());
}

struct Case {
  std::string name;
  Variant variant;
  std::function<void(Trial&)> arrange;  // changes the record, the file or the tools
  std::string strict;                 // VerifyPKG's code with the strict rules; "" passes
  std::string exported;               // QVVerifyInstallerPKG's code
};

// Lets gtest show a case by its name in failure messages.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

void Nothing(Trial&) {}

std::function<void(Trial&)> Signature(const std::string& key, nlohmann::json value) {
  // Sets one key inside the record's "signature" object; key and value are captured by copy.
  return [key, value](Trial& run) { run.installer["signature"][key] = value; };
}

std::function<void(Trial&)> Field(const std::string& key, nlohmann::json value) {
  return [key, value](Trial& run) { run.installer[key] = value; };
}

const std::string kOtherIdentity = pkg::kOtherInstallerIdentity;

std::vector<Case> Cases() {
  // Short names for the codes that recur in the table below.
  const std::string P = "PUBLISHER_OR_TIMESTAMP_REJECTED";
  const std::string S = "SIGNATURE_REJECTED";
  const std::string U = "UNSAFE_STAGING";
  std::vector<Case> cases = {
      // What the system's tools say about each kind of package.
      {"Good", Variant::Good, Nothing, "", ""},
      {"Unsigned", Variant::Unsigned, Nothing, S, S},
      {"Tampered", Variant::Tampered, Nothing, S, S},
      {"TamperedTable", Variant::TamperedTable, Nothing, S, S},
      {"Untrusted", Variant::Untrusted, Nothing, S, S},
      {"ExpiredWithoutTimestamp", Variant::Expired, Nothing, S, S},
      {"ExpiredWithTimestamp", Variant::ExpiredTimestamped, Nothing, "", ""},
      {"OtherPublisher", Variant::OtherPublisher, Nothing, P, P},
      {"NoTimestamp", Variant::NoTimestamp, Nothing, P, P},
      {"NoTicket", Variant::NoTicket, Nothing, "NOTARIZATION_UNCONFIRMED", "NOTARIZATION_UNCONFIRMED"},
      {"ForeignTicket", Variant::ForeignTicket, Nothing, "NOTARIZATION_UNCONFIRMED", "NOTARIZATION_UNCONFIRMED"},
      {"RevokedTicket", Variant::RevokedTicket, Nothing, "GATEKEEPER_REJECTED", "GATEKEEPER_REJECTED"},

      // The offer's fields, judged before the file is touched.
      {"RecordNotADictionary", Variant::Good, [](Trial& r) { r.installer = nlohmann::json::array(); }, "INVALID_OFFER",
       "INVALID_OFFER"},
      {"KindOther", Variant::Good, Field("kind", "macos_dmg"), "INVALID_OFFER", "INVALID_OFFER"},
      {"KindMissing", Variant::Good, [](Trial& r) { r.installer.erase("kind"); }, "INVALID_OFFER", "INVALID_OFFER"},
      {"DigestUpperCase", Variant::Good,
       [](Trial& r) {
         // The same digest in upper-case letters: refused although it names the same bytes.
         std::string d = r.installer["sha256"];
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r.installer["sha256"] = d;
       },
       "INVALID_OFFER", "INVALID_OFFER"},
      {"DigestWithNewline", Variant::Good,
       [](Trial& r) { r.installer["sha256"] = r.installer["sha256"].get<std::string>() + "\n"; }, "INVALID_OFFER",
       "INVALID_OFFER"},
      {"DigestShort", Variant::Good,
       [](Trial& r) { r.installer["sha256"] = r.installer["sha256"].get<std::string>().substr(1); }, "INVALID_OFFER",
       "INVALID_OFFER"},
      {"SizeAsText", Variant::Good,
       [](Trial& r) { r.installer["size"] = std::to_string(r.installer["size"].get<std::uint64_t>()); },
       "INVALID_OFFER", "INVALID_OFFER"},
      {"SizeLargestPassesTheOfferCheck", Variant::Good, Field("size", 536870912), "SIZE_MISMATCH", "SIZE_MISMATCH"},
      {"SizeOneOverTheLargest", Variant::Good, Field("size", 536870913), "INVALID_OFFER", "INVALID_OFFER"},
      {"OfferJudgedBeforeTheFile", Variant::Good,
       [](Trial& r) {
         // The size is refused and the file is gone: INVALID_OFFER rather than UNSAFE_STAGING
         // shows the record is judged first.
         r.installer["size"] = 536870913;
         fs::remove(r.path);
       },
       "INVALID_OFFER", "INVALID_OFFER"},

      // The signature policy.
      {"SignatureSixthKey", Variant::Good, Signature("platform", "macos"), "INVALID_REQUEST", "INVALID_REQUEST"},
      {"SignatureKeyMissing", Variant::Good, [](Trial& r) { r.installer["signature"].erase("stapled"); },
       "INVALID_REQUEST", "INVALID_REQUEST"},
      {"SignatureNotADictionary", Variant::Good, Field("signature", "developer_id_installer"), "INVALID_REQUEST",
       "INVALID_REQUEST"},
      {"StapledFalse", Variant::Good, Signature("stapled", false), "SIGNATURE_POLICY_REJECTED",
       "SIGNATURE_POLICY_REJECTED"},
      {"NotarizedFalse", Variant::Good, Signature("notarized", false), "SIGNATURE_POLICY_REJECTED",
       "SIGNATURE_POLICY_REJECTED"},
      {"NotarizedAsNumber", Variant::Good, Signature("notarized", 1), "SIGNATURE_POLICY_REJECTED",
       "SIGNATURE_POLICY_REJECTED"},
      {"IdentityOfAnotherPublisher", Variant::Good, Signature("identity", kOtherIdentity),
       "SIGNATURE_POLICY_REJECTED", "SIGNATURE_POLICY_REJECTED"},
      {"TeamOther", Variant::Good, Signature("team_id", "K4PL7MN2QX"), "SIGNATURE_POLICY_REJECTED",
       "SIGNATURE_POLICY_REJECTED"},
      {"SchemeOther", Variant::Good, Signature("scheme", "developer_id_application"), "SIGNATURE_POLICY_REJECTED",
       "SIGNATURE_POLICY_REJECTED"},

      // The file at the path.
      {"SymbolicLink", Variant::Good,
       [](Trial& r) {
         // The link, relative to its folder, takes the package's old name and points at the
         // renamed file, whose bytes still match the record.
         const std::string link = r.path;
         Rename(r, "real.pkg");
         fs::create_symlink("real.pkg", link);
         r.path = link;
       },
       U, U},
      {"SecondHardLink", Variant::Good, [](Trial& r) { fs::create_hard_link(r.path, r.dir + "/second.pkg"); }, U, U},
      {"Missing", Variant::Good, [](Trial& r) { fs::remove(r.path); }, U, U},
      {"Directory", Variant::Good,
       [](Trial& r) {
         fs::remove(r.path);
         fs::create_directory(r.path);
       },
       U, U},
      {"NamedPipeDoesNotBlock", Variant::Good,
       [](Trial& r) {
         fs::remove(r.path);
         // Opening a FIFO for reading waits for a writer, so this case expects a refusal and not a
         // hang.
         ASSERT_EQ(::mkfifo(r.path.c_str(), 0600), 0);
       },
       U, U},
      {"Mode0644", Variant::Good, [](Trial& r) { fs::permissions(r.path, fs::perms(0644)); }, U, ""},
      {"SizeOneMore", Variant::Good,
       [](Trial& r) { r.installer["size"] = r.installer["size"].get<std::uint64_t>() + 1; }, "SIZE_MISMATCH",
       "SIZE_MISMATCH"},
      {"SizeWithAFraction", Variant::Good,
       [](Trial& r) { r.installer["size"] = static_cast<double>(r.installer["size"].get<std::uint64_t>()) + 0.5; },
       "SIZE_MISMATCH", "SIZE_MISMATCH"},
      {"SizeAsAWholeFloat", Variant::Good,
       [](Trial& r) { r.installer["size"] = static_cast<double>(r.installer["size"].get<std::uint64_t>()); }, "", ""},
      {"DigestOfOtherBytes", Variant::Good, Field("sha256", std::string(64, '0')), "HASH_MISMATCH", "HASH_MISMATCH"},
      {"NameWithBlanksAndSigns", Variant::Good, [](Trial& r) { Rename(r, "QV TALVERN 1.1 (=50%) é.pkg"); }, "", ""},

      // Answers of the tools that must not count: a package's name echoed into them.
      {"NameSupplyingTheNotarizationLine", Variant::NoTicket,
       [](Trial& r) { Rename(r, "Notarization: trusted by the Apple notary service"); }, "NOTARIZATION_UNCONFIRMED",
       "NOTARIZATION_UNCONFIRMED"},
      {"NameSupplyingThePublisherLine", Variant::OtherPublisher,
       [](Trial& r) { Rename(r, std::string("x\n    1. ") + pkg::kVendorInstallerIdentity + "\ny.pkg"); }, U, U},
      {"NameWithALineSeparator", Variant::Good, [](Trial& r) { Rename(r, "a\xe2\x80\xa8z.pkg"); }, U, U},
      {"NameSupplyingTheAssessmentSource", Variant::Good,
       [](Trial& r) {
         // The last path component reads as the source line of an accepted notarized package, and
         // the script below echoes the path into its output.
         Rename(r, "source=Notarized Developer ID");
         // An assessment that accepts without notarization, as older systems did.
         r.tools.spctl = Script("spctl-unnotarized", "echo \"$5: accepted\" >&2\n"
                                                     "echo 'source=Unnotarized Developer ID' >&2\n");
       },
       "GATEKEEPER_REJECTED", "GATEKEEPER_REJECTED"},

      // Other answers of the tools.
      {"OlderStatusLineTrustedByMacOS", Variant::Good,
       [](Trial& r) {
         // sed rewrites the Status line into an older wording, which must still count as signed.
         r.tools.pkgutil = Script("pkgutil-macos", World::Get().pkgutil +
                                                       " \"$@\" | sed 's/Status: .*/Status: signed by a certificate "
                                                       "trusted by macOS/'\n");
       },
       "", ""},
      {"OlderStatusLineTrustedByMacOSX", Variant::Good,
       [](Trial& r) {
         r.tools.pkgutil = Script("pkgutil-macosx", World::Get().pkgutil +
                                                        " \"$@\" | sed 's/Status: .*/Status: signed by a certificate "
                                                        "trusted by Mac OS X/'\n");
       },
       "", ""},
      {"GoodAnswerButFailingStatus", Variant::Good,
       [](Trial& r) { r.tools.pkgutil = Script("pkgutil-exit1", World::Get().pkgutil + " \"$@\"\nexit 1\n"); }, S, S},
      {"PkgutilMissing", Variant::Good, [](Trial& r) { r.tools.pkgutil = r.dir + "/no-pkgutil"; },
       "NATIVE_VERIFIER_UNAVAILABLE", "NATIVE_VERIFIER_UNAVAILABLE"},
      {"PkgutilAnswersNonUtf8", Variant::Good,
       [](Trial& r) { r.tools.pkgutil = Script("pkgutil-latin1", "printf 'Status: \\351\\n'\n"); },
       "NATIVE_VERIFIER_OUTPUT", "NATIVE_VERIFIER_OUTPUT"},
      {"SpctlHangs", Variant::Good,
       [](Trial& r) {
         r.tools.spctl = Script("spctl-hang", "exec sleep 600\n");
         r.tools.limits = ToolLimits{0.5, 0.5, 1048576};
       },
       "NATIVE_VERIFIER_TIMEOUT", "NATIVE_VERIFIER_TIMEOUT"},

      // The file replaced or changed while the tools look at it.
      {"SwappedForACopyDuringPkgutil", Variant::Good,
       [](Trial& r) {
         // cp -p and mv put a file with the same bytes and times at the path while pkgutil runs,
         // differing in its inode; exit 99 ends the case if the swap itself fails.
         r.tools.pkgutil = Wrapped("pkgutil-swap", true, "/bin/cp -p \"$2\" \"$2.copy\" && /bin/mv -f \"$2.copy\" \"$2\" || exit 99");
       },
       "FILE_CHANGED", "FILE_CHANGED"},
      {"TouchedDuringSpctl", Variant::Good,
       [](Trial& r) { r.tools.spctl = Wrapped("spctl-touch", false, "/usr/bin/touch \"$5\" || exit 99"); },
       "FILE_CHANGED", "FILE_CHANGED"},
  };
  return cases;
}

class VerifyPKGCases : public ::testing::TestWithParam<Case> {};

// Each case runs twice, on a fresh copy each time: through VerifyPKG with the strict rules, then
// through the exported function.
TEST_P(VerifyPKGCases, StrictAndExported) {
  const Case& c = GetParam();
  {
    // Separate labels give each run its own folder, since arrange may rename, link or delete the
    // file.
    Trial run = Prepare(c.name + "-strict", c.variant);
    c.arrange(run);
    // Counted after arrange, so only descriptors the verification leaves open show up.
    const int descriptors = OpenDescriptors();
    EXPECT_EQ(StrictCode(run), c.strict) << "VerifyPKG, strict";
    EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor stayed open";
  }
  {
    Trial run = Prepare(c.name + "-exported", c.variant);
    c.arrange(run);
    const int descriptors = OpenDescriptors();
    EXPECT_EQ(ExportedCode(run), c.exported) << "QVVerifyInstallerPKG";
    EXPECT_EQ(OpenDescriptors(), descriptors) << "a descriptor stayed open";
  }
}

// Tests are named by Case::name, which must therefore stay unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Packages, VerifyPKGCases, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(VerifyPKG, AVerifiedPackageAndItsFolderAreLeftAsTheyWere) {
  Trial run = Prepare("untouched", Variant::Good);
  struct stat before {};
  // lstat describes the path itself, not the target of a link.
  ASSERT_EQ(::lstat(run.path.c_str(), &before), 0);
  const std::string bytes = Contents(run.path);
  EXPECT_EQ(StrictCode(run), "");
  struct stat after {};
  ASSERT_EQ(::lstat(run.path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // ctime also moves on chmod, chown and new links, so comparing it catches metadata changes the
  // other fields miss.
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(Contents(run.path), bytes);
  // A single entry: the verification leaves no other file in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(run.dir), fs::directory_iterator()), 1);
}

TEST(VerifyPKG, TheFreeFunctionUsesTheSystemToolsAndTheStrictFlag) {
  Trial run = Prepare("free", Variant::Good);
  gSystemTools = run.tools;
  // The free function runs with the tools from SystemPackageTools; its third argument selects the
  // strict rules.
  EXPECT_EQ(VerifyPKG(run.path, run.installer, true).dump(), kVerified);
  fs::permissions(run.path, fs::perms(0644));
  EXPECT_EQ(VerifyPKG(run.path, run.installer, false).dump(), kVerified);
  try {
    (void)VerifyPKG(run.path, run.installer, true);
    ADD_FAILURE() << "a file of mode 0644 passed the strict rules";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code(), "UNSAFE_STAGING");
  }
  // A missing spctl fails even without the strict rules, so the assessment is never skipped.
  gSystemTools.spctl = run.dir + "/no-spctl";
  try {
    (void)VerifyPKG(run.path, run.installer, false);
    ADD_FAILURE() << "passed without an assessment";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.code(), "NATIVE_VERIFIER_UNAVAILABLE");
  }
}

// The strict rules compare the file's owner with the real user; only root can give a
// file to somebody else.
TEST(VerifyPKG, AFileOfAnotherOwnerFailsOnlyTheStrictRules) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  Trial run = Prepare("owner", Variant::Good);
  // getuid() + 4242 is merely some other user; a gid of -1 leaves the group unchanged.
  ASSERT_EQ(::chown(run.path.c_str(), ::getuid() + 4242, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(StrictCode(run), "UNSAFE_STAGING");
  // The exported function applies no strict rules, so the foreign owner passes there.
  EXPECT_EQ(ExportedCode(run), "");
}

TEST(QVVerifyInstallerPKG, FileURLForms) {
  Trial run = Prepare("urls", Variant::Good);
  gSystemTools = run.tools;
  const std::string record = run.installer.dump();
  const std::string url = URLOf(run.path);
  const std::string tail = url.substr(7);  // "/...", escaped
  // Host "localhost" and an upper-case scheme pass; a plain path, another host or scheme, a query,
  // a fragment, an escaped NUL, a cut-short or non-hex escape, "file:" without "//" and an empty
  // text are refused.
  struct {
    std::string url;
    std::string code;
  } cases[] = {
      {url, ""},
      {"file://localhost" + tail, ""},
      {"FILE://" + tail, ""},
      {run.path, "UNSAFE_STAGING"},  // a path is no URL
      {"file://otherhost" + tail, "UNSAFE_STAGING"},
      {"https://localhost" + tail, "UNSAFE_STAGING"},
      {url + "?x=1", "UNSAFE_STAGING"},
      {url + "#x", "UNSAFE_STAGING"},
      {url + "%00", "UNSAFE_STAGING"},
      {url.substr(0, url.size() - 1) + "%6", "UNSAFE_STAGING"},
      {url.substr(0, url.size() - 1) + "%6g", "UNSAFE_STAGING"},
      {"file:" + tail, "UNSAFE_STAGING"},
      {"", "UNSAFE_STAGING"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExportedCode(c.url, record), c.code) << c.url;
  // The last letter escaped: decoded to the same path.
  const std::string last = url.substr(url.size() - 1);
  std::ostringstream escaped;
  // The URL ends in "package.pkg", so its last letter 'g', 0x67, becomes "%67".
  escaped << url.substr(0, url.size() - 1) << '%' << std::hex << static_cast<int>(last[0]);
  EXPECT_EQ(ExportedCode(escaped.str(), record), "");
}

TEST(QVVerifyInstallerPKG, RecordTextsThatAreNoDictionary) {
  Trial run = Prepare("texts", Variant::Good);
  gSystemTools = run.tools;
  const std::string url = URLOf(run.path);
  // Empty text, a cut-short object, null, an array, a string, and an object followed by more text:
  // none is a single JSON object.
  for (const std::string text : {"", "{", "null", "[]", "\"macos_pkg\"", "{\"kind\":\"macos_pkg\"} x"})
    EXPECT_EQ(ExportedCode(url, text), "INVALID_OFFER") << text;
  char* failure = nullptr;
  // A NULL record is refused like a malformed one, with the code set.
  EXPECT_EQ(QVVerifyInstallerPKG(url.c_str(), nullptr, &failure), nullptr);
  CText code(failure);
  ASSERT_NE(code, nullptr);
  EXPECT_STREQ(code.get(), "INVALID_OFFER");
  // The failure's code may be left out; the answer stays NULL.
  EXPECT_EQ(QVVerifyInstallerPKG(nullptr, run.installer.dump().c_str(), nullptr), nullptr);
  // A pass needs no out-parameter and still returns its result.
  CText passed(QVVerifyInstallerPKG(url.c_str(), run.installer.dump().c_str(), nullptr));
  ASSERT_NE(passed, nullptr);
  EXPECT_EQ(std::string(passed.get()), kVerified);
}

}  // namespace
}  // namespace qv::downloads
