#include "heap_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Every block carries its size in a header so that unsized deletes can be searched too.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::atomic<bool> gWatching{false};
char gPattern[64];
std::size_t gPatternSize = 0;
std::atomic<std::size_t> gHits{0};

void* allocate(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &size, sizeof size);
  return static_cast<char*>(block) + kHeader;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  if (gWatching.load()) {
    std::size_t size;
    std::memcpy(&size, block, sizeof size);
    const char* bytes = static_cast<const char*>(p);
    if (size >= gPatternSize && memmem(bytes, size, gPattern, gPatternSize) != nullptr) ++gHits;
  }
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace qv::testing {

HeapWatch::HeapWatch(std::string_view pattern) {
  gPatternSize = pattern.size() < sizeof gPattern ? pattern.size() : sizeof gPattern;
  std::memcpy(gPattern, pattern.data(), gPatternSize);
  gHits = 0;
  gWatching = true;
}

HeapWatch::~HeapWatch() { gWatching = false; }

std::size_t HeapWatch::hits() const { return gHits.load(); }

}  // namespace qv::testing

namespace {

// Part of every test program that links the watch: without it, a wiping test
// there could pass because the watch saw nothing, not because nothing was left.
TEST(HeapWatchTest, SeesBytesLeftInAReleasedBlock) {
  constexpr char kPattern[] = "left-behind-7d2e91";
  qv::testing::HeapWatch watch(kPattern);
  auto* raw = new char[64];
  std::memcpy(raw, kPattern, sizeof kPattern);
  // The block must escape, or clang drops the new/delete pair and the watch
  // has nothing to see.
  asm volatile("" : : "r"(raw) : "memory");
  delete[] raw;
  EXPECT_EQ(watch.hits(), 1u);
}

}  // namespace
