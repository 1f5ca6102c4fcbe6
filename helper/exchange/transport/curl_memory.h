// libcurl's own memory, erased when it is released.
//
// libcurl copies the request, its Authorization field with the bearer credential
// included, into buffers of its own (the request being built, the upload buffer that
// the TLS layer writes from) and frees them as they are. Given these allocation
// functions before its first use, libcurl overwrites every block with zeros before it
// frees it or moves its contents elsewhere, so the credential does not outlive the
// exchange in freed heap memory.
#pragma once

#include <cstddef>

namespace qv::exchange {

// Initialises libcurl for the process with the erasing allocation functions, once;
// true when libcurl can be used. Safe from any thread. Every user of libcurl in the
// process calls this before any other libcurl call: libcurl keeps the allocation
// functions of whichever initialisation comes first (a plain curl_global_init, or a
// curl_easy_init before any, would install the C library's own).
[[nodiscard]] bool CurlReady();

// The allocation functions handed to libcurl: the C library's, with every block
// overwritten with zeros, the whole of it, before it is freed or left behind by a
// move. Blocks of the C library's own malloc may be passed to them, and theirs to free.
namespace curl_memory {
void* Malloc(std::size_t size);
void Free(void* block);
void* Realloc(void* block, std::size_t size);
char* Strdup(const char* text);
void* Calloc(std::size_t count, std::size_t size);
// Overwrites a block of the C library's malloc with zeros: every usable byte, also
// those beyond the size that was asked for.
void EraseBlock(void* block);
}  // namespace curl_memory

}  // namespace qv::exchange
