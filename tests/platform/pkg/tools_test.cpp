/*
 * Runs the pkgutil and spctl tools built for tests against a package built in each variant by the
 * shared World, and checks their exact output, their exit status and the code a verification
 * derives from them. CodeFromAnswers repeats that verification. It checks the signature status,
 * then the publisher and timestamp lines, then the notarization line, then spctl's answer, and the
 * first that fails names the code. Further tests cover the chain and timestamp printed for a good
 * package, trust coming from each tool's own sysroot, bad command lines, and byte flips across the
 * signed part.
 */
#include "platform/pkg/crypto.h"
#include "platform/pkg/xar.h"

#include "tests/platform/pkg/pkg_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <fstream>
#include <regex>

namespace qv::pkg {
namespace {

using test::RunTool;
using test::World;

// pkgutil's output must contain one of these lines; any one is enough.
const std::vector<std::string> kAcceptedStatus = {
    "Status: signed by a developer certificate issued by Apple for distribution",
    "Status: signed by a certificate trusted by macOS",
    "Status: signed by a certificate trusted by Mac OS X",
};

bool Search(const std::string& pattern, const std::string& text) {
  // multiline makes ^ and $ match at each line's start and end, so a pattern can pin one line
  // inside the whole output.
  return std::regex_search(text, std::regex(pattern, std::regex::ECMAScript | std::regex::multiline));
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The code that the download unit's verification derives from the two tools'
// answers, read exactly as it reads them; empty when both answers pass.
std::string CodeFromAnswers(const test::Ran& pkgutil, const test::Ran& spctl) {
  bool status = false;
  for (const std::string& line : kAcceptedStatus) status = status || pkgutil.output.find(line) != std::string::npos;
  // A nonzero status or no accepted line gives SIGNATURE_REJECTED before anything else is looked
  // at.
  if (pkgutil.status != 0 || !status) return "SIGNATURE_REJECTED";
  // A numbered first line holding exactly the installer identity, with only whitespace around it,
  // and a trusted-timestamp line with some text must both be present; missing either gives the
  // same code.
  if (!Search("^\\s*1\\.\\s+" + Escaped(kVendorInstallerIdentity) + "\\s*$", pkgutil.output) ||
      !Search("^\\s*Signed with a trusted timestamp on:\\s+[^\\r\\n]+$", pkgutil.output))
    return "PUBLISHER_OR_TIMESTAMP_REJECTED";
  if (pkgutil.output.find("Notarization: trusted by the Apple notary service") == std::string::npos)
    return "NOTARIZATION_UNCONFIRMED";
  // spctl must both exit 0 and name the notarized source; reaching the end means every check
  // passed.
  if (spctl.status != 0 || spctl.output.find("source=Notarized Developer ID") == std::string::npos)
    return "GATEKEEPER_REJECTED";
  return "";
}

struct Expectation {
  Variant variant;
  int pkgutilStatus;
  const char* statusLine;  // as printed after "   "
  int spctlStatus;
  const char* spctlSource;
  const char* code;  // what the verification makes of the answers
};

TEST(PkgTools, EachVariantGetsItsAnswerAndOnlyTheGoodOnesPass) {
  const World& w = World::Get();
  const char* accepted = "Status: signed by a developer certificate issued by Apple for distribution";
  // Per this table, ExpiredTimestamped passes while Expired fails at the signature. OtherPublisher
  // and NoTimestamp satisfy both tools yet fail the publisher or timestamp check, and
  // RevokedTicket satisfies pkgutil but not spctl.
  const Expectation table[] = {
      {Variant::Good, 0, accepted, 0, "source=Notarized Developer ID", ""},
      {Variant::ExpiredTimestamped, 0, accepted, 0, "source=Notarized Developer ID", ""},
      {Variant::Unsigned, 1, "Status: no signature", 3, "source=no usable signature", "SIGNATURE_REJECTED"},
      {Variant::Tampered, 1, "Status: package is invalid (checksum did not verify)", 3, "source=Invalid Package",
       "SIGNATURE_REJECTED"},
      {Variant::TamperedTable, 1, "Status: package is invalid (checksum did not verify)", 3,
       "source=Invalid Package", "SIGNATURE_REJECTED"},
      {Variant::Untrusted, 1, "Status: signed by untrusted certificate", 3, "source=no usable signature",
       "SIGNATURE_REJECTED"},
      {Variant::Expired, 1, "Status: signed by a certificate that has since expired", 3,
       "source=no usable signature", "SIGNATURE_REJECTED"},
      {Variant::OtherPublisher, 0, accepted, 0, "source=Notarized Developer ID", "PUBLISHER_OR_TIMESTAMP_REJECTED"},
      {Variant::NoTimestamp, 0, accepted, 0, "source=Notarized Developer ID", "PUBLISHER_OR_TIMESTAMP_REJECTED"},
      {Variant::NoTicket, 0, accepted, 3, "source=Unnotarized Developer ID", "NOTARIZATION_UNCONFIRMED"},
      {Variant::ForeignTicket, 0, accepted, 3, "source=Unnotarized Developer ID", "NOTARIZATION_UNCONFIRMED"},
      {Variant::RevokedTicket, 0, accepted, 3, "source=Notarization Revoked", "GATEKEEPER_REJECTED"},
  };
  for (const Expectation& e : table) {
    // Each variant is built into its own file, named by the variant's integer value.
    const std::string path = w.Build("tool-" + std::to_string(static_cast<int>(e.variant)) + ".pkg", e.variant);
    const test::Ran pkgutil = RunTool({w.pkgutil, "--check-signature", path});
    const test::Ran spctl = RunTool({w.spctl, "--assess", "--type", "install", "--verbose=4", path});
    SCOPED_TRACE(pkgutil.output + spctl.output);
    const std::string name = path.substr(path.rfind('/') + 1);
    // rfind(text, 0) == 0 tests that the output starts with text: the file name in quotes, then
    // the status line indented by three spaces.
    EXPECT_EQ(pkgutil.output.rfind("Package \"" + name + "\":\n   " + e.statusLine + "\n", 0), 0u);
    EXPECT_EQ(pkgutil.status, e.pkgutilStatus);
    EXPECT_EQ(spctl.status, e.spctlStatus);
    // The verdict word follows spctl's exit status, and the source line must come right after it.
    const std::string verdict = spctl.status == 0 ? ": accepted\n" : ": rejected\n";
    EXPECT_EQ(spctl.output.rfind(path + verdict + e.spctlSource + "\n", 0), 0u);
    EXPECT_EQ(CodeFromAnswers(pkgutil, spctl), e.code);
  }
}

TEST(PkgTools, GoodAnswerNamesTheChainTimestampAndOrigin) {
  const World& w = World::Get();
  const std::string path = w.Build("named.pkg", Variant::Good);
  const test::Ran pkgutil = RunTool({w.pkgutil, "--check-signature", path});
  // Chain lines are indented four spaces and numbered from the signing certificate up to the root,
  // and the timestamp is printed with a +0000 offset.
  EXPECT_TRUE(Search("^    1\\. " + Escaped(kVendorInstallerIdentity) + "$", pkgutil.output)) << pkgutil.output;
  EXPECT_TRUE(Search("^    2\\. QV Test Developer ID Certification Authority$", pkgutil.output));
  EXPECT_TRUE(Search("^    3\\. QV Test Root CA$", pkgutil.output));
  EXPECT_TRUE(Search("^   Signed with a trusted timestamp on: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000$",
                     pkgutil.output));
  const test::Ran spctl = RunTool({w.spctl, "--assess", "--type", "install", "--verbose=4", path});
  // The whole spctl answer is three lines: verdict, source, and an origin naming the installer
  // identity.
  EXPECT_EQ(spctl.output, path + ": accepted\nsource=Notarized Developer ID\norigin=" +
                              std::string(kVendorInstallerIdentity) + "\n");
}

TEST(PkgTools, TheLongIdentityKeepsAllItsCharacters) {
  const std::string identity = kVendorInstallerIdentity;
  // The identity is 67 characters, and the certificate's common name must match it in full.
  EXPECT_EQ(identity.size(), 67u);
  EXPECT_EQ(CommonName(LoadCert(World::Get().pki + "/vendor-installer.pem").get()), identity);
}

TEST(PkgTools, TrustComesFromTheToolsOwnSysroot) {
  const World& w = World::Get();
  const std::string other = w.root + "/other";
  std::filesystem::create_directories(other + "/pki");
  std::filesystem::create_directories(other + "/sysroot/usr/sbin");
  // A second PKI is made for this other sysroot only, and copies of the same tools are placed
  // there.
  MakeTestPki(other + "/pki", PlatformFolderOf(other + "/sysroot"));
  std::filesystem::copy_file(w.pkgutil, other + "/sysroot/usr/sbin/pkgutil");
  std::filesystem::copy_file(w.spctl, other + "/sysroot/usr/sbin/spctl");
  // The package is still signed from the world's PKI, so the tools in the other sysroot call it
  // untrusted, and spctl exits 3.
  const std::string path = w.Build("elsewhere.pkg", Variant::Good);
  const test::Ran pkgutil = RunTool({other + "/sysroot/usr/sbin/pkgutil", "--check-signature", path});
  EXPECT_NE(pkgutil.output.find("Status: signed by untrusted certificate"), std::string::npos) << pkgutil.output;
  EXPECT_EQ(pkgutil.status, 1);
  EXPECT_EQ(RunTool({other + "/sysroot/usr/sbin/spctl", "--assess", "--type", "install", path}).status, 3);
}

TEST(PkgTools, MissingFilesAndWrongCommandLinesFail) {
  const World& w = World::Get();
  const std::string missing = w.root + "/missing.pkg";
  EXPECT_NE(RunTool({w.pkgutil, "--check-signature", missing}).status, 0);
  EXPECT_NE(RunTool({w.spctl, "--assess", "--type", "install", missing}).status, 0);
  const std::string good = w.Build("cli.pkg", Variant::Good);
  EXPECT_NE(RunTool({w.pkgutil, "--check-signatures", good}).status, 0);
  EXPECT_NE(RunTool({w.pkgutil, "--check-signature"}).status, 0);
  EXPECT_NE(RunTool({w.spctl, "--assess", "--type", "execute", good}).status, 0);
  EXPECT_NE(RunTool({w.spctl, "--type", "install", good}).status, 0);
  // The short forms -a, -t and -v are accepted; the other command lines misspell or drop an
  // option, name another type, or point at a missing file or a folder.
  EXPECT_EQ(RunTool({w.spctl, "-a", "-t", "install", "-v", good}).status, 0);
  EXPECT_NE(RunTool({w.pkgutil, "--check-signature", w.root}).status, 0);  // a folder
}

TEST(PkgTools, AByteFlippedAnywhereInTheSignedPartIsRefused) {
  const World& w = World::Get();
  const std::string path = w.Build("flip.pkg", Variant::Good);
  const std::string original = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  // Header, table, checksum, signature, token and every file: spread over the whole
  // signed archive. The stapled ticket after the heap is a CMS object of its own,
  // judged by its signed statement (the ticket variants); like any CMS object it
  // has fields that no signature covers (the digest algorithm set, the outer
  // algorithm of an enclosed certificate), so a flip there may change nothing.
  // It is a DER sequence with a two-byte length that ends the file.
  const std::uint64_t tableLength = [&] {
    std::uint64_t n = 0;
    // Reads bytes 8 to 15 as one big-endian 64-bit number, the table length from the xar header.
    for (int i = 8; i < 16; ++i) n = (n << 8) | static_cast<unsigned char>(original[static_cast<std::size_t>(i)]);
    return n;
  }();
  std::size_t signedEnd = original.size();
  // Scans from past the 28-byte header and the table for the first DER sequence whose two-byte
  // length runs exactly to the end of the file; the stapled ticket starts there, and the signed
  // part ends there.
  for (std::size_t s = 28 + tableLength; s + 4 <= original.size(); ++s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(original[i]); };
    if (byte(s) == 0x30 && byte(s + 1) == 0x82 && s + 4 + (byte(s + 2) << 8 | byte(s + 3)) == original.size()) {
      signedEnd = s;
      break;
    }
  }
  ASSERT_LT(signedEnd, original.size()) << "no stapled ticket found";
  // Positions step by signedEnd / 23 from byte 0, so about two dozen bytes spread up to the ticket
  // are each flipped alone in a fresh copy.
  for (std::size_t at = 0; at < signedEnd; at += signedEnd / 23) {
    std::string bytes = original;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    const std::string flipped = w.root + "/flipped.pkg";
    // Every flipped copy overwrites the same file, and both tools judge it before the next flip.
    std::ofstream(flipped, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<long>(bytes.size()));
    // The token is not covered by the signature (it is made over it): a flip there
    // loses the trusted timestamp, which the verification refuses just the same.
    EXPECT_NE(CodeFromAnswers(RunTool({w.pkgutil, "--check-signature", flipped}),
                              RunTool({w.spctl, "--assess", "--type", "install", flipped})),
              "")
        << "byte " << at;
  }
}

}  // namespace
}  // namespace qv::pkg
