// The allocation functions that libcurl is given: each keeps its C library contract, and
// a block is erased whole before it is released.
#include "helper/exchange/transport/curl_memory.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace qv::exchange {
namespace {

namespace m = curl_memory;

bool AllZero(const void* block, std::size_t length) {
  const auto* bytes = static_cast<const unsigned char*>(block);
  return std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; });
}

// Sanitizers report an impossible allocation instead of returning nothing. g++
// announces them with __SANITIZE_*__, clang through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QV_TEST_SANITIZED)
constexpr bool kImpossibleAllocationsReturnNothing = false;
#else
constexpr bool kImpossibleAllocationsReturnNothing = true;
#endif

TEST(CurlMemory, EraseBlockClearsEveryUsableByte) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{24}, std::size_t{200}, std::size_t{70000}}) {
    void* block = m::Malloc(size);
    ASSERT_NE(block, nullptr);
    const std::size_t usable = malloc_usable_size(block);
    ASSERT_GE(usable, size);
    std::memset(block, 0xA5, usable);
    m::EraseBlock(block);
    EXPECT_TRUE(AllZero(block, usable)) << size;
    m::Free(block);
  }
  m::EraseBlock(nullptr);
  m::Free(nullptr);
}

struct Resize {
  const char* name;
  std::size_t from;
  std::size_t to;
};

class CurlMemoryRealloc : public ::testing::TestWithParam<Resize> {};

TEST_P(CurlMemoryRealloc, KeepsTheContentsThatFit) {
  const Resize r = GetParam();
  auto* block = static_cast<unsigned char*>(m::Malloc(r.from));
  ASSERT_NE(block, nullptr);
  for (std::size_t i = 0; i < r.from; ++i) block[i] = static_cast<unsigned char>(i * 7 + 1);
  auto* resized = static_cast<unsigned char*>(m::Realloc(block, r.to));
  ASSERT_NE(resized, nullptr);
  EXPECT_GE(malloc_usable_size(resized), r.to);
  for (std::size_t i = 0; i < std::min(r.from, r.to); ++i) {
    ASSERT_EQ(resized[i], static_cast<unsigned char>(i * 7 + 1)) << i;
  }
  std::memset(resized, 0x5A, r.to);  // the whole new size is writable
  m::Free(resized);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CurlMemoryRealloc,
                         ::testing::Values(Resize{"Grow", 16, 4096}, Resize{"GrowLarge", 3000, 200000},
                                           Resize{"Shrink", 4096, 10}, Resize{"Same", 100, 100},
                                           Resize{"ToZero", 64, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CurlMemory, ReallocOfNothingAllocates) {
  void* block = m::Realloc(nullptr, 40);
  ASSERT_NE(block, nullptr);
  EXPECT_GE(malloc_usable_size(block), 40u);
  m::Free(block);
}

TEST(CurlMemory, FailedReallocLeavesTheBlockAsItWas) {
  if (!kImpossibleAllocationsReturnNothing) GTEST_SKIP() << "sanitizers abort on an impossible size";
  auto* block = static_cast<char*>(m::Malloc(32));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "still here", 11);
  EXPECT_EQ(m::Realloc(block, std::numeric_limits<std::size_t>::max() / 2), nullptr);
  EXPECT_STREQ(block, "still here");
  m::Free(block);
}

TEST(CurlMemory, CallocZeroesAndRefusesAnOverflowingSize) {
  auto* block = static_cast<unsigned char*>(m::Calloc(300, 7));
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(AllZero(block, 2100));
  m::Free(block);
  if (kImpossibleAllocationsReturnNothing) {
    EXPECT_EQ(m::Calloc(std::numeric_limits<std::size_t>::max() / 2 + 2, 2), nullptr);
  }
}

TEST(CurlMemory, StrdupCopiesTheTextAndItsEnd) {
  for (const std::string& text : {std::string(), std::string("Authorization: Bearer x"), std::string(5000, 'q')}) {
    char* copy = m::Strdup(text.c_str());
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, text.c_str());
    EXPECT_EQ(std::string(copy), text);
    EXPECT_EQ(copy[text.size()], '\0');
    m::Free(copy);
  }
}

}  // namespace
}  // namespace qv::exchange
