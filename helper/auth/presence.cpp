/*
 * Shows the pairing window on the run loop thread and turns how it ends into one result string.
 * The presence numbers each presentation with a token and queues it to the main queue. cancel and
 * pairingCodeConfirmed reach only the presentation that was latest when they were called, and a
 * cancel also refuses every queued presentation whose token is not above the cancelled one. Each
 * presentation gets a fresh QVPresenceController, which builds the alert and runs it modally with
 * a timer and a key monitor. The first outcome is recorded in QVPresenceState, which takes one
 * result per request.
 */
#include "helper/auth/presence.h"

#include <chrono>
#include <utility>

using qv::platform::RunLoop;
using qv::platform::RunLoopMode;

namespace {

constexpr const char* kTitle = "QV TALVERN";
// runWithTimeout accepts 1 to 600 seconds; exactly 600, the coordinator's lifetime when a language
// is given, selects the long texts.
constexpr double kLongFormSeconds = 600;
constexpr double kShortestSeconds = 1;
constexpr double kLongestSeconds = 600;

struct ShortTexts {
  const char* prompt;
  const char* cancel;
  const char* authorize;
};

struct LongTexts {
  const char* heading;
  const char* validity;
  const char* step1;
  const char* step2;
  const char* authorize;
};

struct WindowTexts {
  const char* language;
  ShortTexts brief;
  LongTexts full;
};

// The first entry is the fallback for a missing or unknown language.
constexpr WindowTexts kTexts[] = {
    {"es",
     {"Escribe este código en Photoshop. Después, autoriza aquí la conexión.", "Cancelar",
      "Autorizar"},
     {"CÓDIGO DE SEGURIDAD", "Vigencia del código: 10 minutos",
      "PASO 1: Introduce y confirma el código en Photoshop.",
      "PASO 2: Pulsa AUTORIZAR en esta ventana.", "2. AUTORIZAR"}},
    {"en",
     {"Enter this code in Photoshop. Then authorize the connection here.", "Cancel", "Authorize"},
     {"SECURITY CODE", "The code is valid for 10 minutes",
      "STEP 1: Enter and confirm the code in Photoshop.",
      "STEP 2: Select AUTHORIZE in this window.", "2. AUTHORIZE"}},
    {"pt",
     {"Digite este código no Photoshop. Depois, autorize a conexão aqui.", "Cancelar",
      "Autorizar"},
     {"CÓDIGO DE SEGURANÇA", "O código é válido por 10 minutos",
      "PASSO 1: Digite e confirme o código no Photoshop.",
      "PASSO 2: Clique em AUTORIZAR nesta janela.", "2. AUTORIZAR"}},
    {"it",
     {"Inserisci questo codice in Photoshop. Poi autorizza la connessione qui.", "Annulla",
      "Autorizza"},
     {"CODICE DI SICUREZZA", "Il codice è valido per 10 minuti",
      "PASSO 1: Inserisci e conferma il codice in Photoshop.",
      "PASSO 2: Premi AUTORIZZA in questa finestra.", "2. AUTORIZZA"}},
};

// Matches the tag exactly; a null or unknown tag falls back to the first entry, es.
const WindowTexts& TextsFor(const std::optional<std::string>& language) {
  if (language) {
    for (const auto& texts : kTexts) {
      if (*language == texts.language) return texts;
    }
  }
  return kTexts[0];
}

// The four outcomes the result callback may carry; completeWithResult refuses any other string.
bool IsResult(const std::string& result) {
  return result == "APPROVED" || result == "CANCELLED" || result == "EXPIRED" ||
         result == "ERROR";
}

// Queued actions run in the default mode and in the modal-panel mode, so cancel and approval still
// reach a window that is running modally.
constexpr qv::platform::RunLoopModes kWindowModes =
    RunLoopMode::Default | RunLoopMode::ModalPanel;

}  // namespace

// ---- QVPresenceState ---------------------------------------------------------

std::string QVPresenceState::beginRequest() {
  // One request per state object: BUSY while it runs and COMPLETED once it has ended, so a state
  // serves a single presentation.
  if (active_) return "BUSY";
  if (result_) return "COMPLETED";
  active_ = true;
  return "STARTED";
}

bool QVPresenceState::completeWithResult(const std::string& result) {
  // The first result wins. Later calls, calls before a begin and unknown strings return false,
  // which callers use to stop the modal session only once.
  if (!active_ || result_ || !IsResult(result)) return false;
  result_ = result;
  active_ = false;
  ++completionCount_;
  return true;
}

// ---- QVPresenceController ----------------------------------------------------

QVPresenceController::QVPresenceController(RunLoop& loop) : loop_(loop) {
  // Built elsewhere, no alert exists and every window operation below is refused or skipped.
  if (loop_.IsLoopThread()) alert_ = std::make_unique<qv::platform::Alert>(loop_);
}

