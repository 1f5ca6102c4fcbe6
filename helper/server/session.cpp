/*
 * Runs one panel connection on the calling thread, from the WebSocket upgrade to the close. Run
 * upgrades the socket and gives the connection a random ID. ReadLoop then reads up to 64 text
 * frames, each against a deadline that ReadDeadline derives from the connection's phase.
 * HandleFrame checks the envelope and requires HELLO first. After that it enforces unique request
 * IDs, the hello's session ID and a sequence counting from 1, and Dispatch routes each command to
 * the pairing, candidate-proof, local-auth or protected handlers. These handlers share the two
 * sessions built at HELLO and the activity and failure counters. ReleaseConnection removes the
 * registry record, the pairing and the sessions before the socket closes.
 */
#include "helper/server/session.h"

#include "helper/auth/base64url.h"
#include "helper/auth/candidate_session.h"
#include "helper/auth/local_auth.h"
#include "helper/auth/local_auth_store.h"
#include "helper/auth/registry.h"
#include "helper/auth/request_json.h"
#include "helper/auth/monotonic.h"
#include "helper/downloads/command/command.h"
#include "helper/exchange/foundation.h"
#include "helper/exchange/release_check/release_check.h"
#include "helper/server/envelope.h"
#include "helper/server/globals.h"
#include "helper/server/websocket.h"
#include "platform/posix/scoped_fd.h"

#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

// Durations in milliseconds, compared with QVMonotonicMillis readings.
constexpr std::uint64_t kUpgradeWindowMs = 5000;
constexpr std::uint64_t kPreAuthBudgetMs = 15000;
constexpr std::uint64_t kAuthBegunBudgetMs = 45000;
constexpr std::uint64_t kAuthenticatedIdleMs = 30000;
constexpr int kMaxFrames = 64;
constexpr int kMaxFailedProofs = 5;

// Wall-clock seconds, which the candidate checks take alongside the monotonic time.
std::uint64_t WallSeconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

bool RateGate() { return gCoordinator->authCooldownForEnvironment(kEnvironmentDEV); }

// These commands require an authenticated session and run inside ProtectedSection.
bool IsProtectedCommand(std::string_view command) {
  return command == "CHECK_RELEASE_SET" || command == "BEGIN_INSTALLER_DOWNLOAD" ||
         command == "GET_INSTALLER_DOWNLOAD" || command == "RECONCILE_INSTALLER_DOWNLOAD" ||
         command == "REVEAL_INSTALLER_DOWNLOAD";
}

enum class Next { kStay, kClose };

