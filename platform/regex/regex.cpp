/*
 * Searches UTF-8 text with ICU regular expressions, each compiled once per pattern and thread.
 * Every public function gets a cached matcher from Compiled and points it at a UText that wraps
 * the caller's bytes without copying them. It then reads match offsets, which are byte offsets
 * into those bytes. Before the UText is closed, it points the matcher at an empty string, because
 * the matcher is reused by later calls.
 */
#include "platform/regex/regex.h"

#include <unicode/uregex.h>
#include <unicode/utext.h>

#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace qv::platform {
namespace {

struct RegexCloser {
  void operator()(URegularExpression* r) const { uregex_close(r); }
};
struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};
using Regex = std::unique_ptr<URegularExpression, RegexCloser>;

// Compiled patterns are per thread: an ICU matcher holds per-match state.
URegularExpression* Compiled(std::string_view pattern) {
  // Keyed by the pattern text; std::less<> lets find take the string_view without building a
  // std::string. Entries live until the thread ends. Patterns that fail to compile are not stored,
  // so each later call compiles them again.
  thread_local std::map<std::string, Regex, std::less<>> cache;
  if (auto it = cache.find(pattern); it != cache.end()) return it->second.get();
  // Patterns longer than INT_MAX bytes are treated as not compiling.
  if (pattern.size() > INT_MAX) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, pattern.data(), static_cast<int64_t>(pattern.size()), &status);
  std::unique_ptr<UText, UTextCloser> owned(text);
  if (U_FAILURE(status)) return nullptr;
  // No flags, so ICU's defaults apply: no case folding, and no multi-line anchors unless the
  // pattern turns them on.
  Regex regex(uregex_openUText(text, 0, nullptr, &status));
  if (U_FAILURE(status) || !regex) return nullptr;
  return cache.emplace(std::string(pattern), std::move(regex)).first->second.get();
}

// The first match of `regex` in `text` as [start, end) in bytes, or nothing.
std::optional<std::pair<int64_t, int64_t>> FirstMatch(URegularExpression* regex, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextCloser> input(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  if (U_FAILURE(status)) return std::nullopt;
  uregex_setUText(regex, input.get(), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::optional<std::pair<int64_t, int64_t>> span;
  // On freshly set text, findNext searches from offset 0; group 0 is the whole match.
  if (uregex_findNext(regex, &status) && U_SUCCESS(status)) {
    const int64_t start = uregex_start64(regex, 0, &status);
    const int64_t end = uregex_end64(regex, 0, &status);
    if (U_SUCCESS(status)) span.emplace(start, end);
  }
  // Drop the reference to the caller's bytes before they go away.
  UErrorCode reset = U_ZERO_ERROR;
  // This runs before input's destructor closes the UText, so the cached matcher never refers to a
  // closed UText.
  uregex_setText(regex, u"", 0, &reset);
  return span;
}

}  // namespace

bool RegexFinds(std::string_view pattern, std::string_view text) {
  URegularExpression* regex = Compiled(pattern);
  // The INT64_MAX check keeps the cast to int64_t in FirstMatch from wrapping.
  if (regex == nullptr || text.size() > INT64_MAX) return false;
  return FirstMatch(regex, text).has_value();
}

bool RegexCoversWholeString(std::string_view pattern, std::string_view text) {
  URegularExpression* regex = Compiled(pattern);
  if (regex == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UText, UTextCloser> input(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  if (U_FAILURE(status)) return false;
  uregex_setUText(regex, input.get(), &status);
  if (U_FAILURE(status)) return false;
  const bool found = uregex_findNext(regex, &status);
  bool whole = false;
  if (U_SUCCESS(status) && found) {
    const int64_t start = uregex_start64(regex, 0, &status);
    const int64_t end = uregex_end64(regex, 0, &status);
    // Only the first match is checked. With pattern a|ab and text ab, the first match is [0, 1),
    // so the result is false even though ab alone would cover [0, 2).
    whole = U_SUCCESS(status) && start == 0 && end == static_cast<int64_t>(text.size());
  }
  // Drop the reference to the caller's bytes before they go away.
  UErrorCode reset = U_ZERO_ERROR;
  uregex_setText(regex, u"", 0, &reset);
  return whole;
}

std::optional<std::vector<std::string>> RegexAllCaptures(std::string_view pattern, std::string_view text,
                                                        int group) {
  URegularExpression* regex = Compiled(pattern);
  if (regex == nullptr || group < 0 || text.size() > INT64_MAX) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // Group 0, the whole match, is always allowed; for (a)(b) groupCount is 2, so group 3 gives
  // nothing.
  if (uregex_groupCount(regex, &status) < group || U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<UText, UTextCloser> input(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  if (U_FAILURE(status)) return std::nullopt;
  uregex_setUText(regex, input.get(), &status);
  std::optional<std::vector<std::string>> captures;
  if (U_SUCCESS(status)) {
    captures.emplace();
    // Offsets into UTF-8 text are byte offsets.
    while (uregex_findNext(regex, &status) && U_SUCCESS(status)) {
      const int64_t start = uregex_start64(regex, group, &status);
      const int64_t end = uregex_end64(regex, group, &status);
      if (U_FAILURE(status)) break;
      // A group that took no part in a match reports start -1 and is recorded as an empty string,
      // so the vector keeps one entry per match.
      captures->push_back(start < 0 ? std::string() : std::string(text.substr(static_cast<std::size_t>(start),
                                                                              static_cast<std::size_t>(end - start))));
    }
    // An error partway through discards the captures gathered so far instead of returning a
    // partial list.
    if (U_FAILURE(status)) captures.reset();
  }
  UErrorCode reset = U_ZERO_ERROR;
  uregex_setText(regex, u"", 0, &reset);
  return captures;
}

}  // namespace qv::platform
