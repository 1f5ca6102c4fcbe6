// The system's secure random generator. A failure is reported, never papered
// over with weaker bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::platform {

// Fills every byte or reports failure; on failure the buffer is zeroed.
[[nodiscard]] bool RandomBytes(std::span<std::uint8_t> out);

// Makes RandomBytes fail in this process for as long as the object lives.
// Tests use it to reach the generator-failure paths.
class ScopedRandomFailureForTesting {
 public:
  ScopedRandomFailureForTesting();
  ~ScopedRandomFailureForTesting();
  ScopedRandomFailureForTesting(const ScopedRandomFailureForTesting&) = delete;
  ScopedRandomFailureForTesting& operator=(const ScopedRandomFailureForTesting&) = delete;
};

}  // namespace qv::platform
