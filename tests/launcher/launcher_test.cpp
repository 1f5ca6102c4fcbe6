/*
 * Checks Outcome, which turns an open-panel response and the chosen URL into an exit status and
 * decides whether to ask the desktop to open that URL. It also checks the content type used as the
 * panel's package filter. Each table case passes a callback that records the URL it was asked to
 * open and answers as the case says.
 */
#include "launcher/launcher.h"
#include "platform/ui/open_panel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::launcher {
namespace {

using platform::kOpenPanelCancel;
using platform::kOpenPanelNoDisplay;
using platform::kOpenPanelOK;

struct Case {
  const char* what;
  int response;
  std::string url;
  bool open_answers;  // what the desktop answers when asked to open
  // Exit status Outcome must return: 0 for success, cancel or an unknown response, and 1 for an
  // unusable choice, a refusal by the desktop or no display.
  int status;
  bool opened;  // whether the desktop was asked
};

// On OK, only a file URL, with its scheme in any case, whose last segment has a name and then ends
// in .pkg is handed on. The extension may be in any case and may be percent-encoded. Any other OK
// choice gives 1 without asking the desktop.
TEST(LauncherOutcome, Table) {
  const std::vector<Case> cases = {
      {"package chosen and opened", kOpenPanelOK, "file:///home/u/QV%20TALVERN.pkg", true, 0, true},
      {"extension in capitals", kOpenPanelOK, "file:///home/u/Installer.PKG", true, 0, true},
      {"extension in mixed case", kOpenPanelOK, "file:///tmp/a.pKg", true, 0, true},
      {"percent-encoded extension", kOpenPanelOK, "file:///tmp/a%2Epkg", true, 0, true},
      {"scheme in capitals", kOpenPanelOK, "FILE:///tmp/a.pkg", true, 0, true},
      {"desktop refuses", kOpenPanelOK, "file:///tmp/a.pkg", false, 1, true},
      {"not a package", kOpenPanelOK, "file:///tmp/notes.txt", true, 1, false},
      {"no extension", kOpenPanelOK, "file:///tmp/pkg", true, 1, false},
      {"name is only the extension", kOpenPanelOK, "file:///tmp/.pkg", true, 1, false},
      {"dot in a folder only", kOpenPanelOK, "file:///tmp/a.pkg/installer", true, 1, false},
      {"longer extension", kOpenPanelOK, "file:///tmp/a.pkgx", true, 1, false},
      {"package as an earlier extension", kOpenPanelOK, "file:///tmp/a.pkg.zip", true, 1, false},
      {"trailing dot", kOpenPanelOK, "file:///tmp/a.pkg.", true, 1, false},
      {"folder URL", kOpenPanelOK, "file:///tmp/a.pkg/", true, 1, false},
      {"bad percent escape", kOpenPanelOK, "file:///tmp/a.pk%g", true, 1, false},
      {"web URL", kOpenPanelOK, "https://example.com/a.pkg", true, 1, false},
      {"another scheme", kOpenPanelOK, "sftp://host/a.pkg", true, 1, false},
      {"empty choice", kOpenPanelOK, "", true, 1, false},
      {"cancelled", kOpenPanelCancel, "", true, 0, false},
      {"cancelled with a stale URL", kOpenPanelCancel, "file:///tmp/a.pkg", true, 0, false},
      {"another response", 7, "file:///tmp/a.pkg", true, 0, false},
      {"no display", kOpenPanelNoDisplay, "", true, 1, false},
  };
  for (const Case& c : cases) {
    std::optional<std::string> asked;
    const int status = Outcome(c.response, c.url, [&](const std::string& url) {
      asked = url;
      return c.open_answers;
    });
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(asked.has_value(), c.opened) << c.what;
    if (asked) {
      // The URL reaches the desktop exactly as chosen, still percent-encoded.
      EXPECT_EQ(*asked, c.url) << c.what;
    }
  }
}

TEST(LauncherPanel, PackageExtensionNamesTheXarType) {
  // The panel's only filter; shared-mime-info knows flat packages as xar
  // archives, in any letter case of the name.
  EXPECT_EQ(platform::ContentTypeForFilenameExtension(kPackageExtension), "application/x-xar");
  EXPECT_EQ(platform::ContentTypeForFilenameExtension("PKG"), "application/x-xar");
  // An empty extension has no content type and yields an empty string.
  EXPECT_EQ(platform::ContentTypeForFilenameExtension(""), "");
}

}  // namespace
}  // namespace qv::launcher
