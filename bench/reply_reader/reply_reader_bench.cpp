// The strict reply reader against nlohmann::json on the same replies of about 8 KiB
// (just under the reader's 8192-byte limit). Both build a whole value and release it.
// nlohmann::json is the anchor: the two run one after the other for each reply, and the
// end of the run prints the machine and the strict reader's time as a ratio to it, the
// figure that carries over to another machine.
#include "helper/exchange/contract/configuration.h"

#include "bench/common/ratio_reporter.h"
#include "tests/support/stored_replies.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <utility>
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
  std::vector<qv::bench::RatioReporter::Pair> pairs;
  for (const char* reply : kReplyNames) {
    pairs.push_back({reply, std::string("StrictReader/") + reply, std::string("Nlohmann/") + reply});
  }
  qv::bench::RatioReporter reporter(std::move(pairs), qv::bench::RatioReporter::Clock::kCpu);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
