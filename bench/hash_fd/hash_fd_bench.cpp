// HashFD over a cached 512 MiB package against `openssl dgst -sha256` on the same
// file. Prints both and their ratio; the target is HashFD within 1.1 times the tool.
//   bench_hash_fd [--file-dir=DIR] [benchmark flags]
// The file (mode 0600, random bytes) is made in DIR ($TMPDIR or /tmp by default),
// read once so that both contenders find it in the page cache, and removed at the end.
#include "helper/downloads/store/store.h"
#include "platform/posix/scoped_fd.h"
#include "platform/random/random.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Passed to posix_spawn so that openssl runs with this process's environment.
extern char** environ;

namespace {

// 512 blocks of 1 048 576 bytes, so MakeFile's loop writes exactly 512 whole blocks.
constexpr std::size_t kSize = 536870912;
// Set in main before any benchmark runs.
std::string gPath;
double gHashSeconds = 0;
// Stays 0 if the openssl benchmark stopped on an error, and main then prints no ratio.
double gToolSeconds = 0;

bool MakeFile(const std::string& path) {
  // O_EXCL and O_NOFOLLOW make creation fail if the path already exists or is a symlink.
  qv::platform::ScopedFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  std::vector<std::uint8_t> block(1 << 20);
  for (std::size_t written = 0; written < kSize; written += block.size()) {
    if (!qv::platform::RandomBytes(block)) return false;
    if (::write(fd.get(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) return false;
  }
  // The file counts as made only once fsync succeeds.
  return ::fsync(fd.get()) == 0;
}

// Reads the whole file once and discards it, so both contenders start from the page cache and
// neither pays for the disk.
void Warm(const std::string& path) {
  qv::platform::ScopedFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<char> block(1 << 20);
  while (::read(fd.get(), block.data(), block.size()) > 0) {
  }
}

// The descriptor is opened once and reused each iteration. Each HashFD call is timed with
// steady_clock and averaged into gHashSeconds, separately from the benchmark's own figures.
void BM_HashFD(benchmark::State& state) {
  qv::platform::ScopedFD fd(::open(gPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string digest = qv::downloads::HashFD(fd.get());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(digest);
  }
  gHashSeconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_OpensslDgst(benchmark::State& state) {
  std::string program = "/usr/bin/openssl";
  std::string dgst = "dgst";
  std::string sha = "-sha256";
  std::string out = "-out";
  std::string sink = "/dev/null";
  // -out /dev/null keeps the digest off the console without redirecting descriptors; the strings
  // backing argv outlive the loop.
  std::vector<char*> argv = {program.data(), dgst.data(), sha.data(), out.data(), sink.data(), gPath.data(), nullptr};
  double total = 0;
  for (auto _ : state) {
    // The span covers spawn, the child's whole run and waitpid, so process start counts as part of
    // the tool's cost.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("openssl could not be started");
      // Returning before the average is set leaves gToolSeconds at 0.
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("openssl failed");
      return;
    }
  }
  gToolSeconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_HashFD)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_OpensslDgst)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR is used only when it is an absolute path; otherwise /tmp.
  std::string dir = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    // The --file-dir= argument is consumed here and left out of what Google Benchmark receives;
    // argv[0] stays in rest.
    if (std::strncmp(argv[i], "--file-dir=", 11) == 0) {
      dir = argv[i] + 11;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  // The pid in the name keeps concurrent runs in one folder apart.
  gPath = dir + "/qv-hash-fd-bench-" + std::to_string(::getpid()) + ".pkg";
  if (!MakeFile(gPath)) {
    std::fprintf(stderr, "cannot make %s\n", gPath.c_str());
    ::unlink(gPath.c_str());
    return 1;
  }
  Warm(gPath);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(gPath.c_str());
  // For example, 150 ms against 140 ms prints ratio 1.071, within the 1.1 target.
  if (gHashSeconds > 0 && gToolSeconds > 0) {
    std::printf("HashFD %.1f ms, openssl dgst -sha256 %.1f ms, ratio %.3f (target at most 1.1)\n",
                gHashSeconds * 1e3, gToolSeconds * 1e3, gHashSeconds / gToolSeconds);
  }
  return 0;
}
