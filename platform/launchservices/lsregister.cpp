// lsregister -f <absolute bundle path>: adds the bundle to the application registry.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/launchservices/launchservices.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "-f") != 0) {
    std::fprintf(stderr, "usage: lsregister -f <bundle>\n");
    return 64;
  }
  const std::string error = qv::platform::launchservices::Register(argv[2]);
  if (!error.empty()) {
    std::fprintf(stderr, "lsregister: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
