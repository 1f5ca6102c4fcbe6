// Regular expressions with the platform's (ICU) syntax and semantics.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// True when the first match of `pattern` in the UTF-8 `text` starts at the first
// character and ends at the last. A pattern that does not compile never matches.
[[nodiscard]] bool RegexCoversWholeString(std::string_view pattern, std::string_view text);

// True when `pattern` matches anywhere in the UTF-8 `text` (a search, as for
// multi-line patterns over a tool's output). A pattern that does not compile never
// matches.
[[nodiscard]] bool RegexFinds(std::string_view pattern, std::string_view text);

// The text of capture group `group` of every successive match of `pattern` in the
// UTF-8 `text`, searching on after each match, in order. Nothing when the pattern
// does not compile, has no such group, or the text cannot be searched.
[[nodiscard]] std::optional<std::vector<std::string>> RegexAllCaptures(std::string_view pattern, std::string_view text,
                                                                      int group);

}  // namespace qv::platform