QVPresenceController::~QVPresenceController() {
  // The window may outlive nothing of ours: it must not call back into a
  // controller that is gone.
  if (alert_) alert_->GetWindow().SetDelegate(nullptr);
}

void QVPresenceController::configureAlertForTimeout(double seconds) {
  if (!alert_) return;
  qv::platform::Alert& alert = *alert_;
  alert.SetMessageText(kTitle);
  const WindowTexts& texts = TextsFor(language_);
  // Without a display code the alert keeps only its title and gets no buttons or delegate;
  // runWithTimeout refuses that case before calling here.
  if (!displayCode_) return;
  const std::string& code = *displayCode_;
  const char* authorize = texts.brief.authorize;
  // Example: 600 seconds shows the heading, code, validity line and both steps with the numbered
  // authorize label; 90 seconds shows the prompt and the code with the short label.
  if (seconds == kLongFormSeconds) {
    alert.SetMessageText(std::string(kTitle) + "\n" + texts.full.heading);
    alert.SetInformativeText(code + "\n" + texts.full.validity + "\n\n" + texts.full.step1 +
                             "\n" + texts.full.step2);
    authorize = texts.full.authorize;
  } else {
    alert.SetInformativeText(std::string(texts.brief.prompt) + "\n\n" + code);
  }
  alert.SetAlertStyle(qv::platform::AlertStyle::Informational);
  // Cancel is added first and authorize second, so the second-button return means approval and
  // ButtonAt(1) is the button allowApproval enables. Authorize starts disabled and with no key
  // equivalent, so it can only be clicked after the code is confirmed.
  alert.AddButton(texts.brief.cancel).SetKeyEquivalent("\r");
  qv::platform::Button& approve = alert.AddButton(authorize);
  approve.SetKeyEquivalent("");
  approve.SetEnabled(false);
  qv::platform::Window& window = alert.GetWindow();
  window.SetTitle(kTitle);
  window.SetClosable(true);
  // As delegate, the controller handles closes in WindowShouldClose; the destructor clears the
  // delegate again.
  window.SetDelegate(this);
}

std::string QVPresenceController::runWithTimeout(double seconds) {
  if (!loop_.IsLoopThread() || !alert_) return "ERROR";
  // Written so that a NaN timeout is refused too.
  if (!(seconds >= kShortestSeconds && seconds <= kLongestSeconds)) return "ERROR";
  if (!displayCode_) return "ERROR";
  // A second run on the same controller is refused, because its state has already started or
  // completed.
  if (state_.beginRequest() != "STARTED") return "ERROR";

  configureAlertForTimeout(seconds);
  qv::platform::Window& window = alert_->GetWindow();
  // Modal-panel mode only: the timer belongs to the window's modal session.
  timer_ = loop_.AddTimer(
      RunLoopMode::ModalPanel,
      std::chrono::duration_cast<qv::platform::Duration>(std::chrono::duration<double>(seconds)),
      [this] { expire(); });
  // Return would otherwise press the cancel button by its key equivalent and
  // keypad Enter would do nothing; every one of the three keys cancels, and
  // none of them reaches the buttons.
  qv::platform::KeyDownMonitor monitor = qv::platform::KeyDownMonitor::Add(
      [this](const qv::platform::KeyEvent& event) {
        if (event.key_code != qv::platform::kKeyCodeEscape &&
            event.key_code != qv::platform::kKeyCodeReturn &&
            event.key_code != qv::platform::kKeyCodeKeypadEnter) {
          return false;
        }
        if (state_.completeWithResult("CANCELLED")) stopAndOrderOut();
        return true;
      },
      loop_);
  // The application is activated and the window brought forward before visibility is reported, so
  // the presented callback sees the window as it stands.
  qv::platform::ActivateApplication(loop_);
  window.MakeKeyAndOrderFront();
  if (onPresented_) onPresented_(window.IsVisible());

  // Blocks until a button, a close, one of the three keys, the timer or a cancel stops the modal
  // session.
  const int response = alert_->RunModal();

  timer_.Invalidate();
  monitor.Remove();
  // Only a button press leaves no result recorded: the second button approves and any other return
  // cancels.
  if (!state_.result()) {
    (void)state_.completeWithResult(
        response == qv::platform::kAlertSecondButtonReturn ? "APPROVED" : "CANCELLED");
  }
  window.OrderOut();
  return state_.result().value_or("ERROR");
}

void QVPresenceController::stopAndOrderOut() {
  // The first button's return would read as cancel, but the result already recorded by the caller
  // is the one returned.
  loop_.StopModal(qv::platform::kAlertFirstButtonReturn);
  alert_->GetWindow().OrderOut();
}

void QVPresenceController::expire() {
  if (state_.completeWithResult("EXPIRED")) stopAndOrderOut();
}

bool QVPresenceController::WindowShouldClose(qv::platform::Window& window) {
  // Closes of other windows pass untouched. Closing the alert records CANCELLED unless a result
  // already exists, and ends the modal session.
  if (!alert_ || &window != &alert_->GetWindow()) return true;
  closeRequested_ = true;
  (void)state_.completeWithResult("CANCELLED");
  loop_.StopModal(qv::platform::kAlertFirstButtonReturn);
  return true;
}

