// The authorization window: the person at the machine sees the pairing code,
// types it into the panel, and may press the window's authorize button only
// once the panel has confirmed the code.
//
// Thread rules: QVPresenceState and QVPresenceController belong to the loop
// thread of their run loop (the main thread of the helper). The presence,
// QVHumanPresenceAppKit, is called from connection threads; it reaches the
// window only through its run loop. A presentation runs modally inside a
// main-queue block, and the main queue is serial, so actions on a window that
// is up travel as perform-blocks in the default and modal-panel modes, which
// the modal loop does run.
#pragma once

#include "helper/auth/pairing_presence.h"
#include "platform/ui/alert.h"
#include "platform/ui/run_loop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The one-shot end of a presentation: the first result latched wins.
class QVPresenceState {
 public:
  // "BUSY" while active, "COMPLETED" once a result is latched, otherwise
  // "STARTED" (and the state becomes active).
  [[nodiscard]] std::string beginRequest();
  // Latches "APPROVED", "CANCELLED", "EXPIRED" or "ERROR" while active and
  // nothing is latched yet; false (and no change) in every other case.
  [[nodiscard]] bool completeWithResult(const std::string& result);

  bool active() const { return active_; }
  std::uint64_t completionCount() const { return completionCount_; }
  const std::optional<std::string>& result() const { return result_; }

 private:
  bool active_ = false;
  std::uint64_t completionCount_ = 0;
  std::optional<std::string> result_;
};

// Runs one presentation of the window, modally, on the loop thread.
class QVPresenceController final : public qv::platform::WindowDelegate {
 public:
  // The alert is made here, so a controller is made on the loop thread; one
  // made elsewhere has no alert and only ever answers "ERROR".
  explicit QVPresenceController(qv::platform::RunLoop& loop = qv::platform::RunLoop::Main());
  ~QVPresenceController() override;
  QVPresenceController(const QVPresenceController&) = delete;
  QVPresenceController& operator=(const QVPresenceController&) = delete;

  // Shows the window and returns its result once it has ended: "APPROVED",
  // "CANCELLED", "EXPIRED", or "ERROR" (refused, nothing shown).
  [[nodiscard]] std::string runWithTimeout(double seconds);
  void configureAlertForTimeout(double seconds);
  // The timer's action.
  void expire();
  bool WindowShouldClose(qv::platform::Window& window) override;
  void allowApproval();
  void cancel();

  // Null only for a controller made off the loop thread.
  qv::platform::Alert* alert() { return alert_.get(); }
  const QVPresenceState& state() const { return state_; }
  bool closeRequested() const { return closeRequested_; }
  const std::optional<std::string>& displayCode() const { return displayCode_; }
  void setDisplayCode(std::optional<std::string> code) { displayCode_ = std::move(code); }
  const std::optional<std::string>& language() const { return language_; }
  void setLanguage(std::optional<std::string> language) { language_ = std::move(language); }
  void setOnPresented(std::function<void(bool)> onPresented) {
    onPresented_ = std::move(onPresented);
  }

 private:
  // Ends the modal session the way the window's own ends do.
  void stopAndOrderOut();

  qv::platform::RunLoop& loop_;
  std::unique_ptr<qv::platform::Alert> alert_;
  QVPresenceState state_;
  qv::platform::RunLoopTimer timer_;
  bool closeRequested_ = false;
  std::optional<std::string> displayCode_;
  std::optional<std::string> language_;
  std::function<void(bool)> onPresented_;
};

// The presence the pairing coordinator talks to. Always owned by a
// shared_ptr (make it with std::make_shared or QVCreatePairingPresence): a
// scheduled presentation keeps it alive until it has run.
class QVHumanPresenceAppKit final : public QVPairingPresence,
                                    public std::enable_shared_from_this<QVHumanPresenceAppKit> {
 public:
  explicit QVHumanPresenceAppKit(qv::platform::RunLoop& loop = qv::platform::RunLoop::Main());

  // Without a language the window speaks Spanish.
  void presentCode(const std::string& displayCode, double timeoutSeconds,
                   const std::optional<std::string>& language,
                   std::function<void(bool)> presented,
                   std::function<void(const std::string&)> result) override;
  void pairingCodeConfirmed() override;
  // Cancels the window on screen when it belongs to the latest presentation,
  // and every presentation scheduled so far that has not yet been shown.
  void cancel() override;
  void actOnPresentation(std::function<void(QVPresenceController&)> action, bool cancels);

  // Loop thread only.
  std::shared_ptr<QVPresenceController> controller() const { return controller_; }
  // Any thread.
  std::uint64_t scheduledPresentation() const;
  std::uint64_t activePresentation() const;
  std::uint64_t cancelledPresentation() const;

 private:
  void runPresentation(std::uint64_t token, const std::string& displayCode, double timeoutSeconds,
                       const std::optional<std::string>& language,
                       const std::function<void(bool)>& presented,
                       const std::function<void(const std::string&)>& result);

  qv::platform::RunLoop& loop_;
  std::shared_ptr<QVPresenceController> controller_;  // loop thread only
  // The tokens; held only for their reads and writes, never around a callback.
  mutable std::mutex lock_;
  std::uint64_t scheduledPresentation_ = 0;
  std::uint64_t activePresentation_ = 0;
  std::uint64_t cancelledPresentation_ = 0;
};

// The presence of the process, on its main run loop.
std::shared_ptr<QVPairingPresence> QVCreatePairingPresence();
