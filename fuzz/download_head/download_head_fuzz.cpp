// The download client's header handling on arbitrary bytes: the response lines that
// libcurl's header callback would hand over, and the request fields it would send.
// Besides crashes and sanitizer findings it aborts when one of these fails:
// - the byte count never passes the limit, nor falls below the sum of the lines taken;
// - once a line is refused, no later line is taken;
// - every kept name is UTF-8 without an upper-case Latin-1 letter or a colon, and
//   every kept value is UTF-8 without white space or a line break at either end;
// - a request field judged sendable makes one line: no CR, LF or NUL, and the name
//   has no colon.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "helper/downloads/client/curl_installer_http.h"
#include "helper/downloads/client/response_fields.h"
#include "helper/exchange/utf8.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool HasUpperCase(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 'A' && c <= 'Z') return true;
    // Latin-1 0xC0-0xDE (except 0xD7) is C3 80 - C3 9E in UTF-8.
    if (c == 0xC3 && i + 1 < utf8.size()) {
      const auto next = static_cast<unsigned char>(utf8[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97) return true;
    }
  }
  return false;
}

bool EndsInSpace(std::string_view utf8) {
  if (utf8.empty()) return false;
  const auto isSpace = [](unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == ' '; };
  if (isSpace(static_cast<unsigned char>(utf8.front())) || isSpace(static_cast<unsigned char>(utf8.back()))) {
    return true;
  }
  // NEL and no-break space, C2 85 and C2 A0.
  const auto special = [](std::string_view two) {
    return two.size() == 2 && static_cast<unsigned char>(two[0]) == 0xC2 &&
           (static_cast<unsigned char>(two[1]) == 0x85 || static_cast<unsigned char>(two[1]) == 0xA0);
  };
  return special(utf8.substr(0, 2)) || (utf8.size() >= 2 && special(utf8.substr(utf8.size() - 2)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the limit, so that short inputs reach it too.
  const std::size_t limit = 64 * (static_cast<std::size_t>(data[0]) + 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  qv::downloads::ResponseFields head(limit);
  std::size_t taken = 0;
  bool refused = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end + 1 - start);
    start += line.size();
    const bool accepted = head.addLine(line);
    Require(!(refused && accepted));
    if (accepted) taken += line.size();
    refused = refused || !accepted;
    Require(head.bytesSeen() <= limit && head.bytesSeen() >= taken);
  }
  for (const auto& [name, value] : head.fields()) {
    Require(qv::foundation::IsValidUTF8(name) && qv::foundation::IsValidUTF8(value));
    Require(!HasUpperCase(name) && name.find(':') == std::string::npos);
    Require(!EndsInSpace(value));
  }

  // The same bytes as a request field: name up to the first NUL, value after it.
  const std::size_t split = text.find('\0');
  if (split != std::string_view::npos) {
    const std::string_view name = text.substr(0, split);
    const std::string_view value = text.substr(split + 1);
    if (qv::downloads::IsSendableHeader(name, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()})) {
      for (const std::string_view part : {name, value}) {
        Require(part.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
      }
      Require(!name.empty() && name.find(':') == std::string_view::npos);
    }
  }
  return 0;
}
