// Byte-oriented regular expressions (ECMAScript-style syntax) over PCRE2: compiled
// once, matched without recursion per character, under a match limit. Internal to
// the contract library.
#pragma once

#include <string_view>

struct pcre2_real_code_8;

namespace qv::configuration::detail {

class Pattern {
 public:
  enum class Mode {
    Whole,   // must match the whole subject
    Search,  // may match anywhere
  };

  // `$` matches only at the very end of the subject, as in ECMAScript without the
  // multiline flag. Throws std::logic_error for a pattern that does not compile.
  Pattern(std::string_view source, Mode mode);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Throws std::runtime_error when the matcher gives up (a limit was reached), so that
  // a search that could not finish is never taken for "not found".
  [[nodiscard]] bool matches(std::string_view subject) const;

 private:
  pcre2_real_code_8* code_;
};

}  // namespace qv::configuration::detail
