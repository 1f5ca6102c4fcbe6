/*
 * Turns property-list bytes into a Definition and launchctl target text into a Target.
 * ParseDefinition parses the bytes with libplist. A Reader then walks the top-level dictionary key
 * by key, filling the Definition and keeping only the first type or range error. Once every key
 * has been read, that error is returned if there is one, and the label and program are checked.
 * KeepAlive and EnvironmentVariables are read by hand, since the first takes two shapes and the
 * second has a rule for each entry. ParseTarget needs no plist and checks the
 * "gui/<uid>[/<label>]" grammar alone.
 */
#include "platform/launchd/definition.h"

#include <plist/plist.h>

#include <charconv>
#include <climits>
#include <memory>

namespace qv::launchd {
namespace {

// Lets unique_ptr own the parsed tree, so the root is freed on every return path of
// ParseDefinition, the error returns included.
struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Yields text only for a string node. A string with an embedded NUL is refused, so a returned
// value is never cut short when used as a C string.
std::optional<std::string> StringOf(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* p = plist_get_string_ptr(node, &length);
  if (p == nullptr) return std::nullopt;
  std::string s(p, length);
  if (s.find('\0') != std::string::npos) return std::nullopt;
  return s;
}

// A key that is present must have its type; an absent key is fine.
struct Reader {
  plist_t dict;
  // Keeps only the first complaint: each reader writes it only while it is empty, so later keys
  // never overwrite the earliest failure.
  std::string error;

  plist_t Get(const char* key) const { return plist_dict_get_item(dict, key); }

