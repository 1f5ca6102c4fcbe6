// The engine's whole-file read plus its SHA-256 of a 16 MiB file (the size limit of
// helper executables), next to `openssl dgst -sha256` of the same file in the same
// run. The file sits in a fresh folder below /var/tmp (sticky, root-owned), so
// that a run as root takes the owned read with its path walk and ACL queries; any
// other user takes the plain read.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/files.h"

extern char** environ;

namespace {

constexpr std::size_t kSize = 16 * 1024 * 1024;

struct Fixture {
  std::string folder;
  std::string file;
  Fixture() {
    folder = "/var/tmp/qv-engine-bench-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    chmod(folder.c_str(), 0755);
    file = folder + "/helper";
    std::string data(kSize, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
    close(fd);
  }
  ~Fixture() {
    unlink(file.c_str());
    rmdir(folder.c_str());
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_QVReadAndSHA(benchmark::State& state) {
  const bool owned = geteuid() == 0;
  for (auto _ : state) {
    const qv::engine::Data data = qv::engine::QVRead(Shared().file, qv::engine::kLimitHelper, geteuid(), owned);
    benchmark::DoNotOptimize(qv::engine::QVSHA(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
  state.SetLabel(owned ? "owned read" : "plain read");
}

void BM_OpensslDgst(benchmark::State& state) {
  std::string program = "/usr/bin/openssl";
  std::string dgst = "dgst";
  std::string sha = "-sha256";
  std::string file = Shared().file;
  char* argv[] = {program.data(), dgst.data(), sha.data(), file.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("openssl could not be started");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("openssl failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSize));
}

BENCHMARK(BM_QVReadAndSHA)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
