// The flat-package reader over untrusted bytes. Input whose first byte is 'x' is a
// table of contents (up to the first NUL) and a heap (the rest): it is wrapped in a
// header with the right checksum, so that the fuzzer reaches the table's reader
// instead of stopping at the checksum. Anything else is read as a whole archive.
#include "platform/pkg/xar.h"
#include "platform/pkg/xml.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

void PutBE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string Wrap(std::string_view xml, std::string_view heap) {
  uLongf bound = compressBound(static_cast<uLong>(xml.size()));
  std::string stored(bound, '\0');
  if (compress2(reinterpret_cast<Bytef*>(stored.data()), &bound, reinterpret_cast<const Bytef*>(xml.data()),
                static_cast<uLong>(xml.size()), 1) != Z_OK)
    return {};
  stored.resize(bound);
  std::string out;
  PutBE(out, qv::pkg::kXarMagic, 4);
  PutBE(out, 28, 2);
  PutBE(out, 1, 2);
  PutBE(out, stored.size(), 8);
  PutBE(out, xml.size(), 8);
  PutBE(out, 1, 4);
  return out + stored + qv::pkg::Sha1(stored) + std::string(heap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  if (!input.empty() && input[0] == 'x') {
    input.remove_prefix(1);
    const std::size_t nul = input.find('\0');
    const std::string_view xml = input.substr(0, nul);
    (void)qv::pkg::ParseXml(xml);
    bytes = Wrap(xml, nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));
  } else {
    bytes.assign(input);
  }
  try {
    const qv::pkg::XarToc toc = qv::pkg::ReadXarToc(bytes);
    // What the reader promises: every named area lies inside the input.
    for (const qv::pkg::XarFile& f : toc.files)
      if (f.data && toc.heapStart + f.data->area.offset + f.data->area.size > bytes.size()) __builtin_trap();
    if (toc.heapEnd > bytes.size()) __builtin_trap();
  } catch (const qv::pkg::PkgError&) {
  }
  return 0;
}
