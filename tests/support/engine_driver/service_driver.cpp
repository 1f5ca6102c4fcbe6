// qv-service-driver: runs one of the engine's helper-service operations as the
// engine would, inside the simulated system, and prints its outcome as one JSON
// line on standard output (the engine's own log goes to standard error).
//
//   qv-service-driver [--deadline SECONDS] COMMAND ARGUMENTS...
//
//   job UID | state UID | verify UID | start UID | await UID start|stop
//   control UID stop|bootstrap|start
//   preflight UID [PREVIOUS]
//   files-valid | publish ASSETS PREVIOUS CONTINUITY
//   reconcile ASSETS UID BACKUP PREVIOUS CONTINUITY [RECORD]
//   recover UID BACKUP PREVIOUS CONTINUITY RECORD
//
// PREVIOUS, CONTINUITY and RECORD are JSON texts (the inspection record, the
// continuity record, the reconcile record). --deadline sets the run's deadline that
// many seconds from now. Exit status 0 with {"result": ...}, 1 with {"failure",
// "facts"} (and the reconcile record where there is one), 2 for a usage error.
// Every answer also carries "usage": the operation's wall time and the CPU time of
// this process alone (its children, launchctl and lsof, excluded).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "engine/failure.h"
#include "engine/publish.h"
#include "engine/service.h"

namespace {

using namespace qv::engine;
using nlohmann::json;

int Usage() {
  std::fputs("usage: qv-service-driver [--deadline SECONDS] COMMAND ARGUMENTS...\n", stderr);
  return 2;
}

uid_t Uid(const std::string& text) { return static_cast<uid_t>(std::stoul(text)); }

QVInspection Previous(const std::string& text) {
  const json j = json::parse(text);
  QVInspection p;
  p.classification = j.value("classification", std::string());
  p.helper_present = j.at("helper_present").get<bool>();
  p.agent_present = j.at("agent_present").get<bool>();
  p.observed_helper_sha256 = j.at("observed_helper_sha256").get<std::string>();
  p.helper_upgrade_authorized = j.value("helper_upgrade_authorized", false);
  return p;
}

QVHelperContinuity Continuity(const std::string& text) {
  const json j = json::parse(text);
  QVHelperContinuity c;
  c.was_running = j.at("was_running").get<bool>();
  c.target_bytes = j.value("target_bytes", false);
  c.listener_ready = j.value("listener_ready", false);
  c.stop_requested = j.value("stop_requested", false);
  return c;
}

QVReconcileRecord Record(const std::string& text) {
  const json j = json::parse(text);
  QVReconcileRecord r;
  r.entered = j.value("entered", false);
  r.restore_previous_service = j.value("restore_previous_service", false);
  r.published = j.value("published", false);
  return r;
}

json StateJSON(const QVServiceState& s) {
  return json{{"present", s.present}, {"running", s.running}, {"ready", s.ready}};
}

}  // namespace

double OwnCPU() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--deadline") {
    QVEnd = QVNow() + std::stod(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  const std::string command = args[0];
  const auto need = [&](std::size_t low, std::size_t high) { return args.size() >= low + 1 && args.size() <= high + 1; };
  json out = json::object();
  std::optional<QVReconcileRecord> record;
  const double wallBegan = QVNow();
  const double cpuBegan = OwnCPU();
  try {
    if (command == "job" && need(1, 1)) {
      const QVHelperJob job = helperJobForUser(Uid(args[1]));
      out["result"] = json{{"present", job.present}, {"pid", job.pid}};
    } else if (command == "state" && need(1, 1)) {
      out["result"] = StateJSON(service("state", Uid(args[1])).state);
    } else if (command == "verify" && need(1, 1)) {
      verifyListenerForUser(Uid(args[1]));
      out["result"] = true;
    } else if (command == "start" && need(1, 1)) {
      startService(Uid(args[1]));
      out["result"] = true;
    } else if (command == "await" && need(2, 2) && (args[2] == "start" || args[2] == "stop")) {
      awaitService(Uid(args[1]), args[2] == "start");
      out["result"] = true;
    } else if (command == "control" && need(2, 2)) {
      const QVCommandResult r = service(args[2], Uid(args[1])).command;
      out["result"] = json{{"status", r.status}, {"output", r.output}};
    } else if (command == "preflight" && need(1, 2)) {
      std::optional<QVInspection> previous;
      if (args.size() == 3) previous = Previous(args[2]);
      out["result"] = QVContinuityJSON(
          QVHelperPreflightPreviousForUser(Uid(args[1]), previous ? &*previous : nullptr));
    } else if (command == "publish" && need(3, 3)) {
      QVPublishHelper(args[1], Previous(args[2]), Continuity(args[3]));
      out["result"] = true;
    } else if (command == "files-valid" && need(0, 0)) {
      out["result"] = QVHelperFilesValid();
    } else if (command == "reconcile" && need(5, 6)) {
      record = args.size() == 7 ? Record(args[6]) : QVReconcileRecord{};
      QVReconcileHelper(args[1], Previous(args[4]), Continuity(args[5]), Uid(args[2]), args[3], *record);
      out["result"] = true;
    } else if (command == "recover" && need(5, 5)) {
      record = Record(args[5]);
      QVRecoverHelper(Previous(args[3]), Continuity(args[4]), Uid(args[1]), args[2], *record);
      out["result"] = true;
    } else {
      return Usage();
    }
  } catch (const QVStageFailure& failure) {
    out["failure"] = failure.reason();
    out["facts"] = failure.facts();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qv-service-driver: %s\n", error.what());
    return 2;
  }
  if (record) out["record"] = QVReconcileJSON(*record);
  out["usage"] = json{{"wall_seconds", QVNow() - wallBegan}, {"cpu_seconds", OwnCPU() - cpuBegan}};
  std::cout << out.dump() << std::endl;
  return out.contains("failure") ? 1 : 0;
}
