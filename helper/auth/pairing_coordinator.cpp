/*
 * Runs each environment's pairing as a request object that moves through text states. Begin
 * creates it in CODE_VISIBLE after rate and store checks, shows the code through the presence and
 * waits for the window to report it visible. Confirm checks the typed code, moves it to
 * CODE_CONFIRMED and waits for windowResult, which either gives USER_APPROVED with a fresh client
 * identifier or ends the request. Provision checks that identifier and writes the pending record.
 * Requests live in active_ keyed by environment, and owners_ mirrors the owning connection so
 * deadline queries can skip the main lock. terminate is the only place a request is marked
 * completed: it drops the request's secrets, unlinks it and wakes a waiting confirm.
 */
#include "helper/auth/pairing_coordinator.h"

#include "helper/auth/base64url.h"
#include "helper/auth/credential_record.h"
#include "helper/auth/monotonic.h"
#include "helper/auth/pairing_code.h"
#include "platform/crypto/crypto.h"
#include "platform/dispatch/dispatch.h"
#include "platform/random/random.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <stdexcept>

using qv::foundation::Secret;

namespace {

// State names kept in QVPairingRequest::state. The first four are live steps; the rest are set
// only through terminate and always go with completed.
constexpr std::string_view kCodeVisible = "CODE_VISIBLE";
constexpr std::string_view kCodeConfirmed = "CODE_CONFIRMED";
constexpr std::string_view kUserApproved = "USER_APPROVED";
constexpr std::string_view kProvisioningConsumed = "PROVISIONING_CONSUMED";
constexpr std::string_view kComplete = "COMPLETE";
constexpr std::string_view kFailed = "FAILED";
constexpr std::string_view kCancelled = "CANCELLED";
constexpr std::string_view kExpired = "EXPIRED";
constexpr std::string_view kConnectionClosed = "CONNECTION_CLOSED";

// A language outside this list is refused as REQUEST_INVALID before any lock is taken, and any
// accepted one selects the longer lifetime.
constexpr std::array<std::string_view, 4> kLanguages = {"es", "en", "pt", "it"};
constexpr std::string_view kDefaultLanguage = "es";

// What the window reports through its presented callback; shared with the
// callback, which may run after the begin has given up waiting.
struct Presented {
  qv::platform::Semaphore signalled;
  std::atomic<bool> visible{false};
};

// Views the secret's bytes as characters without copying, so the stored code can be compared with
// typed text; the view is valid only while the Secret lives.
std::string_view AsText(const Secret& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size())};
}

// Overwrites the characters before dropping them, so a code or its display form does not linger in
// freed memory; an empty optional is only reset.
void Wipe(std::optional<std::string>& text) {
  if (text) qv::platform::SecureZero(text->data(), text->size());
  text.reset();
}

}  // namespace

// One pairing. Every field is read and written under the coordinator's lock,
// except `decision`, which has its own.
struct QVPairingRequest {
  std::string environment;
  std::string connection;
  std::string session;
  std::string requestID;
  std::string mode;            // "FIRST_PAIR" or "RE_PAIR"
  std::optional<Secret> code;  // the stored form, while the code is expected
  std::string state;
  std::optional<Secret> clientID;  // from approval until the request ends
  std::uint64_t deadline = 0;      // clock milliseconds
  // Wrong codes typed for this request; with kWrongCodesAllowed 3, the first two wrong tries
  // answer CODE_INVALID and the third ends the request.
  std::uint64_t wrong = 0;
  // Set when provision claims the approval and also by terminate, so a second provision of the
  // same request always fails.
  bool consumed = false;
  bool completed = false;
  qv::platform::Semaphore decision;  // signalled at approval and at termination
};

// A null presence is refused with an exception. The constructor is private, so every coordinator
// comes from here owned by a shared_ptr, which the weak_from_this in begin relies on.
std::shared_ptr<QVPairingCoordinator> QVPairingCoordinator::Make(
    std::shared_ptr<QVPairingPresence> presence, Clock clock, QVLocalAuthStoreDev* store,
    Clock wallSeconds) {
  if (!presence) throw std::invalid_argument("REQUEST_INVALID");
  return std::shared_ptr<QVPairingCoordinator>(new QVPairingCoordinator(
      std::move(presence), std::move(clock), store, std::move(wallSeconds)));
}

