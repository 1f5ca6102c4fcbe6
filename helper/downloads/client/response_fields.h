// The header fields of a download response, built line by line as libcurl hands them
// over. Kept apart from libcurl so that it can be tested and fuzzed on its own.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace qv::downloads {

class ResponseFields {
 public:
  // `byteLimit`: the most header bytes taken over the whole transfer, interim heads
  // and status lines included.
  explicit ResponseFields(std::size_t byteLimit) : byteLimit_(byteLimit) {}

  // Takes one raw line ("Name: value\r\n", a status line or the blank line that ends a
  // head). False means the transfer must stop: the limit was passed or a field came
  // twice in one response; every later line is refused too.
  [[nodiscard]] bool addLine(std::string_view line);

  // The fields of the latest response head, names in lower case, text decoded from
  // ISO Latin-1 into UTF-8. Fields sent after the final head ended (trailers of a
  // chunked body) are not among them.
  const std::map<std::string, std::string>& fields() const { return fields_; }
  std::map<std::string, std::string> take() { return std::move(fields_); }

  std::size_t bytesSeen() const { return bytes_; }
  // True once the blank line that ends a head with a final (non-1xx) status was seen.
  bool finalHeadComplete() const { return finalHeadComplete_; }

 private:
  const std::size_t byteLimit_;
  std::size_t bytes_ = 0;
  int status_ = 0;
  bool finalHeadComplete_ = false;
  bool stopped_ = false;
  std::map<std::string, std::string> fields_;
};

}  // namespace qv::downloads
