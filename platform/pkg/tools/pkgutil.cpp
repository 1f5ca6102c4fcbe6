// The stand-in for the platform's /usr/sbin/pkgutil: `pkgutil --check-signature PKG`.
#include "platform/pkg/check.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--check-signature") != 0) {
    std::fputs("usage: pkgutil --check-signature PACKAGE\n", stderr);
    return 1;
  }
  const std::string path = argv[2];
  const qv::pkg::Verdict verdict = qv::pkg::CheckPackage(path, qv::pkg::PlatformFolderOfSelf(), false);
  const qv::pkg::ToolAnswer answer = qv::pkg::CheckSignatureAnswer(path, verdict);
  std::fwrite(answer.text.data(), 1, answer.text.size(), stdout);
  return std::fflush(stdout) == 0 ? answer.status : 1;
}
