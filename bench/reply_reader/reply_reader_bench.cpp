// The strict reply reader against nlohmann::json on the same replies of about 8 KiB
// (just under the reader's 8192-byte limit). Both build a whole value and release it.
#include "helper/exchange/contract/configuration.h"

#include "tests/support/stored_replies.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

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

void StrictReader(benchmark::State& state) {
  const std::string& text = reply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    qv::v2::JSON value = qv::configuration::parseReply(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void Nlohmann(benchmark::State& state) {
  const std::string& text = reply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

// 0: raw UTF-8 texts, indented; 1: the same as \u escapes, indented; 2: raw UTF-8, compact.
BENCHMARK(StrictReader)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(Nlohmann)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
