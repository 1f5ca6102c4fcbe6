// The digests built into the engine against the payload built beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/files.h"
#include "engine/identity.h"
#include "engine/plan.h"
#include "tests/engine/support.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;

#ifdef QV_ENGINE_PAYLOAD

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Payload, BuiltInDigestsAreThoseOfTheBuiltPayload) {
  EXPECT_EQ(QVHelperSHA, QVSHA(ReadAll(QV_ENGINE_PAYLOAD_HELPER)));
  EXPECT_EQ(QVCCXSHA, QVSHA(ReadAll(QV_ENGINE_PAYLOAD_CCX)));
}

// The helper the engine installs is stripped below the engine's read limit and
// carries the helper's identity.
TEST(Payload, HelperIsStrippedAndSignedAsTheHelper) {
  struct stat st {};
  ASSERT_EQ(stat(QV_ENGINE_PAYLOAD_HELPER, &st), 0);
  EXPECT_LE(static_cast<std::size_t>(st.st_size), kLimitHelper);
  QVScopedCodeVerifier verifier(codesign::CodeVerifier::ForSysroot(QV_CODESIGN_BUILD_SYSROOT));
  QVCheckCode(QV_ENGINE_PAYLOAD_HELPER, QVLabel, "Q7TZ3KX2WM");
}

std::uint16_t U16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// plugin.ccx is a zip archive of the 34 plug-in files, and the listing gives each
// file's digest.
TEST(Payload, PluginArchiveHoldsTheThirtyFourFiles) {
  const std::string ccx = ReadAll(QV_ENGINE_PAYLOAD_CCX);
  ASSERT_GT(ccx.size(), 22u);
  EXPECT_LE(ccx.size(), kLimitCCX);
  EXPECT_EQ(ccx.substr(0, 4), std::string("PK\x03\x04", 4)) << "a local file header first";
  // The end-of-central-directory record (no archive comment): its entry counts.
  const std::size_t end = ccx.size() - 22;
  EXPECT_EQ(ccx.substr(end, 4), std::string("PK\x05\x06", 4));
  EXPECT_EQ(U16(ccx, end + 8), kPackagedFileCount);
  EXPECT_EQ(U16(ccx, end + 10), kPackagedFileCount);

  const nlohmann::json listing = nlohmann::json::parse(ReadAll(QV_ENGINE_PAYLOAD_LISTING));
  ASSERT_EQ(listing.size(), kPackagedFileCount);
  for (const auto& [relative, digest] : listing.items()) {
    EXPECT_EQ(digest, QVSHA(ReadAll(std::string(QV_ENGINE_PLUGIN_FILES) + "/" + relative))) << relative;
    EXPECT_NE(ccx.find(relative), std::string::npos) << relative << " is named in the archive";
  }
}

// An assets folder laid out from the built payload is accepted by the engine built
// with it, with no digest given by the test.
TEST(Payload, PlanOverTheBuiltPayloadIsAccepted) {
  const std::string assets = test::FreshRoot() + "/Assets";
  test::MakeDir(assets, 0755);
  fs::copy_file(QV_ENGINE_PAYLOAD_HELPER, assets + "/helper");
  fs::copy_file(QV_ENGINE_PAYLOAD_CCX, assets + "/plugin.ccx");
  const nlohmann::json listing = nlohmann::json::parse(ReadAll(QV_ENGINE_PAYLOAD_LISTING));
  for (const auto& [relative, digest] : listing.items()) {
    const fs::path target = fs::path(assets) / "uxp" / relative;
    fs::create_directories(target.parent_path());
    fs::copy_file(fs::path(QV_ENGINE_PLUGIN_FILES) / relative, target);
  }
  const nlohmann::json plan = {
      {"schema", 1},           {"installer_version", QVVersion}, {"plugin_version", QVPlugin},
      {"helper_version", "1.1.97"}, {"profile", "PROD"},         {"port", 48731},
      {"protocol", 2},         {"plugin_id", "Test-9wq2kd"},     {"helper_sha256", QVSHA(ReadAll(assets + "/helper"))},
      {"ccx_sha256", QVSHA(ReadAll(assets + "/plugin.ccx"))},    {"packaged_files", listing},
      {"photoshop_min", "25.0"},
  };
  test::MakeFile(assets + "/plan.json", plan.dump());
  EXPECT_EQ(QVLoadPlan(assets), plan);
}

#else

TEST(Payload, BuiltInDigestsAreTheConfiguredOnes) {
  EXPECT_STREQ(QVHelperSHA, QV_CONFIGURED_HELPER_SHA256);
  EXPECT_STREQ(QVCCXSHA, QV_CONFIGURED_CCX_SHA256);
}

#endif

}  // namespace
}  // namespace qv::engine
