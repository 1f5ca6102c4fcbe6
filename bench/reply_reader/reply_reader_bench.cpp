// The strict reply reader against nlohmann::json on the same replies of about 8 KiB
// (just under the reader's 8192-byte limit). Both build a whole value and release it.
// nlohmann::json is the anchor: the two run one after the other for each reply, and the
// end of the run prints the machine and the strict reader's time as a ratio to it, the
// figure that carries over to another machine.
#include "helper/exchange/contract/configuration.h"

#include "tests/support/stored_replies.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::size_t codePoints(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Pads the free texts of the reply with `chunk`, each within its own limits (code
// points and the reader's 4096 bytes per string), until the printed text is as close
// to 8192 bytes as the chunk allows. The result still satisfies the reply schema.
std::string sized(nlohmann::json reply, const std::string& chunk, int indent, bool escapeNonASCII) {
  auto& set = reply["public_update"]["release_set"];
  const std::string pathChunk = "/release-files";
  struct Field {
    nlohmann::json* value;
    std::size_t maxCodePoints;
    const std::string& chunk;
  } fields[] = {
      {&set["changelog"], 2560, chunk},
      {&set["title"], 256, chunk},
      {&set["installer"]["signature"]["identity"], 256, chunk},
      {&set["installer"]["download_url"], 2048, pathChunk},
  };
  auto text = [&] { return reply.dump(indent, ' ', escapeNonASCII); };
  for (auto& field : fields) {
    for (;;) {
      const std::string before = field.value->get<std::string>();
      const std::string after = before + field.chunk;
      if (after.size() > 4000 || codePoints(after) > field.maxCodePoints) break;
      *field.value = after;
      if (text().size() > 8192) {
        *field.value = before;
        break;
      }
    }
  }
  const std::string out = text();
  if (out.size() < 7800) throw std::runtime_error("reply too small to compare: " + std::to_string(out.size()));
  if (!qv::configuration::validUpdate(qv::configuration::parseReply(out))) {
    throw std::runtime_error("benchmark reply does not satisfy the schema");
  }
  return out;
}

const std::string& reply(int kind) {
  static const std::string chunk = "色のパネルを改善しました。Nouveautés. ";
  static const nlohmann::json stored = nlohmann::json::parse(qv::test_support::ReadReply("update_available.json"));
  static const std::string utf8 = sized(stored, chunk, 2, false);
  static const std::string escaped = sized(stored, chunk + "\n", 2, true);
  static const std::string compact = sized(stored, chunk, -1, false);
  switch (kind) {
    case 0: return utf8;
    case 1: return escaped;
    default: return compact;
  }
}

void StrictReader(benchmark::State& state, int kind) {
  const std::string& text = reply(kind);
  for (auto _ : state) {
    qv::v2::JSON value = qv::configuration::parseReply(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void Nlohmann(benchmark::State& state, int kind) {
  const std::string& text = reply(kind);
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

const char* const kReplyNames[] = {"utf8_indented", "escaped_indented", "utf8_compact"};

std::string machine() {
  std::string model = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) model = line.substr(std::min(colon + 2, line.size()));
      break;
    }
  }
  utsname names{};
  const std::string kernel = ::uname(&names) == 0 ? names.release : "unknown";
  return std::to_string(std::thread::hardware_concurrency()) + " cores, " + model + ", kernel " + kernel;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The console report as usual, and at the end the ratio of each reply's strict-reader
// time to its nlohmann::json time (medians of the repetitions, CPU time per iteration).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      cpu_[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nmachine: %s\n", machine().c_str());
    for (const char* reply : kReplyNames) {
      const auto strict = cpu_.find(std::string("StrictReader/") + reply);
      const auto anchor = cpu_.find(std::string("Nlohmann/") + reply);
      if (strict == cpu_.end() || anchor == cpu_.end()) continue;
      const double ratio = median(strict->second) / median(anchor->second);
      std::printf("%-17s strict reader x%.2f nlohmann::json (%.2f times as fast), %zu repetitions\n",
                  reply, ratio, 1 / ratio, strict->second.size());
    }
  }

 private:
  std::map<std::string, std::vector<double>> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  // Each reply's two readers are registered next to each other, so that they run close
  // in time and a change of load hits both.
  for (int kind = 0; kind < 3; ++kind) {
    const std::string reply = kReplyNames[kind];
    benchmark::RegisterBenchmark(("StrictReader/" + reply).c_str(), StrictReader, kind);
    benchmark::RegisterBenchmark(("Nlohmann/" + reply).c_str(), Nlohmann, kind);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
