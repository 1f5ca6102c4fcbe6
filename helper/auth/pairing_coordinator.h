// Pairing: a panel gets its first credential, or a new one, only when the
// person at the machine approves. The helper shows a code, the panel types it
// back, the person presses authorize, the panel receives a new client
// identifier and provisions its secret as the pending credential, which it
// then proves on its next connection.
//
// One pairing at a time per environment, whatever the connection; a fourth
// start within ten minutes is refused and blocks starts for five minutes,
// after which the count begins afresh; at most three tries per code.
//
// Lock order: this coordinator's lock before the credential store's lock and
// before the presence's lock. The lock is released around the presentation,
// the wait for the window to appear, each wait of a confirm for the person's
// decision and the keychain write of a provision.
#pragma once

#include "helper/auth/answer.h"
#include "helper/auth/local_auth_store.h"
#include "helper/auth/request_json.h"
#include "helper/auth/pairing_presence.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct QVPairingRequest;

struct QVPairingRate {
  std::deque<std::uint64_t> starts;  // clock values of recorded starts
  std::uint64_t blockedUntil = 0;    // 0: not blocked
};

class QVPairingCoordinator : public std::enable_shared_from_this<QVPairingCoordinator> {
 public:
  using Clock = std::function<std::uint64_t()>;

  static constexpr std::uint64_t kLifetimeWithLanguageMs = 600000;
  static constexpr std::uint64_t kLifetimeMs = 90000;
  static constexpr std::uint64_t kStartWindowMs = 600000;
  static constexpr std::size_t kStartsAllowed = 3;
  static constexpr std::uint64_t kBlockMs = 300000;
  static constexpr std::uint64_t kPresentedWaitMs = 5000;
  static constexpr std::uint64_t kWrongCodesAllowed = 3;
  static constexpr std::uint64_t kConfirmPollMs = 100;
  static constexpr std::uint64_t kPendingValiditySeconds = 600;

  // The window's result callback holds the coordinator weakly, so it is
  // always owned by a shared_ptr. No clock: the monotonic clock in
  // milliseconds; no store: the shared store; no wall clock: time(nullptr).
  [[nodiscard]] static std::shared_ptr<QVPairingCoordinator> Make(
      std::shared_ptr<QVPairingPresence> presence, Clock clock = nullptr,
      QVLocalAuthStoreDev* store = nullptr, Clock wallSeconds = nullptr);
  ~QVPairingCoordinator();
  QVPairingCoordinator(const QVPairingCoordinator&) = delete;
  QVPairingCoordinator& operator=(const QVPairingCoordinator&) = delete;

  // language: one of "es", "en", "pt", "it", or nothing for the short
  // pairing. windowDismissed (may be empty) runs when the window ends before
  // the code was confirmed.
  [[nodiscard]] QVAnswer beginEnvironment(const std::string& environment,
                                          const std::string& connection, const std::string& session,
                                          const std::string& requestID,
                                          const std::optional<std::string>& language,
                                          std::function<void()> windowDismissed = nullptr);
  // Blocks until the person decides, the pairing ends or the panel goes away.
  // disconnected: whether the panel's socket has ended (may be empty);
  // codeConfirmed (may be empty): pushes the confirmation to the panel and
  // answers whether it was sent.
  [[nodiscard]] QVAnswer confirmEnvironment(const std::string& environment,
                                            const std::string& connection,
                                            const std::string& session, std::string_view code,
                                            std::function<bool()> disconnected,
                                            std::function<bool()> codeConfirmed = nullptr);
  // clientID and secret are the panel's values as received, of any JSON type.
  [[nodiscard]] QVAnswer provisionEnvironment(const std::string& environment,
                                              const std::string& connection,
                                              const std::string& session,
                                              const QVRequestJSON& clientID,
                                              const QVRequestJSON& secret,
                                              std::function<bool()> disconnected = nullptr);
  // The deadline of the connection's live pairing, or 0. Asked on the
  // connection's own thread before every read; it takes the coordinator's
  // lock only when that connection's pairing is the active one.
  [[nodiscard]] std::uint64_t deadlineForEnvironment(const std::string& environment,
                                                     const std::string& connection);
  [[nodiscard]] bool activeForEnvironment(const std::string& environment,
                                          const std::string& connection);
  // Ends the connection's pairing and withdraws its window.
  void closeEnvironment(const std::string& environment, const std::string& connection);

 private:
  using Lock = std::unique_lock<std::recursive_mutex>;

  QVPairingCoordinator(std::shared_ptr<QVPairingPresence> presence, Clock clock,
                       QVLocalAuthStoreDev* store, Clock wallSeconds);

  // All of these run under lock_.
  std::shared_ptr<QVPairingRequest> activeRequest(const std::string& environment);
  bool bound(const QVPairingRequest* request, const std::string& environment,
             const std::string& connection, const std::string& session) const;
  bool terminate(const std::shared_ptr<QVPairingRequest>& request, std::string_view state);
  bool expire(const std::shared_ptr<QVPairingRequest>& request);
  static std::optional<std::string> storageError(QVStoreStatus status);

  void windowResult(const std::string& environment,
                    const std::shared_ptr<QVPairingRequest>& request, const std::string& result,
                    const std::function<void()>& windowDismissed);

  const std::shared_ptr<QVPairingPresence> presence_;
  const Clock clock_;
  std::map<std::string, std::shared_ptr<QVPairingRequest>> active_;  // guarded by lock_
  std::map<std::string, QVPairingRate> rates_;                       // guarded by lock_
  QVLocalAuthStoreDev* const store_;
  const Clock wallSeconds_;
  std::recursive_mutex lock_;
  // The connection of each environment's active request, changed together
  // with active_ (under lock_) and read alone by a connection that asks for
  // its read deadline; taken after lock_, never before it.
  std::mutex ownersLock_;
  std::map<std::string, std::string> owners_;  // guarded by ownersLock_
};
