// The candidate proof: a panel proves that it holds the current credential or
// the pending one of its client identifier; a proven pending credential becomes
// the current one. It does not authenticate the connection.
#pragma once

#include "helper/auth/local_auth.h"
#include "helper/auth/local_auth_store.h"
#include "helper/auth/request_json.h"

#include <optional>
#include <string>

inline constexpr std::string_view kQVCandidateValidated = "CANDIDATE_VALIDATED";

// Hands the verifier one fixed credential.
class QVD4D4DCandidateProvider final : public QVD4D2AuthProvider {
 public:
  QVD4D4DCandidateProvider(QVBytes clientID, QVBytes secret) : clientID_(clientID), secret_(secret) {}
  std::optional<QVD4D2AuthCurrent> readCurrent() const override {
    return QVD4D2AuthCurrent(1, clientID_.bytes(), secret_.bytes());
  }

 private:
  qv::foundation::Secret clientID_;
  qv::foundation::Secret secret_;
};

// One per connection, used by one thread at a time.
class QVD4D4DCandidateSession {
 public:
  QVD4D4DCandidateSession(QVBytes sessionID, QVBytes clientNonce, QVBytes helperNonce,
                          QVLocalAuthStoreDev& store);

  // `now` in monotonic milliseconds, `nowSeconds` Unix time.
  [[nodiscard]] QVAnswer beginWithClientID(const QVRequestJSON& clientID, const QVRateGate& rateGate,
                                           std::uint64_t now, std::uint64_t nowSeconds);
  // "CANDIDATE_VALIDATED" or an error code; `counted` as for local authentication.
  [[nodiscard]] std::string verifyProof(const QVRequestJSON& proof, std::uint64_t now,
                                        std::uint64_t nowSeconds, bool* counted);
  void close();

  // "CURRENT" or "PENDING" once a challenge was issued.
  const std::optional<std::string>& proofTarget() const { return proofTarget_; }
  const qv::foundation::Secret& clientID() const { return clientID_; }
  bool challengeIssued() const { return verifier_.challengeIssued(); }

 private:
  QVD4D2AuthSession verifier_;
  QVLocalAuthStoreDev* store_;
  std::optional<std::string> proofTarget_;
  qv::foundation::Secret clientID_;
  qv::foundation::Secret selectedSecret_;
};
