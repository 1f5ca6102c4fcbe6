// Opening a document with the desktop's default application for it.
#pragma once

#include <string>

namespace qv::platform {

// Hands the file named by a file URL ("file:///...") to the desktop's default
// application for the file's content type (the user's and the system's
// mimeapps.list, then the installed applications that declare the type).
// True only when that application was started; false for a URL that is not a
// file URL, a file whose type cannot be read, a type no application handles,
// or an application that could not be started. Does not wait for it.
bool openURL(const std::string& url);

}  // namespace qv::platform
