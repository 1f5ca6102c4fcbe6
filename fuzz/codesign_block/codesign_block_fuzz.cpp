// The signature-block reader over untrusted bytes. The first byte picks the reader:
// 'D' a code directory, 'S' a seal (each of the rest of the input); anything else reads
// the whole input as a signed file (ELF headers, then the block after the image).
// Whatever decodes must encode back to exactly the same bytes: each format has one
// form, so a cdhash or seal digest names one meaning.
#include "platform/codesign/format.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using namespace qv::codesign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty() && input[0] == 'D') {
    Directory directory;
    if (DecodeDirectory(input.substr(1), directory) == kStatusOK && EncodeDirectory(directory) != input.substr(1))
      std::abort();
    return 0;
  }
  if (!input.empty() && input[0] == 'S') {
    std::vector<SealEntry> entries;
    if (DecodeSeal(input.substr(1), entries) == kStatusOK && EncodeSeal(entries) != input.substr(1)) std::abort();
    return 0;
  }
  std::uint64_t imageEnd = 0;
  Block block;
  const OSStatus status = ReadSignature(MemorySource(input), imageEnd, block);
  if (status == kStatusOK) {
    if (imageEnd + EncodeBlock(block).size() != size) std::abort();
    Directory directory;
    std::vector<SealEntry> entries;
    (void)DecodeDirectory(block.directory, directory);
    (void)DecodeSeal(block.seal, entries);
  } else if (status == kStatusUnsigned && imageEnd != size) {
    std::abort();
  }
  return 0;
}
