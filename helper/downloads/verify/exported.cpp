#include "helper/downloads/verify/exported.h"

#include "helper/downloads/failure.h"
#include "helper/downloads/verify/verify.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace qv::downloads {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The absolute path that a local file URL names, or nothing: another scheme or host,
// a query or fragment, a broken or NUL escape.
std::optional<std::string> PathOfFileURL(std::string_view url) {
  if (!StartsWithNoCase(url, "file://")) return std::nullopt;
  url.remove_prefix(7);
  if (StartsWithNoCase(url, "localhost/")) url.remove_prefix(9);
  if (url.empty() || url.front() != '/') return std::nullopt;
  std::string path;
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      path += c;
      continue;
    }
    if (i + 2 >= url.size()) return std::nullopt;
    const int high = HexValue(url[i + 1]);
    const int low = HexValue(url[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return path;
}

}  // namespace
}  // namespace qv::downloads

extern "C" __attribute__((visibility("default"))) char* QVVerifyInstallerPKG(const char* packageURL,
                                                                            const char* installerJSON,
                                                                            char** failure) {
  using namespace qv::downloads;
  if (failure != nullptr) *failure = nullptr;
  try {
    nlohmann::json installer;
    if (installerJSON != nullptr) {
      installer = nlohmann::json::parse(installerJSON, nullptr, false);
      if (installer.is_discarded()) installer = nullptr;
    }
    // A URL that names no local file becomes a path that cannot be opened, so the
    // record is still judged first, as for any other file that cannot be opened.
    const std::string path = PathOfFileURL(packageURL != nullptr ? packageURL : "").value_or(std::string());
    const nlohmann::json result = VerifyPKG(path, installer, false);
    return ::strdup(result.dump().c_str());
  } catch (const Failure& raised) {
    if (failure != nullptr) *failure = ::strdup(raised.code().c_str());
  } catch (...) {
    // Nothing but the download unit's failures is expected (memory running out):
    // no exception may leave a C function, so the caller sees NULL without a code.
  }
  return nullptr;
}
