#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock; only differences are meaningful.
std::uint64_t QVMonotonicMillis();