QVPairingCoordinator::QVPairingCoordinator(std::shared_ptr<QVPairingPresence> presence, Clock clock,
                                           QVLocalAuthStoreDev* store, Clock wallSeconds)
    : presence_(std::move(presence)),
      clock_(clock ? std::move(clock) : Clock(&QVMonotonicMillis)),
      store_(store != nullptr ? store : &QVLocalAuthStoreDev::shared()),
      wallSeconds_(wallSeconds ? std::move(wallSeconds) : Clock([] {
        // A clock before the epoch reads as 0 rather than wrapping round when cast to unsigned.
        const std::time_t now = std::time(nullptr);
        return now < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(now);
      })) {
  // These two entries decide which environments can pair: begin answers REQUEST_INVALID for any
  // name without a rate entry.
  rates_.emplace("DEV", QVPairingRate{});
  rates_.emplace("PROD", QVPairingRate{});
}

QVPairingCoordinator::~QVPairingCoordinator() = default;

// Does not check completion, because terminate unlinks the request from active_ when it ends it.
std::shared_ptr<QVPairingRequest> QVPairingCoordinator::activeRequest(
    const std::string& environment) {
  auto it = active_.find(environment);
  return it == active_.end() ? nullptr : it->second;
}

// A live request that belongs to exactly this environment, connection and session; confirm and
// provision fail otherwise, so another session on the same connection cannot drive the pairing.
bool QVPairingCoordinator::bound(const QVPairingRequest* request, const std::string& environment,
                                 const std::string& connection, const std::string& session) const {
  return request != nullptr && !request->completed && request->environment == environment &&
         request->connection == connection && request->session == session;
}

// Ends a request at most once: a second call returns false and changes nothing, which lets callers
// withdraw the window only when their own call did the ending. Setting consumed stops any
// provision, and the request is unlinked from active_ and owners_ only while it is still the
// registered one. The final Signal wakes a confirm waiting on decision.
bool QVPairingCoordinator::terminate(const std::shared_ptr<QVPairingRequest>& request,
                                     std::string_view state) {
  if (!request || request->completed) return false;
  request->completed = true;
  request->state = state;
  request->code.reset();
  request->clientID.reset();
  request->consumed = true;
  auto it = active_.find(request->environment);
  if (it != active_.end() && it->second == request) {
    active_.erase(it);
    std::lock_guard owners(ownersLock_);
    owners_.erase(request->environment);
  }
  request->decision.Signal();
  return true;
}

// True only when this call ended the request. Example: with deadline 90000, a clock of 90000
// expires it and 89999 does not.
bool QVPairingCoordinator::expire(const std::shared_ptr<QVPairingRequest>& request) {
  if (!request || request->completed || clock_() < request->deadline) return false;
  return terminate(request, kExpired);
}

// Every other status, kOK included, gives nothing, so callers carry on or fall back to a generic
// error.
std::optional<std::string> QVPairingCoordinator::storageError(QVStoreStatus status) {
  switch (status) {
    case QVStoreStatus::kInvalid: return "LOCAL_AUTH_STORAGE_INVALID";
    case QVStoreStatus::kUnavailable: return "LOCAL_AUTH_STORAGE_UNAVAILABLE";
    default: return std::nullopt;
  }
}

