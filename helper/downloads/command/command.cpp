/*
 * Binds the installer-download commands of an authenticated connection to one router per process,
 * and gives that router two callbacks. The snapshot callback checks the current registration
 * against the client identifier under gGenerationLock, reads the installation context and builds
 * the configuration request. The offer callback compares a fresh snapshot with the given one,
 * sends the request through the broker transport, waits for the reply, and returns the release set
 * only if it is still offered and the snapshot is unchanged afterwards. HandleInstallerDownload
 * resolves the connection, makes the router on first use, and replies with the router's record.
 */
#include "helper/downloads/command/command.h"

#include "helper/auth/registry.h"
#include "helper/exchange/contract/configuration.h"
#include "helper/exchange/release_check/installation_context.h"
#include "helper/server/envelope.h"
#include "helper/server/globals.h"
#include "platform/crypto/crypto.h"
#include "platform/regex/regex.h"

#include <condition_variable>
#include <mutex>

using nlohmann::json;

std::shared_ptr<QVNativeDownloadRouter> gInstallerDownloadRouter;

namespace {

constexpr const char* kStoredContextKey = "installation_context";

// Filled once by the transport's completion; shared with it so that a late
// completion after a time-out still has somewhere to write.
struct ResultSlot {
  std::mutex mutex;
  std::condition_variable filled;
  // Empty until the completion runs; the wait below uses its presence as its predicate, so a
  // spurious wake-up does not end the wait.
  std::optional<json> result;
};

// Keeps empty pieces: "16..1" gives "16", "" and "1", and an empty text gives one empty piece, so
// the digit check later rejects both.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The identifier is kept in a snapshot as a JSON binary value; a string or any other type under
// the key yields nothing.
std::optional<std::vector<std::uint8_t>> ClientOf(const json& snapshot) {
  const auto it = snapshot.find("clientID");
  if (it == snapshot.end() || !it->is_binary()) return std::nullopt;
  return std::vector<std::uint8_t>(it->get_binary().begin(), it->get_binary().end());
}

}  // namespace

std::optional<json> InstallerMetadata(const json& hello) {
  if (!hello.is_object()) return std::nullopt;
  const auto host = hello.find("host_version");
  const auto plugin = hello.find("plugin_version");
  if (host == hello.end() || !host->is_string() || plugin == hello.end() || !plugin->is_string()) {
    return std::nullopt;
  }
  const std::vector<std::string> parts = Split(host->get<std::string>(), '.');
  if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
  for (const std::string& part : parts) {
    if (!qv::platform::RegexCoversWholeString("^[0-9]+$", part)) return std::nullopt;
  }
  const std::string photoshop = parts[0] + "." + parts[1] + "." + (parts.size() > 2 ? parts[2] : "0");
  return json{{"plugin_version", *plugin}, {"photoshop_version", photoshop}};
}

std::optional<json> NativeInstallerSnapshot(const std::vector<std::uint8_t>& clientID, const json& metadata,
                                            const QVInstallerDownloadEnvironment& environment) {
  // Held for the whole snapshot so the registration cannot change between the check and the
  // generation digest; the installation-context lock is taken inside it, never the other way
  // round.
  std::lock_guard generation(gGenerationLock);
  if (gAuthProvider == nullptr) return std::nullopt;
  const std::optional<QVD4D2AuthCurrent> current = gAuthProvider->readCurrent();
  // The registration must have status 1 and a secret of exactly 32 bytes, and its identifier must
  // match in constant time. The 48-byte buffer below puts the identifier at offset 0 and the
  // secret at offset 16.
  if (!current || current->status() != 1 || current->clientID() == nullptr || current->secret() == nullptr ||
      !qv::platform::ConstantTimeEqual(current->clientID()->bytes(), clientID) ||
      current->secret()->size() != 32) {
    return std::nullopt;
  }

  std::optional<json> context;
  {
    std::shared_ptr<qv::platform::Keychain> keychain = environment.keychain;
    if (!keychain) keychain = qv::platform::FileKeychain::ForCurrentUser();
    std::lock_guard contextLock(*gInstallationContextLock);
    const QVInstallationContextRead read = QVReadInstallationContext(*keychain);
    // A read that reports a failure, or finds no context, gives no snapshot.
    if (!read.failure.empty() || !read.context) return std::nullopt;
    context = *read.context;
  }
  const std::optional<std::string> digest =
      environment.deviceDigest ? environment.deviceDigest() : QVDeviceDigest();
  if (!digest) return std::nullopt;
  std::string code;
  // A non-empty code marks a refusal even when a body comes back, so both are checked.
  const std::optional<json> body = QVConfigurationBody(false, metadata, *context, *digest, &code);
  if (!body || !code.empty()) return std::nullopt;

  qv::platform::SHA256Digest digestBytes{};
  {
    // The identifier and the secret side by side; wiped when the block ends.
    qv::foundation::Secret joined(48);
    std::copy(clientID.begin(), clientID.end(), joined.mutableData());
    std::copy(current->secret()->bytes().begin(), current->secret()->bytes().end(), joined.mutableData() + 16);
    // The generation is the hex SHA-256 of identifier and secret. A new registration secret
    // changes it, so an older snapshot no longer compares equal.
    digestBytes = qv::platform::SHA256(joined.bytes());
  }
  const std::string generationText = qv::platform::HexEncode(digestBytes);
  qv::platform::SecureZero(digestBytes.data(), digestBytes.size());

  const auto credential = context->find(qv::configuration::accessCredentialKey);
  if (credential == context->end() || !credential->is_string()) return std::nullopt;
  // Every input the offer depends on sits in the snapshot, so comparing whole snapshots catches a
  // change in any of them.
  return json{{"generation", generationText},
              {"credential", *credential},
              {"request", *body},
              {kStoredContextKey, *context},
              {"clientID", json::binary(clientID)}};
}

