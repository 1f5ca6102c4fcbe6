// Watches released heap blocks for a byte pattern, so tests can show that secret
// bytes were overwritten before their memory went back to the allocator.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::testing {

// While a HeapWatch lives, every block released through operator delete is searched
// for the pattern; hits() counts the blocks that still held it.
class HeapWatch {
 public:
  explicit HeapWatch(std::string_view pattern);
  ~HeapWatch();
  HeapWatch(const HeapWatch&) = delete;
  HeapWatch& operator=(const HeapWatch&) = delete;

  std::size_t hits() const;
};

}  // namespace qv::testing
