// Runs one reveal in a process of its own, so that each case chooses the
// environment GIO reads its applications from: workspace_probe PATH [BUS-ADDRESS].
// Prints the outcome: file-manager, folder-opened or nothing.
#include "platform/workspace/workspace.h"

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return 2;
  qv::platform::workspace::RevealOptions options;
  if (argc == 3) options.busAddress = argv[2];
  using qv::platform::workspace::Revealed;
  switch (qv::platform::workspace::RevealFile(argv[1], options)) {
    case Revealed::kFileManager: std::puts("file-manager"); break;
    case Revealed::kFolderOpened: std::puts("folder-opened"); break;
    case Revealed::kNothing: std::puts("nothing"); break;
  }
  return 0;
}
