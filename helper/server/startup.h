#pragma once

#include <cstdint>

std::uint16_t ListenPort();

// The whole life of the helper process: refuses a wrong process context,
// makes the process-wide objects, listens, serves. Returns the exit status.
int QVHelperMain(int argc, char** argv);