// Checks and registers the request under the lock, then presents the window without it. It waits
// up to five seconds for the window to report visible, or for less when less of the lifetime is
// left, and answers with the mode and the lifetime.
QVAnswer QVPairingCoordinator::beginEnvironment(const std::string& environment,
                                                const std::string& connection,
                                                const std::string& session,
                                                const std::string& requestID,
                                                const std::optional<std::string>& language,
                                                std::function<void()> windowDismissed) {
  if (language && std::find(kLanguages.begin(), kLanguages.end(), *language) == kLanguages.end()) {
    return QVAnswer::Error("REQUEST_INVALID");
  }
  // Example: a language gives 600000 ms, ten minutes; no language gives 90000 ms.
  const std::uint64_t lifetime = language ? kLifetimeWithLanguageMs : kLifetimeMs;

  std::shared_ptr<QVPairingRequest> request;
  std::optional<std::string> display;
  std::uint64_t deadline = 0;
  {
    Lock held(lock_);
    auto rate = rates_.find(environment);
    if (rate == rates_.end() || connection.empty() || session.empty() || requestID.empty()) {
      return QVAnswer::Error("REQUEST_INVALID");
    }
    // A stale request is ended first so it does not block a new begin; any live one, from whatever
    // connection, makes this begin fail.
    expire(activeRequest(environment));
    if (activeRequest(environment)) return QVAnswer::Error("LOCAL_PAIRING_PENDING");

    const std::uint64_t now = clock_();
    QVPairingRate& r = rate->second;
    // A block that has passed is cleared, and starts are counted afresh from the history that was
    // emptied when the block was set.
    if (r.blockedUntil != 0) {
      if (now < r.blockedUntil) return QVAnswer::Error("LOCAL_PAIRING_RATE_LIMITED");
      r.blockedUntil = 0;
    }
    // A reading from the future (clock stepped) is kept rather than aged out.
    std::erase_if(r.starts,
                  [now](std::uint64_t t) { return t <= now && now - t >= kStartWindowMs; });
    // Example with three starts allowed: starts at 0, 60000 and 120000 ms make a begin at 180000
    // blocked until 480000. A begin at 600001 would have aged out the start at 0 and gone on.
    if (r.starts.size() >= kStartsAllowed) {
      // The block replaces the history: once it is over, the person at the
      // machine may start again at once rather than wait for the starts that
      // caused it to age out.
      r.blockedUntil = now + kBlockMs;
      r.starts.clear();
      return QVAnswer::Error("LOCAL_PAIRING_RATE_LIMITED");
    }

    // kOK makes this pairing a RE_PAIR and any other status without a storage error a FIRST_PAIR;
    // an invalid or unavailable store stops the begin.
    const QVStoreStatus current = store_->readPending(false, nullptr);
    if (std::optional<std::string> error = storageError(current)) return QVAnswer::Error(*error);

    std::optional<std::string> code = QVGeneratePairingCode();
    if (!code) return QVAnswer::Error("LOCAL_PAIRING_FAILED");
    display = QVDisplayPairingCode(*code);
    // The generated code is wiped on this failure path as well as on the success path.
    if (!display) {
      Wipe(code);
      return QVAnswer::Error("LOCAL_PAIRING_FAILED");
    }

    request = std::make_shared<QVPairingRequest>();
    request->environment = environment;
    request->connection = connection;
    request->session = session;
    request->requestID = requestID;
    request->mode = current == QVStoreStatus::kOK ? "RE_PAIR" : "FIRST_PAIR";
    // Only the stored form is kept, as secret bytes, and the string copy is wiped straight away.
    request->code.emplace(qv::platform::AsBytes(*code));
    Wipe(code);
    request->state = kCodeVisible;
    request->deadline = deadline = now + lifetime;
    // owners_ changes together with active_ and under lock_, taking ownersLock_ second as the
    // header's order requires, so deadlineForEnvironment sees the owner as soon as the request
    // exists.
    active_[environment] = request;
    {
      std::lock_guard owners(ownersLock_);
      owners_[environment] = connection;
    }
    // Recorded only after every check has passed, so a begin refused above does not count toward
    // the limit.
    r.starts.push_back(now);
  }

  // Shared with the callback, so a report that arrives after the wait has given up writes to live
  // memory rather than to this frame.
  auto presented = std::make_shared<Presented>();
  auto onPresented = [presented](bool visible) {
    presented->visible.store(visible);
    presented->signalled.Signal();
  };
  // Holds the coordinator weakly, so a window that ends after the coordinator is gone does
  // nothing. Holds the request strongly, so windowResult can tell whether it is still the active
  // one.
  auto onResult = [weak = weak_from_this(), environment, request,
                   windowDismissed = std::move(windowDismissed)](const std::string& result) {
    if (std::shared_ptr<QVPairingCoordinator> self = weak.lock()) {
      self->windowResult(environment, request, result, windowDismissed);
    }
  };
  std::optional<std::string> windowLanguage;
  // A presence that honours languages always gets one, the default when none was given; any other
  // presence gets nothing.
  if (presence_->offersLanguage())
    windowLanguage = language.value_or(std::string(kDefaultLanguage));
  // Called with the lock released, because the presence's callbacks take it themselves. The
  // timeout is in whole seconds: 600000 ms gives 600 and 90000 ms gives 90.
  presence_->presentCode(*display, static_cast<double>(lifetime / 1000), windowLanguage,
                         std::move(onPresented), std::move(onResult));
  Wipe(display);

  const std::uint64_t now = clock_();
  // Example: deadline 90000 at clock 1000 leaves 89000, so the wait is min(5000, 89000) = 5000 ms;
  // a deadline already passed gives a zero wait.
  const std::uint64_t left = deadline > now ? deadline - now : 0;
  const bool signalled =
      presented->signalled.Wait(std::chrono::milliseconds(std::min(kPresentedWaitMs, left)));

  Lock held(lock_);
  // A window that did not appear in time, or that reported itself not visible, ends the request;
  // it is withdrawn only when this call did the ending.
  if (!signalled || !presented->visible.load()) {
    if (terminate(request, kFailed)) presence_->cancel();
    return QVAnswer::Error("LOCAL_PAIRING_FAILED");
  }
  // While the lock was released, the request may have expired or been ended by the window or by a
  // close.
  if (expire(request)) return QVAnswer::Error("LOCAL_PAIRING_EXPIRED");
  if (request->completed) return QVAnswer::Error("LOCAL_PAIRING_FAILED");
  return QVAnswer::Result({{"mode", request->mode}, {"expires_in_ms", lifetime}});
}

