/*
 * Keeps secret bytes in one owned heap buffer that starts zero-filled and is overwritten with
 * zeros by eraseMemory before delete[]. That happens on destruction, on move-assignment, and when
 * the copying constructor fails. secureEqual ORs the XOR of every byte pair into one accumulator,
 * so the loop always runs the full length whatever the contents.
 */
#include "base/secret.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace qv::foundation {

void eraseMemory(void* data, std::size_t length) {
  if (data == nullptr) return;
  // Writing through a volatile pointer makes every store observable, so the zeroing loop cannot be
  // dropped as dead just before the delete.
  auto* p = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) p[i] = 0;
  // Keep the stores ordered before whatever releases the memory.
  asm volatile("" : : "r"(data) : "memory");
}

bool secureEqual(const void* a, const void* b, std::size_t length) {
  // Zero length compares equal even for null pointers, since no byte is read.
  if (length == 0) return true;
  if (a == nullptr || b == nullptr) return false;
  const auto* x = static_cast<const volatile std::uint8_t*>(a);
  const auto* y = static_cast<const volatile std::uint8_t*>(b);
  std::uint8_t acc = 0;
  for (std::size_t i = 0; i < length; ++i) acc |= static_cast<std::uint8_t>(x[i] ^ y[i]);
  return acc == 0;
}

Secret::Secret(std::uint64_t size) : size_(size) {
  // The () value-initialises the array, so Secret(4) holds four zero bytes; size 0 leaves buffer_
  // null.
  if (size != 0) buffer_ = new std::uint8_t[size]();
}

Secret::Secret(const void* source, std::uint64_t size) : Secret(size) {
  if (size == 0) return;
  if (source == nullptr) {
    // The delegated constructor already allocated, and a constructor that throws never runs its
    // destructor, so the buffer must be released here.
    release();
    throw std::invalid_argument("SECRET_INPUT_INVALID");
  }
  std::memcpy(buffer_, source, size);
}

Secret::Secret(Secret&& other) noexcept : buffer_(other.buffer_), size_(other.size_) {
  other.buffer_ = nullptr;
  other.size_ = 0;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this == &other) return *this;
  release();
  buffer_ = other.buffer_;
  size_ = other.size_;
  other.buffer_ = nullptr;
  other.size_ = 0;
  return *this;
}

Secret::~Secret() { release(); }

void Secret::release() noexcept {
  if (buffer_ != nullptr) {
    eraseMemory(buffer_, size_);
    delete[] buffer_;
  }
  buffer_ = nullptr;
  size_ = 0;
}

}  // namespace qv::foundation
