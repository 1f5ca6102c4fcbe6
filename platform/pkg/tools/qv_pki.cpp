// qv-pki FOLDER [--sysroot SYSROOT]: makes the test PKI into FOLDER and, with a
// sysroot, the trust files of the stand-in tools into SYSROOT/etc/qv-platform.
#include "platform/pkg/pki.h"
#include "platform/pkg/xar.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string folder, sysroot;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sysroot" && i + 1 < argc) sysroot = argv[++i];
    else if (folder.empty() && !a.empty() && a[0] != '-') folder = a;
    else folder.clear(), i = argc;
  }
  if (folder.empty()) {
    std::fputs("usage: qv-pki FOLDER [--sysroot SYSROOT]\n", stderr);
    return 2;
  }
  try {
    qv::pkg::MakeTestPki(folder, sysroot.empty() ? std::string() : qv::pkg::PlatformFolderOf(sysroot));
  } catch (const qv::pkg::PkgError& e) {
    std::fprintf(stderr, "qv-pki: %s\n", e.what());
    return 1;
  }
  return 0;
}
