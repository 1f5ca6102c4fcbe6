#include "helper/server/globals.h"

QVD4D2Coordinator* gCoordinator = nullptr;
std::mutex* gInstallationContextLock = nullptr;

void QVCreateProcessObjects() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Intentionally never destroyed: connection threads may outlive main's scope.
    gCoordinator = new QVD4D2Coordinator();
    gInstallationContextLock = new std::mutex();
  });
}
