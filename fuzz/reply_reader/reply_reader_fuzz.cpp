// The strict reader of server replies on arbitrary bytes. Besides crashes and
// sanitizer findings it checks two properties and aborts when one fails:
// - a value it reads, written compactly, reads back as the same value (when the
//   compact text still fits the reader's size limit; escapes may make it longer);
// - whatever the narrower request-size reader accepts, this reader accepts with the
//   same value.
#include "helper/exchange/contract/configuration.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace {

std::optional<qv::v2::JSON> readReply(std::string_view text) {
  try {
    return qv::configuration::parseReply(text);
  } catch (const qv::configuration::Error&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = readReply(text);
  if (value) {
    const std::string canonical = qv::v2::stringify(*value);
    if (canonical.size() <= 8192) {
      const auto again = readReply(canonical);
      if (!again || !(*again == *value) || qv::v2::stringify(*again) != canonical) std::abort();
    }
  }
  try {
    const qv::v2::JSON narrow = qv::v2::parse(text);
    if (!value || !(narrow == *value)) std::abort();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
