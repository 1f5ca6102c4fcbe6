/*
 * Writes JSON in one fixed byte form, reads record files back under size and depth limits, and
 * hashes bytes to lower-case hex. JSON walks the value recursively through Write and Quote,
 * refusing anything it cannot write the same way every time. ReadRecord parses with a depth
 * callback and accepts only an object. Digest gives records and bindings their stable names.
 */
#include "helper/downloads/store/record.h"

#include "helper/downloads/failure.h"
#include "helper/exchange/utf8.h"
#include "platform/crypto/crypto.h"

#include <cmath>

namespace qv::downloads {
namespace {

// The writer and the reader share this limit, so any record the writer produces can be read back.
constexpr int kMaxDepth = 64;

[[noreturn]] void Invalid() { throw Failure("INVALID_PRIVATE_STATE"); }

void Quote(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // UTF-8 is checked before any byte is appended; on failure the exception leaves the partly built
  // output to be discarded.
  if (!qv::foundation::IsValidUTF8(text)) Invalid();
  out.push_back('"');
  for (const char ch : text) {
    switch (ch) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '/': out.append("\\/"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          // Bytes 0x80 and above pass unescaped; the UTF-8 check has already accepted them.
          out.push_back(ch);
        }
      }
    }
  }
  out.push_back('"');
}

void Write(std::string& out, const nlohmann::json& value, int depth) {
  if (depth > kMaxDepth) Invalid();
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: out.append("null"); return;
    case Type::boolean: out.append(value.get<bool>() ? "true" : "false"); return;
    case Type::number_unsigned: out.append(std::to_string(value.get<std::uint64_t>())); return;
    case Type::number_integer: out.append(std::to_string(value.get<std::int64_t>())); return;
    case Type::number_float:
      // NaN and infinity have no JSON form, so they are refused instead of written.
      if (!std::isfinite(value.get<double>())) Invalid();
      out.append(value.dump());
      return;
    case Type::string: Quote(out, value.get_ref<const std::string&>()); return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        Write(out, element, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      // nlohmann's objects are std::map<std::string, ...>: ascending byte order.
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        Quote(out, key);
        out.push_back(':');
        Write(out, member, depth + 1);
      }
      out.push_back('}');
      return;
    }
    case Type::binary:
    case Type::discarded:
      break;
  }
  // Reached only for binary and discarded values, which break out of the switch.
  Invalid();
}

struct TooDeep {};

}  // namespace

std::string JSON(const nlohmann::json& value) {
  std::string out;
  Write(out, value, 0);
  return out;
}

nlohmann::json ReadRecord(std::string_view bytes) {
  // Empty input, or input longer than kMaxRecordBytes, is refused before parsing.
  if (bytes.empty() || bytes.size() > kMaxRecordBytes) Invalid();
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(
        bytes.begin(), bytes.end(),
        [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          if (depth > kMaxDepth) throw TooDeep{};
          return true;
        },
        /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const TooDeep&) {
    Invalid();
  } catch (const nlohmann::json::exception&) {
    Invalid();
  }
  // A top-level array, string or number parses but is not a record.
  if (!value.is_object()) Invalid();
  return value;
}

std::string Digest(std::string_view bytes) {
  const auto digest = qv::platform::SHA256(qv::platform::AsBytes(bytes));
  return qv::platform::HexEncode(digest);
}

}  // namespace qv::downloads
