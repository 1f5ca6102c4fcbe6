// The stand-in package tools as the verification runs them: through Tool, with only
// the fixed environment, from a sysroot of their own.
#include "helper/downloads/verify/tool.h"

#include "tests/platform/pkg/pkg_fixture.h"

#include <gtest/gtest.h>

namespace qv::downloads {
namespace {

using pkg::test::World;

TEST(DownloadStandIns, AGoodPackagePassesBothToolsUnderTheFixedEnvironment) {
  const World& w = World::Get();
  const std::string path = w.Build("tool-good.pkg", pkg::Variant::Good);
  // Tool passes only its fixed environment, so these checks also show the tool needs nothing from
  // the test's own environment.
  const ToolResult signature = Tool(w.pkgutil, {"--check-signature", path});
  EXPECT_EQ(signature.exit, 0);
  // Each expected line carries its leading spaces and its newline, so only a whole matching line
  // counts.
  EXPECT_NE(signature.output.find("   Status: signed by a developer certificate issued by Apple for distribution\n"),
            std::string::npos);
  EXPECT_NE(signature.output.find("   Notarization: trusted by the Apple notary service\n"), std::string::npos);
  EXPECT_NE(signature.output.find(std::string("    1. ") + pkg::kVendorInstallerIdentity + "\n"), std::string::npos);
  const ToolResult assessment = Tool(w.spctl, {"--assess", "--type", "install", "--verbose=4", path});
  EXPECT_EQ(assessment.exit, 0);
  // The whole output is compared, so any extra line fails the test.
  EXPECT_EQ(assessment.output, path + ": accepted\nsource=Notarized Developer ID\norigin=" +
                                   pkg::kVendorInstallerIdentity + "\n");
}

TEST(DownloadStandIns, ARevokedTicketIsRejectedByTheAssessmentWithStatusThree) {
  const World& w = World::Get();
  const std::string path = w.Build("tool-revoked.pkg", pkg::Variant::RevokedTicket);
  // The revoked ticket leaves the signature check passing; only the assessment turns it down.
  EXPECT_EQ(Tool(w.pkgutil, {"--check-signature", path}).exit, 0);
  const ToolResult assessment = Tool(w.spctl, {"--assess", "--type", "install", "--verbose=4", path});
  EXPECT_EQ(assessment.exit, 3);
  // A rejection must not carry the source line that an accepted package shows.
  EXPECT_EQ(assessment.output.find("source=Notarized Developer ID"), std::string::npos);
}

}  // namespace
}  // namespace qv::downloads
