// The desktop's file manager and default applications: showing a file selected in
// its folder.
#pragma once

#include <string>

namespace qv::platform::workspace {

// How a reveal was handed on.
enum class Revealed {
  kFileManager,   // org.freedesktop.FileManager1.ShowItems was sent on the session bus
  kFolderOpened,  // the folder was handed to its default application
  kNothing,       // neither a file manager nor a default application was found
};

struct RevealOptions {
  // The bus to use; empty: the session bus of the environment.
  std::string busAddress;
};

// Asks the file manager to show the file at the absolute `path` selected. The request
// is sent without waiting for an answer; when no file manager owns or can be started
// under org.freedesktop.FileManager1, the file's folder is opened with its default
// application instead, or nothing happens. Never throws.
Revealed RevealFile(const std::string& path, const RevealOptions& options = {});

// "file://" followed by the path with every byte other than A-Z a-z 0-9 - . _ ~ and
// "/" written as %XX (upper-case digits).
[[nodiscard]] std::string FileURI(const std::string& path);

}  // namespace qv::platform::workspace