void QVPresenceController::allowApproval() {
  // Two buttons exist only once configureAlertForTimeout has run, so before that this does
  // nothing.
  if (!loop_.IsLoopThread() || !alert_ || alert_->ButtonCount() != 2) return;
  alert_->ButtonAt(1).SetEnabled(true);
}

void QVPresenceController::cancel() {
  // Does nothing off the loop thread; actOnPresentation queues it onto the loop.
  if (!loop_.IsLoopThread() || !alert_) return;
  if (state_.completeWithResult("CANCELLED")) stopAndOrderOut();
}

// ---- QVHumanPresenceAppKit ---------------------------------------------------

QVHumanPresenceAppKit::QVHumanPresenceAppKit(RunLoop& loop) : loop_(loop) {}

void QVHumanPresenceAppKit::presentCode(const std::string& displayCode, double timeoutSeconds,
                                        const std::optional<std::string>& language,
                                        std::function<void(bool)> presented,
                                        std::function<void(const std::string&)> result) {
  std::uint64_t token;
  {
    std::lock_guard hold(lock_);
    // Each call takes the next token, so later cancels and actions can tell presentations apart.
    token = ++scheduledPresentation_;
  }
  // The queued block holds the presence strongly, so the presence lives until the presentation has
  // ended.
  loop_.MainQueue().Async([self = shared_from_this(), token, displayCode, timeoutSeconds,
                           language, presented = std::move(presented),
                           result = std::move(result)] {
    self->runPresentation(token, displayCode, timeoutSeconds, language, presented, result);
  });
}

void QVHumanPresenceAppKit::runPresentation(
    std::uint64_t token, const std::string& displayCode, double timeoutSeconds,
    const std::optional<std::string>& language, const std::function<void(bool)>& presented,
    const std::function<void(const std::string&)>& result) {
  // Reports a presentation that never ran: not visible, then the given outcome.
  auto refuse = [&](const char* outcome) {
    if (presented) presented(false);
    if (result) result(outcome);
  };
  bool cancelled;
  {
    std::lock_guard hold(lock_);
    // Example: tokens 1 and 2 are scheduled and a cancel records 2, so both are refused when they
    // start; a later token 3 runs.
    cancelled = cancelledPresentation_ >= token;
  }
  if (cancelled) return refuse("CANCELLED");
  // One window at a time: a presentation that finds another running reports ERROR.
  if (controller_) return refuse("ERROR");
  {
    std::lock_guard hold(lock_);
    // Marked active before the controller exists, so an action queued for this token finds it
    // current once the controller is set.
    activePresentation_ = token;
  }
  controller_ = std::make_shared<QVPresenceController>(loop_);
  controller_->setDisplayCode(displayCode);
  controller_->setLanguage(language);
  controller_->setOnPresented(presented);
  const std::string outcome = controller_->runWithTimeout(timeoutSeconds);
  controller_.reset();
  if (result) result(outcome);
}

void QVHumanPresenceAppKit::pairingCodeConfirmed() {
  actOnPresentation([](QVPresenceController& controller) { controller.allowApproval(); }, false);
}

void QVHumanPresenceAppKit::cancel() {
  actOnPresentation([](QVPresenceController& controller) { controller.cancel(); }, true);
}

void QVHumanPresenceAppKit::actOnPresentation(std::function<void(QVPresenceController&)> action,
                                              bool cancels) {
  std::uint64_t target;
  {
    std::lock_guard hold(lock_);
    target = scheduledPresentation_;
    if (cancels) cancelledPresentation_ = target;
  }
  loop_.PerformBlock(kWindowModes, [self = shared_from_this(), target,
                                    action = std::move(action)] {
    bool current;
    {
      std::lock_guard hold(self->lock_);
      current = self->activePresentation_ == target;
    }
    // Held here so that the controller outlives the action whatever it ends.
    std::shared_ptr<QVPresenceController> controller = self->controller_;
    if (current && controller) action(*controller);
  });
  // Wakes the loop so the queued block runs without waiting for another event.
  loop_.WakeUp();
}

std::uint64_t QVHumanPresenceAppKit::scheduledPresentation() const {
  std::lock_guard hold(lock_);
  return scheduledPresentation_;
}

std::uint64_t QVHumanPresenceAppKit::activePresentation() const {
  std::lock_guard hold(lock_);
  return activePresentation_;
}

std::uint64_t QVHumanPresenceAppKit::cancelledPresentation() const {
  std::lock_guard hold(lock_);
  return cancelledPresentation_;
}

std::shared_ptr<QVPairingPresence> QVCreatePairingPresence() {
  // Every presence created here runs its windows on the main run loop.
  return std::make_shared<QVHumanPresenceAppKit>(RunLoop::Main());
}
