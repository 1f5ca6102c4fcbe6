// The launcher bundle as the build leaves it: signed as the launcher's identity, so
// the installer's code check accepts it, and refused once anything in it changes
// after signing; its digest file names the signed executable's bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/failure.h"
#include "engine/identity.h"
#include "platform/codesign/code.h"
#include "platform/codesign/sign.h"
#include "platform/codesign/status.h"
#include "platform/pkg/pki.h"

namespace qv::launcher {
namespace {

namespace fs = std::filesystem;
using namespace qv::codesign;

constexpr const char* kIdentifier = "com.qvtalvern.installers.launcher";
constexpr const char* kTeam = "Q7TZ3KX2WM";
constexpr const char* kExe = "Contents/MacOS/QV TALVERN Launcher";

const std::string kBuiltApp = std::string(QV_LAUNCHER_BUNDLE_DIR) + "/QV TALVERN.app";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string Sha256Hex(const std::string& bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md.data(), &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", md[i]);
    hex += pair;
  }
  return hex;
}

// A signature by another leaf of the build's PKI, for a bundle re-signed by someone
// other than the vendor.
SigningIdentity Identity(const std::string& stem) {
  const std::string pki = QV_CODESIGN_BUILD_PKI;
  return LoadIdentity(pki + "/" + stem + ".key", pki + "/" + stem + ".pem",
                      {pki + "/" + pkg::pki::kCodeCA + ".pem", pki + "/" + pkg::pki::kRoot + ".pem"});
}

// The status QVCheckCode reports for the code at path against the launcher's identity
// (or the given one): 0 when it returns, else the osstatus of its failure.
OSStatus CheckedStatus(const std::string& path, const std::string& identifier = kIdentifier,
                       const std::string& team = kTeam) {
  try {
    engine::QVCheckCode(path, identifier, team);
    return kStatusOK;
  } catch (const engine::QVStageFailure& failure) {
    EXPECT_EQ(failure.reason(), "signature-identity");
    return failure.facts().value("osstatus", OSStatus{1});
  }
}

class LauncherBundle : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the anchor rule needs root-owned files";
    ASSERT_TRUE(fs::is_directory(kBuiltApp)) << kBuiltApp;
    char folder[] = "/tmp/qv-launcher-bundle-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // A copy of the built bundle, its modes and links kept as they are.
  std::string Copy(const std::string& name) {
    const std::string app = folder_ + "/" + name + "/QV TALVERN.app";
    fs::create_directories(fs::path(app).parent_path());
    fs::copy(kBuiltApp, app, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return app;
  }

  std::string folder_;
  engine::QVScopedCodeVerifier verifier_{CodeVerifier::ForSysroot(QV_CODESIGN_BUILD_SYSROOT)};
};

struct BundleCase {
  std::string name;
  std::function<void(const std::string& app)> change;  // applied to a copy after signing
  OSStatus status;
  std::string identifier = kIdentifier;  // the identity required of it
  std::string team = kTeam;
};

TEST_F(LauncherBundle, CodeCheckAfterChanges) {
  const std::vector<BundleCase> cases = {
      {"as_built", [](const std::string&) {}, kStatusOK},
      {"info_plist_version_changed",
       [](const std::string& app) {
         std::string plist = ReadAll(app + "/Contents/Info.plist");
         const auto at = plist.find("1.2.0");
         ASSERT_NE(at, std::string::npos);
         plist.replace(at, 5, "9.2.0");
         WriteAll(app + "/Contents/Info.plist", plist);
       },
       kStatusInfoPlistModified},
      {"info_plist_removed", [](const std::string& app) { fs::remove(app + "/Contents/Info.plist"); },
       kStatusBadBundle},
      {"executable_byte_flipped",
       [](const std::string& app) {
         std::string exe = ReadAll(app + "/" + kExe);
         ASSERT_GT(exe.size(), 4096u);
         exe[4000] = static_cast<char>(exe[4000] ^ 0x01);
         WriteAll(app + "/" + kExe, exe);
       },
       kStatusCodeModified},
      {"executable_bytes_appended",
       [](const std::string& app) { WriteAll(app + "/" + kExe, ReadAll(app + "/" + kExe) + "tail"); },
       kStatusBadFormat},
      {"executable_replaced_by_unsigned_build",
       [](const std::string& app) { fs::copy_file(QV_LAUNCHER_UNSIGNED_EXE, app + "/" + kExe,
                                                  fs::copy_options::overwrite_existing); },
       kStatusUnsigned},
      {"resource_added",
       [](const std::string& app) {
         fs::create_directories(app + "/Contents/Resources");
         WriteAll(app + "/Contents/Resources/es.txt", "hola\n");
       },
       kStatusResourceAdded},
      {"file_added_beside_executable",
       [](const std::string& app) { WriteAll(app + "/Contents/MacOS/helper", "#!/bin/sh\n"); },
       kStatusResourceAdded},
      {"link_added_in_contents",
       [](const std::string& app) { fs::create_symlink("MacOS", app + "/Contents/Executables"); },
       kStatusResourceAdded},
      {"file_added_beside_contents", [](const std::string& app) { WriteAll(app + "/README", "x\n"); },
       kStatusResourceAdded},
      {"resealed_by_foreign_team",
       [](const std::string& app) { Sign(app, kIdentifier, "", Identity(pkg::pki::kOtherCode)); },
       kStatusRequirementFailed},
      {"required_as_the_engine", [](const std::string&) {}, kStatusRequirementFailed,
       "com.qvtalvern.installers.native.stage"},
      {"required_of_the_plugin_host_maker", [](const std::string&) {}, kStatusRequirementFailed, kIdentifier,
       "JQ525L2MZD"},
  };
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string app = Copy(c.name);
    c.change(app);
    EXPECT_EQ(CheckedStatus(app, c.identifier, c.team), c.status);
  }
}

// The digest file is what the installer compares with the installed executable's
// SHA-256: it must be of the signed bytes, not of the stripped build before signing.
TEST_F(LauncherBundle, DigestFileNamesTheSignedExecutable) {
  const std::string exe = kBuiltApp + "/" + kExe;
  std::string recorded = ReadAll(std::string(QV_LAUNCHER_BUNDLE_DIR) + "/launcher-sha256");
  ASSERT_FALSE(recorded.empty());
  ASSERT_EQ(recorded.back(), '\n');
  recorded.pop_back();
  ASSERT_EQ(recorded.size(), 64u);
  EXPECT_EQ(recorded.find_first_not_of("0123456789abcdef"), std::string::npos) << recorded;
  EXPECT_EQ(recorded, Sha256Hex(ReadAll(exe)));

  std::optional<Code> code;
  ASSERT_EQ(Code::CreateWithPath(exe, code), kStatusOK);
  SigningInformation info;
  ASSERT_EQ(CopySigningInformation(*code, info), kStatusOK);
  EXPECT_EQ(info.identifier, kIdentifier);
  EXPECT_EQ(info.team, kTeam);
  EXPECT_LT(info.codeLimit, fs::file_size(exe)) << "the signature block follows the image";
}

}  // namespace
}  // namespace qv::launcher
