// Compiles each regular expression once in PCRE2's 8-bit byte mode and matches it on demand; the
// two modes differ only in anchoring. Each match creates its own match data and shares one limited
// match context. A limit reached becomes an exception rather than a no-match.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "helper/exchange/contract/pattern.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace qv::configuration::detail {
namespace {

// Far above what any pattern here needs on the longest input its field allows,
// and small enough that a pathological subject ends quickly.
constexpr uint32_t kMatchLimit = 1000000;
// PCRE2 counts the heap limit in kibibytes, so this is 4 MiB.
constexpr uint32_t kHeapLimitKiB = 4096;

// Shared read-only by every match on every thread.
pcre2_match_context* matchContext() {
  // A function-local static is initialised once, even under concurrent first calls; if creation
  // throws, the next call tries again.
  static pcre2_match_context* context = [] {
    pcre2_match_context* made = pcre2_match_context_create(nullptr);
    if (made == nullptr) throw std::bad_alloc();
    pcre2_set_match_limit(made, kMatchLimit);
    pcre2_set_heap_limit(made, kHeapLimitKiB);
    return made;
  }();
  return context;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

Pattern::Pattern(std::string_view source, Mode mode) {
  uint32_t options = PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_UTF | PCRE2_NEVER_UCP | PCRE2_NEVER_BACKSLASH_C;
  // Both anchors make Whole require the entire subject: a Whole pattern abc does not match xabc.
  if (mode == Mode::Whole) options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), options, &error, &offset,
                        nullptr);
  if (code_ == nullptr) throw std::logic_error("pattern does not compile: " + std::string(source));
}

Pattern::~Pattern() { pcre2_code_free(code_); }

bool Pattern::matches(std::string_view subject) const {
  // One ovector pair is enough, since only whether a match exists is used. Fresh data on each call
  // lets threads share one Pattern.
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(1, nullptr));
  if (!data) throw std::bad_alloc();
  const char* bytes = subject.empty() ? "" : subject.data();
  const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(bytes), subject.size(), 0, 0,
                             data.get(), matchContext());
  // A return of 0 means the ovector was too small, which still counts as a match.
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  throw std::runtime_error("pattern match did not finish");
}

}  // namespace qv::configuration::detail
