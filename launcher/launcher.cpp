#include "launcher/launcher.h"

#include "platform/ui/open_panel.h"
#include "platform/workspace/open_url.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace qv::launcher {
namespace {

constexpr std::string_view kFileScheme = "file://";

// The last path component of a URL's path, percent-decoded.
bool DecodedBasename(std::string_view url, std::string& out) {
  std::string_view path = url;
  if (const auto cut = path.find_first_of("?#"); cut != std::string_view::npos) {
    path = path.substr(0, cut);
  }
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path = path.substr(slash + 1);
  }
  out.clear();
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      return false;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return true;
}

}  // namespace

bool IsPackageFileURL(const std::string& url) {
  if (url.size() < kFileScheme.size()) return false;
  std::string scheme = url.substr(0, kFileScheme.size());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != kFileScheme) return false;
  std::string name;
  if (!DecodedBasename(std::string_view(url).substr(kFileScheme.size()), name)) return false;
  // The extension is what follows the last dot of the file's name; a name
  // that is only ".pkg" has none.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == kPackageExtension;
}

int Outcome(int response, const std::string& url,
            const std::function<bool(const std::string&)>& open) {
  // Without a display nothing was shown, so nothing was dismissed either:
  // the package was not handed over, and whoever started the launcher is
  // told so.
  if (response == platform::kOpenPanelNoDisplay) return kRefused;
  if (response != platform::kOpenPanelOK) return kOpened;
  if (!IsPackageFileURL(url)) return kRefused;
  return open(url) ? kOpened : kRefused;
}

int Run() {
  if (geteuid() == 0) return kRunAsRoot;
  platform::SetApplicationName(kApplicationName);
  platform::OpenPanel panel;
  panel.SetTitle(kPanelTitle);
  panel.SetMessage(kPanelMessage);
  panel.SetAllowsMultipleSelection(false);
  panel.SetCanChooseDirectories(false);
  panel.SetCanChooseFiles(true);
  const std::string type = platform::ContentTypeForFilenameExtension(kPackageExtension);
  // The package type is always the panel's only entry: by its MIME type, or by
  // its name where the MIME database lacks the type.
  if (!type.empty()) {
    panel.SetAllowedContentTypes({type});
  } else {
    panel.SetAllowedNamePatterns({kPackagePattern});
  }
  const int response = panel.RunModal();
  return Outcome(response, panel.URL(), &platform::openURL);
}

}  // namespace qv::launcher
