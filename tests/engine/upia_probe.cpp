// The installer agent search and run as a program, for the simulated system's tests.
//   engine_upia_probe find                   -> {"path", "version"} or {"failure", "facts"}
//   engine_upia_probe run <ccx> <seconds>    -> the agent found, run with a run deadline
//                                               that many seconds ahead: {"status",
//                                               "termination_signal", "output"} or a failure
//   engine_upia_probe outcome <run> <state>  -> QVUPIAOutcome of a run object and a state
//                                               object (JSON texts): the record or a failure
// Log lines go to standard error.
#include <cstdio>
#include <cstring>

#include "engine/upia.h"

namespace {

int Print(const nlohmann::json& value) {
  std::printf("%s\n", value.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv::engine;
  const std::string verb = argc > 1 ? argv[1] : "";
  try {
    if (verb == "find" && argc == 2) {
      const QVUPIARecord agent = upia();
      return Print({{"path", agent.path}, {"version", agent.version}});
    }
    if (verb == "run" && argc == 4) {
      const QVUPIARecord agent = upia();
      QVEnd = QVNow() + std::stod(argv[3]);
      const QVCommandResult run = QVRun({agent.path, "--install", argv[2]}, 120);
      return Print({{"status", run.status}, {"termination_signal", run.termination_signal}, {"output", run.output}});
    }
    if (verb == "outcome" && argc == 4) {
      const nlohmann::json given = nlohmann::json::parse(argv[2]);
      QVCommandResult run;
      run.status = given.at("status").get<int>();
      run.termination_signal = given.at("termination_signal").get<int>();
      run.output = given.at("output").get<std::string>();
      const QVUPIAOutcomeRecord outcome = QVUPIAOutcome(&run, nlohmann::json::parse(argv[3]));
      return Print({{"postconditions_verified", outcome.postconditions_verified}, {"tool_status", outcome.tool_status}});
    }
  } catch (const QVStageFailure& failure) {
    Print({{"failure", failure.reason()}, {"facts", failure.facts()}});
    return 1;
  }
  std::fprintf(stderr, "usage: engine_upia_probe find | run <ccx> <seconds> | outcome <run> <state>\n");
  return 2;
}
