/*
 * Checks that a panel holds a stored credential for its client identifier, in two steps.
 * beginWithClientID decodes the requested identifier, reads the current record from the store and
 * falls back to the pending one when the identifiers differ. It then hands the chosen identifier
 * and secret to the verifier through a one-credential provider, and keeps the identifier, the
 * secret and the target ("CURRENT" or "PENDING"). verifyProof must follow it: once the verifier
 * accepts, it checks the current record again or promotes the pending one in the store. close
 * wipes everything that was kept.
 */
#include "helper/auth/candidate_session.h"

#include "helper/auth/base64url.h"
#include "platform/crypto/crypto.h"

using qv::foundation::Secret;

namespace {
// Constant-time, so the comparison's timing does not depend on where the identifiers or secrets
// first differ.
bool Equal(QVBytes a, QVBytes b) { return qv::platform::ConstantTimeEqual(a, b); }

// The error answer for a stored item that cannot be used, or nothing.
std::optional<std::string> StorageError(QVStoreStatus status, const std::optional<QVLARecord>& record) {
  if (status == QVStoreStatus::kInvalid) return "LOCAL_AUTH_STORAGE_INVALID";
  if (status == QVStoreStatus::kUnavailable) return "LOCAL_AUTH_STORAGE_UNAVAILABLE";
  // The store reported an item, but it did not decode as a record for this environment.
  if (status == QVStoreStatus::kOK && !record) return "LOCAL_AUTH_STORAGE_INVALID";
  return std::nullopt;
}
}  // namespace

QVD4D4DCandidateSession::QVD4D4DCandidateSession(QVBytes sessionID, QVBytes clientNonce,
                                                 QVBytes helperNonce, QVLocalAuthStoreDev& store)
    : verifier_("DEV", sessionID, clientNonce, helperNonce), store_(&store) {}

QVAnswer QVD4D4DCandidateSession::beginWithClientID(const QVRequestJSON& clientID,
                                                    const QVRateGate& rateGate, std::uint64_t now,
                                                    std::uint64_t nowSeconds) {
  // Only one challenge per session: once a target is set, any later begin fails.
  if (proofTarget_) return QVAnswer::Error("LOCAL_AUTH_FAILED");
  std::optional<Secret> requested;
  if (clientID.is_string()) {
    // Decoding is canonical and length-exact, so a non-string, a wrong length or a non-canonical
    // text all end as REQUEST_INVALID.
    requested = QVD4D2DecodeBase64URL(clientID.get_ref<const QVWipedString&>(), kQVLAClientIDLength);
  }
  if (!requested) return QVAnswer::Error("REQUEST_INVALID");

  Secret raw;
  QVStoreStatus status = store_->readPending(false, &raw);
  std::optional<QVLARecord> chosen;
  if (status == QVStoreStatus::kOK) chosen = QVLADecodeCurrent(raw.bytes(), kQVLAEnvironmentDEV);
  if (auto error = StorageError(status, chosen)) return QVAnswer::Error(*error);
  std::string target = "CURRENT";
  // The current credential wins when both share the client identifier.
  if (!chosen || !Equal(chosen->clientId.bytes(), requested->bytes())) {
    // The current record is dropped here, so a mismatch never leaves it chosen.
    chosen.reset();
    status = store_->readPending(true, &raw);
    std::optional<QVLARecord> pending;
    if (status == QVStoreStatus::kOK) pending = QVLADecodePending(raw.bytes(), kQVLAEnvironmentDEV);
    if (auto error = StorageError(status, pending)) return QVAnswer::Error(*error);
    if (!pending || !Equal(pending->clientId.bytes(), requested->bytes())) {
      return QVAnswer::Error("LOCAL_PAIRING_REQUIRED");
    }
    // Expiry counts the exact second: with expiresAt 1000, a nowSeconds of 1000 is already
    // expired.
    if (nowSeconds >= *pending->expiresAt) return QVAnswer::Error("LOCAL_PAIRING_EXPIRED");
    chosen = std::move(pending);
    target = "PENDING";
  }

  const QVD4D4DCandidateProvider provider(requested->bytes(), chosen->secret.bytes());
  QVAnswer answer = verifier_.beginWithClientID(clientID, &provider, rateGate, now);
  if (!answer.ok()) return answer;
  // State is kept only after the verifier issued its challenge; a failed begin leaves the session
  // unchanged and able to begin again.
  clientID_ = std::move(*requested);
  selectedSecret_ = std::move(chosen->secret);
  proofTarget_ = target;
  answer.result["proof_target"] = target;
  return answer;
}

std::string QVD4D4DCandidateSession::verifyProof(const QVRequestJSON& proof, std::uint64_t now,
                                                 std::uint64_t nowSeconds, bool* counted) {
  std::string verdict = verifier_.verifyProof(proof, now, counted);
  if (verdict != kQVAuthenticated) return verdict;
  // The current record is read again so that a credential replaced or removed since the challenge
  // is not accepted. Status kNone leaves current empty and ends in LOCAL_PAIRING_REQUIRED.
  if (proofTarget_ == "CURRENT") {
    Secret raw;
    const QVStoreStatus status = store_->readPending(false, &raw);
    if (status == QVStoreStatus::kInvalid) return "LOCAL_AUTH_STORAGE_INVALID";
    if (status == QVStoreStatus::kUnavailable) return "LOCAL_AUTH_STORAGE_UNAVAILABLE";
    std::optional<QVLARecord> current;
    if (status == QVStoreStatus::kOK) current = QVLADecodeCurrent(raw.bytes(), kQVLAEnvironmentDEV);
    if (current && Equal(current->clientId.bytes(), clientID_.bytes()) &&
        Equal(current->secret.bytes(), selectedSecret_.bytes())) {
      // Only the secret is wiped on success; the client identifier and target stay readable.
      selectedSecret_ = Secret();
      return std::string(kQVCandidateValidated);
    }
    return "LOCAL_PAIRING_REQUIRED";
  }
  switch (store_->promotePendingClientID(clientID_.bytes(), selectedSecret_.bytes(), nowSeconds)) {
    case QVStoreStatus::kOK:
      selectedSecret_ = Secret();
      return std::string(kQVCandidateValidated);
    case QVStoreStatus::kInvalid: return "LOCAL_AUTH_STORAGE_INVALID";
    case QVStoreStatus::kUnavailable: return "LOCAL_AUTH_STORAGE_UNAVAILABLE";
    // kNone from the promotion falls through to LOCAL_PAIRING_EXPIRED.
    case QVStoreStatus::kNone: break;
  }
  return "LOCAL_PAIRING_EXPIRED";
}

void QVD4D4DCandidateSession::close() {
  verifier_.close();
  selectedSecret_ = Secret();
  clientID_ = Secret();
  proofTarget_.reset();
}
