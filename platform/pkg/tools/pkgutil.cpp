// The stand-in for the platform's /usr/sbin/pkgutil: `pkgutil --check-signature PKG`,
// and the receipt options (receipts.h).
#include "platform/pkg/check.h"
#include "platform/pkg/receipts.h"

#include <signal.h>
#include <unistd.h>

#include "platform/world/switches.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The signal switch runs before any argument parsing, so the process can die by that signal
// without reading its arguments or the package.
int main(int argc, char** argv) {
  // The world's "pkgutil" switch {"signal": N}: die by that signal before anything.
  if (const nlohmann::json s = qv::world::Switches("pkgutil"); s.contains("signal") && s["signal"].is_number_integer()) {
    const int signal = s["signal"].get<int>();
    if (signal > 0 && signal < NSIG) {
      ::signal(signal, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signal);
      ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(signal);
    }
  }
  if (argc >= 2 && qv::pkg::IsReceiptCommand(argv[1])) {
    const qv::pkg::ReceiptAnswer answer = qv::pkg::ReceiptCommand(
        std::vector<std::string>(argv, argv + argc), qv::pkg::ReceiptsFolderOfSelf(), ::geteuid() == 0);
    std::fwrite(answer.out.data(), 1, answer.out.size(), stdout);
    std::fwrite(answer.err.data(), 1, answer.err.size(), stderr);
    // A failed flush of standard output makes the exit status 1, whatever status the receipt
    // answer carried.
    return std::fflush(stdout) == 0 ? answer.status : 1;
  }
  if (argc != 3 || std::strcmp(argv[1], "--check-signature") != 0) {
    std::fputs("usage: pkgutil --check-signature PACKAGE\n", stderr);
    return 1;
  }
  const std::string path = argv[2];
  // The same check that spctl runs, but with the last flag false where spctl passes true.
  const qv::pkg::Verdict verdict = qv::pkg::CheckPackage(path, qv::pkg::PlatformFolderOfSelf(), false);
  const qv::pkg::ToolAnswer answer = qv::pkg::CheckSignatureAnswer(path, verdict);
  std::fwrite(answer.text.data(), 1, answer.text.size(), stdout);
  return std::fflush(stdout) == 0 ? answer.status : 1;
}