std::optional<json> NativeInstallerOffer(const std::string& releaseSetID, const json& snapshot,
                                         const QVInstallerDownloadEnvironment& environment) {
  if (!snapshot.is_object()) return std::nullopt;
  const auto request = snapshot.find("request");
  const auto context = snapshot.find(kStoredContextKey);
  const auto credential = snapshot.find("credential");
  const std::optional<std::vector<std::uint8_t>> client = ClientOf(snapshot);
  if (request == snapshot.end() || context == snapshot.end() || credential == snapshot.end() ||
      !credential->is_string() || !client || !request->is_object()) {
    return std::nullopt;
  }
  const auto plugin = request->find("current_plugin_version");
  const auto photoshop = request->find("photoshop_version");
  if (plugin == request->end() || photoshop == request->end()) return std::nullopt;
  const json metadata{{"plugin_version", *plugin}, {"photoshop_version", *photoshop}};
  // A changed secret, context, device digest or metadata makes a fresh snapshot differ, and the
  // offer ends before anything is sent.
  if (NativeInstallerSnapshot(*client, metadata, environment) != snapshot) return std::nullopt;

  const std::optional<std::string> requestID = RandomBase64URL(16);
  if (!requestID) return std::nullopt;
  // Shared with the completion, so a completion that arrives after a time-out still writes into
  // live memory.
  auto slot = std::make_shared<ResultSlot>();
  std::shared_ptr<qv::exchange::BrokerTransport> transport = qv::exchange::BrokerTransport::executeConfiguration(
      false, *request, credential->get<std::string>(), {{"request_id", *requestID}},
      [slot](const json& result) {
        std::lock_guard guard(slot->mutex);
        slot->result = result;
        slot->filled.notify_all();
      },
      environment.transport);
  json result;
  {
    std::unique_lock guard(slot->mutex);
    // Waits up to environment.wait, 16 seconds by default. On time-out the mutex is released
    // before cancelling, so a completion running meanwhile can still take it.
    if (!slot->filled.wait_for(guard, environment.wait, [&] { return slot->result.has_value(); })) {
      guard.unlock();
      if (transport) transport->cancel();
      return std::nullopt;
    }
    // Copied out under the lock; the slot may be written again by nobody, but the copy lets the
    // checks run unlocked.
    result = *slot->result;
  }
  // Only a configuration_response carrying an integer http_status and a string body is checked
  // further.
  if (result.value("family", "") != "configuration_response") return std::nullopt;
  const auto status = result.find("http_status");
  const auto text = result.find("configuration_body");
  if (status == result.end() || !status->is_number_integer() || text == result.end() || !text->is_string()) {
    return std::nullopt;
  }
  std::string code;
  // The reply is judged against the same context and metadata the request was built from.
  const std::optional<json> reply = QVConfigurationReply(false, status->get<std::int64_t>(),
                                                         text->get_ref<const std::string&>(), *context, metadata, &code);
  if (!reply || !code.empty()) return std::nullopt;
  const json* update = reply->contains("public_update") ? &reply->at("public_update") : nullptr;
  if (update == nullptr || !update->is_object()) return std::nullopt;
  // True only for a present boolean true; a missing key or the string "true" counts as false.
  const auto flag = [&](const char* key) {
    const auto it = update->find(key);
    return it != update->end() && it->is_boolean() && it->get<bool>();
  };
  const auto compatibility = update->find("compatibility");
  const auto releaseSet = update->find("release_set");
  if (!flag("update_available") || !flag("download_allowed") || compatibility == update->end() ||
      *compatibility != "COMPATIBLE" || releaseSet == update->end() || !releaseSet->is_object()) {
    return std::nullopt;
  }
  const auto id = releaseSet->find("release_set_id");
  // The offered set must be the very one the caller asked for.
  if (id == releaseSet->end() || *id != releaseSetID) return std::nullopt;
  // The registration may have changed during the wait; a result gathered under an older snapshot
  // is dropped.
  if (NativeInstallerSnapshot(*client, metadata, environment) != snapshot) return std::nullopt;
  return *releaseSet;
}

