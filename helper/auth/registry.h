// Connections that have proved the current credential. Proving a newly
// provisioned credential revokes every connection of another client identifier.
//
// gGenerationLock guards the map and everything that must not interleave with a
// change of credential generation. It is re-entrant (the candidate proof run
// holds it while RevokeOldGeneration takes it again) and always taken first:
// before the proof coordinator's lock, the credential store's lock, the
// download router's lock and the installation-context lock.
//
// A connection's record is removed before its socket is closed, so a socket
// found here under the lock still belongs to its connection.
#pragma once

#include "helper/auth/credential_record.h"
#include "helper/auth/local_auth_store.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>

struct QVAuthenticatedConnection {
  int fd = -1;
  qv::foundation::Secret clientID;  // 16 bytes
  bool inFlight = false;            // a protected command is running
  bool revoked = false;             // never goes back to false
};

extern std::recursive_mutex gGenerationLock;
// Keyed by connection identifier. Read or change only while holding gGenerationLock.
extern std::map<std::string, QVAuthenticatedConnection> gAuthenticatedConnections;

// Records the connection when the store's current credential still belongs to
// clientID (checked, and the pending copy removed, under the store's lock).
[[nodiscard]] bool RegisterAuthenticatedConnection(
    const std::string& connectionID, int fd, QVBytes clientID,
    QVLocalAuthStoreDev& store = QVLocalAuthStoreDev::shared());
// True when a protected command may run; marks the record in flight.
[[nodiscard]] bool BeginProtectedConnection(const std::string& connectionID);
// True when the connection must now be shut down (revoked or gone).
[[nodiscard]] bool EndProtectedConnection(const std::string& connectionID);
void UnregisterAuthenticatedConnection(const std::string& connectionID);
// Runs the generation-invalidation hook, then revokes every record of another
// client identifier, shutting idle ones down at once.
void RevokeOldGeneration(QVBytes clientID);

// The download router's invalidation, once that router exists: called by
// RevokeOldGeneration under gGenerationLock. An empty function removes it.
void SetGenerationInvalidationHook(std::function<void()> hook);
