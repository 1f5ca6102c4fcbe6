// Prints, as one JSON object, the host candidates the engine discovers for the user
// running it and the installation's selection over them with the given floor.
#include <cstdio>

#include "engine/hosts.h"

int main(int argc, char** argv) {
  const std::string floor = argc > 1 ? argv[1] : "26.0";
  const std::vector<std::string> candidates = qv::engine::QVDiscoverHosts();
  const qv::engine::HostSelection selection =
      qv::engine::QVSelectInstallationHost(candidates, qv::engine::CPU_TYPE_X86_64, floor, [] { return false; });
  const nlohmann::json out = {{"candidates", candidates}, {"selection", selection.ToJSON()}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
