// The four installer-download commands on an authenticated connection, and the two
// callbacks that bind every download lease and operation to the panel's identity
// and to the vendor's current offer.
#pragma once

#include "helper/downloads/router/router.h"
#include "helper/exchange/transport/broker_transport.h"
#include "platform/keychain/keychain.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the binding reaches outside itself; tests replace parts of it.
struct QVInstallerDownloadEnvironment {
  std::shared_ptr<qv::platform::Keychain> keychain;          // empty: the user's keychain
  std::function<std::optional<std::string>()> deviceDigest;  // empty: QVDeviceDigest()
  qv::exchange::BrokerTransportOptions transport;
  std::chrono::milliseconds wait{16000};
  // Makes the process's router the first time; empty: the production router.
  std::function<std::shared_ptr<QVNativeDownloadRouter>(QVNativeDownloadRouter::Snapshot,
                                                        QVNativeDownloadRouter::Offer)>
      makeRouter;
};

// The process's one router: made by the first download command that passes the
// registry check, never replaced. Read or set only under gGenerationLock.
extern std::shared_ptr<QVNativeDownloadRouter> gInstallerDownloadRouter;

// Sends exactly one reply frame; returns whether it was sent.
bool HandleInstallerDownload(int socket, const std::string& requestID, const std::string& command,
                             const nlohmann::json& payload, const std::string& connectionID,
                             const nlohmann::json& hello, const QVInstallerDownloadEnvironment& environment = {});

// {plugin_version, photoshop_version} from a HELLO payload, or nothing.
std::optional<nlohmann::json> InstallerMetadata(const nlohmann::json& hello);

// The installer snapshot of a client identifier and panel metadata, or nothing.
// Takes gGenerationLock, and the installation-context lock inside it.
std::optional<nlohmann::json> NativeInstallerSnapshot(const std::vector<std::uint8_t>& clientID,
                                                      const nlohmann::json& metadata,
                                                      const QVInstallerDownloadEnvironment& environment = {});

// The release set offered for an identifier under a snapshot, or nothing. Blocks
// for up to the environment's wait; call it only from a job's queue.
std::optional<nlohmann::json> NativeInstallerOffer(const std::string& releaseSetID, const nlohmann::json& snapshot,
                                                   const QVInstallerDownloadEnvironment& environment = {});

// Drops the process's router and its invalidation hook, so that each test starts
// from a process without one.
void QVResetInstallerDownloadRouterForTesting();