bool HandleInstallerDownload(int socket, const std::string& requestID, const std::string& command,
                             const json& payload, const std::string& connectionID, const json& hello,
                             const QVInstallerDownloadEnvironment& environment) {
  std::vector<std::uint8_t> clientID;
  std::shared_ptr<QVNativeDownloadRouter> router;
  {
    std::lock_guard generation(gGenerationLock);
    const auto record = gAuthenticatedConnections.find(connectionID);
    // The connection must be authenticated, not revoked, and have a request in flight.
    if (record == gAuthenticatedConnections.end() || record->second.revoked || !record->second.inFlight) {
      return SendError(socket, requestID, "LOCAL_AUTH_REQUIRED");
    }
    clientID.assign(record->second.clientID.bytes().begin(), record->second.clientID.bytes().end());
    if (!gInstallerDownloadRouter) {
      // The callbacks outlive this call: they keep their own copy of the environment.
      auto held = std::make_shared<const QVInstallerDownloadEnvironment>(environment);
      QVNativeDownloadRouter::Snapshot snapshot = [held](const std::vector<std::uint8_t>& client,
                                                         const json& metadata) {
        return NativeInstallerSnapshot(client, metadata, *held);
      };
      QVNativeDownloadRouter::Offer offer = [held](const std::string& releaseSetID, const json& snap) {
        return NativeInstallerOffer(releaseSetID, snap, *held);
      };
      // Only RouterFailure is caught. The pointer is left empty, so this command replies
      // PRIVATE_AUTH_UNAVAILABLE and a later one tries to make the router again.
      try {
        gInstallerDownloadRouter = environment.makeRouter
                                       ? environment.makeRouter(std::move(snapshot), std::move(offer))
                                       : QVNativeDownloadRouter::initWithSnapshot(std::move(snapshot), std::move(offer));
      } catch (const qv::downloads::RouterFailure&) {
        gInstallerDownloadRouter.reset();
      }
      if (gInstallerDownloadRouter) {
        // The hook is installed only once a router exists; it invalidates the router whenever the
        // registration generation changes.
        SetGenerationInvalidationHook([] {
          // Runs under gGenerationLock, like every use of the router pointer.
          if (gInstallerDownloadRouter) gInstallerDownloadRouter->invalidate();
        });
      }
    }
    // The command below runs after gGenerationLock is released, since the snapshot callback takes
    // that lock itself.
    router = gInstallerDownloadRouter;
  }

  const std::optional<json> metadata = InstallerMetadata(hello);
  // Metadata is checked after the router is made, so a bad HELLO still leaves a router behind.
  if (!metadata) return SendError(socket, requestID, "REQUEST_INVALID");
  // The router's record, error or not, travels inside a success reply frame.
  const json record = router ? router->command(command, payload, clientID, *metadata)
                             : json{{"status", "ERROR"}, {"code", "PRIVATE_AUTH_UNAVAILABLE"}};
  return SendJSON(socket, SuccessReply(requestID, record));
}

void QVResetInstallerDownloadRouterForTesting() {
  // The hook is cleared before the router is dropped, so no invalidation reaches a router that is
  // going away.
  SetGenerationInvalidationHook({});
  std::lock_guard generation(gGenerationLock);
  gInstallerDownloadRouter.reset();
}
