// CHECK_RELEASE_SET: asks the vendor's server whether it offers a release set
// compatible with the panel's versions, and answers the panel with the public
// reply or an error code.
#pragma once

#include "helper/exchange/transport/broker_transport.h"
#include "platform/keychain/keychain.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// What the handler reaches outside itself; tests replace parts of it.
struct QVReleaseCheckEnvironment {
  std::shared_ptr<qv::platform::Keychain> keychain;           // empty: the user's keychain
  std::function<std::optional<std::string>()> deviceDigest;   // empty: QVDeviceDigest()
  qv::exchange::BrokerTransportOptions transport;
  std::chrono::milliseconds wait{16000};
};

// Sends exactly one reply frame; returns whether it was sent.
bool HandleConfigurationRead(int socket, const std::string& requestID, const std::string& command,
                             const nlohmann::json& payload, const std::string& connectionID,
                             const QVReleaseCheckEnvironment& environment = {});