// Ignores an outcome for a request that is no longer active or has already ended. An approval
// counts only after the code was confirmed and before the deadline: it draws a random client
// identifier, drops the code and wakes the waiting confirm. Every other outcome, and an approval
// that comes early or cannot draw its bytes, ends the request.
void QVPairingCoordinator::windowResult(const std::string& environment,
                                        const std::shared_ptr<QVPairingRequest>& request,
                                        const std::string& result,
                                        const std::function<void()>& windowDismissed) {
  Lock held(lock_);
  if (activeRequest(environment) != request || request->completed) return;
  // Read before the outcome is applied, so windowDismissed runs only for a window that ended while
  // its code was still awaiting confirmation.
  const bool codeVisible = request->state == kCodeVisible;
  if (result == "APPROVED") {
    if (request->state == kCodeConfirmed && !expire(request)) {
      Secret clientID(kQVLAClientIDLength);
      if (qv::platform::RandomBytes({clientID.mutableData(), kQVLAClientIDLength})) {
        request->clientID = std::move(clientID);
        request->code.reset();
        request->state = kUserApproved;
        request->decision.Signal();
      } else {
        terminate(request, kFailed);
      }
    } else {
      terminate(request, kFailed);  // one that expire() just ended stays expired
    }
  } else if (result == "EXPIRED") {
    terminate(request, kExpired);
  } else if (result == "CANCELLED") {
    terminate(request, kCancelled);
  } else {
    terminate(request, kFailed);
  }
  // The panel of an extended begin learns that the window went away before it
  // confirmed the code by its connection being shut down.
  if (codeVisible && request->completed && windowDismissed) windowDismissed();
}

