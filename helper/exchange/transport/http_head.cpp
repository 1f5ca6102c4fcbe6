/*
 * Collects raw response header lines into name/value pairs kept in arrival order, with names
 * matched by ASCII case only. addLine folds continuation lines into the previous value, and
 * mimeType reads the last Content-Type through values.
 */
#include "helper/exchange/transport/http_head.h"

#include <algorithm>
#include <cstdint>

namespace qv::exchange {
namespace {

// Only A-Z is lowered; every other byte, non-ASCII included, passes unchanged, so matching does
// not depend on locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view text) {
  // CR and LF count as space, so the wire line "Name: value\r\n" loses its terminator.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool EqualsIgnoringASCIICase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string LowerASCII(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

void ResponseHead::addLine(std::string_view line) {
  // A continuation line before any field is dropped; after "X: a", the line " b" makes the value
  // "a b".
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!fields_.empty()) {
      const std::string_view more = trim(line);
      if (!more.empty()) {
        if (!fields_.back().second.empty()) fields_.back().second += ' ';
        fields_.back().second += more;
      }
    }
    return;
  }
  const std::size_t colon = line.find(':');
  // The status line and the blank "\r\n" ending the head have no colon and are skipped here.
  if (colon == std::string_view::npos) return;
  fields_.emplace_back(std::string(trim(line.substr(0, colon))),
                       std::string(trim(line.substr(colon + 1))));
}

bool ResponseHead::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& field) { return EqualsIgnoringASCIICase(field.first, name); });
}

std::vector<std::string> ResponseHead::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& field : fields_) {
    if (EqualsIgnoringASCIICase(field.first, name)) found.push_back(field.second);
  }
  return found;
}

std::string ResponseHead::mimeType() const {
  const std::vector<std::string> types = values("Content-Type");
  if (types.empty()) return {};
  // Only the last field counts: "Text/HTML; charset=utf-8" gives "text/html".
  std::string_view type = types.back();
  type = trim(type.substr(0, type.find(';')));
  return LowerASCII(type);
}

}  // namespace qv::exchange
