// The stand-in for the platform's /usr/sbin/spctl, assessment of installer packages:
// `spctl --assess --type install [--verbose[=N]] PKG`. The answer goes to standard
// error, as the platform's does.
#include "platform/pkg/check.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  bool assess = false, install = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--assess" || a == "-a") {
      assess = true;
    } else if ((a == "--type" || a == "-t") && i + 1 < argc) {
      install = std::string(argv[++i]) == "install";
    } else if (a == "-v" || a == "--verbose" || a.rfind("--verbose=", 0) == 0) {
    } else if (!a.empty() && a[0] != '-' && path.empty()) {
      path = a;
    } else {
      path.clear();
      break;
    }
  }
  if (!assess || !install || path.empty()) {
    std::fputs("usage: spctl --assess --type install [--verbose] PACKAGE\n", stderr);
    return 2;
  }
  const qv::pkg::Verdict verdict = qv::pkg::CheckPackage(path, qv::pkg::PlatformFolderOfSelf(), true);
  const qv::pkg::ToolAnswer answer = qv::pkg::AssessAnswer(path, verdict);
  std::fwrite(answer.text.data(), 1, answer.text.size(), stderr);
  return answer.status;
}
