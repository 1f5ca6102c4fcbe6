// What the windows of a run loop would show, and the user's hands, for unit
// tests on the headless backend. Reading is allowed from any thread; input is
// delivered by the loop thread, in every mode, the next time the loop runs,
// like real input events.
#pragma once

#include "platform/ui/alert.h"

#include <optional>
#include <string>
#include <vector>

namespace qv::platform {

struct ButtonSnapshot {
  std::string title;
  std::string key_equivalent;
  bool enabled = false;
  bool operator==(const ButtonSnapshot&) const = default;
};

struct WindowSnapshot {
  std::string title;
  std::string message;
  std::string informative;
  AlertStyle style = AlertStyle::Warning;
  std::vector<ButtonSnapshot> buttons;
  bool closable = false;
  bool visible = false;
  bool key = false;
  bool modal = false;
};

class HeadlessScreen {
 public:
  explicit HeadlessScreen(RunLoop& loop);

  // Every alert that exists, back-most first.
  std::vector<WindowSnapshot> Windows() const;
  // The visible window in front, if any.
  std::optional<WindowSnapshot> FrontWindow() const;
  bool ApplicationActivated() const;
  bool AccessoryApplication() const;

  // Whether windows can become visible; as with GTK when no display can be
  // opened, windows that cannot are simply not visible. Default: they can.
  void SetDisplayAvailable(bool available);
  // The display goes away, as when the X server ends under a GTK window:
  // from the next time the loop runs (in any mode), no window is visible, the
  // modal alert's loop ends with kModalResponseAbort, and windows cannot show
  // until SetDisplayAvailable(true) brings a display back.
  void LoseDisplay();

  // Input. A key goes to the key-down monitors, then, unless consumed, to the
  // front window's buttons by key equivalent. Empty characters are filled in
  // for Return, keypad Enter and Escape.
  void PressKey(std::uint16_t key_code, std::string characters = {});
  // Clicks a button of the front visible window (ignored when disabled).
  void ClickButton(std::size_t index);
  // Uses the close box of the front visible window.
  void ClickCloseBox();

 private:
  RunLoop& loop_;
};

}  // namespace qv::platform
