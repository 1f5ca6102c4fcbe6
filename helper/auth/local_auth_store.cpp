/*
 * Keeps DEV credential records in the keychain under one service, with the current and the pending
 * record under two accounts. Each public operation takes the store's recursive lock and works
 * through readUnlocked, which validates every record it hands out. Writes are read back and
 * compared, and the operations that combine steps (promotion, removing the pending copy,
 * registration) call the unlocked forms or re-enter the lock. QVD4D2DevProvider turns the current
 * item's store status into the 0–3 status of QVD4D2AuthCurrent.
 */
#include "helper/auth/local_auth_store.h"

#include "platform/crypto/crypto.h"

using qv::foundation::Secret;
using qv::platform::KeychainStatus;

namespace {
bool Equal(QVBytes a, QVBytes b) { return qv::platform::ConstantTimeEqual(a, b); }
}  // namespace

QVLocalAuthStoreDev::QVLocalAuthStoreDev(std::shared_ptr<qv::platform::Keychain> keychain)
    : keychain_(std::move(keychain)) {}

QVLocalAuthStoreDev& QVLocalAuthStoreDev::shared() {
  // A function-local static, so it is built once even when first called from several threads.
  static QVLocalAuthStoreDev store(qv::platform::FileKeychain::ForCurrentUser());
  return store;
}

QVStoreStatus QVLocalAuthStoreDev::readUnlocked(bool pending, Secret* data) {
  // Cleared first, so on any status but kOK the caller sees an empty Secret.
  if (data != nullptr) *data = Secret();
  Secret raw;
  const KeychainStatus s = keychain_->copyMatching(kService, Account(pending), &raw);
  if (s == KeychainStatus::kItemNotFound) return QVStoreStatus::kNone;
  if (s != KeychainStatus::kSuccess) return QVStoreStatus::kUnavailable;
  // Checks both the record kind and that it was written for DEV.
  if (!QVLADecode(raw.bytes(), kQVLAEnvironmentDEV, pending)) return QVStoreStatus::kInvalid;
  if (data != nullptr) *data = std::move(raw);
  return QVStoreStatus::kOK;
}

QVStoreStatus QVLocalAuthStoreDev::readPending(bool pending, Secret* data) {
  auto held = lock();
  return readUnlocked(pending, data);
}

QVStoreStatus QVLocalAuthStoreDev::writePending(bool pending, QVBytes record) {
  auto held = lock();
  // The record is checked before any keychain call, so an invalid record touches nothing.
  if (!QVLADecode(record, kQVLAEnvironmentDEV, pending)) return QVStoreStatus::kInvalid;
  const QVStoreStatus existing = readUnlocked(pending, nullptr);
  if (existing == QVStoreStatus::kInvalid || existing == QVStoreStatus::kUnavailable) return existing;
  // kOK updates the item in place and kNone adds it; every other status has returned above.
  const KeychainStatus s = existing == QVStoreStatus::kOK
                               ? keychain_->update(kService, Account(pending), record)
                               : keychain_->add(kService, Account(pending), record);
  if (s != KeychainStatus::kSuccess) return QVStoreStatus::kUnavailable;
  Secret written;
  // A write the keychain accepted but that reads back differently is still reported as
  // kUnavailable.
  if (readUnlocked(pending, &written) != QVStoreStatus::kOK || !Equal(written.bytes(), record)) {
    return QVStoreStatus::kUnavailable;
  }
  return QVStoreStatus::kOK;
}

QVStoreStatus QVLocalAuthStoreDev::promotePendingClientID(QVBytes clientID, QVBytes secret,
                                                          std::uint64_t nowSeconds) {
  auto held = lock();
  Secret raw;
  if (QVStoreStatus s = readUnlocked(true, &raw); s != QVStoreStatus::kOK) return s;
  const std::optional<QVLARecord> pending = QVLADecodePending(raw.bytes(), kQVLAEnvironmentDEV);
  if (!pending) return QVStoreStatus::kInvalid;
  // The expiry is present because the record decoded as pending. An expiry of 1000 promotes at 999
  // and not at 1000.
  if (!Equal(pending->clientId.bytes(), clientID) || !Equal(pending->secret.bytes(), secret) ||
      nowSeconds >= *pending->expiresAt) {
    return QVStoreStatus::kNone;
  }
  const std::optional<Secret> current = QVLAEncodeCurrent(kQVLAEnvironmentDEV, clientID, secret);
  if (!current) return QVStoreStatus::kInvalid;
  // Re-enters the recursive lock already held here.
  return writePending(false, current->bytes());
}

