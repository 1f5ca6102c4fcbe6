/*
 * Fills buffers from getrandom, retrying after interruptions and short reads, and zeroes the whole
 * buffer on failure. A process-wide counter lets overlapping test scopes force failure until the
 * last one ends.
 */
#include "platform/random/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qv::platform {
namespace {
std::atomic<int> gForcedFailures{0};
}

bool RandomBytes(std::span<std::uint8_t> out) {
  if (gForcedFailures.load(std::memory_order_acquire) > 0) {
    std::memset(out.data(), 0, out.size());
    return false;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::memset(out.data(), 0, out.size());
      return false;
    }
    // getrandom may return fewer bytes than asked; the loop resumes at done until the span is
    // full.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

ScopedRandomFailureForTesting::ScopedRandomFailureForTesting() { gForcedFailures.fetch_add(1); }
ScopedRandomFailureForTesting::~ScopedRandomFailureForTesting() { gForcedFailures.fetch_sub(1); }

}  // namespace qv::platform
