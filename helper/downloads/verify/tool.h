// Running one of the system's verification tools (pkgutil, spctl) under a time
// limit and an output cap, with a fixed environment and nothing of ours inherited.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qv::downloads {

// The monotonic clock in seconds.
double Mono();

struct ToolResult {
  int exit = 0;        // the exit status, or the number of the signal that ended it
  std::string output;  // standard output and standard error together, valid UTF-8
};

struct ToolLimits {
  double seconds = 60;                // from the start to the last byte of output
  double grace = 2;                   // from SIGTERM to SIGKILL
  std::size_t outputCap = 1048576;    // bytes of both streams together
};

// Runs the executable at `path` with `arguments` in a process group of its own,
// standard input from /dev/null, standard output and error into one pipe and only
// LC_ALL=C and PATH=/usr/bin:/bin:/usr/sbin:/sbin in its environment. Raises
// Failure: NATIVE_VERIFIER_UNAVAILABLE when it cannot be started;
// NATIVE_VERIFIER_TIMEOUT when it (or anything of its group holding the pipe) still
// runs at the limit, or still runs when its output overflows; NATIVE_VERIFIER_OUTPUT
// when its output is over the cap or not UTF-8. Whatever happens, the tool is reaped
// and its process group is killed before this returns.
ToolResult Tool(const std::string& path, const std::vector<std::string>& arguments, const ToolLimits& limits = {});

}  // namespace qv::downloads
