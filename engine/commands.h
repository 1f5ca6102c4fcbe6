// Child commands under a deadline and an output cap, the engine's own path, and the
// two checks of the user's session.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "engine/failure.h"

namespace qv::engine {

inline constexpr std::size_t kCommandOutputLimit = 4 * 1024 * 1024;

struct QVCommandResult {
  int status = 0;  // the exit code, or 128 plus the signal that ended the child
  std::string output;  // standard output and error, interleaved as they came
  double seconds = 0;
  int termination_signal = 0;
};

// argv[0] is the program's absolute path (no search along PATH). A non-zero status
// is returned, not raised.
[[nodiscard]] QVCommandResult QVRun(const std::vector<std::string>& argv, double timeout);
[[nodiscard]] std::vector<std::string> QVCommandEnvironment();
[[nodiscard]] std::string QVSelf();

inline constexpr const char* kPhotoshopIdentifier = "com.adobe.Photoshop";
inline constexpr const char* kDeveloperToolIdentifier = "com.adobe.uxp.devtools.app";
void QVAppsClosed();

struct QVConsoleUser {
  uid_t uid = 0;
  gid_t gid = 0;
};
[[nodiscard]] QVConsoleUser QVConsole();

}  // namespace qv::engine
