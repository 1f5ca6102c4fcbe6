#include "helper/auth/monotonic.h"

#include <time.h>

std::uint64_t QVMonotonicMillis() {
  struct timespec ts = {};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // a failing call leaves zeros, read as 0
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}