// Compares the typed code with the stored form, counting wrong tries. On a match it drops the
// code, pushes the confirmation to the panel and enables the window's authorize button. It then
// waits until windowResult approves, the request ends or the panel disconnects.
QVAnswer QVPairingCoordinator::confirmEnvironment(const std::string& environment,
                                                  const std::string& connection,
                                                  const std::string& session,
                                                  std::string_view code,
                                                  std::function<bool()> disconnected,
                                                  std::function<bool()> codeConfirmed) {
  Lock held(lock_);
  const std::shared_ptr<QVPairingRequest> request = activeRequest(environment);
  if (!bound(request.get(), environment, connection, session)) {
    return QVAnswer::Error("LOCAL_PAIRING_FAILED");
  }
  if (expire(request)) return QVAnswer::Error("LOCAL_PAIRING_EXPIRED");
  if (request->state != kCodeVisible) return QVAnswer::Error("LOCAL_PAIRING_FAILED");

  // A request without a stored code counts the try as wrong too.
  if (!request->code || !QVPairingCodesEqual(code, AsText(*request->code))) {
    request->wrong += 1;
    if (request->wrong < kWrongCodesAllowed) return QVAnswer::Error("LOCAL_PAIRING_CODE_INVALID");
    terminate(request, kFailed);
    presence_->cancel();
    return QVAnswer::Error("LOCAL_PAIRING_FAILED");
  }
  // Dropping the code and leaving CODE_VISIBLE makes any later confirm of this request fail.
  request->code.reset();
  request->state = kCodeConfirmed;
  // The panel is told before the authorize button is enabled; if the push fails, the request ends
  // as CONNECTION_CLOSED and the window is withdrawn.
  if (codeConfirmed && !codeConfirmed()) {
    terminate(request, kConnectionClosed);
    presence_->cancel();
    return QVAnswer::Error("LOCAL_PAIRING_CANCELLED");
  }
  presence_->pairingCodeConfirmed();

  // No limit of its own: the request's deadline ends the wait.
  for (;;) {
    // Each pass first ends a request whose deadline has passed, so the loop leaves through the
    // completed branch at the deadline.
    expire(request);
    if (!request->completed && disconnected && disconnected()) {
      terminate(request, kConnectionClosed);
      presence_->cancel();
      return QVAnswer::Error("LOCAL_PAIRING_CANCELLED");
    }
    // The identifier goes out in base64url while the request stays active, waiting for the
    // provision that must follow.
    if (request->state == kUserApproved && request->clientID) {
      return QVAnswer::Result(
          {{"approved", true}, {"client_id", QVD4D2EncodeBase64URL(request->clientID->bytes())}});
    }
    if (request->completed) {
      if (request->state == kExpired) return QVAnswer::Error("LOCAL_PAIRING_EXPIRED");
      if (request->state == kCancelled) return QVAnswer::Error("LOCAL_PAIRING_CANCELLED");
      return QVAnswer::Error("LOCAL_PAIRING_FAILED");
    }
    // The lock is released for the wait so windowResult, close and provision can run. The decision
    // semaphore cuts the wait short at approval or termination, and the 100 ms bound lets a
    // disconnection be noticed; the wait's own result is ignored because every pass re-reads the
    // state.
    held.unlock();
    (void)request->decision.Wait(std::chrono::milliseconds(kConfirmPollMs));
    held.lock();
  }
}

