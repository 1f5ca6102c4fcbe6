/*
 * Keeps the process-wide table of connections that have proved the current credential, and every
 * read or change of it happens under gGenerationLock. A record is added only from inside the
 * store's callback. Around each protected command the connection marks itself in flight, then asks
 * at the end whether it must shut down. RevokeOldGeneration runs the invalidation hook, marks the
 * records of every other client identifier revoked, and shuts idle ones down at once.
 */
#include "helper/auth/registry.h"

#include "platform/crypto/crypto.h"

#include <sys/socket.h>

std::recursive_mutex gGenerationLock;
std::map<std::string, QVAuthenticatedConnection> gAuthenticatedConnections;

namespace {
// Guarded by gGenerationLock.
std::function<void()> gInvalidationHook;
}  // namespace

bool RegisterAuthenticatedConnection(const std::string& connectionID, int fd, QVBytes clientID,
                                     QVLocalAuthStoreDev& store) {
  std::lock_guard<std::recursive_mutex> generation(gGenerationLock);
  QVStoreStatus cleanup = QVStoreStatus::kUnavailable;
  // The record is written inside the store's callback, so it appears only when the store accepts
  // clientID; insert_or_assign replaces any earlier record with the same connection identifier.
  return store.registerAuthenticatedClientID(
      clientID,
      [&] {
        QVAuthenticatedConnection record;
        record.fd = fd;
        record.clientID = qv::foundation::Secret(clientID);
        gAuthenticatedConnections.insert_or_assign(connectionID, std::move(record));
      },
      &cleanup);
}

bool BeginProtectedConnection(const std::string& connectionID) {
  std::lock_guard<std::recursive_mutex> generation(gGenerationLock);
  auto it = gAuthenticatedConnections.find(connectionID);
  if (it == gAuthenticatedConnections.end() || it->second.revoked) return false;
  it->second.inFlight = true;
  return true;
}

bool EndProtectedConnection(const std::string& connectionID) {
  std::lock_guard<std::recursive_mutex> generation(gGenerationLock);
  auto it = gAuthenticatedConnections.find(connectionID);
  // A missing record also answers true: the connection was unregistered and must shut down.
  if (it == gAuthenticatedConnections.end()) return true;
  it->second.inFlight = false;
  return it->second.revoked;
}

void UnregisterAuthenticatedConnection(const std::string& connectionID) {
  std::lock_guard<std::recursive_mutex> generation(gGenerationLock);
  gAuthenticatedConnections.erase(connectionID);
}

void RevokeOldGeneration(QVBytes clientID) {
  std::lock_guard<std::recursive_mutex> generation(gGenerationLock);
  // The hook runs first, within the same hold of the lock as the revocation below.
  if (gInvalidationHook) gInvalidationHook();
  for (auto& [id, record] : gAuthenticatedConnections) {
    // Records of the proving client stay valid; the comparison takes constant time.
    if (qv::platform::ConstantTimeEqual(record.clientID.bytes(), clientID)) continue;
    record.revoked = true;
    // An in-flight connection shuts itself down when its command ends. A
    // failed shutdown is left to the connection's own next read or deadline.
    if (!record.inFlight) (void)::shutdown(record.fd, SHUT_RDWR);
  }
}

void SetGenerationInvalidationHook(std::function<void()> hook) {
  std::lock_guard<std::recursive_mutex> generation(gGenerationLock);
  gInvalidationHook = std::move(hook);
}
