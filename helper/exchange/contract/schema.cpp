/*
 * Validates a release-check reply against a fixed schema built from `std::function` predicates.
 * Leaf checks are composed into strings, enums, numbers and objects, and each object node accepts
 * exactly its listed members. An object node checks each member's own predicate, then an optional
 * rule that relates members to each other. `root()` builds the whole tree once, on its first call.
 * `validUpdate` runs the tree and turns any exception into a rejection.
 */
#include "helper/exchange/contract/checks.h"
#include "helper/exchange/utc.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv::configuration {
namespace {

using detail::Pattern;
using qv::v2::JSON;

// One predicate per node of the schema: objects, members, alternatives and rules.
using Node = std::function<bool(const JSON&)>;
using Table = std::vector<std::pair<std::string, Node>>;

bool isObject(const JSON& value) { return value.isObject(); }
bool isString(const JSON& value) { return value.isString(); }
bool isNumber(const JSON& value) { return value.isNumber(); }
bool isNull(const JSON& value) { return value.isNull(); }
bool isBool(const JSON& value) { return value.isBoolean(); }

// True when every member of `value` has a name in `table`; together with the presence check in
// `object`, this demands exactly the listed members.
bool allowed(const JSON& value, const Table& table) {
  for (const auto& member : value.members()) {
    bool listed = false;
    for (const auto& [name, node] : table) listed = listed || name == member.first;
    if (!listed) return false;
  }
  return true;
}

bool has(const JSON& value, const std::string& name) { return value.members().contains(name); }

// Only `Pattern::matches` decides a match, so whether anchoring applies depends on how the pattern
// was built.
bool match(std::string_view text, const Pattern& pattern) { return pattern.matches(text); }

// Code points of valid UTF-8: every byte that is not a continuation byte.
std::size_t length(std::string_view text) {
  // Example: "é" is the bytes C3 A9; only C3 is not of the form 10xxxxxx, so it counts as 1.
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// An anchored pattern of the schema; searched, so ^ and $ carry the anchoring.
const Pattern* anchored(const std::string& source) { return new Pattern(source, Pattern::Mode::Search); }

// Members are checked in three passes: no unlisted member, every listed member present, then each
// member's node. The rule runs last, so it may read members whose types were already checked.
Node object(Table table, Node rule = nullptr) {
  return [table = std::move(table), rule = std::move(rule)](const JSON& value) {
    if (!isObject(value) || !allowed(value, table)) return false;
    for (const auto& [name, node] : table) {
      if (!has(value, name)) return false;
    }
    for (const auto& [name, node] : table) {
      // `at` is safe here because the previous loop proved every name present.
      if (!node(value.at(name))) return false;
    }
    return !rule || rule(value);
  };
}

// `minimum` and `maximum` count code points, not bytes, so a 256-character limit admits up to 1024
// bytes of four-byte characters.
Node string(std::size_t minimum, std::size_t maximum, const Pattern* pattern = nullptr, bool freeText = false) {
  return [=](const JSON& value) {
    if (!isString(value)) return false;
    const std::string_view text = value.textView();
    const std::size_t n = length(text);
    if (n < minimum || n > maximum) return false;
    if (pattern != nullptr && !match(text, *pattern)) return false;
    // With `freeText`, any text in which `detail::tokenPattern()` matches is rejected.
    return !freeText || !match(text, detail::tokenPattern());
  };
}

Node oneOf(std::vector<std::string> texts) {
  return [texts = std::move(texts)](const JSON& value) {
    if (!isString(value)) return false;
    for (const auto& text : texts) {
      if (value.textView() == text) return true;
    }
    return false;
  };
}

// The number must equal `n` exactly; a value of another JSON type fails before `number()` is read.
Node numberEqual(std::uint64_t n) { return [n](const JSON& value) { return isNumber(value) && value.number() == n; }; }
Node numberAtLeast(std::uint64_t n) {
  return [n](const JSON& value) { return isNumber(value) && value.number() >= n; };
}
Node boolean() { return isBool; }
Node onlyTrue() { return [](const JSON& value) { return isBool(value) && value.boolean(); }; }
// The wrapped node is tried first; null is accepted only as the alternative.
Node orNull(Node node) { return [node = std::move(node)](const JSON& value) { return node(value) || isNull(value); }; }
Node exactlyOne(Node a, Node b) {
  // True when exactly one of the two passes; a value passing both or neither is rejected.
  return [a = std::move(a), b = std::move(b)](const JSON& value) { return a(value) != b(value); };
}
// The rule of an object: the consequence when the condition holds, otherwise the alternative.
Node rule(Node condition, Node consequence, Node alternative) {
  // Only one branch is evaluated, chosen by `condition`.
  return [=](const JSON& value) { return condition(value) ? consequence(value) : alternative(value); };
}

// Three dot-separated decimal parts without leading zeros: "1.20.3" passes, while "1.02.3" and
// "1.2" fail.
Node versionText() {
  static const Pattern* pattern = anchored("^(0|[1-9]\\d*)\\.(0|[1-9]\\d*)\\.(0|[1-9]\\d*)$");
  return string(1, 50, pattern);
}

// The pattern alone would accept a date such as 2024-13-40, so `parseUTC` must also succeed.
Node utcText() {
  static const Pattern* pattern = anchored("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(?:\\.\\d{3})?Z$");
  Node text = string(1, 30, pattern);
  return [text = std::move(text)](const JSON& value) {
    return text(value) && qv::foundation::parseUTC(value.textView()).has_value();
  };
}

// Each '.' in `vendorHost` is preceded by a backslash, so the URL pattern matches a literal dot:
// "a.b" becomes "a\.b".
std::string escapedHost() {
  std::string out;
  for (const char c : std::string_view(vendorHost)) {
    if (c == '.') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Node releaseSet() {
  static const Pattern* idPattern = anchored("^[A-Za-z0-9][A-Za-z0-9._-]{0,79}$");
  static const Pattern* urlPattern = anchored("^https://" + escapedHost() + "(?:/[^?#\\s]*)?$");
  static const Pattern* shaPattern = anchored("^[a-f0-9]{64}$");
  static const Pattern* thumbprintPattern = anchored("^[A-Fa-f0-9]{40}$");

  // `minimum_current_version` may be null, and `protocol_version` must be exactly 2.
  Node helper = object({
      {"bundled_version", versionText()},
      {"minimum_current_version", orNull(versionText())},
      {"protocol_version", numberEqual(2)},
  });
  // `timestamped` must be present and true; false fails just as its absence does.
  Node authenticode = object({
      {"scheme", oneOf({"authenticode"})},
      {"publisher", string(1, 256)},
      {"certificate_thumbprint_sha1", string(1, 40, thumbprintPattern)},
      {"timestamped", onlyTrue()},
  });
  Node developerID = object({
      {"scheme", oneOf({"developer_id_installer"})},
      {"identity", string(1, 256)},
      {"team_id", oneOf({"Q7TZ3KX2WM"})},
      {"notarized", onlyTrue()},
      {"stapled", onlyTrue()},
  });
  // The rule pairs the kind with its signature: a `windows_exe` needs the authenticode form, and
  // any other kind (only `macos_pkg` passes its enum) needs the developer-ID form.
  Node installer = object(
      {
          {"kind", oneOf({"windows_exe", "macos_pkg"})},
          {"download_url", string(1, 2048, urlPattern)},
          {"size", numberAtLeast(1)},
          {"sha256", string(1, 64, shaPattern)},
          {"signature", exactlyOne(authenticode, developerID)},
      },
      rule([](const JSON& v) { return v.at("kind").textView() == "windows_exe"; },
           [authenticode](const JSON& v) { return authenticode(v.at("signature")); },
           [developerID](const JSON& v) { return developerID(v.at("signature")); }));
  // The rule ties the platform to the installer: `windows` requires `windows_exe`, and `macos`
  // requires `macos_pkg`.
  return object(
      {
          {"release_set_id", string(1, 80, idPattern)},
          {"plugin_version", versionText()},
          {"helper", helper},
          {"release_channel", oneOf({"stable", "beta"})},
          {"platform", oneOf({"macos", "windows"})},
          {"minimum_photoshop_version", versionText()},
          {"title", string(1, 256, nullptr, true)},
          {"changelog", string(1, 2560, nullptr, true)},
          {"mandatory", boolean()},
          {"mandatory_after", orNull(utcText())},
          {"installer", installer},
      },
      rule([](const JSON& v) { return v.at("platform").textView() == "windows"; },
           [](const JSON& v) { return v.at("installer").at("kind").textView() == "windows_exe"; },
           [](const JSON& v) { return v.at("installer").at("kind").textView() == "macos_pkg"; }));
}

// `set` and `version` are built once and shared between the member table and the rule.
Node publicUpdate() {
  Node set = releaseSet();
  Node version = versionText();
  return object(
      {
          {"schema_version", numberEqual(1)},
          {"installed_plugin_version", versionText()},
          {"installed_helper_version", orNull(versionText())},
          {"release_channel", oneOf({"stable"})},
          {"platform", oneOf({"macos", "windows"})},
          {"latest_compatible_plugin_version", orNull(versionText())},
          {"update_available", boolean()},
          {"download_allowed", orNull(boolean())},
          {"compatibility", oneOf({"COMPATIBLE", "NO_COMPATIBLE_RELEASE", "PHOTOSHOP_TOO_OLD", "HELPER_INCOMPATIBLE",
                                   "PLATFORM_MISMATCH", "UNKNOWN"})},
          {"release_set", orNull(set)},
      },
      rule([](const JSON& v) { return v.at("update_available").boolean(); },
           [set, version](const JSON& v) {
             // An available update needs a non-null release set, compatibility `COMPATIBLE` and a
             // non-null latest version. The member table alone would accept null for either.
             return set(v.at("release_set")) && v.at("compatibility").textView() == "COMPATIBLE" &&
                    version(v.at("latest_compatible_plugin_version"));
           },
           [](const JSON& v) {
             // With no update, the release set must be null and `download_allowed` either null or
             // false.
             const JSON& allowedDownload = v.at("download_allowed");
             return isNull(v.at("release_set")) &&
                    (isNull(allowedDownload) || (isBool(allowedDownload) && !allowedDownload.boolean()));
           }));
}

// A function-local static, so the tree is built once, on the first validation.
const Node& root() {
  static const Pattern* installationPattern = anchored("^[a-f0-9]{32}$");
  static const Node node = object({
      {"release_set_contract_version", numberEqual(1)},
      {installationIDKey, string(0, SIZE_MAX, installationPattern)},
      {"public_update", publicUpdate()},
  });
  return node;
}

}  // namespace

bool validUpdate(const qv::v2::JSON& reply) noexcept {
  // Any exception thrown while validating, for example by `at` or a pattern, counts as an invalid
  // reply, which keeps the function `noexcept`.
  try {
    return root()(reply);
  } catch (...) {
    return false;
  }
}

}  // namespace qv::configuration
