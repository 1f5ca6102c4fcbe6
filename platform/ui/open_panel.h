// A modal file-open panel on GTK 3: a file chooser dialog with a title, a
// one-line message above the file list, single or multiple selection, files
// or folders, and the content types it offers. It runs its own modal loop and
// no other; the application needs no run loop of its own to show it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// What RunModal answers. The abort code is the one modal alerts end with when
// their display goes (alert.h): here the panel could not be shown at all.
constexpr int kOpenPanelOK = 1;
constexpr int kOpenPanelCancel = 0;
constexpr int kOpenPanelNoDisplay = -1001;

// The content type that files with this name extension have (the desktop's
// shared MIME database), or "" when the extension names none.
std::string ContentTypeForFilenameExtension(std::string_view extension);

// The name under which the process shows itself to the desktop and to
// accessibility tools. Call before the first panel.
void SetApplicationName(const std::string& name);

class OpenPanel {
 public:
  void SetTitle(std::string title) { title_ = std::move(title); }
  void SetMessage(std::string message) { message_ = std::move(message); }
  void SetAllowsMultipleSelection(bool allows) { multiple_ = allows; }
  void SetCanChooseDirectories(bool can) { directories_ = can; }
  void SetCanChooseFiles(bool can) { files_ = can; }
  // The only content types offered (and their subtypes); empty: any file.
  void SetAllowedContentTypes(std::vector<std::string> types) { types_ = std::move(types); }
  // File name patterns (shell globs) offered in the same one filter; with
  // neither types nor patterns, any file.
  void SetAllowedNamePatterns(std::vector<std::string> patterns) { patterns_ = std::move(patterns); }

  // Shows the panel on the display named by the environment (X11) and waits
  // for the user: kOpenPanelOK once something was chosen, kOpenPanelCancel
  // when the panel was dismissed, kOpenPanelNoDisplay when no display could
  // be opened (nothing was shown). The panel is gone when this returns.
  int RunModal();

  // The first chosen item as a URL ("file:///..."), after kOpenPanelOK.
  const std::string& URL() const { return url_; }

 private:
  std::string title_;
  std::string message_;
  bool multiple_ = false;
  bool directories_ = false;
  bool files_ = true;
  std::vector<std::string> types_;
  std::vector<std::string> patterns_;
  std::string url_;
};

}  // namespace qv::platform
