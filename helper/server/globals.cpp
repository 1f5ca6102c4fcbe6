#include "helper/server/globals.h"

#include "helper/auth/local_auth_store.h"
#include "helper/auth/presence.h"

QVD4D2Coordinator* gCoordinator = nullptr;
QVD4D2AuthProvider* gAuthProvider = nullptr;
QVPairingCoordinator* gPairingCoordinator = nullptr;
std::mutex* gInstallationContextLock = nullptr;

void QVCreateProcessObjects() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The registry and gGenerationLock are static objects of their own file.
  // Intentionally never destroyed: connection threads may outlive main's scope.
    gCoordinator = new QVD4D2Coordinator();
    gAuthProvider = QVCreateD4D2AuthProvider().release();
    // The window's callbacks hold the coordinator weakly; this reference keeps
    // it for the life of the process.
    static std::shared_ptr<QVPairingCoordinator> pairing =
        QVPairingCoordinator::Make(QVCreatePairingPresence());
    gPairingCoordinator = pairing.get();
    gInstallationContextLock = new std::mutex();
  });
}
