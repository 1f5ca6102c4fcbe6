// The panel's current and pending credential records, kept as two
// generic-password items of the user's keychain. The only code that touches them.
//
// Lock order: callers may hold the generation lock and then the proof
// coordinator's lock; this store's lock is always taken last, and apart from
// the registration callback nothing is called under it that takes another lock.
#pragma once

#include "helper/auth/credential_record.h"
#include "platform/keychain/keychain.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

enum class [[nodiscard]] QVStoreStatus : std::int64_t {
  kNone = 0,         // no such item, or no matching unexpired pending credential
  kOK = 1,           // the item holds a valid record of the expected kind, or done
  kInvalid = 2,      // the item (or the record to write) is not a valid record
  kUnavailable = 3,  // a keychain call failed, or a write could not be verified
};

class QVLocalAuthStoreDev {
 public:
  static constexpr std::string_view kService = "com.qvtalvern.plugin.prod.local-auth.v1";
  static constexpr std::string_view kPendingAccount = "local-auth-pending";
  static constexpr std::string_view kCurrentAccount = "local-auth-current";

  explicit QVLocalAuthStoreDev(std::shared_ptr<qv::platform::Keychain> keychain);
  QVLocalAuthStoreDev(const QVLocalAuthStoreDev&) = delete;
  QVLocalAuthStoreDev& operator=(const QVLocalAuthStoreDev&) = delete;

  // The process-wide store over the current user's keychain, made on first use.
  static QVLocalAuthStoreDev& shared();

  // The caller holds the store's lock (lock()). On kOK `data`, when given,
  // receives the raw record; it is cleared on entry.
  QVStoreStatus readUnlocked(bool pending, qv::foundation::Secret* data);
  QVStoreStatus readPending(bool pending, qv::foundation::Secret* data);
  // Writes a record of the expected kind and reads it back. An existing item
  // that is malformed or unreadable is never overwritten.
  QVStoreStatus writePending(bool pending, QVBytes record);
  // Copies the pending credential to the current item when it matches and has
  // not expired at nowSeconds. The pending item stays.
  QVStoreStatus promotePendingClientID(QVBytes clientID, QVBytes secret, std::uint64_t nowSeconds);
  // The caller holds the store's lock. Removes the pending copy of the current
  // credential of clientID.
  QVStoreStatus deleteMatchingPendingUnlocked(QVBytes clientID, QVBytes currentRaw,
                                              QVStoreStatus currentStatus);
  QVStoreStatus deleteMatchingPendingClientID(QVBytes clientID);
  // Runs `registration` under the store's lock when the current credential
  // belongs to clientID, then removes its pending copy; true when it ran.
  [[nodiscard]] bool registerAuthenticatedClientID(QVBytes clientID,
                                                   const std::function<void()>& registration,
                                                   QVStoreStatus* cleanupStatus);

  // Re-entrant, so that an operation may call another while holding it.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lock() {
    return std::unique_lock<std::recursive_mutex>(mutex_);
  }

 private:
  static std::string_view Account(bool pending) { return pending ? kPendingAccount : kCurrentAccount; }

  std::shared_ptr<qv::platform::Keychain> keychain_;
  std::recursive_mutex mutex_;
};

// The one real provider: reads the current credential from a store (the
// shared one unless told otherwise). Holds no state.
class QVD4D2DevProvider final : public QVD4D2AuthProvider {
 public:
  QVD4D2DevProvider() : store_(&QVLocalAuthStoreDev::shared()) {}
  explicit QVD4D2DevProvider(QVLocalAuthStoreDev& store) : store_(&store) {}
  std::optional<QVD4D2AuthCurrent> readCurrent() const override;

 private:
  QVLocalAuthStoreDev* store_;
};

[[nodiscard]] std::unique_ptr<QVD4D2AuthProvider> QVCreateD4D2AuthProvider();
