// The code-signature check of a stripped, signed executable of about 1 MiB, and the
// layer's SHA-256 of a 16 MiB file, each against `openssl dgst -sha256` of the same
// file in the same run (a process started and waited for, as a shell would). The end of
// the run prints the machine and each as a ratio to its anchor (real time).
#include "platform/codesign/bundle.h"
#include "platform/codesign/code.h"

#include "bench/common/ratio_reporter.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

// Handed to posix_spawn so that openssl gets this process's environment, as it would from a shell.
extern char** environ;

namespace {

using namespace qv::codesign;

// Makes the 16 MiB file on first call only and returns the cached path afterwards. mkstemp
// overwrites the XXXXXX in pattern, so the path is read back from it. The fixed seed gives the
// same bytes in every run, and any failure aborts rather than timing a short file.
const std::string& BigFile() {
  static const std::string path = [] {
    char pattern[] = "/tmp/qv-codesign-bench-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) std::abort();
    std::mt19937_64 random(42);
    // One 1 MiB chunk refilled 8 bytes at a time; 16 writes of 1 048 576 bytes make 16 777 216.
    std::string chunk(1u << 20, '\0');
    for (int i = 0; i < 16; ++i) {
      for (std::size_t j = 0; j < chunk.size(); j += 8) {
        const std::uint64_t v = random();
        std::memcpy(chunk.data() + j, &v, 8);
      }
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    }
    ::close(fd);
    return std::string(pattern);
  }();
  return path;
}

// Times one whole openssl run per iteration, from spawn to exit. The child's stdout is duplicated
// onto /dev/null, so the digest line costs no terminal output. A spawn failure, abnormal exit or
// nonzero status stops the benchmark with an error.
void OpenSSLDigest(benchmark::State& state, const std::string& path) {
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  char* argv[] = {const_cast<char*>("openssl"), const_cast<char*>("dgst"), const_cast<char*>("-sha256"),
                  const_cast<char*>(path.c_str()), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawn(&pid, "/usr/bin/openssl", &actions, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("openssl dgst failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(devnull);
  // Iterations times the file size, so the rate reads directly against the measured benchmark's
  // for the same file.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

void CheckSigned(benchmark::State& state) {
  // The verifier and requirement are built once, outside the loop. Each iteration therefore times
  // only opening the code from its path plus the full validity check.
  const CodeVerifier verifier = CodeVerifier::ForSysroot(QV_BUILD_SYSROOT);
  std::optional<Requirement> requirement;
  if (RequirementCreateWithString(RequirementText("com.qvtalvern.bench.payload", "Q7TZ3KX2WM"), requirement) !=
      kStatusOK)
    std::abort();
  for (auto _ : state) {
    std::optional<Code> code;
    if (Code::CreateWithPath(QV_SIGNED_PAYLOAD, code) != kStatusOK ||
        verifier.CheckValidity(*code, kCheckAllArchitectures | kStrictValidate, &*requirement) != kStatusOK) {
      state.SkipWithError("the signed payload does not verify");
      break;
    }
  }
  const auto size = std::filesystem::file_size(QV_SIGNED_PAYLOAD);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(std::to_string(size) + " bytes");
}

void Sha256File(benchmark::State& state) {
  const std::string& path = BigFile();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Digest digest{};
    struct stat st{};
    // The length passed to DigestOf comes from fstat on the same open descriptor.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !DigestOf(fd, static_cast<std::uint64_t>(st.st_size), digest)) {
      state.SkipWithError("digest failed");
      break;
    }
    ::close(fd);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

}  // namespace

int main(int argc, char** argv) {
  // Each measurement next to its anchor, so that a change of load hits both.
  benchmark::RegisterBenchmark("CheckSigned/1MiB", CheckSigned)->UseRealTime();
  benchmark::RegisterBenchmark("OpenSSLDgst/1MiB", [](benchmark::State& s) { OpenSSLDigest(s, QV_SIGNED_PAYLOAD); })
      ->UseRealTime();
  benchmark::RegisterBenchmark("Sha256File/16MiB", Sha256File)->UseRealTime();
  benchmark::RegisterBenchmark("OpenSSLDgst/16MiB", [](benchmark::State& s) { OpenSSLDigest(s, BigFile()); })
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Each pair names registered benchmarks; the reporter prints the measured one's median real time
  // over its anchor's.
  qv::bench::RatioReporter reporter(
      {{"check_1MiB", "CheckSigned/1MiB", "OpenSSLDgst/1MiB"}, {"sha256_16MiB", "Sha256File/16MiB", "OpenSSLDgst/16MiB"}},
      qv::bench::RatioReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // BigFile returns the cached path here. If no benchmark ran, this call creates the file only for
  // it to be removed.
  std::filesystem::remove(BigFile());
  return 0;
}
