#pragma once

#include "platform/dispatch/dispatch.h"

#include <cstdint>

std::uint16_t ListenPort();

// One turn of the accept loop: takes the next connection off the listener
// and, once admitted, hands it to a thread of `connections`. A connection
// that is refused admission, or that gets no thread, is closed at once and
// holds no admission slot; the loop goes on either way.
void AcceptConnection(int listener, qv::platform::Queue& connections);

// The whole life of the helper process: refuses a wrong process context,
// makes the process-wide objects, listens, serves. Returns the exit status.
int QVHelperMain(int argc, char** argv);
