// Runs the engine's installed-state checks as a program, as root inside the
// simulated system, so that tests can judge them against real receipts, launchd and
// files. One command per run; the answer is one JSON line on standard output (the
// engine's own log lines go to standard error).
//
//   engine_driver inspect <plan.json>         the inspection record
//   engine_driver receipt <identifier>        the receipt, or null
//   engine_driver verify-launcher <app> [sha] nothing
//   engine_driver write-receipt <identifier> <version> [install prefix]
//
// A failure prints {"code", "facts"} and exits 1; a usage error exits 2.
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/inspect.h"
#include "platform/pkg/receipts.h"

namespace {

using qv::engine::QVStageFailure;

int Usage() {
  std::cerr << "usage: engine_driver inspect PLAN | receipt ID | verify-launcher APP [SHA256] |"
               " write-receipt ID VERSION [PREFIX]\n";
  return 2;
}

nlohmann::json Run(const std::vector<std::string>& args) {
  const std::string& command = args[0];
  if (command == "inspect" && args.size() == 2) {
    std::ifstream in(args[1], std::ios::binary);
    const nlohmann::json plan = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    return qv::engine::QVInspectionJSON(qv::engine::QVInspectNative(plan));
  }
  if (command == "receipt" && args.size() == 2) {
    const std::optional<nlohmann::json> found = qv::engine::receipt(args[1]);
    return found ? *found : nlohmann::json();
  }
  if (command == "verify-launcher" && (args.size() == 2 || args.size() == 3)) {
    qv::engine::QVVerifyLauncher(args[1], args.size() == 3 ? std::optional<std::string>(args[2]) : std::nullopt);
    return nlohmann::json::object();
  }
  if (command == "write-receipt" && (args.size() == 3 || args.size() == 4)) {
    qv::pkg::Receipt receipt;
    receipt.packageIdentifier = args[1];
    receipt.packageVersion = args[2];
    if (args.size() == 4) receipt.installPrefixPath = args[3];
    receipt.installTime = static_cast<std::int64_t>(std::time(nullptr));
    receipt.packageFileName = "QV TALVERN.pkg";
    receipt.installProcessName = "installer";
    receipt.paths = {".", "Library"};
    if (qv::pkg::WriteReceipt("/private/var/db/receipts", receipt) != qv::pkg::ReceiptError::kNone) {
      qv::engine::QVFail("write-receipt");
    }
    return nlohmann::json::object();
  }
  throw std::invalid_argument("usage");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    std::cout << Run(args).dump() << "\n";
    return 0;
  } catch (const QVStageFailure& failure) {
    std::cout << nlohmann::json{{"code", failure.reason()}, {"facts", failure.facts()}}.dump() << "\n";
    return 1;
  } catch (const std::invalid_argument&) {
    return Usage();
  } catch (const nlohmann::json::exception& error) {
    std::cerr << "engine_driver: " << error.what() << "\n";
    return 2;
  }
}
