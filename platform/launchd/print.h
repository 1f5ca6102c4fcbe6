// The text of "launchctl print" for a service, in the platform's layout: a
// header naming the service, then one "key = value" line per fact, blocks in
// braces for the arguments and the environment.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::launchd {

struct JobView {
  std::string target;  // gui/<uid>/<label>
  std::string domain;  // gui/<uid>
  std::string path;    // the definition's file
  bool running = false;
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  std::optional<std::string> workingDirectory;
  std::optional<std::string> stdoutPath;
  std::optional<std::string> stderrPath;
  int exitTimeOut = 0;
  int runs = 0;
  int pid = 0;  // 0: no process
  std::optional<int> lastExitCode;
  std::optional<int> lastSignal;
  bool keepAlive = false;
  bool runAtLoad = false;
};

std::string FormatJob(const JobView& job);

struct DomainEntry {
  int pid = 0;
  std::optional<int> lastExitCode;
  std::string label;
};
std::string FormatDomain(const std::string& domain, const std::vector<DomainEntry>& services);

}  // namespace qv::launchd