  void String(const char* key, std::optional<std::string>& out) {
    plist_t n = Get(key);
    if (n == nullptr) return;
    out = StringOf(n);
    if (!out && error.empty()) error = std::string(key) + " is not a string";
  }
  void Bool(const char* key, bool& out) {
    plist_t n = Get(key);
    if (n == nullptr) return;
    if (plist_get_node_type(n) != PLIST_BOOLEAN) {
      if (error.empty()) error = std::string(key) + " is not a boolean";
      return;
    }
    uint8_t v = 0;
    plist_get_bool_val(n, &v);
    out = v != 0;
  }
  // A count of seconds from 0 to an hour; negative integers arrive as huge
  // unsigned values, and both are refused.
  void Seconds(const char* key, int& out) {
    plist_t n = Get(key);
    if (n == nullptr) return;
    if (plist_get_node_type(n) != PLIST_UINT) {
      if (error.empty()) error = std::string(key) + " is not an integer";
      return;
    }
    uint64_t v = 0;
    plist_get_uint_val(n, &v);
    if (v > 3600) {
      if (error.empty()) error = std::string(key) + " is out of range";
      return;
    }
    out = static_cast<int>(v);
  }
  // With allowSingle a lone string counts as a one-element array. An array stops at its first
  // non-string, keeping the entries appended before it.
  void Strings(const char* key, std::vector<std::string>& out, bool allowSingle) {
    plist_t n = Get(key);
    if (n == nullptr) return;
    if (allowSingle && plist_get_node_type(n) == PLIST_STRING) {
      out.push_back(*StringOf(n));
      return;
    }
    if (plist_get_node_type(n) != PLIST_ARRAY) {
      if (error.empty()) error = std::string(key) + " is not an array";
      return;
    }
    for (uint32_t i = 0; i < plist_array_get_size(n); ++i) {
      auto s = StringOf(plist_array_get_item(n, i));
      if (!s) {
        if (error.empty()) error = std::string(key) + " holds a value that is not a string";
        return;
      }
      out.push_back(*s);
    }
  }
};

}  // namespace

std::variant<Definition, std::string> ParseDefinition(std::string_view bytes) {
  // Empty input and anything over kMaxDefinitionBytes are refused before parsing. The cap also
  // keeps the size within the uint32_t that plist_from_memory takes.
  if (bytes.empty() || bytes.size() > kMaxDefinitionBytes) return std::string("bad size");
  plist_t raw = nullptr;
  // raw starts null, so a parse that yields no tree is caught by the check below.
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  if (raw == nullptr || plist_get_node_type(raw) != PLIST_DICT) return std::string("not a dictionary");

  Definition d;
  // All keys are read before any error is acted on. The order of the reads only decides which
  // error is reported.
  Reader r{raw, {}};
  std::optional<std::string> label;
  r.String("Label", label);
  r.String("Program", d.program);
  r.Strings("ProgramArguments", d.programArguments, false);
  r.Bool("RunAtLoad", d.runAtLoad);
  r.Bool("AbandonProcessGroup", d.abandonProcessGroup);
  r.String("StandardOutPath", d.standardOutPath);
  r.String("StandardErrorPath", d.standardErrorPath);
  r.String("StandardInPath", d.standardInPath);
  r.String("WorkingDirectory", d.workingDirectory);
  r.Strings("LimitLoadToSessionType", d.limitLoadToSessionType, true);
  r.String("ProcessType", d.processType);
  r.String("UserName", d.userName);
  r.String("GroupName", d.groupName);

  // A boolean sets keepAlive. A dictionary may set keepAliveSuccessfulExit while keepAlive stays
  // false, and its other keys are ignored.
  if (plist_t k = r.Get("KeepAlive")) {
    if (plist_get_node_type(k) == PLIST_BOOLEAN) {
      r.Bool("KeepAlive", d.keepAlive);
    } else if (plist_get_node_type(k) == PLIST_DICT) {
      Reader inner{k, {}};
      // Checked first so that an absent SuccessfulExit leaves the optional empty instead of false.
      if (inner.Get("SuccessfulExit") != nullptr) {
        bool v = false;
        inner.Bool("SuccessfulExit", v);
        d.keepAliveSuccessfulExit = v;
      }
      // Inner errors are prefixed, e.g. "KeepAlive: SuccessfulExit is not a boolean", and kept
      // only when there is no earlier error.
      if (!inner.error.empty() && r.error.empty()) r.error = "KeepAlive: " + inner.error;
    } else if (r.error.empty()) {
      r.error = "KeepAlive is neither a boolean nor a dictionary";
    }
  }
  r.Seconds("ExitTimeOut", d.exitTimeOut);
  r.Seconds("ThrottleInterval", d.throttleInterval);
  if (plist_t e = r.Get("EnvironmentVariables")) {
    if (plist_get_node_type(e) != PLIST_DICT) {
      if (r.error.empty()) r.error = "EnvironmentVariables is not a dictionary";
    } else {
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(e, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(e, it, &key, &value);
        if (key == nullptr) break;
        std::string name(key);
        free(key);
        auto s = StringOf(value);
        // A bad entry is skipped but the walk goes on, so the iterator is still freed. Names that
        // are empty or hold '=' are refused.
        if (!s || name.empty() || name.find('=') != std::string::npos) {
          if (r.error.empty()) r.error = "EnvironmentVariables holds a bad entry";
          continue;
        }
        d.environmentVariables[name] = *s;
      }
      free(it);
    }
  }
  if (!r.error.empty()) return r.error;
  if (!label || label->empty() || label->find('/') != std::string::npos)
    return std::string("no usable Label");
  d.label = *label;
  // These checks give executable() and argv() what they rely on: a non-empty Program, or else a
  // non-empty first argument.
  if (!d.program && d.programArguments.empty()) return std::string("neither Program nor ProgramArguments");
  if (d.program && d.program->empty()) return std::string("Program is empty");
  if (!d.program && d.programArguments.front().empty()) return std::string("ProgramArguments[0] is empty");
  return d;
}

std::optional<Target> ParseTarget(std::string_view text) {
  constexpr std::string_view prefix = "gui/";
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = text.substr(prefix.size());
  std::size_t slash = rest.find('/');
  std::string_view number = rest.substr(0, slash);
  // Allows at most 10 digits and no leading zero, so "gui/0" passes and "gui/01" does not. Ten
  // digits can still exceed a 32-bit uid, which the next check catches.
  if (number.empty() || number.size() > 10 || (number.size() > 1 && number[0] == '0')) return std::nullopt;
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // UINT_MAX itself is refused with anything larger, leaving 0 to 4294967294.
  if (ec != std::errc() || end != number.data() + number.size() || value > UINT_MAX - 1)
    return std::nullopt;
  Target t;
  t.uid = static_cast<uid_t>(value);
  t.domain = "gui/" + std::string(number);
  if (slash != std::string_view::npos) {
    std::string_view label = rest.substr(slash + 1);
    // A trailing slash, as in "gui/501/", or a second slash is refused.
    if (label.empty() || label.find('/') != std::string_view::npos) return std::nullopt;
    t.label = std::string(label);
  }
  return t;
}

}  // namespace qv::launchd
