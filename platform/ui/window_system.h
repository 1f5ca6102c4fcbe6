// Inside of the window layer: the per-loop list of windows and monitors, the
// alert model both backends share, and the GTK view. Not for use elsewhere.
#pragma once

#include "platform/ui/alert.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::platform::detail {

struct AlertState;

// What the GTK backend draws for an alert. The model stays in AlertState.
class AlertView {
 public:
  virtual ~AlertView() = default;
  // Brings texts, buttons and flags in line with the model.
  virtual void Update() = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool IsVisible() const = 0;
};

class WindowSystem;

// Whether GTK has a display to show windows on. When none is open, sets GTK
// up (the first time) and opens the display named by the environment; false
// when that fails, and the next call tries again. Once the display goes away
// (the X server ends), `system` is told through DisplayLost and the next call
// opens a new connection. Loop thread of the GTK loop.
bool EnsureGtkDisplay(WindowSystem& system);
std::unique_ptr<AlertView> MakeGtkAlertView(AlertState& alert);

struct ButtonModel {
  std::string title;
  std::string key_equivalent;
  bool enabled = true;
};

// The model of one alert and its window. Written on the loop thread only,
// under the window system's mutex so that a headless screen may read it from
// any thread.
struct AlertState {
  AlertState(RunLoop& loop, WindowSystem& system);
  ~AlertState();

  RunLoop& loop;
  WindowSystem& system;
  std::string message;
  std::string informative;
  AlertStyle style = AlertStyle::Warning;
  std::vector<ButtonModel> buttons;
  std::vector<std::unique_ptr<Button>> button_handles;
  std::string title;
  bool closable = false;
  bool visible = false;
  bool key = false;
  bool modal = false;
  WindowDelegate* delegate = nullptr;
  Window* window = nullptr;
  std::unique_ptr<AlertView> view;

  void Changed();  // tells the view, if any
  void Show();
  void Hide();
};

class WindowSystem {
 public:
  explicit WindowSystem(RunLoopBackend backend) : backend_(backend) {}

  std::mutex& mutex() const { return mutex_; }
  RunLoopBackend backend() const { return backend_; }

  // Loop thread.
  void Register(AlertState* alert);
  void Unregister(AlertState* alert);
  void BringToFront(AlertState* alert);
  // The visible window in front, or null. Caller holds mutex().
  AlertState* FrontVisible() const;
  const std::vector<AlertState*>& Windows() const { return windows_; }

  std::uint64_t AddMonitor(KeyDownMonitor::Handler handler);
  void RemoveMonitor(std::uint64_t id);

  // Input, on the loop thread. A key goes to the monitors, then, unless one
  // consumed it, to the buttons of the key window. True when consumed.
  bool DeliverKey(AlertState* target, const KeyEvent& event);
  void ClickButton(AlertState* alert, std::size_t index);
  void ClickCloseBox(AlertState* alert);

  // Whether a window can be shown: GTK opens a display when none is open
  // (each time this is asked until one opens); the headless screen can be
  // told to have none.
  bool CanShowWindows();
  void SetHeadlessDisplayAvailable(bool available);
  // The display went away. Every window leaves the screen and drops its
  // drawing, and the modal loop of a modal alert ends with
  // kModalResponseAbort, as no button of it can be pressed any more. Loop
  // thread.
  void DisplayLost();

  bool activated = false;  // under mutex()
  bool accessory = false;  // under mutex()

 private:
  const RunLoopBackend backend_;
  mutable std::mutex mutex_;
  std::vector<AlertState*> windows_;  // back-most first
  std::map<std::uint64_t, KeyDownMonitor::Handler> monitors_;
  std::uint64_t next_monitor_ = 1;
  bool headless_display_ = true;
};

WindowSystem& WindowSystemOf(RunLoop& loop);

}  // namespace qv::platform::detail
