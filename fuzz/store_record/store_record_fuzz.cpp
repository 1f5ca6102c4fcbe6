// The reader of record files on arbitrary bytes. Besides crashes and sanitizer
// findings it aborts when one of these fails:
// - the only failure is INVALID_PRIVATE_STATE, and only objects are accepted;
// - a record it reads, written by the store's writer, reads back as the same value
//   and is written again with the same bytes (when the text still fits the size
//   limit: the writer's escapes may make it longer).
#include "helper/downloads/failure.h"
#include "helper/downloads/store/record.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<nlohmann::json> Read(std::string_view bytes) {
  try {
    nlohmann::json value = qv::downloads::ReadRecord(bytes);
    if (!value.is_object()) std::abort();
    return value;
  } catch (const qv::downloads::Failure& failure) {
    if (failure.code() != "INVALID_PRIVATE_STATE") std::abort();
    return std::nullopt;
  }
}

std::optional<std::string> Write(const nlohmann::json& value) {
  try {
    return qv::downloads::JSON(value);
  } catch (const qv::downloads::Failure& failure) {
    // Numbers beyond a double's range read as infinities, which are never written.
    if (failure.code() != "INVALID_PRIVATE_STATE") std::abort();
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto value = Read(bytes);
  if (!value) return 0;
  const auto written = Write(*value);
  if (!written || written->size() > qv::downloads::kMaxRecordBytes) return 0;
  const auto again = Read(*written);
  if (!again || *again != *value) std::abort();
  const auto rewritten = Write(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
