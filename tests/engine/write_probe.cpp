// Writes its second argument to its first through the engine's atomic writer, for
// the test that kills a writer before its rename.
#include <cstdio>

#include "engine/files.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  try {
    qv::engine::QVWrite(argv[1], argv[2], 0644);
  } catch (const qv::engine::QVStageFailure& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 1;
  }
  return 0;
}
