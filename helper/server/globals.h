// Process-wide objects, made once by main before any connection exists and
// never replaced afterwards, so reading the pointers needs no lock.
#pragma once

#include "helper/auth/coordinator.h"
#include "helper/auth/credential_record.h"
#include "helper/auth/pairing_coordinator.h"

#include <mutex>

extern QVD4D2Coordinator* gCoordinator;
extern QVD4D2AuthProvider* gAuthProvider;
extern QVPairingCoordinator* gPairingCoordinator;
extern std::mutex* gInstallationContextLock;

// Makes the objects in their fixed order; called once by main (and by tests).
void QVCreateProcessObjects();

constexpr const char* kEnvironmentDEV = "DEV";
