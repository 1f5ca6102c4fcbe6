/*
 * Answers one configuration read. It reads the installation context and the device digest, builds
 * the request body and starts a broker exchange whose completion fills a shared slot. It waits a
 * bounded time for that slot, then checks the transport result and the parsed reply, rejecting any
 * reply that echoes the digest. Before answering it takes the generation lock, then the context
 * lock, to confirm the connection is still live and the context unchanged. Each path ends in
 * exactly one `fail` or `SendJSON`.
 */
#include "helper/exchange/release_check/release_check.h"

#include "helper/auth/registry.h"
#include "helper/exchange/contract/configuration.h"
#include "helper/exchange/foundation.h"
#include "helper/exchange/release_check/installation_context.h"
#include "helper/server/envelope.h"
#include "helper/server/globals.h"

#include <condition_variable>
#include <mutex>

namespace {

// Filled once by the transport's completion; shared with it so that a late
// completion after a time-out still has somewhere to write.
struct ResultSlot {
  std::mutex mutex;
  std::condition_variable filled;
  // Stays empty until the completion writes it; the waiter's predicate tests this.
  std::optional<nlohmann::json> result;
};

QVInstallationContextRead ReadContext(qv::platform::Keychain& keychain) {
  // Holds the context lock only for the duration of this read.
  std::lock_guard contextLock(*gInstallationContextLock);
  return QVReadInstallationContext(keychain);
}

}  // namespace

bool HandleConfigurationRead(int socket, const std::string& requestID, const std::string& /*command*/,
                             const nlohmann::json& payload, const std::string& connectionID,
                             const QVReleaseCheckEnvironment& environment) {
  const auto fail = [&](const std::string& code) { return SendError(socket, requestID, code); };

  std::shared_ptr<qv::platform::Keychain> keychain = environment.keychain;
  if (!keychain) keychain = qv::platform::FileKeychain::ForCurrentUser();

  const QVInstallationContextRead first = ReadContext(*keychain);
  // A read carries at most one of a failure or a context, so the failure is tested first.
  if (!first.failure.empty()) return fail(first.failure);
  if (!first.context) return fail("SECURE_STORE_MISSING");
  const nlohmann::json& context = *first.context;

  const std::optional<std::string> digest =
      environment.deviceDigest ? environment.deviceDigest() : QVDeviceDigest();
  if (!digest) return fail("DEVICE_ID_UNAVAILABLE");

  std::string code;
  const std::optional<nlohmann::json> body =
      QVConfigurationBody(false, payload, context, *digest, &code);
  if (!body) return fail(code.empty() ? "REQUEST_INVALID" : code);

  // Shared with the completion, so a completion that arrives after a time-out still writes into a
  // live slot.
  auto slot = std::make_shared<ResultSlot>();
  // The credential copy is erased when the function returns by any path, through the destructor of
  // `wipeCredential`.
  std::string credential = context[qv::configuration::accessCredentialKey].get<std::string>();
  struct Wipe {
    std::string& text;
    ~Wipe() { qv::foundation::eraseMemory(text.data(), text.size()); }
  } wipeCredential{credential};
  // A preflight failure calls the completion before returning a null transport, so the slot is
  // already filled and the wait below returns at once.
  std::shared_ptr<qv::exchange::BrokerTransport> transport =
      qv::exchange::BrokerTransport::executeConfiguration(
          false, *body, credential, {{"request_id", requestID}},
          [slot](const nlohmann::json& result) {
            std::lock_guard guard(slot->mutex);
            slot->result = result;
            slot->filled.notify_all();
          },
          environment.transport);

  nlohmann::json result;
  {
    std::unique_lock guard(slot->mutex);
    if (!slot->filled.wait_for(guard, environment.wait, [&] { return slot->result.has_value(); })) {
      // The lock is released before `cancel`, so a completion racing with the cancel is not
      // blocked on the slot's mutex.
      guard.unlock();
      if (transport) transport->cancel();
      return fail("CONFIGURATION_OFFLINE");
    }
    result = *slot->result;
  }

  // Anything other than a configuration response is a transport failure; only the two network
  // codes count as offline.
  if (result.value("family", "") != "configuration_response") {
    const auto codeIt = result.find("code");
    const bool offline = codeIt != result.end() && codeIt->is_string() &&
                         (*codeIt == "NETWORK_UNAVAILABLE" || *codeIt == "NETWORK_TIMEOUT");
    return fail(offline ? "CONFIGURATION_OFFLINE" : "INVALID_SERVER_RESPONSE");
  }
  const auto status = result.find("http_status");
  const auto text = result.find("configuration_body");
  if (status == result.end() || !status->is_number_integer() || text == result.end() ||
      !text->is_string()) {
    return fail("INVALID_SERVER_RESPONSE");
  }
  const std::optional<nlohmann::json> reply = QVConfigurationReply(
      false, status->get<std::int64_t>(), text->get_ref<const std::string&>(), context, payload,
      &code);
  if (!reply) return fail(code.empty() ? "INVALID_SERVER_RESPONSE" : code);

  const std::optional<std::string> serialised = JSONString(*reply);
  // The reply is rejected if its serialised text contains the device digest anywhere.
  if (!serialised || serialised->find(*digest) != std::string::npos) {
    return fail("INVALID_SERVER_RESPONSE");
  }

  // The final checks and the reply happen under the generation lock, so that no
  // revocation can fall between them.
  std::lock_guard generation(gGenerationLock);
  // The connection must still be authenticated and not revoked at the moment of answering.
  auto record = gAuthenticatedConnections.find(connectionID);
  if (record == gAuthenticatedConnections.end() || record->second.revoked) {
    return fail("CONTEXT_CHANGED");
  }
  // Taken inside the generation lock; the context is re-read so that it can be compared with the
  // first read.
  std::lock_guard contextLock(*gInstallationContextLock);
  const QVInstallationContextRead second = QVReadInstallationContext(*keychain);
  // Any difference from the context used for the request, including its removal, counts as a
  // change.
  if (!second.failure.empty() || !second.context || *second.context != context) {
    return fail("CONTEXT_CHANGED");
  }
  return SendJSON(socket, SuccessReply(requestID, *reply));
}
