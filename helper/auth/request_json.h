// The panel's requests as JSON values whose memory is erased when it is freed.
//
// A request can carry the local-auth secret, and the parser and the values built
// from it copy string bytes into buffers of their own (growing, reallocated),
// which no wipe of the finished value reaches. Every one of those buffers is
// allocated through WipingAllocator instead.
#pragma once

#include "helper/exchange/foundation.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    qv::foundation::eraseMemory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

using QVWipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using QVRequestJSON = nlohmann::basic_json<std::map, std::vector, QVWipedString>;

// The value of `text`, or a discarded value when it is not one JSON text. A text
// it refuses is the exception: the library writes its error message, which quotes
// the last token read, in memory of its own.
QVRequestJSON QVParseRequestJSON(std::string_view text);

// The text of a string value; empty for any other value.
inline std::string_view QVRequestText(const QVRequestJSON& value) {
  if (!value.is_string()) return {};
  return value.get_ref<const QVWipedString&>();
}
