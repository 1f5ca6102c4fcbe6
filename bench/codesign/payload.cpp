// About 1 MiB of read-only data, so that the stripped program is the size of a small
// product executable.
namespace {
constexpr unsigned kSize = 1008u * 1024u;
// Initialised, so all of it is stored in the file rather than reserved at load.
[[gnu::used]] const unsigned char kTable[kSize] = {0x51, 0x56, 0x20, 0x70, 0x61, 0x79, 0x6c, 0x6f, 0x61, 0x64};
}  // namespace

int main(int argc, char**) {
  const volatile unsigned char* table = kTable;
  return table[static_cast<unsigned>(argc) * 4099u % kSize] == 0x5a ? 1 : 0;
}