// Whether the panel's side has ended while a pairing waits: the peer closed,
// or sent something that nobody reads now. Never blocks.
bool PairingSocketEnded(int socket) {
  char byte;
  // Peeks at one byte without consuming it or blocking. A result of 0 means the peer closed, and a
  // positive result means data arrived that nothing reads during a pairing; both count as ended.
  const ssize_t n = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;
  // Would-block and interrupted mean the socket is open and idle; any other error counts as ended.
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

class Connection {
 public:
  Connection(int socket, std::uint64_t acceptTime) : socket_(socket), acceptTime_(acceptTime) {}

  void Run() {
    // The upgrade must finish within 5000 ms of the accept.
    if (!PerformUpgrade(socket_.get(), acceptTime_ + kUpgradeWindowMs)) return;
    std::optional<std::string> id = RandomBase64URL(16);
    if (!id) return;
    connectionID_ = std::move(*id);
    // The record leaves the registry and the pairing ends on every way out,
    // exceptions included, before the socket number is given back.
    struct Release {
      Connection* connection;
      ~Release() { connection->ReleaseConnection(); }
    } release{this};
    ReadLoop();
    // Reaching the frame cap ends the loop, and the panel is told RATE_LIMITED before the close.
    if (framesRead_ >= kMaxFrames) (void)SendError(fd(), std::nullopt, "RATE_LIMITED");
  }

 private:
  int fd() const { return socket_.get(); }

  std::uint64_t ReadDeadline() const {
    // Before HELLO, the upgrade and the hello share one window that ends 5000 ms after the accept.
    if (!helloDone_) return acceptTime_ + kUpgradeWindowMs;
    // An authenticated connection may idle for 30000 ms after its last counted activity.
    if (authSession_ && authSession_->authenticated()) return lastActivity_ + kAuthenticatedIdleMs;
    // While this connection's pairing is pending, the coordinator's deadline replaces the budgets
    // below.
    if (const std::uint64_t pairing =
            gPairingCoordinator->deadlineForEnvironment(kEnvironmentDEV, connectionID_);
        pairing != 0) {
      return pairing;
    }
    const std::uint64_t budget = authBegun_ ? kAuthBegunBudgetMs : kPreAuthBudgetMs;
    // The budget runs from the earlier of the hello and the last activity, so activity never
    // extends it past the hello. For example, a hello at 1000 and activity at 10000 give
    // min(16000, 25000) = 16000 before local auth begins.
    return std::min(helloTime_ + budget, lastActivity_ + budget);
  }

  void ReadLoop() {
    while (framesRead_ < kMaxFrames) {
      const std::uint64_t deadline = ReadDeadline();
      frameDeadline_ = deadline;
      // The deadline is checked before every read as well as after it.
      if (QVMonotonicMillis() >= deadline) return;
      std::string text;
      // The frame may carry a secret; it is erased on every way out of this turn.
      struct Erase {
        std::string& bytes;
        ~Erase() { qv::foundation::eraseMemory(bytes.data(), bytes.size()); }
      } erase{text};
      const int result = ReadWebSocketTextFrame(fd(), text, deadline);
      if (result == kReadTooLarge) {
        (void)SendError(fd(), std::nullopt, "PAYLOAD_TOO_LARGE");
        return;
      }
      if (result == kReadError) {
        (void)SendError(fd(), std::nullopt, "REQUEST_INVALID");
        return;
      }
      // Timeouts, closes and any other non-OK result end the connection without a reply.
      if (result != kReadOK) return;
      // A frame that completes after the deadline is dropped unread.
      if (QVMonotonicMillis() >= deadline) return;
      framesRead_ += 1;
      if (HandleFrame(text) == Next::kClose) return;
    }
  }

  // Fail ends the connection after the error; Stay keeps it open. Both ignore whether the error
  // was sent.
  Next Fail(const std::optional<std::string>& requestID, const char* code) {
    (void)SendError(fd(), requestID, code);
    return Next::kClose;
  }

  Next Stay(const std::optional<std::string>& requestID, const char* code) {
    (void)SendError(fd(), requestID, code);
    return Next::kStay;
  }

  Next HandleFrame(const std::string& text) {
    // The request's strings, and the parser's copies of them, are erased as they are freed.
    const std::optional<QVRequestJSON> parsed = ParseJSONObject(text);
    if (!parsed) return Fail(std::nullopt, "REQUEST_INVALID");
    const QVRequestJSON& request = *parsed;
    // The ID is taken first so that version errors can echo it.
    const std::optional<std::string> requestID = ValidRequestIDFromRequest(request);
    // A missing version is an invalid request and a wrong one is unsupported; both are checked
    // before a missing ID.
    if (auto version = request.find("protocol_version"); version == request.end()) {
      return Fail(requestID, "REQUEST_INVALID");
    } else if (!IsSupportedProtocol(*version)) {
      return Fail(requestID, "PROTOCOL_UNSUPPORTED");
    }
    if (!requestID) return Fail(std::nullopt, "REQUEST_INVALID");
    auto command = request.find("command");
    if (command == request.end() || !IsStringWithinLimit(*command, 64)) {
      return Fail(requestID, "REQUEST_INVALID");
    }
    const std::string_view name = QVRequestText(*command);
    // Before HELLO, any other command closes the connection.
    if (!helloDone_) {
      if (name != "HELLO") return Fail(requestID, "HELLO_REQUIRED");
      return Hello(request, *requestID);
    }
    // IDs are recorded before the key checks, so a refused request's ID still cannot be reused.
    // The hello's ID is recorded in Hello.
    if (requestIDs_.contains(*requestID)) return Fail(requestID, "REQUEST_ID_DUPLICATE");
    requestIDs_.insert(*requestID);
    if (!HasExactKeys(request, {"protocol_version", "request_id", "session_id", "sequence",
                                "command", "payload"})) {
      // A wrong key set keeps the connection and consumes no sequence number, so the next request
      // must repeat the same sequence.
      return Stay(requestID, "REQUEST_INVALID");
    }
    const QVRequestJSON& session = request["session_id"];
    if (!MatchesPattern(session, kSessionIDPattern) || QVRequestText(session) != sessionID_) {
      return Fail(requestID, "SESSION_INVALID");
    }
    const QVRequestJSON& sequence = request["sequence"];
    // The sequence must equal the expected value exactly: 1 for the first request after HELLO,
    // then 2, and so on. A mismatch closes the connection.
    if (!IsIntegerNumber(sequence) ||
        IntegerValue(sequence) != static_cast<double>(expectedSequence_)) {
      return Fail(requestID, "SEQUENCE_INVALID");
    }
    // The counter advances before dispatch, so a command that later fails still uses up its
    // number.
    expectedSequence_ += 1;
    return Dispatch(name, request["payload"], *requestID);
  }

  Next Hello(const QVRequestJSON& request, const std::string& requestID) {
    if (!HasExactKeys(request, {"protocol_version", "request_id", "command", "payload"}) ||
        !ValidateHelloPayload(request["payload"])) {
      return Fail(requestID, "REQUEST_INVALID");
    }
    // The session ID is drawn only when the nonce succeeded; failure of either closes with
    // INTERNAL_HELPER_ERROR.
    std::optional<std::string> helperNonce = RandomBase64URL(32);
    std::optional<std::string> sessionID = helperNonce ? RandomBase64URL(32) : std::nullopt;
    if (!helperNonce || !sessionID) return Fail(requestID, "INTERNAL_HELPER_ERROR");
    helperNonce_ = std::move(*helperNonce);
    sessionID_ = std::move(*sessionID);
    requestIDs_.insert(requestID);
    helloDone_ = true;
    helloPayload_ = request["payload"];
    // The pre-auth budget and the activity clock both start at the hello.
    helloTime_ = lastActivity_ = QVMonotonicMillis();

    const std::string clientNonce(QVRequestText(helloPayload_["client_nonce"]));
    // The helper's own IDs are 43-character encodings of 32 random bytes. The client nonce passed
    // the same check in ValidateHelloPayload.
    sessionBytes_ = QVD4D2DecodeBase64URL(sessionID_, 32);
    clientNonceBytes_ = QVD4D2DecodeBase64URL(clientNonce, 32);
    helperNonceBytes_ = QVD4D2DecodeBase64URL(helperNonce_, 32);
    if (!sessionBytes_ || !clientNonceBytes_ || !helperNonceBytes_) {
      return Fail(requestID, "REQUEST_INVALID");
    }

    // Both sessions are built from the same session ID, client nonce and helper nonce bytes.
    authSession_.emplace(kEnvironmentDEV, sessionBytes_->bytes(), clientNonceBytes_->bytes(),
                         helperNonceBytes_->bytes());
    candidate_.emplace(sessionBytes_->bytes(), clientNonceBytes_->bytes(),
                       helperNonceBytes_->bytes(), QVLocalAuthStoreDev::shared());

    QVJSON capabilities = QVJSON::array();
    // The reply echoes only the capability the helper supports.
    for (const QVRequestJSON& c : helloPayload_["requested_capabilities"]) {
      if (c == "installer_download_v1") capabilities.push_back("installer_download_v1");
    }
    QVJSON result = {{"client_nonce", clientNonce},
                     {"helper_nonce", helperNonce_},
                     {"session_id", sessionID_},
                     {"helper_version", kHelperVersion},
                     {"platform", "macos"},
                     {"capabilities", std::move(capabilities)}};
    return SendJSON(fd(), SuccessReply(requestID, std::move(result))) ? Next::kStay : Next::kClose;
  }

  // Sends a coordinator's or session's answer: an error keeps the connection
  // whatever became of its send; a result that cannot be sent closes it.
  Next Reply(const std::string& requestID, const QVAnswer& answer) {
    // An error keeps the connection; a result that cannot be sent closes it.
    if (!answer.ok()) return Stay(requestID, answer.error.c_str());
    return SendJSON(fd(), SuccessReply(requestID, answer.result)) ? Next::kStay : Next::kClose;
  }

  Next Dispatch(std::string_view command, const QVRequestJSON& payload,
                const std::string& requestID) {
    // Pairing commands are routed before any auth check, so they work at every stage after HELLO.
    if (command == "BEGIN_LOCAL_PAIRING_EXTENDED" || command == "BEGIN_LOCAL_PAIRING") {
      return PairingBegin(command == "BEGIN_LOCAL_PAIRING_EXTENDED", payload, requestID);
    }
    if (command == "CONFIRM_LOCAL_PAIRING") {
      if (!HasExactKeys(payload, {"code"}) || !payload["code"].is_string()) {
        return Stay(requestID, "REQUEST_INVALID");
      }
      return PairingConfirm(QVRequestText(payload["code"]), requestID);
    }
    if (command == "PROVISION_LOCAL_SECRET") {
      if (!HasExactKeys(payload, {"client_id", "local_auth_secret"})) {
        return Stay(requestID, "REQUEST_INVALID");
      }
      const int socket = fd();
      // The callback lets the coordinator check, without blocking, whether the panel's side has
      // ended while it waits.
      return Reply(requestID, gPairingCoordinator->provisionEnvironment(
                                  kEnvironmentDEV, connectionID_, sessionID_, payload["client_id"],
                                  payload["local_auth_secret"],
                                  [socket] { return PairingSocketEnded(socket); }));
    }
    // Once a local-auth challenge has been issued or auth has succeeded, both candidate-proof
    // commands are refused.
    const bool localChallenge = authSession_->authenticated() || authSession_->challengeIssued();
    if (command == "BEGIN_LOCAL_CANDIDATE_PROOF") {
      if (localChallenge) return Stay(requestID, "LOCAL_AUTH_FAILED");
      if (!HasExactKeys(payload, {"client_id"})) return Stay(requestID, "REQUEST_INVALID");
      return Reply(requestID, candidate_->beginWithClientID(payload["client_id"], RateGate,
                                                            QVMonotonicMillis(), WallSeconds()));
    }
    if (command == "PROVE_LOCAL_CANDIDATE") {
      if (localChallenge) return Stay(requestID, "LOCAL_AUTH_FAILED");
      if (!HasExactKeys(payload, {"proof"})) return Stay(requestID, "REQUEST_INVALID");
      // A proof needs a candidate challenge from an earlier BEGIN_LOCAL_CANDIDATE_PROOF.
      if (!candidate_->challengeIssued()) return Stay(requestID, "LOCAL_AUTH_FAILED");
      return CandidateProofRun(payload["proof"], requestID);
    }
    const bool isProtected = IsProtectedCommand(command);
    // Protected commands before authentication are refused, but the connection stays open.
    if (isProtected && !authSession_->authenticated()) {
      return Stay(requestID, "LOCAL_AUTH_REQUIRED");
    }
    if (command == "BEGIN_LOCAL_AUTH") {
      // Once a candidate proof has set a target, this connection can no longer use the local-auth
      // commands.
      if (candidate_->proofTarget()) return Stay(requestID, "LOCAL_AUTH_FAILED");
      if (!HasExactKeys(payload, {"client_id"})) return Stay(requestID, "REQUEST_INVALID");
      if (authSession_->authenticated()) return Stay(requestID, "LOCAL_AUTH_FAILED");
      return LocalAuthBegin(payload["client_id"], requestID);
    }
    if (command == "AUTH_PROOF") {
      if (candidate_->proofTarget()) return Stay(requestID, "LOCAL_AUTH_FAILED");
      if (!HasExactKeys(payload, {"proof"})) return Stay(requestID, "REQUEST_INVALID");
      if (authSession_->authenticated() || !authSession_->challengeIssued()) {
        return Stay(requestID, "LOCAL_AUTH_FAILED");
      }
      return LocalAuthProofRun(payload["proof"], requestID);
    }
    if (isProtected) return ProtectedSection(command, payload, requestID);
    // Unknown commands are refused without closing the connection.
    return Stay(requestID, "COMMAND_NOT_ALLOWED");
  }

  Next PairingBegin(bool extended, const QVRequestJSON& payload, const std::string& requestID) {
    std::optional<std::string> language;
    std::function<void()> windowDismissed;
    if (extended) {
      if (!HasExactKeys(payload, {"language"}) || !payload["language"].is_string()) {
        return Stay(requestID, "REQUEST_INVALID");
      }
      language = std::string(QVRequestText(payload["language"]));
      // May run on the main thread: it only shuts the socket down, and this
      // thread notices at its next read.
      const int socket = fd();
      // Only the socket number is captured. The shutdown makes this thread's next read fail, which
      // ends the connection.
      windowDismissed = [socket] { shutdown(socket, SHUT_RDWR); };
    } else if (!HasExactKeys(payload, {})) {
      return Stay(requestID, "REQUEST_INVALID");
    }
    QVAnswer answer = gPairingCoordinator->beginEnvironment(
        kEnvironmentDEV, connectionID_, sessionID_, requestID, language, std::move(windowDismissed));
    // Only a pairing that began successfully sets the mode that PairingConfirm reads.
    if (answer.ok()) lastPairingBeginExtended_ = extended;
    return Reply(requestID, answer);
  }

  Next PairingConfirm(std::string_view code, const std::string& requestID) {
    const int socket = fd();
    std::function<bool()> codeConfirmed;
    if (lastPairingBeginExtended_) {
      // In extended mode the coordinator can send an extra success reply carrying the same request
      // ID and code_confirmed.
      codeConfirmed = [socket, requestID] {
        return SendJSON(socket, SuccessReply(requestID, {{"code_confirmed", true}}));
      };
    }
    return Reply(requestID, gPairingCoordinator->confirmEnvironment(
                                kEnvironmentDEV, connectionID_, sessionID_, code,
                                [socket] { return PairingSocketEnded(socket); },
                                std::move(codeConfirmed)));
  }

  // The answer of a proof that did not succeed: counted failures move the
  // activity clock and the fifth one closes the connection.
  Next ProofFailed(const std::string& requestID, const std::string& code, bool counted,
                   std::uint64_t proofTime) {
    // Uncounted failures move neither the clock nor the counter. Successes reset the counter, so
    // five consecutive counted failures close the connection.
    if (counted) {
      lastActivity_ = proofTime;
      failedProofs_ += 1;
    }
    (void)SendError(fd(), requestID, code);
    return failedProofs_ >= kMaxFailedProofs ? Next::kClose : Next::kStay;
  }

  Next CandidateProofRun(const QVRequestJSON& proof, const std::string& requestID) {
    std::uint64_t proofTime = 0;
    bool counted = false;
    std::string answer;
    std::string target;
    std::string clientID;
    {
      // The proof, the reading of its target and any revocation happen under one hold of
      // gGenerationLock.
      std::lock_guard generation(gGenerationLock);
      answer = gCoordinator->runProofForEnvironment(
          kEnvironmentDEV,
          [&](std::uint64_t now, bool& verifyCounted) {
            proofTime = now;
            return candidate_->verifyProof(proof, now, WallSeconds(), &verifyCounted);
          },
          counted);
      if (answer == kQVCandidateValidated) {
        target = candidate_->proofTarget().value_or("");
        clientID = QVD4D2EncodeBase64URL(candidate_->clientID().bytes());
        // A PENDING target calls RevokeOldGeneration with the candidate's client ID while the lock
        // is still held.
        if (target == "PENDING") RevokeOldGeneration(candidate_->clientID().bytes());
      }
    }
    // The failure reply is sent after the lock is released.
    if (answer != kQVCandidateValidated) return ProofFailed(requestID, answer, counted, proofTime);
    lastActivity_ = proofTime;
    failedProofs_ = 0;
    QVJSON result = {{"proof_target", target},
                     {"helper_current_validated", true},
                     {"client_id", clientID}};
    return SendJSON(fd(), SuccessReply(requestID, std::move(result))) ? Next::kStay : Next::kClose;
  }

  Next LocalAuthBegin(const QVRequestJSON& clientID, const std::string& requestID) {
    // authBegun_ is set before the attempt, so ReadDeadline uses the 45000 ms budget even when the
    // begin fails.
    authBegun_ = true;
    // The deadline uses the clocks as they were before this call moved them.
    const std::uint64_t deadline =
        std::min(helloTime_ + kAuthBegunBudgetMs, lastActivity_ + kAuthBegunBudgetMs);
    const std::uint64_t now = QVMonotonicMillis();
    QVAnswer answer =
        authSession_->beginWithClientID(clientID, gAuthProvider, RateGate, now, QVMonotonicMillis);
    // A begin that overran the budget closes the connection without a reply.
    if (QVMonotonicMillis() >= deadline) return Next::kClose;
    if (!answer.ok()) return Stay(requestID, answer.error.c_str());
    lastActivity_ = now;
    return SendJSON(fd(), SuccessReply(requestID, answer.result)) ? Next::kStay : Next::kClose;
  }

  Next LocalAuthProofRun(const QVRequestJSON& proof, const std::string& requestID) {
    std::uint64_t proofTime = 0;
    bool counted = false;
    const std::string answer = gCoordinator->runProofForEnvironment(
        kEnvironmentDEV,
        [&](std::uint64_t now, bool& verifyCounted) {
          proofTime = now;
          return authSession_->verifyProof(proof, now, &verifyCounted);
        },
        counted);
    // frameDeadline_ is the deadline ReadLoop set for the current frame; a proof that ran past it
    // closes without a reply.
    if (QVMonotonicMillis() >= frameDeadline_) return Next::kClose;
    if (answer != kQVAuthenticated) return ProofFailed(requestID, answer, counted, proofTime);
    lastActivity_ = proofTime;
    failedProofs_ = 0;
    std::optional<qv::foundation::Secret> clientID = authSession_->authenticatedClientID();
    // A missing client ID or a failed registration closes the connection even though the proof
    // succeeded.
    if (!clientID || !RegisterAuthenticatedConnection(connectionID_, fd(), clientID->bytes())) {
      return Fail(requestID, "LOCAL_AUTH_FAILED");
    }
    // Registration may have waited for the generation lock; the frame's deadline still holds.
    if (QVMonotonicMillis() >= frameDeadline_) return Next::kClose;
    return SendJSON(fd(), SuccessReply(requestID, {{"authenticated", true}})) ? Next::kStay
                                                                               : Next::kClose;
  }

  Next ProtectedSection(std::string_view command, const QVRequestJSON& payload,
                        const std::string& requestID) {
    // If the section cannot begin, the connection closes.
    if (!BeginProtectedConnection(connectionID_)) return Fail(requestID, "LOCAL_AUTH_REQUIRED");
    lastActivity_ = QVMonotonicMillis();
    // End runs on every way out. When EndProtectedConnection returns true, the socket is shut down
    // so the next read ends the connection.
    struct End {
      Connection* self;
      ~End() {
        if (EndProtectedConnection(self->connectionID_)) shutdown(self->fd(), SHUT_RDWR);
      }
    } end{this};
    bool sent;
    if (command == "CHECK_RELEASE_SET") {
      // A release-set query carries nothing secret; the exchange code takes plain JSON.
      sent = HandleConfigurationRead(fd(), requestID, std::string(command), QVJSON(payload),
                                     connectionID_);
    } else {
      // The download handler also receives a copy of the hello payload.
      sent = HandleInstallerDownload(fd(), requestID, std::string(command), QVJSON(payload),
                                     connectionID_, QVJSON(helloPayload_));
    }
    return sent ? Next::kStay : Next::kClose;
  }

  void ReleaseConnection() {
    // The sessions are closed first, then the registry record and the pairing are removed, all
    // while the socket number is still held.
    if (authSession_) authSession_->close();
    if (candidate_) candidate_->close();
    UnregisterAuthenticatedConnection(connectionID_);
    gPairingCoordinator->closeEnvironment(kEnvironmentDEV, connectionID_);
    // The socket closes when socket_ goes out of scope, after the record is gone.
  }

  qv::platform::ScopedFD socket_;
  const std::uint64_t acceptTime_;
  std::string connectionID_;
  // Each frame adds at most one ID, so the set never holds more than kMaxFrames entries.
  std::set<std::string> requestIDs_;
  bool helloDone_ = false;
  QVRequestJSON helloPayload_;
  std::string helperNonce_;
  std::string sessionID_;
  std::optional<qv::foundation::Secret> sessionBytes_, clientNonceBytes_, helperNonceBytes_;
  std::uint64_t helloTime_ = 0;
  std::uint64_t lastActivity_ = 0;
  std::optional<QVD4D2AuthSession> authSession_;
  std::optional<QVD4D4DCandidateSession> candidate_;
  bool authBegun_ = false;
  int failedProofs_ = 0;
  bool lastPairingBeginExtended_ = false;
  std::uint64_t frameDeadline_ = 0;
  // Compared as a double with the request's sequence value.
  std::int64_t expectedSequence_ = 1;
  int framesRead_ = 0;
};

}  // namespace

// Takes ownership of the socket and blocks until the connection has ended and the socket is
// closed.
void HandleClient(int socket, std::uint64_t acceptTime) {
  Connection connection(socket, acceptTime);
  connection.Run();
}
