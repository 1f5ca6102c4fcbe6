#include "helper/downloads/client/response_fields.h"

namespace qv::downloads {
namespace {

// White space and line breaks as Unicode defines them, among the ISO Latin-1 code
// points: tab to carriage return, space, next line (0x85) and no-break space (0xA0).
bool IsSpaceOrBreak(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0; }

// ISO Latin-1 upper-case letters: A-Z and 0xC0-0xDE except the multiplication sign.
unsigned char LowerLatin1(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<unsigned char>(c + 0x20);
  return c;
}

void AppendLatin1AsUTF8(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsSpaceOrBreak(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && IsSpaceOrBreak(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The status code of "HTTP/x[.y] NNN ...", or 0 when the line does not carry one.
int StatusOf(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    const char c = line[i];
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

bool ResponseFields::addLine(std::string_view line) {
  // After a refusal the transfer is over; nothing more is taken.
  if (stopped_ || line.size() > byteLimit_ - bytes_) {
    stopped_ = true;
    return false;
  }
  bytes_ += line.size();

  // With redirects never followed and no proxy, the only head after the final one is
  // the trailer block of a chunked body. Trailer fields arrive after the body has been
  // judged by nobody and must not pass for head fields (a trailing Content-Length
  // would vouch for a body that had none), so they are counted but not kept.
  if (finalHeadComplete_) return true;

  if (line.starts_with("HTTP/")) {
    // A new response begins, for example after an interim 100.
    fields_.clear();
    status_ = StatusOf(line);
    return true;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    if (Trimmed(line).empty() && !(status_ >= 100 && status_ <= 199)) finalHeadComplete_ = true;
    return true;
  }

  std::string name;
  name.reserve(colon);
  for (const char c : line.substr(0, colon)) AppendLatin1AsUTF8(name, LowerLatin1(static_cast<unsigned char>(c)));
  if (fields_.contains(name)) {  // a field may come only once per response
    stopped_ = true;
    return false;
  }

  std::string value;
  for (const char c : Trimmed(line.substr(colon + 1))) AppendLatin1AsUTF8(value, static_cast<unsigned char>(c));
  fields_.emplace(std::move(name), std::move(value));
  return true;
}

}  // namespace qv::downloads
