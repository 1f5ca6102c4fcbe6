// The parts of an HTTP/1.1 response head that the exchange looks at.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::exchange {

[[nodiscard]] bool EqualsIgnoringASCIICase(std::string_view a, std::string_view b);
[[nodiscard]] std::string LowerASCII(std::string_view text);

class ResponseHead {
 public:
  // Takes one raw header line as it came off the wire ("Name: value\r\n"). Continuation
  // lines (starting with a space or tab) extend the previous field; lines without a
  // colon are ignored.
  void addLine(std::string_view line);
  void clear() { fields_.clear(); }

  // Field names match without regard to case.
  [[nodiscard]] bool has(std::string_view name) const;
  // Values of every field of that name, in arrival order.
  [[nodiscard]] std::vector<std::string> values(std::string_view name) const;
  // The media type of the last Content-Type field without its parameters, lower-cased;
  // empty when there is none.
  [[nodiscard]] std::string mimeType() const;

  long status = 0;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace qv::exchange
