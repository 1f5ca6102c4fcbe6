/*
 * Tests Secret's buffer ownership (no buffer at size zero, zero-filled or copied contents, moves
 * that empty the source) and that no heap copy of a marker string is found by HeapWatch once a
 * secret is destroyed or overwritten by move assignment. It also checks eraseMemory on a sub-range
 * and secureEqual against a table of null, equal and differing inputs.
 */
#include "base/secret.h"

#include "tests/helper/exchange/heap_watch.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

using qv::foundation::Secret;
using qv::testing::HeapWatch;

constexpr char kMarker[] = "wipe-me-4f1c9a7e2b";

// The length leaves out the terminating null, so the secret holds sizeof kMarker - 1 bytes.
Secret markerSecret() { return Secret(kMarker, sizeof kMarker - 1); }

TEST(SecretTest, ZeroSizeHasNoBuffer) {
  Secret empty(0);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
  Secret fromNull(nullptr, 0);
  EXPECT_EQ(fromNull.data(), nullptr);
  EXPECT_EQ(fromNull.size(), 0u);
}

TEST(SecretTest, MadeZeroFilledAndFromBytes) {
  Secret zeros(5);
  ASSERT_NE(zeros.data(), nullptr);
  for (std::uint64_t i = 0; i < zeros.size(); ++i) EXPECT_EQ(zeros.data()[i], 0);
  const std::uint8_t bytes[3] = {1, 2, 3};
  Secret copy(bytes, 3);
  EXPECT_EQ(std::memcmp(copy.data(), bytes, 3), 0);
}

// The message is compared exactly, so the text of the exception is part of what is checked.
TEST(SecretTest, NullSourceWithSizeIsRefused) {
  try {
    Secret bad(nullptr, 4);
    FAIL() << "no failure";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "SECRET_INPUT_INVALID");
  }
}

TEST(SecretTest, MoveLeavesSourceEmpty) {
  Secret a = markerSecret();
  const std::uint8_t* buffer = a.data();
  Secret b(std::move(a));
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  // The same buffer pointer ends up in b, so the move hands over the allocation instead of copying
  // into a new one.
  EXPECT_EQ(b.data(), buffer);
  EXPECT_EQ(b.size(), sizeof kMarker - 1);
}

TEST(SecretTest, DestructionWipesBeforeRelease) {
  HeapWatch watch(kMarker);
  { Secret s = markerSecret(); }
  EXPECT_EQ(watch.hits(), 0u);
}

TEST(SecretTest, MoveAssignmentWipesTheOldContents) {
  HeapWatch watch(kMarker);
  Secret target = markerSecret();
  Secret source(8);
  target = std::move(source);
  EXPECT_EQ(watch.hits(), 0u);
  EXPECT_EQ(target.size(), 8u);
  EXPECT_EQ(source.size(), 0u);
  Secret& alias = target;
  target = std::move(alias);  // self-assignment keeps the contents
  EXPECT_EQ(target.size(), 8u);
}

TEST(EraseMemoryTest, ZeroesExactlyTheRange) {
  std::array<std::uint8_t, 6> bytes{9, 9, 9, 9, 9, 9};
  // Erases bytes 1 to 4 of 6, so the 9 left at each end shows that nothing outside the range is
  // touched.
  qv::foundation::eraseMemory(bytes.data() + 1, 4);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 6>{9, 0, 0, 0, 0, 9}));
  qv::foundation::eraseMemory(nullptr, 10);  // does nothing, does not crash
}

TEST(SecureEqualTest, Table) {
  const std::uint8_t a[4] = {1, 2, 3, 4};
  const std::uint8_t firstDiffers[4] = {0, 2, 3, 4};
  const std::uint8_t lastDiffers[4] = {1, 2, 3, 5};
  struct Case {
    const void* x;
    const void* y;
    std::size_t n;
    bool equal;
  } cases[] = {
      {nullptr, nullptr, 0, true}, {a, nullptr, 0, true}, {nullptr, a, 1, false}, {a, nullptr, 1, false},
      {a, a, 4, true},             {a, firstDiffers, 4, false}, {a, lastDiffers, 4, false},
      {a, lastDiffers, 3, true},
  };
  // Read from the table: a zero length is equal whatever the pointers, a null pointer with a
  // nonzero length is unequal, and comparing 3 bytes ignores the differing fourth. The length is
  // streamed so that a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(qv::foundation::secureEqual(c.x, c.y, c.n), c.equal) << c.n;
}

}  // namespace
