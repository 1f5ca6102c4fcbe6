/*
 * Tests the code-signing checks on ELF files and bundles made by the shared World fixture: each
 * table case signs a sample, changes it in one way and expects one status from CheckPath. Further
 * tests cover requirement parsing, verifier flags, the anchor file's ownership rules, signing
 * information and its cdhash, what Sign refuses, processes checked by pid, byte-by-byte damage to
 * the block and the ELF headers, the directory and seal encodings, and the command-line tool.
 * Helpers read, flip, resize and patch files in little-endian order, and Running and RunTool start
 * child processes with posix_spawn over pipes. Every test takes fresh copies through SignedFile,
 * SignedBundle or Folder, so none changes another's files.
 */
#include "platform/codesign/code.h"
#include "platform/codesign/format.h"
#include "platform/codesign/sign.h"
#include "tests/platform/codesign/codesign_fixture.h"
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// posix_spawn is handed the parent's environment through this POSIX global.
extern char** environ;

namespace qv::codesign::test {
namespace {

namespace pki = pkg::pki;

// The offset where the ELF image ends, which is where a signature block starts; on failure the
// expectation fails and 0 is returned.
std::uint64_t ImageEnd(const std::string& path) {
  const std::string bytes = World::Read(path);
  std::uint64_t end = 0;
  EXPECT_EQ(FindImageEnd(MemorySource(bytes), end), kStatusOK);
  return end;
}

// Toggles only the lowest bit, so the byte always changes and the file keeps its length; an offset
// at or past the end fails the test without writing.
void FlipAt(const std::string& path, std::uint64_t offset) {
  std::string bytes = World::Read(path);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
  World::Write(path, bytes);
}

// A negative delta cuts that many bytes off the end and a positive one appends zero bytes, for
// example -1 drops the block's last byte.
void Resize(const std::string& path, std::int64_t delta) {
  std::string bytes = World::Read(path);
  if (delta < 0) bytes.resize(bytes.size() - static_cast<std::size_t>(-delta));
  else bytes.append(static_cast<std::size_t>(delta), '\0');
  World::Write(path, bytes);
}

// Builds the requirement text from identifier and team and checks every architecture in strict
// mode, the way the table cases are judged.
OSStatus Check(const std::string& path, const std::string& identifier, const std::string& team) {
  return CheckPath(World::Get().Verifier(), path, RequirementText(identifier, team),
                   kCheckAllArchitectures | kStrictValidate);
}

std::string MainExecutable(const std::string& app) { return app + "/Contents/MacOS/" + kSampleName; }

// What is signed, how it is changed afterwards, what is required, what comes out.
struct Case {
  const char* name;
  bool bundle;
  const char* signer;
  std::function<void(const std::string& path)> change;
  const char* identifier;
  const char* team;
  OSStatus expected;
};

const std::function<void(const std::string&)> kUnchanged = [](const std::string&) {};

// Every case signs with the default identifier kVendorID, so the wrong_identifier cases differ
// only in what is required; an empty signer gives an unsigned copy.
std::vector<Case> Cases() {
  const std::string vendor = pkg::kVendorTeam;
  return {
      {"signed_file", false, pki::kVendorCode, kUnchanged, kVendorID, pkg::kVendorTeam, kStatusOK},
      {"host_maker_file", false, pki::kHostMakerCode, kUnchanged, kVendorID, pkg::kHostMakerTeam, kStatusOK},
      {"unsigned_file", false, "", kUnchanged, kVendorID, pkg::kVendorTeam, kStatusUnsigned},
      {"wrong_identifier", false, pki::kVendorCode, kUnchanged, "com.qvtalvern.installers.launcher",
       pkg::kVendorTeam, kStatusRequirementFailed},
      {"wrong_team_required", false, pki::kVendorCode, kUnchanged, kVendorID, pkg::kHostMakerTeam,
       kStatusRequirementFailed},
      {"foreign_team_signed", false, pki::kOtherCode, kUnchanged, kVendorID, pkg::kVendorTeam,
       kStatusRequirementFailed},
      {"foreign_anchor", false, pki::kUntrustedCode, kUnchanged, kVendorID, pkg::kVendorTeam,
       kStatusRequirementFailed},
      {"flipped_code_byte", false, pki::kVendorCode, [](const std::string& p) { FlipAt(p, 200); }, kVendorID,
       pkg::kVendorTeam, kStatusCodeModified},
      {"flipped_last_image_byte", false, pki::kVendorCode, [](const std::string& p) { FlipAt(p, ImageEnd(p) - 1); },
       kVendorID, pkg::kVendorTeam, kStatusCodeModified},
      // Byte 12 of the directory is inside the signing identifier.
      {"flipped_directory_byte", false, pki::kVendorCode,
       [](const std::string& p) { FlipAt(p, ImageEnd(p) + kBlockHeaderSize + 12); }, kVendorID, pkg::kVendorTeam,
       kStatusSignatureInvalid},
      {"flipped_block_magic", false, pki::kVendorCode, [](const std::string& p) { FlipAt(p, ImageEnd(p)); },
       kVendorID, pkg::kVendorTeam, kStatusBadFormat},
      // The last bytes of the CMS are its signature value.
      {"flipped_cms_byte", false, pki::kVendorCode,
       [](const std::string& p) { FlipAt(p, std::filesystem::file_size(p) - 1); }, kVendorID, pkg::kVendorTeam,
       kStatusSignatureInvalid},
      {"truncated_block", false, pki::kVendorCode, [](const std::string& p) { Resize(p, -1); }, kVendorID,
       pkg::kVendorTeam, kStatusBadFormat},
      {"bytes_after_block", false, pki::kVendorCode, [](const std::string& p) { Resize(p, 1); }, kVendorID,
       pkg::kVendorTeam, kStatusBadFormat},
      {"block_gone", false, pki::kVendorCode, [](const std::string& p) { std::filesystem::resize_file(p, ImageEnd(p)); },
       kVendorID, pkg::kVendorTeam, kStatusUnsigned},

      {"signed_bundle", true, pki::kVendorCode, kUnchanged, kVendorID, pkg::kVendorTeam, kStatusOK},
      {"bundle_wrong_identifier", true, pki::kVendorCode, kUnchanged, "com.qvtalvern.other", pkg::kVendorTeam,
       kStatusRequirementFailed},
      {"bundle_foreign_anchor", true, pki::kUntrustedCode, kUnchanged, kVendorID, pkg::kVendorTeam,
       kStatusRequirementFailed},
      {"bundle_code_byte", true, pki::kVendorCode, [](const std::string& p) { FlipAt(MainExecutable(p), 200); },
       kVendorID, pkg::kVendorTeam, kStatusCodeModified},
      {"changed_info_plist", true, pki::kVendorCode,
       [](const std::string& p) { World::Write(p + "/Contents/Info.plist", World::InfoPlist(kSampleName, "9.9.9")); },
       kVendorID, pkg::kVendorTeam, kStatusInfoPlistModified},
      {"added_resource", true, pki::kVendorCode,
       [](const std::string& p) { World::Write(p + "/Contents/Resources/extra.txt", "x"); }, kVendorID,
       pkg::kVendorTeam, kStatusResourceAdded},
      {"added_folder", true, pki::kVendorCode,
       [](const std::string& p) { std::filesystem::create_directory(p + "/Contents/Resources/empty"); }, kVendorID,
       pkg::kVendorTeam, kStatusResourceAdded},
      {"added_at_bundle_top", true, pki::kVendorCode, [](const std::string& p) { World::Write(p + "/README", "x"); },
       kVendorID, pkg::kVendorTeam, kStatusResourceAdded},
      {"removed_resource", true, pki::kVendorCode,
       [](const std::string& p) { std::filesystem::remove(p + "/Contents/Resources/nested/data.bin"); }, kVendorID,
       pkg::kVendorTeam, kStatusResourceMissing},
      {"modified_resource", true, pki::kVendorCode,
       [](const std::string& p) { World::Write(p + "/Contents/Resources/en.txt", "hellO\n"); }, kVendorID,
       pkg::kVendorTeam, kStatusResourceModified},
      {"resource_made_executable", true, pki::kVendorCode,
       [](const std::string& p) { ::chmod((p + "/Contents/Resources/en.txt").c_str(), 0755); }, kVendorID,
       pkg::kVendorTeam, kStatusResourceModified},
      {"retargeted_link", true, pki::kVendorCode,
       [](const std::string& p) {
         // The old link must go first, since create_symlink fails when the path already exists.
         std::filesystem::remove(p + "/Contents/Resources/default.txt");
         std::filesystem::create_symlink("nested/data.bin", p + "/Contents/Resources/default.txt");
       },
       kVendorID, pkg::kVendorTeam, kStatusResourceModified},
      {"executable_replaced_by_link", true, pki::kVendorCode,
       [](const std::string& p) {
         std::filesystem::rename(MainExecutable(p), p + "/Contents/Resources/moved");
         // The relative link resolves to the moved file, so the bytes reached are unchanged, yet a
         // main executable that is a link is refused as a bad bundle rather than as modified code.
         std::filesystem::create_symlink("../Resources/moved", MainExecutable(p));
       },
       kVendorID, pkg::kVendorTeam, kStatusBadBundle},
      {"unsigned_bundle", true, "", kUnchanged, kVendorID, pkg::kVendorTeam, kStatusUnsigned},
  };
}

// Gives failure messages the case's name instead of gtest's byte dump of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Refusals : public ::testing::TestWithParam<Case> {};

TEST_P(Refusals, EachChangeHasItsStatus) {
  const Case& c = GetParam();
  const World& world = World::Get();
  // The signer is passed on but the identifier is left to its default, kVendorID.
  const std::string path = c.bundle ? world.SignedBundle(c.signer) : world.SignedFile(c.signer);
  c.change(path);
  EXPECT_EQ(Check(path, c.identifier, c.team), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Codesign, Refusals, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Requirement, AcceptsExactlyTheOneForm) {
  std::optional<Requirement> r;
  ASSERT_EQ(RequirementCreateWithString(
                "identifier \"com.qvtalvern.plugin.helper\" and anchor apple generic and certificate "
                "leaf[subject.OU] = \"Q7TZ3KX2WM\"",
                r),
            kStatusOK);
  EXPECT_EQ(r->identifier, "com.qvtalvern.plugin.helper");
  EXPECT_EQ(r->team, "Q7TZ3KX2WM");
  // RequirementText builds this same form, so its output always parses back to the identifier and
  // team it was given.
  ASSERT_EQ(RequirementCreateWithString(RequirementText("Adobe.UnifiedPluginInstallerAgent", "JQ525L2MZD"), r),
            kStatusOK);
  EXPECT_EQ(r->identifier, "Adobe.UnifiedPluginInstallerAgent");

  const std::string good = RequirementText("a.b", "T1");
  // Each line differs from the accepted form by one thing: a clause missing or added, a doubled,
  // leading or trailing space, a keyword in another case or replaced, another field, an empty,
  // spaced, hyphenated or unquoted value, or a stray quote.
  const char* const refused[] = {
      "",
      "identifier \"a.b\"",
      "identifier \"a.b\" and anchor apple generic",
      "identifier \"a.b\"  and anchor apple generic and certificate leaf[subject.OU] = \"T1\"",
      "identifier \"a.b\" and anchor apple generic and certificate leaf[subject.OU] = \"T1\" ",
      " identifier \"a.b\" and anchor apple generic and certificate leaf[subject.OU] = \"T1\"",
      "identifier \"a.b\" AND anchor apple generic and certificate leaf[subject.OU] = \"T1\"",
      "identifier \"a.b\" and anchor apple and certificate leaf[subject.OU] = \"T1\"",
      "identifier \"a.b\" or anchor apple generic and certificate leaf[subject.OU] = \"T1\"",
      "identifier \"a.b\" and anchor apple generic and certificate leaf[subject.CN] = \"T1\"",
      "identifier \"\" and anchor apple generic and certificate leaf[subject.OU] = \"T1\"",
      "identifier \"a.b\" and anchor apple generic and certificate leaf[subject.OU] = \"\"",
      "identifier \"a b\" and anchor apple generic and certificate leaf[subject.OU] = \"T1\"",
      "identifier \"a.b\" and anchor apple generic and certificate leaf[subject.OU] = \"T-1\"",
      "identifier \"a.b\" and anchor apple generic and certificate leaf[subject.OU] = \"T1\"\"",
      "identifier a.b and anchor apple generic and certificate leaf[subject.OU] = \"T1\"",
      "identifier \"a.b\" and anchor apple generic and certificate leaf[subject.OU] = \"T1\" and identifier \"c\"",
  };
  for (const char* text : refused) {
    // Starting from a stale value proves that a refusal clears the output rather than leaving the
    // last value in place.
    r = Requirement{"stale", "stale"};
    EXPECT_EQ(RequirementCreateWithString(text, r), kStatusRequirementInvalid) << text;
    EXPECT_FALSE(r.has_value()) << text;
  }
  std::string withNul = good;
  // Index 13 falls after the "a" of "a.b", so the NUL sits inside the quoted identifier; a reader
  // stopping at the NUL would see a shorter text.
  withNul.insert(13, 1, '\0');
  EXPECT_EQ(RequirementCreateWithString(withNul, r), kStatusRequirementInvalid);
  // An invalid requirement text is reported before the code is judged.
  EXPECT_EQ(CheckPath(World::Get().Verifier(), World::Get().SignedFile(), "identifier \"x\"", 17),
            kStatusRequirementInvalid);
}

TEST(Checks, OpeningAndFlags) {
  const World& world = World::Get();
  const CodeVerifier verifier = world.Verifier();
  const std::string requirement = RequirementText(kVendorID, pkg::kVendorTeam);
  // A missing path, an empty one, an empty file and a script each get their own status, so callers
  // can tell why nothing was checked.
  EXPECT_EQ(CheckPath(verifier, world.root + "/missing", requirement, 17), kStatusNotFound);
  EXPECT_EQ(CheckPath(verifier, "", requirement, 17), kStatusParam);
  EXPECT_EQ(CheckPath(verifier, "/dev/null", requirement, 17), kStatusBadFormat);
  const std::string text = world.Folder("text") + "/script";
  World::Write(text, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(CheckPath(verifier, text, requirement, 17), kStatusBadFormat);
  // A folder without Contents is no bundle.
  EXPECT_EQ(CheckPath(verifier, world.Folder("empty"), requirement, 17), kStatusBadBundle);

  std::optional<Code> code;
  ASSERT_EQ(Code::CreateWithPath(world.SignedFile(), code), kStatusOK);
  // Flags 0 and 17 are accepted and 2 is refused with kStatusInvalidFlags; no requirement is
  // passed, so only the signature itself is judged.
  EXPECT_EQ(verifier.CheckValidity(*code, 0, nullptr), kStatusOK);
  EXPECT_EQ(verifier.CheckValidity(*code, 17, nullptr), kStatusOK);
  EXPECT_EQ(verifier.CheckValidity(*code, 2, nullptr), kStatusInvalidFlags);
  // Without a requirement a signature by another root is still a valid signature.
  ASSERT_EQ(Code::CreateWithPath(world.SignedFile(pki::kUntrustedCode), code), kStatusOK);
  EXPECT_EQ(verifier.CheckValidity(*code, 17, nullptr), kStatusOK);
  // The production verifier reads the fixed anchor path.
  EXPECT_EQ(CodeVerifier().anchorPath(), "/etc/qv-platform/code-anchor.pem");
}

TEST(Checks, AnchorMustBeRootOwnedAndProtected) {
  const World& world = World::Get();
  const std::string file = world.SignedFile();
  const std::string sysroot = world.Folder("sysroot");
  std::filesystem::create_directories(sysroot + "/etc/qv-platform");
  const std::string anchor = sysroot + "/etc/qv-platform/code-anchor.pem";
  // A fresh copy of the build's anchor in a separate sysroot, so that changing its mode, owner and
  // kind leaves the shared sysroot alone.
  std::filesystem::copy_file(world.sysroot + "/etc/qv-platform/code-anchor.pem", anchor);
  ::chmod(anchor.c_str(), 0644);
  std::optional<Code> code;
  std::optional<Requirement> requirement;
  ASSERT_EQ(Code::CreateWithPath(file, code), kStatusOK);
  ASSERT_EQ(RequirementCreateWithString(RequirementText(kVendorID, pkg::kVendorTeam), requirement), kStatusOK);
  const CodeVerifier verifier = CodeVerifier::ForSysroot(sysroot);
  // Placed after the setup so that a run without root fails here instead of reporting the later
  // steps as refusals.
  ASSERT_EQ(::geteuid(), 0u) << "the anchor rule needs root-owned files";
  EXPECT_EQ(verifier.CheckValidity(*code, 17, &*requirement), kStatusOK);
  ::chmod(anchor.c_str(), 0666);
  // A world-writable anchor is not used, so even the vendor's own signature then fails the
  // requirement; mode 0644 is restored before the next step.
  EXPECT_EQ(verifier.CheckValidity(*code, 17, &*requirement), kStatusRequirementFailed);
  ::chmod(anchor.c_str(), 0644);
  ASSERT_EQ(::chown(anchor.c_str(), 1000, 1000), 0);
  // Owned by a user other than root, the same anchor is refused in the same way; ownership goes
  // back to root before the link step.
  EXPECT_EQ(verifier.CheckValidity(*code, 17, &*requirement), kStatusRequirementFailed);
  ASSERT_EQ(::chown(anchor.c_str(), 0, 0), 0);
  std::filesystem::remove(anchor);
  std::filesystem::create_symlink(world.sysroot + "/etc/qv-platform/code-anchor.pem", anchor);
  // The link points to a root-owned 0644 anchor, yet it is still refused, so the anchor path
  // itself must be a regular file.
  EXPECT_EQ(verifier.CheckValidity(*code, 17, &*requirement), kStatusRequirementFailed);
}

TEST(SigningInformation, IdentifierTeamAndCdhash) {
  const World& world = World::Get();
  // Signed with an empty team argument, yet info.team below is the host maker's, so an empty team
  // is taken from the certificate.
  const std::string file = world.SignedFile(pki::kHostMakerCode, "Adobe.UnifiedPluginInstallerAgent");
  std::optional<Code> code;
  ASSERT_EQ(Code::CreateWithPath(file, code), kStatusOK);
  SigningInformation info;
  ASSERT_EQ(CopySigningInformation(*code, info), kStatusOK);
  EXPECT_EQ(info.identifier, "Adobe.UnifiedPluginInstallerAgent");
  EXPECT_EQ(info.team, pkg::kHostMakerTeam);
  EXPECT_FALSE(info.bundle);
  // For a single file, codeLimit is where the signed image ends and the block begins.
  EXPECT_EQ(info.codeLimit, ImageEnd(file));
  // The cdhash is the SHA-256 of the directory's bytes, as stored in the block.
  const std::string bytes = World::Read(file);
  std::uint64_t end = 0;
  Block block;
  ASSERT_EQ(ReadSignature(MemorySource(bytes), end, block), kStatusOK);
  Digest expected{};
  // Recomputing the digest from the block read back ties cdhash to the stored directory bytes and
  // not to anything outside them.
  SHA256(reinterpret_cast<const unsigned char*>(block.directory.data()), block.directory.size(), expected.data());
  EXPECT_EQ(info.cdhash, expected);

  // Signing the same code again gives the same directory, hence the same cdhash; other
  // code gives another.
  Sign(file, "Adobe.UnifiedPluginInstallerAgent", pkg::kHostMakerTeam, world.Identity(pki::kHostMakerCode));
  SigningInformation again;
  ASSERT_EQ(Code::CreateWithPath(file, code), kStatusOK);
  ASSERT_EQ(CopySigningInformation(*code, again), kStatusOK);
  EXPECT_EQ(again.cdhash, info.cdhash);
  const std::string app = world.SignedBundle();
  ASSERT_EQ(Code::CreateWithPath(app, code), kStatusOK);
  ASSERT_EQ(CopySigningInformation(*code, again), kStatusOK);
  EXPECT_TRUE(again.bundle);
  EXPECT_EQ(again.identifier, kVendorID);
  EXPECT_NE(again.cdhash, info.cdhash);

  ASSERT_EQ(Code::CreateWithPath(world.SignedFile(""), code), kStatusOK);
  info.identifier = "stale";
  // An unsigned file gives kStatusUnsigned and resets the output, so the stale identifier becomes
  // empty.
  EXPECT_EQ(CopySigningInformation(*code, info), kStatusUnsigned);
  EXPECT_EQ(info.identifier, "");
}

TEST(Signing, RefusesWhatItCannotSign) {
  const World& world = World::Get();
  const std::string file = world.SignedFile("");
  // The vendor certificate cannot sign for the host maker's team; Sign throws rather than writing
  // a block.
  EXPECT_THROW(Sign(file, kVendorID, pkg::kHostMakerTeam, world.Identity(pki::kVendorCode)), SignError);
  EXPECT_THROW(Sign(file, "bad identifier", "", world.Identity(pki::kVendorCode)), SignError);
  const std::string text = world.Folder("text") + "/script";
  World::Write(text, "#!/bin/sh\n");
  EXPECT_THROW(Sign(text, kVendorID, "", world.Identity(pki::kVendorCode)), SignError);
  // Junk after the image is not silently signed over.
  Resize(file, 10);
  EXPECT_THROW(Sign(file, kVendorID, "", world.Identity(pki::kVendorCode)), SignError);
  // The chain must be the issuers up to the root, nothing missing and nothing more.
  SigningIdentity partial = world.Identity(pki::kVendorCode);
  partial.chain.pop_back();
  EXPECT_THROW(Sign(world.SignedFile(""), kVendorID, "", partial), SignError);
  SigningIdentity extra = world.Identity(pki::kVendorCode);
  // The notary's leaf, loaded with no chain of its own, added as one certificate too many.
  extra.chain.push_back(LoadIdentity(world.pki + "/" + pki::kNotary + ".key", world.pki + "/" + pki::kNotary + ".pem", {}).leaf);
  EXPECT_THROW(Sign(world.SignedFile(""), kVendorID, "", extra), SignError);
  // Signing a signed file replaces its block rather than stacking a second one.
  const std::string signedFile = world.SignedFile();
  const auto size = std::filesystem::file_size(signedFile);
  Sign(signedFile, kVendorID, "", world.Identity(pki::kVendorCode));
  // The size stays within 16 bytes of the first signing, far less than a second block would add,
  // and the result still verifies.
  EXPECT_NEAR(static_cast<double>(std::filesystem::file_size(signedFile)), static_cast<double>(size), 16.0);
  EXPECT_EQ(Check(signedFile, kVendorID, pkg::kVendorTeam), kStatusOK);
}

// A running copy of the sample, ended by closing its standard input.
class Running {
 public:
  // The read end of a close-on-exec pipe becomes the child's standard input; dup2 clears
  // close-on-exec on fd 0 only, so the child holds no write end and sees end of input once the
  // destructor closes input_.
  explicit Running(const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input_ = fds[1];
  }
  // Closing the write end lets the child finish before it is reaped; when pipe2 or posix_spawn
  // failed, pid_ stays -1 and nothing is reaped.
  ~Running() {
    ::close(input_);
    if (pid_ > 0) (void)qv::test_support::ReapChild(pid_);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

TEST(Dynamic, RunningImageHasTheInstalledFilesIdentity) {
  const World& world = World::Get();
  const std::string path = world.SignedFile();
  Running process(path);
  ASSERT_GT(process.pid(), 0);
  const CodeVerifier verifier = world.Verifier();
  std::optional<Code> running, file;
  ASSERT_EQ(Code::CreateWithPid(process.pid(), running), kStatusOK);
  // A pid gives a process-kind Code, which is checked against the same requirement as the file it
  // was started from.
  EXPECT_EQ(running->kind(), Code::Kind::kProcess);
  std::optional<Requirement> requirement;
  ASSERT_EQ(RequirementCreateWithString(RequirementText(kVendorID, pkg::kVendorTeam), requirement), kStatusOK);
  EXPECT_EQ(verifier.CheckValidity(*running, 0, &*requirement), kStatusOK);
  // The same running image fails a requirement naming the host maker's team.
  EXPECT_EQ(CheckProcess(verifier, process.pid(), RequirementText(kVendorID, pkg::kHostMakerTeam)),
            kStatusRequirementFailed);
  SigningInformation a, b;
  ASSERT_EQ(Code::CreateWithPath(path, file), kStatusOK);
  ASSERT_EQ(CopySigningInformation(*running, a), kStatusOK);
  ASSERT_EQ(CopySigningInformation(*file, b), kStatusOK);
  EXPECT_EQ(a.cdhash, b.cdhash);

  // The kernel refuses writes to the running image, so re-signing it in place fails.
  EXPECT_THROW(Sign(path, kVendorID, "", world.Identity(pki::kVendorCode)), SignError);

  // Another signed build put in its place: the running image keeps its identity, and
  // the installed file's cdhash no longer matches it.
  const std::string other = world.SignedFile(pki::kVendorCode, "com.qvtalvern.installers.launcher");
  // rename replaces the directory entry, so the running process keeps the old file's image while
  // the path now names the other build.
  std::filesystem::rename(other, path);
  ASSERT_EQ(Code::CreateWithPid(process.pid(), running), kStatusOK);
  ASSERT_EQ(Code::CreateWithPath(path, file), kStatusOK);
  ASSERT_EQ(CopySigningInformation(*running, a), kStatusOK);
  ASSERT_EQ(CopySigningInformation(*file, b), kStatusOK);
  EXPECT_EQ(a.identifier, kVendorID);
  EXPECT_NE(a.cdhash, b.cdhash);
  // The running image still passes the original requirement although its installed file has
  // changed.
  EXPECT_EQ(verifier.CheckValidity(*running, 0, &*requirement), kStatusOK);
}

TEST(Dynamic, UnsignedAndMissingProcesses) {
  const World& world = World::Get();
  Running process(world.SignedFile(""));
  ASSERT_GT(process.pid(), 0);
  EXPECT_EQ(CheckProcess(world.Verifier(), process.pid(), RequirementText(kVendorID, pkg::kVendorTeam)),
            kStatusUnsigned);
  std::optional<Code> code;
  // Pid 0 is refused as a bad parameter.
  EXPECT_EQ(Code::CreateWithPid(0, code), kStatusParam);
  // The third argument names the folder that process information is read from; one that does not
  // exist gives kStatusNotFound and leaves code empty.
  EXPECT_EQ(Code::CreateWithPid(process.pid(), code, world.root + "/no-proc"), kStatusNotFound);
  EXPECT_FALSE(code.has_value());
}

// No single flipped byte of the block (header, directory, CMS with its certificates)
// leaves a valid signature.
TEST(Format, EveryFlippedBlockByteIsRefused) {
  const World& world = World::Get();
  const std::string path = world.SignedFile();
  const std::string original = World::Read(path);
  const std::uint64_t end = ImageEnd(path);
  const CodeVerifier verifier = world.Verifier();
  std::optional<Requirement> requirement;
  ASSERT_EQ(RequirementCreateWithString(RequirementText(kVendorID, pkg::kVendorTeam), requirement), kStatusOK);
  for (std::size_t at = end; at < original.size(); ++at) {
    std::string bytes = original;
    // Toggling bit 0x20 of each block byte in turn, from the first byte after the image to the
    // last, always changes that byte.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    World::Write(path, bytes);
    std::optional<Code> code;
    // Opening still succeeds on the damaged copy, so the damage is found only by CheckValidity.
    ASSERT_EQ(Code::CreateWithPath(path, code), kStatusOK);
    // Refused before the requirement is looked at, so no requirement can accept it.
    const OSStatus status = verifier.CheckValidity(*code, 17, &*requirement);
    EXPECT_TRUE(status == kStatusBadFormat || status == kStatusSignatureInvalid) << "byte " << at - end << ": " << status;
  }
}

// Every length of a signed file between its image and its full size is refused as a
// malformed block, and nothing is handed out.
TEST(Format, EveryTruncationOfTheBlockIsBadFormat) {
  const std::string bytes = World::Read(World::Get().SignedFile());
  std::uint64_t end = 0;
  Block block;
  ASSERT_EQ(ReadSignature(MemorySource(bytes), end, block), kStatusOK);
  for (std::size_t length = end + 1; length < bytes.size(); ++length) {
    // 7 and the stale strings are reset by every failing read, so reading at a truncated length
    // hands out nothing.
    std::uint64_t imageEnd = 7;
    Block out{"stale", "stale", "stale"};
    ASSERT_EQ(ReadSignature(MemorySource(std::string_view(bytes).substr(0, length)), imageEnd, out), kStatusBadFormat)
        << length;
    EXPECT_EQ(imageEnd, 0u);
    EXPECT_TRUE(out.directory.empty() && out.seal.empty() && out.cms.empty());
  }
  // The ELF headers themselves: any cut inside the image is malformed too.
  for (const std::size_t length : {std::size_t{0}, std::size_t{4}, std::size_t{63}, std::size_t{64},
                                   static_cast<std::size_t>(end - 1)}) {
    std::uint64_t imageEnd = 0;
    EXPECT_EQ(ReadSignature(MemorySource(std::string_view(bytes).substr(0, length)), imageEnd, block),
              kStatusBadFormat)
        << length;
  }
}

// Writes the low n bytes of value, least significant first, for example 0x1234 with n = 2 becomes
// 0x34 then 0x12.
void PutLe(std::string& bytes, std::size_t at, std::uint64_t value, int n) {
  for (int i = 0; i < n; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Reads n bytes from the highest address down, so bytes 0x34, 0x12 give 0x1234, the inverse of
// PutLe.
std::uint64_t GetLe(const std::string& bytes, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// ELF headers that point outside the file, overflow, or are not of the one accepted
// kind are malformed; the unchanged file's image is the whole file.
TEST(Format, ElfHeadersAreChecked) {
  const std::string original = World::Read(QV_CODESIGN_SAMPLE);
  std::uint64_t end = 0;
  ASSERT_EQ(FindImageEnd(MemorySource(original), end), kStatusOK);
  // The unsigned sample has no block, so its image is the whole file.
  EXPECT_EQ(end, original.size());
  // In an ELF64 header the eight bytes at offset 32 hold the program header table offset; the
  // segment cases patch fields of the first program header relative to it.
  const std::uint64_t phoff = GetLe(original, 32, 8);
  // Each case overwrites one field of the ELF64 header or the first program header with a value
  // outside what the reader accepts, such as the 32-bit header size 52 at offset 52 or the
  // extended count 0xFFFF at offset 56.
  const struct {
    const char* name;
    std::size_t at;
    std::uint64_t value;
    int width;
  } cases[] = {
      {"magic", 1, 'e', 1},
      {"32-bit class", 4, 1, 1},
      {"big-endian", 5, 2, 1},
      {"version", 6, 0, 1},
      {"header size", 52, 52, 2},
      {"program header size", 54, 55, 2},
      {"section header size", 58, 40, 2},
      {"extended program count", 56, 0xFFFF, 2},
      {"too many sections", 60, 4097, 2},
      {"section table beyond the file", 40, original.size() - 64, 8},
      {"section table offset overflows", 40, ~std::uint64_t{0} - 10, 8},
      {"program table beyond the file", 32, original.size(), 8},
      {"segment beyond the file", static_cast<std::size_t>(phoff) + 32, original.size() + 1, 8},
      {"segment offset overflows", static_cast<std::size_t>(phoff) + 8, ~std::uint64_t{0}, 8},
  };
  for (const auto& c : cases) {
    std::string bytes = original;
    PutLe(bytes, c.at, c.value, c.width);
    // Set to 7 so the check below shows that a refusal resets the output to 0.
    end = 7;
    EXPECT_EQ(FindImageEnd(MemorySource(bytes), end), kStatusBadFormat) << c.name;
    EXPECT_EQ(end, 0u) << c.name;
  }
}

// Every field of a directory is filled so that a byte lost anywhere in the encoding shows in the
// round trip.
TEST(Format, DirectoryAndSealAreStrict) {
  Directory d;
  d.identifier = "com.qvtalvern.plugin.helper";
  d.team = "Q7TZ3KX2WM";
  d.codeLimit = 12345;
  d.codeDigest.fill(7);
  d.bundle = true;
  d.infoPlistDigest.fill(8);
  d.sealDigest.fill(9);
  const std::string bytes = EncodeDirectory(d);
  Directory out;
  ASSERT_EQ(DecodeDirectory(bytes, out), kStatusOK);
  // Encoding the decoded directory gives back the same bytes, so decoding loses nothing.
  EXPECT_EQ(EncodeDirectory(out), bytes);
  // Every proper prefix is refused, and so is one trailing byte; the refusal leaves out with an
  // empty identifier.
  for (std::size_t length = 0; length < bytes.size(); ++length)
    EXPECT_EQ(DecodeDirectory(bytes.substr(0, length), out), kStatusBadFormat) << length;
  EXPECT_EQ(DecodeDirectory(bytes + "x", out), kStatusBadFormat);
  EXPECT_TRUE(out.identifier.empty());

  // Three entries in sorted path order: a folder, a link with its target, and a third left with
  // the default type.
  std::vector<SealEntry> entries(3);
  entries[0].type = 'd';
  entries[0].path = "MacOS";
  entries[1].type = 'l';
  entries[1].path = "Resources/a";
  entries[1].target = "b";
  entries[2].path = "Resources/b";
  const std::string seal = EncodeSeal(entries);
  std::vector<SealEntry> decoded;
  ASSERT_EQ(DecodeSeal(seal, decoded), kStatusOK);
  EXPECT_EQ(decoded, entries);
  for (std::size_t length = 0; length < seal.size(); ++length)
    EXPECT_EQ(DecodeSeal(seal.substr(0, length), decoded), kStatusBadFormat) << length;
  // Out of order, duplicate, climbing out, or a count far beyond the bytes given.
  for (auto change : std::vector<std::function<void(std::vector<SealEntry>&)>>{
           [](auto& e) { std::swap(e[0], e[2]); },
           [](auto& e) { e[1].path = e[0].path; },
           [](auto& e) { e[2].path = "Resources/../../x"; },
       }) {
    std::vector<SealEntry> bad = entries;
    change(bad);
    EXPECT_EQ(DecodeSeal(EncodeSeal(bad), decoded), kStatusBadFormat);
    EXPECT_TRUE(decoded.empty());
  }
  std::string huge = seal.substr(0, 8) + std::string("\x00\x01\x86\x9f", 4);  // 99999 entries, no bytes
  EXPECT_EQ(DecodeSeal(huge, decoded), kStatusBadFormat);
}

// status stays -1 when spawning failed or the tool did not exit normally.
struct Ran {
  int status = -1;
  std::string output;
};

Ran RunTool(std::vector<std::string> args) {
  args.insert(args.begin(), QV_CODESIGN_TOOL);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and standard error share the pipe's write end, so output holds both in the
  // order written.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Ran ran;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) ran.output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // waitpid runs only when the spawn succeeded.
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  return ran;
}

// The command line that the build and people use: sign from the PKI folder, verify and
// display, with their exit statuses and lines.
TEST(Tool, SignVerifyDisplay) {
  const World& world = World::Get();
  // Unsigned, so the tool itself does the signing, taking keys from the PKI folder by the signer's
  // stem.
  const std::string app = world.SignedBundle("");
  const std::string requirement = RequirementText("com.qvtalvern.installers.launcher", pkg::kVendorTeam);
  Ran ran = RunTool({"sign", "--identifier", "com.qvtalvern.installers.launcher", "--team", pkg::kVendorTeam, "--pki",
                     world.pki, "--signer", pki::kVendorCode, app});
  ASSERT_EQ(ran.status, 0) << ran.output;
  ran = RunTool({"verify", "--sysroot", world.sysroot, "-R", requirement, app});
  EXPECT_EQ(ran.status, 0);
  // Verification prints exactly one line with the path, the verdict and the status number, and
  // exits 0 when valid.
  EXPECT_EQ(ran.output, app + ": valid (status 0)\n");
  ran = RunTool({"display", app});
  EXPECT_EQ(ran.status, 0);
  EXPECT_NE(ran.output.find("Identifier=com.qvtalvern.installers.launcher\nTeamIdentifier=Q7TZ3KX2WM\nCDHash="),
            std::string::npos)
      << ran.output;
  EXPECT_NE(ran.output.find("Format=bundle\n"), std::string::npos);

  World::Write(app + "/Contents/Resources/en.txt", "changed\n");
  ran = RunTool({"verify", "--sysroot", world.sysroot, "-R", requirement, app});
  // A changed resource makes verify exit 1 with the refused line.
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.output, app + ": refused (status -67054)\n");

  // A team other than the certificate's, and usage errors.
  EXPECT_EQ(RunTool({"sign", "--identifier", "x.y", "--team", pkg::kHostMakerTeam, "--pki", world.pki, "--signer",
                     pki::kVendorCode, world.SignedFile("")})
                .status,
            1);
  // Exit status 2 marks usage errors: sign without --pki and --signer, verify without a path and
  // an unknown command, while a team other than the certificate's exits 1.
  EXPECT_EQ(RunTool({"sign", "--identifier", "x.y", world.SignedFile("")}).status, 2);
  EXPECT_EQ(RunTool({"verify"}).status, 2);
  EXPECT_EQ(RunTool({"frobnicate", app}).status, 2);
}

// The copy that qv_sign_executable stripped and signed after the build.
TEST(BuildSigning, StrippedCopyVerifiesAgainstTheBuildsAnchor) {
  const World& world = World::Get();
  const std::string signedCopy = QV_CODESIGN_SIGNED_SAMPLE;
  const std::string requirement = RequirementText("com.qvtalvern.test.sample", pkg::kVendorTeam);
  // The signed copy's image is shorter than the unstripped sample, which shows it was stripped
  // before signing.
  EXPECT_LT(ImageEnd(signedCopy), std::filesystem::file_size(QV_CODESIGN_SAMPLE));
  EXPECT_EQ(CheckPath(world.Verifier(), signedCopy, requirement, 17), kStatusOK);
  // And not against another root as the anchor.
  const std::string sysroot = world.Folder("other-anchor");
  std::filesystem::create_directories(sysroot + "/etc/qv-platform");
  std::filesystem::copy_file(world.pki + "/" + pki::kUntrustedRoot + ".pem", sysroot + kAnchorPath);
  ::chmod((sysroot + kAnchorPath).c_str(), 0644);
  // With the untrusted root as the only anchor, the same copy fails the requirement.
  EXPECT_EQ(CheckPath(CodeVerifier::ForSysroot(sysroot), signedCopy, requirement, 17), kStatusRequirementFailed);
}

}  // namespace
}  // namespace qv::codesign::test