QVStoreStatus QVLocalAuthStoreDev::deleteMatchingPendingUnlocked(QVBytes clientID,
                                                                 QVBytes currentRaw,
                                                                 QVStoreStatus currentStatus) {
  // A current item that is missing, invalid or unreadable passes its status through unchanged.
  if (currentStatus != QVStoreStatus::kOK) return currentStatus;
  Secret pendingRaw;
  // No pending item reports kNone.
  if (QVStoreStatus s = readUnlocked(true, &pendingRaw); s != QVStoreStatus::kOK) return s;
  const std::optional<QVLARecord> current = QVLADecodeCurrent(currentRaw, kQVLAEnvironmentDEV);
  const std::optional<QVLARecord> pending =
      QVLADecodePending(pendingRaw.bytes(), kQVLAEnvironmentDEV);
  // The current item must belong to clientID; otherwise the call reports kInvalid and removes
  // nothing.
  if (!current || !pending || !Equal(current->clientId.bytes(), clientID)) {
    return QVStoreStatus::kInvalid;
  }
  if (Equal(pending->clientId.bytes(), clientID) &&
      Equal(pending->secret.bytes(), current->secret.bytes())) {
    const KeychainStatus s = keychain_->remove(kService, kPendingAccount);
    if (s != KeychainStatus::kSuccess && s != KeychainStatus::kItemNotFound) {
      return QVStoreStatus::kUnavailable;
    }
    // Reads back the pending item: kNone once it is gone, kOK if it is still there. A successful
    // removal therefore reports kNone, as a kept pending item does.
    return readUnlocked(true, nullptr);
  }
  // A pending credential of another client, or with another secret, is kept.
  return QVStoreStatus::kNone;
}

QVStoreStatus QVLocalAuthStoreDev::deleteMatchingPendingClientID(QVBytes clientID) {
  auto held = lock();
  Secret currentRaw;
  const QVStoreStatus status = readUnlocked(false, &currentRaw);
  return deleteMatchingPendingUnlocked(clientID, currentRaw.bytes(), status);
}

bool QVLocalAuthStoreDev::registerAuthenticatedClientID(QVBytes clientID,
                                                        const std::function<void()>& registration,
                                                        QVStoreStatus* cleanupStatus) {
  auto held = lock();
  *cleanupStatus = QVStoreStatus::kUnavailable;
  Secret currentRaw;
  if (readUnlocked(false, &currentRaw) != QVStoreStatus::kOK) return false;
  const std::optional<QVLARecord> current = QVLADecodeCurrent(currentRaw.bytes(), kQVLAEnvironmentDEV);
  if (!current || !Equal(current->clientId.bytes(), clientID)) return false;
  // The registration runs before cleanup, so it happens even if the pending copy cannot be
  // removed; an empty function is skipped.
  if (registration) registration();
  *cleanupStatus = deleteMatchingPendingUnlocked(clientID, currentRaw.bytes(), QVStoreStatus::kOK);
  return true;
}

std::optional<QVD4D2AuthCurrent> QVD4D2DevProvider::readCurrent() const {
  Secret raw;
  const QVStoreStatus stored = store_->readPending(false, &raw);
  std::int64_t status;
  switch (stored) {
    case QVStoreStatus::kNone: status = 0; break;
    case QVStoreStatus::kOK: status = 1; break;
    case QVStoreStatus::kInvalid: status = 2; break;
    // Any other status, kUnavailable included, maps to 3.
    default: status = 3; break;
  }
  std::optional<QVLARecord> record;
  if (status == 1) {
    // Decoded again to split the raw record into its fields; a record that will not decode counts
    // as invalid.
    record = QVLADecodeCurrent(raw.bytes(), kQVLAEnvironmentDEV);
    if (!record) status = 2;
  }
  if (!record) return QVD4D2AuthCurrent(status, std::nullopt, std::nullopt);
  return QVD4D2AuthCurrent(status, record->clientId.bytes(), record->secret.bytes());
}

std::unique_ptr<QVD4D2AuthProvider> QVCreateD4D2AuthProvider() {
  return std::make_unique<QVD4D2DevProvider>();
}
