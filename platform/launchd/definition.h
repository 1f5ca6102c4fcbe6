// A job's definition as launchd reads it from a property list, and the
// targets that launchctl names ("gui/<uid>", "gui/<uid>/<label>").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

namespace qv::launchd {

inline constexpr std::size_t kMaxDefinitionBytes = 256 * 1024;
inline constexpr int kDefaultExitTimeOut = 20;
inline constexpr int kDefaultThrottleInterval = 10;

struct Definition {
  std::string label;
  std::optional<std::string> program;
  std::vector<std::string> programArguments;
  bool runAtLoad = false;
  // KeepAlive: true restarts the job whenever it exits; the dictionary form
  // with SuccessfulExit restarts it only after an exit of that kind.
  bool keepAlive = false;
  std::optional<bool> keepAliveSuccessfulExit;
  // Processes left in the job's process group are ended with the job unless
  // the job abandons them.
  bool abandonProcessGroup = false;
  std::optional<std::string> standardOutPath;
  std::optional<std::string> standardErrorPath;
  std::optional<std::string> standardInPath;
  std::map<std::string, std::string> environmentVariables;
  std::optional<std::string> workingDirectory;
  int exitTimeOut = kDefaultExitTimeOut;
  // A job kept alive is started again at most this often (seconds).
  int throttleInterval = kDefaultThrottleInterval;
  std::vector<std::string> limitLoadToSessionType;
  std::optional<std::string> processType;
  std::optional<std::string> userName;
  std::optional<std::string> groupName;

  // What is executed: Program when present, else the first argument.
  const std::string& executable() const { return program ? *program : programArguments.front(); }
  // The argument vector the process gets.
  std::vector<std::string> argv() const {
    return programArguments.empty() ? std::vector<std::string>{*program} : programArguments;
  }
};

// The definition, or a short reason why the bytes are not a usable one.
std::variant<Definition, std::string> ParseDefinition(std::string_view bytes);

struct Target {
  std::string domain;  // "gui/<uid>"
  uid_t uid = 0;
  std::optional<std::string> label;  // a service target names a job
};

// "gui/<uid>" or "gui/<uid>/<label>"; nothing for anything else.
std::optional<Target> ParseTarget(std::string_view text);

}  // namespace qv::launchd
