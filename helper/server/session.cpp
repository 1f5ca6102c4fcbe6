#include "helper/server/session.h"

#include "helper/auth/base64url.h"
#include "helper/auth/monotonic.h"
#include "helper/server/envelope.h"
#include "helper/server/globals.h"
#include "helper/server/websocket.h"
#include "platform/posix/scoped_fd.h"

#include <sys/socket.h>

#include <optional>
#include <set>
#include <string>

namespace {

constexpr std::uint64_t kUpgradeWindowMs = 5000;
constexpr std::uint64_t kPreAuthBudgetMs = 15000;
constexpr std::uint64_t kAuthBegunBudgetMs = 45000;
constexpr std::uint64_t kAuthenticatedIdleMs = 30000;
constexpr int kMaxFrames = 64;

bool IsProtectedCommand(const std::string& command) {
  return command == "CHECK_RELEASE_SET" || command == "BEGIN_INSTALLER_DOWNLOAD" ||
         command == "GET_INSTALLER_DOWNLOAD" || command == "RECONCILE_INSTALLER_DOWNLOAD" ||
         command == "REVEAL_INSTALLER_DOWNLOAD";
}

enum class Next { kStay, kClose };

class Connection {
 public:
  Connection(int socket, std::uint64_t acceptTime) : socket_(socket), acceptTime_(acceptTime) {}

  void Run() {
    if (!PerformUpgrade(socket_.get(), acceptTime_ + kUpgradeWindowMs)) return;
    std::optional<std::string> id = RandomBase64URL(16);
    if (!id) return;
    connectionID_ = std::move(*id);
    ReadLoop();
    ClosePath();
  }

 private:
  int fd() const { return socket_.get(); }

  std::uint64_t ReadDeadline() const {
    if (!helloDone_) return acceptTime_ + kUpgradeWindowMs;
    if (authenticated_) return lastActivity_ + kAuthenticatedIdleMs;
    const std::uint64_t budget = authBegun_ ? kAuthBegunBudgetMs : kPreAuthBudgetMs;
    return std::min(helloTime_ + budget, lastActivity_ + budget);
  }

  void ReadLoop() {
    while (framesRead_ < kMaxFrames) {
      const std::uint64_t deadline = ReadDeadline();
      if (QVMonotonicMillis() >= deadline) return;
      std::string text;
      const int result = ReadWebSocketTextFrame(fd(), text, deadline);
      if (result == kReadTooLarge) {
        (void)SendError(fd(), std::nullopt, "PAYLOAD_TOO_LARGE");
        return;
      }
      if (result == kReadError) {
        (void)SendError(fd(), std::nullopt, "REQUEST_INVALID");
        return;
      }
      if (result != kReadOK) return;
      if (QVMonotonicMillis() >= deadline) return;
      framesRead_ += 1;
      if (HandleFrame(text) == Next::kClose) return;
    }
  }

  Next Fail(const std::optional<std::string>& requestID, const char* code) {
    (void)SendError(fd(), requestID, code);
    return Next::kClose;
  }

  Next Stay(const std::optional<std::string>& requestID, const char* code) {
    (void)SendError(fd(), requestID, code);
    return Next::kStay;
  }

  Next HandleFrame(const std::string& text) {
    std::optional<QVJSON> parsed = ParseJSONObject(text);
    if (!parsed) return Fail(std::nullopt, "REQUEST_INVALID");
    const QVJSON& request = *parsed;
    const std::optional<std::string> requestID = ValidRequestIDFromRequest(request);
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
    const std::string& name = command->get_ref<const std::string&>();
    if (!helloDone_) {
      if (name != "HELLO") return Fail(requestID, "HELLO_REQUIRED");
      return Hello(request, *requestID);
    }
    if (requestIDs_.contains(*requestID)) return Fail(requestID, "REQUEST_ID_DUPLICATE");
    requestIDs_.insert(*requestID);
    if (!HasExactKeys(request, {"protocol_version", "request_id", "session_id", "sequence",
                                "command", "payload"})) {
      return Stay(requestID, "REQUEST_INVALID");
    }
    const QVJSON& session = request["session_id"];
    if (!MatchesPattern(session, kSessionIDPattern) || session != sessionID_) {
      return Fail(requestID, "SESSION_INVALID");
    }
    const QVJSON& sequence = request["sequence"];
    if (!IsIntegerNumber(sequence) ||
        IntegerValue(sequence) != static_cast<double>(expectedSequence_)) {
      return Fail(requestID, "SEQUENCE_INVALID");
    }
    expectedSequence_ += 1;
    return Dispatch(name, request["payload"], *requestID);
  }

  Next Hello(const QVJSON& request, const std::string& requestID) {
    if (!HasExactKeys(request, {"protocol_version", "request_id", "command", "payload"}) ||
        !ValidateHelloPayload(request["payload"])) {
      return Fail(requestID, "REQUEST_INVALID");
    }
    std::optional<std::string> helperNonce = RandomBase64URL(32);
    std::optional<std::string> sessionID = helperNonce ? RandomBase64URL(32) : std::nullopt;
    if (!helperNonce || !sessionID) return Fail(requestID, "INTERNAL_HELPER_ERROR");
    helperNonce_ = std::move(*helperNonce);
    sessionID_ = std::move(*sessionID);
    requestIDs_.insert(requestID);
    helloDone_ = true;
    helloPayload_ = request["payload"];
    helloTime_ = lastActivity_ = QVMonotonicMillis();

    const std::string& clientNonce = helloPayload_["client_nonce"].get_ref<const std::string&>();
    sessionBytes_ = QVD4D2DecodeBase64URL(sessionID_, 32);
    clientNonceBytes_ = QVD4D2DecodeBase64URL(clientNonce, 32);
    helperNonceBytes_ = QVD4D2DecodeBase64URL(helperNonce_, 32);
    if (!sessionBytes_ || !clientNonceBytes_ || !helperNonceBytes_) {
      return Fail(requestID, "REQUEST_INVALID");
    }

    QVJSON capabilities = QVJSON::array();
    for (const QVJSON& c : helloPayload_["requested_capabilities"]) {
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

  Next Dispatch(const std::string& command, const QVJSON& /*payload*/,
                const std::string& requestID) {
    if (IsProtectedCommand(command) && !authenticated_) {
      return Stay(requestID, "LOCAL_AUTH_REQUIRED");
    }
    return Stay(requestID, "COMMAND_NOT_ALLOWED");
  }

  void ClosePath() {
    if (framesRead_ >= kMaxFrames) (void)SendError(fd(), std::nullopt, "RATE_LIMITED");
    // The socket closes when socket_ goes out of scope.
  }

  qv::platform::ScopedFD socket_;
  const std::uint64_t acceptTime_;
  std::string connectionID_;
  std::set<std::string> requestIDs_;
  bool helloDone_ = false;
  QVJSON helloPayload_;
  std::string helperNonce_;
  std::string sessionID_;
  std::optional<qv::foundation::Secret> sessionBytes_, clientNonceBytes_, helperNonceBytes_;
  std::uint64_t helloTime_ = 0;
  std::uint64_t lastActivity_ = 0;
  bool authBegun_ = false;
  bool authenticated_ = false;
  std::int64_t expectedSequence_ = 1;
  int framesRead_ = 0;
};

}  // namespace

void HandleClient(int socket, std::uint64_t acceptTime) {
  Connection connection(socket, acceptTime);
  connection.Run();
}
