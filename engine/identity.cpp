/*
 * Converts paths to percent-encoded file URLs and back, and checks the code at a path against a
 * signing requirement. QVCheckCode encodes the path as a URL, then QVNativeVerify decodes it and
 * passes the path, the requirement text and kCodeCheckFlags to codesign::CheckPath with
 * QVCodeVerifier(). That verifier is the one the innermost live QVScopedCodeVerifier put in
 * gVerifier, or else a default built on first use. Each scope restores the one before it, so
 * scopes must end in reverse order of creation.
 */
#include "engine/identity.h"

#include <filesystem>
#include <optional>

namespace qv::engine {

// Ties the plain number in the header to the two named flags.
static_assert(kCodeCheckFlags == (codesign::kCheckAllArchitectures | codesign::kStrictValidate));

namespace {

const codesign::CodeVerifier& PlatformVerifier() {
  static const codesign::CodeVerifier verifier;
  return verifier;
}

const codesign::CodeVerifier* gVerifier = nullptr;

// '/' stays literal so separators survive; every other byte, '%' included, is escaped, so
// QVPathOfFileURL restores the path exactly.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string QVFileURL(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // If the absolute form fails, the path is encoded as given; a relative one then yields no
  // leading '/', and QVPathOfFileURL rejects it.
  const std::string text = error ? path : absolute.string();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      url += ch;
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

std::optional<std::string> QVPathOfFileURL(const std::string& url) {
  std::string_view rest(url);
  if (rest.substr(0, 7) != "file://") return std::nullopt;
  rest.remove_prefix(7);
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  if (rest.empty() || rest[0] != '/') return std::nullopt;  // another host, or no path
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    // A query or a fragment is no part of a file's path.
    if (c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      path += c;
      continue;
    }
    if (i + 2 >= rest.size()) return std::nullopt;
    const int high = HexValue(rest[i + 1]);
    const int low = HexValue(rest[i + 2]);
    // Two hex digits are required and "%00" is refused, so the path never holds a NUL; "/a%20b"
    // decodes to "/a b".
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return path;
}

const codesign::CodeVerifier& QVCodeVerifier() { return gVerifier != nullptr ? *gVerifier : PlatformVerifier(); }

// The heap copy keeps the address stored in gVerifier valid for the scope's whole lifetime.
QVScopedCodeVerifier::QVScopedCodeVerifier(codesign::CodeVerifier verifier)
    : verifier_(std::make_unique<codesign::CodeVerifier>(std::move(verifier))), previous_(gVerifier) {
  gVerifier = verifier_.get();
}

QVScopedCodeVerifier::~QVScopedCodeVerifier() { gVerifier = previous_; }

bool QVNativeVerify(const nlohmann::json& attributes, const std::string& requirementText, OSStatus* status) {
  OSStatus result = codesign::kStatusParam;
  std::optional<std::string> path;
  if (attributes.is_object()) {
    const auto url = attributes.find("url");
    if (url != attributes.end() && url->is_string()) path = QVPathOfFileURL(url->get<std::string>());
  }
  // Create the code, parse the requirement, check the one against the other: the
  // first status that is not 0 is the answer. The objects free themselves.
  if (path) result = codesign::CheckPath(QVCodeVerifier(), *path, requirementText, kCodeCheckFlags);
  // The status is written even when no usable URL was found, and is then kStatusParam.
  if (status != nullptr) *status = result;
  return result == codesign::kStatusOK;
}

void QVCheckCode(const std::string& path, const std::string& identifier, const std::string& team) {
  const double began = QVNow();
  QVLog("code-identity-begin", Facts{{"identifier", identifier}});
  OSStatus status = codesign::kStatusOK;
  const bool valid = QVNativeVerify(nlohmann::json{{"url", QVFileURL(path)}},
                                    codesign::RequirementText(identifier, team), &status);
  const double seconds = QVNow() - began;
  if (!valid) QVFail("signature-identity", Facts{{"osstatus", status}, {"identifier", identifier}, {"seconds", seconds}});
  QVLog("code-identity-verified", Facts{{"identifier", identifier}, {"osstatus", 0}, {"seconds", seconds}});
}

}  // namespace qv::engine