// Decodes both values before taking the lock and compares the identifier with the approved one in
// constant time. It claims the request, writes the pending record with the lock released, then
// completes or fails the request by the write's status and by whether the request was ended
// meanwhile.
QVAnswer QVPairingCoordinator::provisionEnvironment(const std::string& environment,
                                                    const std::string& connection,
                                                    const std::string& session,
                                                    const QVRequestJSON& clientIDText,
                                                    const QVRequestJSON& secretText,
                                                    std::function<bool()> disconnected) {
  // Values of any type other than string, and strings the decoder rejects at the expected lengths,
  // are refused before the lock is taken.
  if (!clientIDText.is_string() || !secretText.is_string())
    return QVAnswer::Error("REQUEST_INVALID");
  const std::optional<Secret> clientID =
      QVD4D2DecodeBase64URL(clientIDText.get_ref<const QVWipedString&>(), kQVLAClientIDLength);
  const std::optional<Secret> secret =
      QVD4D2DecodeBase64URL(secretText.get_ref<const QVWipedString&>(), kQVLASecretLength);
  if (!clientID || !secret) return QVAnswer::Error("REQUEST_INVALID");

  Lock held(lock_);
  const std::shared_ptr<QVPairingRequest> request = activeRequest(environment);
  if (!bound(request.get(), environment, connection, session)) {
    return QVAnswer::Error("LOCAL_PAIRING_FAILED");
  }
  if (expire(request)) return QVAnswer::Error("LOCAL_PAIRING_EXPIRED");
  if (request->state != kUserApproved || request->consumed || !request->clientID ||
      !qv::platform::ConstantTimeEqual(request->clientID->bytes(), clientID->bytes())) {
    return QVAnswer::Error("LOCAL_PAIRING_FAILED");
  }
  if (disconnected && disconnected()) {
    terminate(request, kConnectionClosed);
    return QVAnswer::Error("LOCAL_PAIRING_CANCELLED");
  }
  // Claimed before the lock is released, so a second provision arriving during the write finds
  // consumed set and fails.
  request->consumed = true;
  request->state = kProvisioningConsumed;
  held.unlock();

  const std::uint64_t wall = wallSeconds_();
  std::optional<Secret> record;
  // A record is built only when wall plus 600 cannot overflow, for example wall 1000 expires at
  // 1600; without a record the write counts as kInvalid.
  if (wall <= std::numeric_limits<std::uint64_t>::max() - kPendingValiditySeconds) {
    record = QVLAEncodePending(kQVLAEnvironmentDEV, clientID->bytes(), secret->bytes(),
                               wall + kPendingValiditySeconds);
  }
  const std::uint64_t expiresAt = wall + kPendingValiditySeconds;
  const QVStoreStatus written =
      record ? store_->writePending(true, record->bytes()) : QVStoreStatus::kInvalid;

  held.lock();
  // While the lock was released, the request may have been closed, ended or replaced. Any of
  // these, or a failed write, fails the pairing, with the storage error name when the store gave
  // one.
  if (written != QVStoreStatus::kOK || activeRequest(environment) != request ||
      request->completed) {
    terminate(request, kFailed);
    return QVAnswer::Error(storageError(written).value_or("LOCAL_PAIRING_FAILED"));
  }
  terminate(request, kComplete);
  return QVAnswer::Result(
      {{"pending_written", true}, {"client_id", clientIDText}, {"expires_at", expiresAt}});
}

std::uint64_t QVPairingCoordinator::deadlineForEnvironment(const std::string& environment,
                                                           const std::string& connection) {
  {
    // A connection's pairing is begun only on that connection's own thread,
    // which is the one asking here; so when the active pairing belongs to
    // another connection, or there is none, the answer is 0 without the
    // coordinator's lock, which a begin of another connection holds across its
    // keychain read and a confirm across its push to the panel.
    std::lock_guard owners(ownersLock_);
    auto it = owners_.find(environment);
    if (it == owners_.end() || it->second != connection) return 0;
  }
  Lock held(lock_);
  // Under lock_ the owner is checked again against the request itself, after ending the request if
  // its deadline has passed, so an expired pairing reads as 0.
  expire(activeRequest(environment));
  const std::shared_ptr<QVPairingRequest> request = activeRequest(environment);
  return request && !request->completed && request->connection == connection ? request->deadline
                                                                             : 0;
}

bool QVPairingCoordinator::activeForEnvironment(const std::string& environment,
                                                const std::string& connection) {
  // A live pairing's deadline is its start plus at least 90000 ms, so it is never 0 and 0 can
  // stand for none.
  return deadlineForEnvironment(environment, connection) != 0;
}

void QVPairingCoordinator::closeEnvironment(const std::string& environment,
                                            const std::string& connection) {
  // Only this connection's request is ended, and its window is withdrawn only when this call did
  // the ending; another connection's pairing is left alone.
  Lock held(lock_);
  const std::shared_ptr<QVPairingRequest> request = activeRequest(environment);
  if (request && request->connection == connection && terminate(request, kConnectionClosed)) {
    presence_->cancel();
  }
}
