#include "helper/exchange/transport/curl_memory.h"

#include <curl/curl.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace qv::exchange {
namespace curl_memory {

// explicit_bzero: the C library's memset, which the compiler may not drop as a store
// to memory about to be freed; libcurl frees blocks of up to 64 KiB per exchange.
void EraseBlock(void* block) {
  if (block != nullptr) explicit_bzero(block, malloc_usable_size(block));
}

void* Malloc(std::size_t size) { return std::malloc(size); }

void Free(void* block) {
  EraseBlock(block);
  std::free(block);
}

void* Calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

char* Strdup(const char* text) {
  const std::size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(Malloc(length));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

// The C library's realloc may move a block and free the old one as it is, so a larger
// block is always made here, and the old one erased before it is freed. A size the block
// already holds keeps it in place; the bytes past the new size are erased with the rest
// of the block when it is freed.
void* Realloc(void* block, std::size_t size) {
  if (block == nullptr) return Malloc(size);
  const std::size_t usable = malloc_usable_size(block);
  if (size <= usable) return block;
  void* moved = Malloc(size);
  if (moved == nullptr) return nullptr;  // the old block stays as it was
  std::memcpy(moved, block, usable);
  Free(block);
  return moved;
}

}  // namespace curl_memory

bool CurlReady() {
  static const bool ready =
      curl_global_init_mem(CURL_GLOBAL_DEFAULT, &curl_memory::Malloc, &curl_memory::Free, &curl_memory::Realloc,
                           &curl_memory::Strdup, &curl_memory::Calloc) == CURLE_OK;
  return ready;
}

}  // namespace qv::exchange
