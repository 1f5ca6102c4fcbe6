// The production side of the verification's seam: the system's tools at their own
// paths, and the C function found under its plain name.
#include "helper/downloads/failure.h"
#include "helper/downloads/verify/exported.h"
#include "helper/downloads/verify/verify.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace qv::downloads {
namespace {

TEST(DownloadVerifySystem, TheSystemToolsAreTheSystemsOwnUnderTheDefaultLimits) {
  const PackageTools tools = SystemPackageTools();
  EXPECT_EQ(tools.pkgutil, "/usr/sbin/pkgutil");
  EXPECT_EQ(tools.spctl, "/usr/sbin/spctl");
  EXPECT_EQ(tools.limits.seconds, 60);
  EXPECT_EQ(tools.limits.outputCap, 1048576u);
}

TEST(DownloadVerifySystem, TheCFunctionIsExportedUnderItsPlainName) {
  using Function = char* (*)(const char*, const char*, char**);
  const auto found = reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, "QVVerifyInstallerPKG"));
  ASSERT_EQ(found, &QVVerifyInstallerPKG);
  const auto domain = static_cast<const char*>(::dlsym(RTLD_DEFAULT, "QVInstallerDownloadErrorDomain"));
  ASSERT_EQ(domain, QVInstallerDownloadErrorDomain);
  EXPECT_STREQ(domain, "QVInstallerDownloadV1");
  // The record is judged before any tool runs.
  char* failure = nullptr;
  EXPECT_EQ(found("file:///nonexistent.pkg", R"({"kind":"macos_pkg"})", &failure), nullptr);
  ASSERT_NE(failure, nullptr);
  EXPECT_STREQ(failure, "INVALID_OFFER");
  std::free(failure);
}

}  // namespace
}  // namespace qv::downloads
