/*
 * Builds the length-prefixed MAC input, computes HMAC-SHA-256 over it and compares MACs in
 * constant time, then uses these in a per-connection session. beginWithClientID checks the
 * requested identifier against the provider's current credential and, on success, keeps that
 * identifier, the stored secret and a fresh random challenge. verifyProof then takes the challenge
 * out and checks the proof against the MAC the session computes itself. Each challenge answers at
 * most one proof, and once authenticated or closed the session refuses both calls.
 */
#include "helper/auth/local_auth.h"

#include "helper/auth/base64url.h"
#include "platform/crypto/crypto.h"
#include "platform/random/random.h"

#include <algorithm>
#include <array>

using qv::foundation::Secret;

namespace {

// Anything but a JSON string is refused here; the expected length n is left to the decoder.
std::optional<Secret> DecodeText(const QVRequestJSON& value, std::size_t n) {
  if (!value.is_string()) return std::nullopt;
  return QVD4D2DecodeBase64URL(value.get_ref<const QVWipedString&>(), n);
}

QVBytes AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The first pass sizes and rejects, so nothing is allocated when a field is too long. For DEV the
// MAC input is 16 prefix bytes plus 23+3+2+16+4×32 = 172 field bytes, 188 in all. An empty span
// yields an empty Secret.
std::optional<Secret> QVEncodeLengthPrefixedFields(std::span<const QVBytes> fields) {
  std::size_t total = 0;
  for (QVBytes field : fields) {
    if (field.size() > 0xffff) return std::nullopt;
    total += 2 + field.size();
  }
  Secret out(total);
  std::uint8_t* p = out.mutableData();
  for (QVBytes field : fields) {
    *p++ = static_cast<std::uint8_t>(field.size() >> 8);
    *p++ = static_cast<std::uint8_t>(field.size());
    p = std::copy(field.begin(), field.end(), p);
  }
  return out;
}

std::optional<Secret> QVLocalAuthCanonicalV1(std::string_view environment, std::uint16_t version,
                                             QVBytes clientID, QVBytes sessionID,
                                             QVBytes clientNonce, QVBytes helperNonce,
                                             QVBytes challenge) {
  if (environment != "DEV" && environment != "PROD") return std::nullopt;
  if (clientID.size() != 16 || sessionID.size() != 32 || clientNonce.size() != 32 ||
      helperNonce.size() != 32 || challenge.size() != 32) {
    return std::nullopt;
  }
  const std::array<std::uint8_t, 2> versionBytes = {static_cast<std::uint8_t>(version >> 8),
                                                    static_cast<std::uint8_t>(version)};
  const std::array<QVBytes, 8> fields = {AsBytes(kLocalAuthLabel), AsBytes(environment),
                                         versionBytes, clientID, sessionID, clientNonce,
                                         helperNonce, challenge};
  return QVEncodeLengthPrefixedFields(fields);
}

std::optional<Secret> QVHMACSHA256(QVBytes key, QVBytes data) {
  std::optional<qv::platform::SHA256Digest> mac = qv::platform::HMACSHA256(key, data);
  if (!mac) return std::nullopt;
  Secret out(mac->data(), mac->size());
  // The digest left on the stack is wiped once its bytes are in the Secret.
  qv::platform::SecureZero(mac->data(), mac->size());
  return out;
}

bool QVVerifyMAC32(QVBytes a, QVBytes b) {
  // The length checks come first, so a proof of the wrong length is refused without a comparison.
  return a.size() == 32 && b.size() == 32 && qv::platform::ConstantTimeEqual(a, b);
}

QVD4D2AuthSession::QVD4D2AuthSession(std::string environment, QVBytes sessionID,
                                     QVBytes clientNonce, QVBytes helperNonce)
    : environment_(std::move(environment)),
      sessionID_(sessionID),
      clientNonce_(clientNonce),
      helperNonce_(helperNonce) {}

QVAnswer QVD4D2AuthSession::beginWithClientID(const QVRequestJSON& clientID,
                                              const QVD4D2AuthProvider* provider,
                                              const QVRateGate& rateGate, std::uint64_t now,
                                              const QVMillisClock& issuedAtClock) {
  if (closed_ || authenticated_) return QVAnswer::Error("LOCAL_AUTH_FAILED");
  // An unanswered challenge blocks a new one until it has run out.
  if (challengeIssued() && now - issuedAt_ < kLocalAuthChallengeValidityMillis) {
    return QVAnswer::Error("LOCAL_AUTH_FAILED");
  }
  // Reached only when no challenge is live, this discards an expired one, so even a request that
  // then fails leaves none behind. With the 10000 ms window, a challenge issued at 1000 blocks new
  // ones until now reaches 11000.
  consumeChallenge();
  std::optional<Secret> requested = DecodeText(clientID, kQVLAClientIDLength);
  if (!requested) return QVAnswer::Error("REQUEST_INVALID");

  std::optional<QVD4D2AuthCurrent> current;
  // A null provider, like a provider that returns nothing, reads as unavailable storage.
  if (provider != nullptr) current = provider->readCurrent();
  if (!current || current->status() == 3) return QVAnswer::Error("LOCAL_AUTH_STORAGE_UNAVAILABLE");
  if (current->status() == 2) return QVAnswer::Error("LOCAL_AUTH_STORAGE_INVALID");
  if (current->status() == 0) return QVAnswer::Error("LOCAL_PAIRING_REQUIRED");
  const Secret* storedID = current->clientID();
  const Secret* storedSecret = current->secret();
  // Status 1 with a missing or wrongly sized buffer is treated as a damaged store.
  if (storedID == nullptr || storedID->size() != kQVLAClientIDLength || storedSecret == nullptr ||
      storedSecret->size() != kQVLASecretLength) {
    return QVAnswer::Error("LOCAL_AUTH_STORAGE_INVALID");
  }
  if (!qv::platform::ConstantTimeEqual(requested->bytes(), storedID->bytes())) {
    return QVAnswer::Error("LOCAL_PAIRING_REQUIRED");
  }
  // Consulted only once the credential checks have passed.
  if (rateGate && rateGate()) return QVAnswer::Error("LOCAL_AUTH_RATE_LIMITED");

  Secret challenge(kLocalAuthChallengeLength);
  // The challenge is drawn before any member is set, so a failure here leaves the session as it
  // was apart from the challenge discarded above.
  if (!qv::platform::RandomBytes({challenge.mutableData(), kLocalAuthChallengeLength})) {
    return QVAnswer::Error("INTERNAL_HELPER_ERROR");
  }
  // Assigning a Secret wipes the bytes it held before.
  clientID_ = std::move(*requested);
  secret_ = Secret(storedSecret->bytes());
  challenge_ = std::move(challenge);
  // The issue clock, when given, dates the challenge; verifyProof measures its age against the
  // `now` passed to it.
  issuedAt_ = issuedAtClock ? issuedAtClock() : now;
  return QVAnswer::Result({{"challenge", QVD4D2EncodeBase64URL(challenge_.bytes())},
                           {"expires_in_ms", kLocalAuthChallengeValidityMillis}});
}

std::string QVD4D2AuthSession::verifyProof(const QVRequestJSON& proof, std::uint64_t now,
                                           bool* counted) {
  bool ignored = false;
  // Writes go to a local when the caller passes null, so later steps need not test the pointer.
  bool& countedOut = counted != nullptr ? *counted : ignored;
  countedOut = false;
  if (closed_ || authenticated_ || !challengeIssued()) return std::string(kQVLocalAuthFailed);
  // A challenge issued at 1000 is still live at 10999 and expired at 11000.
  if (now - issuedAt_ >= kLocalAuthChallengeValidityMillis) {
    consumeChallenge();
    return std::string(kQVLocalAuthFailed);
  }
  // Every challenge answers one proof: it leaves the session here.
  const Secret challenge = std::move(challenge_);
  // Reset explicitly so challengeIssued() is false whatever the move left behind; a second proof
  // for the same challenge then fails at the first check.
  challenge_ = Secret();
  issuedAt_ = 0;
  countedOut = true;

  const std::optional<Secret> given = DecodeText(proof, kLocalAuthProofLength);
  if (!given) return std::string(kQVLocalAuthFailed);
  std::optional<Secret> input =
      QVLocalAuthCanonicalV1(environment_, kLocalAuthProtocolVersion, clientID_.bytes(),
                             sessionID_.bytes(), clientNonce_.bytes(), helperNonce_.bytes(),
                             challenge.bytes());
  if (!input) {
    // Internal failures do not count the attempt, though the challenge is already gone.
    countedOut = false;
    return std::string(kQVInternalHelperError);
  }
  std::optional<Secret> mac = QVHMACSHA256(secret_.bytes(), input->bytes());
  input.reset();  // wiped right after use
  if (!mac) {
    countedOut = false;
    return std::string(kQVInternalHelperError);
  }
  const bool equal = QVVerifyMAC32(mac->bytes(), given->bytes());
  mac.reset();
  if (!equal) return std::string(kQVLocalAuthFailed);
  authenticated_ = true;
  // The secret is no longer needed after success; the client identifier stays for
  // authenticatedClientID.
  secret_ = Secret();
  return std::string(kQVAuthenticated);
}

void QVD4D2AuthSession::consumeChallenge() {
  challenge_ = Secret();
  issuedAt_ = 0;
}

void QVD4D2AuthSession::close() {
  // A second close does nothing; afterwards both beginWithClientID and verifyProof fail with
  // LOCAL_AUTH_FAILED.
  if (closed_) return;
  closed_ = true;
  authenticated_ = false;
  consumeChallenge();
  secret_ = Secret();
  clientID_ = Secret();
  sessionID_ = Secret();
  clientNonce_ = Secret();
  helperNonce_ = Secret();
}

std::optional<Secret> QVD4D2AuthSession::authenticatedClientID() const {
  if (!authenticated_) return std::nullopt;
  // Nothing before authentication or after close, since close clears authenticated_.
  return Secret(clientID_.bytes());
}
