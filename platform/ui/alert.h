// A modal alert, its window and the application's key-down monitors, in the
// shape the authorization window expects of the desktop's toolkit. Every call
// belongs on the loop thread of the run loop the alert was made for.
//
// On the GTK backend the alert is a real window once it is shown (GTK is set
// up when the first window is shown); when no display can be opened the
// window simply never becomes visible, and everything else behaves the same.
// A display is looked for again each time a window is shown while none is
// open, and losing the display does not end the process: its windows leave
// the screen and a modal alert on it ends with kModalResponseAbort. On the headless
// backend nothing is drawn: HeadlessScreen (headless_screen.h) reads what
// would be on screen and plays the user's part.
#pragma once

#include "platform/ui/run_loop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qv::platform {

namespace detail {
struct AlertState;
}

// Modal codes of the alert's buttons: the first button ends the modal loop
// with 1000, the second with 1001, and so on.
constexpr int kAlertFirstButtonReturn = 1000;
constexpr int kAlertSecondButtonReturn = 1001;
// The code that ends an alert's modal loop when the display it was shown on
// goes away (the X server ended, the session closed): the window is gone
// without any of its buttons having been pressed.
constexpr int kModalResponseAbort = -1001;

// Virtual key codes of the keys the windows care about, as the Mac keyboard
// numbers them; keys with no code here arrive as kKeyCodeUnknown.
constexpr std::uint16_t kKeyCodeReturn = 36;
constexpr std::uint16_t kKeyCodeTab = 48;
constexpr std::uint16_t kKeyCodeSpace = 49;
constexpr std::uint16_t kKeyCodeDelete = 51;
constexpr std::uint16_t kKeyCodeEscape = 53;
constexpr std::uint16_t kKeyCodeKeypadEnter = 76;
constexpr std::uint16_t kKeyCodeUnknown = 0xFFFF;

enum class AlertStyle { Warning = 0, Informational = 1, Critical = 2 };

struct KeyEvent {
  std::uint16_t key_code = kKeyCodeUnknown;
  std::string characters;  // UTF-8; "\r" for Return, "\x03" for keypad Enter, "\x1b" for Escape
};

class Window;

class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  // Asked when the user uses the close box; false keeps the window open.
  virtual bool WindowShouldClose(Window& window) = 0;
};

// A button of an alert. Clicking an enabled button ends the alert's modal
// loop with its code; a disabled one ignores clicks and its key equivalent.
class Button {
 public:
  const std::string& Title() const;
  // Characters of the key that presses the button ("\r": Return); empty for none.
  const std::string& KeyEquivalent() const;
  void SetKeyEquivalent(std::string characters);
  bool IsEnabled() const;
  void SetEnabled(bool enabled);

 private:
  friend class Alert;
  Button(detail::AlertState& alert, std::size_t index) : alert_(&alert), index_(index) {}
  detail::AlertState* alert_;
  std::size_t index_;
};

// The alert's window.
class Window {
 public:
  std::string Title() const;
  void SetTitle(std::string title);
  // Whether the window has a close box.
  bool IsClosable() const;
  void SetClosable(bool closable);
  // Not owned; must outlive the window or be reset to nullptr first.
  void SetDelegate(WindowDelegate* delegate);
  // Shows the window in front of the others and gives it the keyboard.
  void MakeKeyAndOrderFront();
  // Takes the window off the screen.
  void OrderOut();
  // On screen: false when there is no display to show it on.
  bool IsVisible() const;
  bool IsKeyWindow() const;

 private:
  friend class Alert;
  explicit Window(detail::AlertState& alert) : alert_(&alert) {}
  detail::AlertState* alert_;
};

class Alert {
 public:
  explicit Alert(RunLoop& loop = RunLoop::Main());
  ~Alert();
  Alert(const Alert&) = delete;
  Alert& operator=(const Alert&) = delete;

  std::string MessageText() const;
  void SetMessageText(std::string text);
  std::string InformativeText() const;
  void SetInformativeText(std::string text);
  AlertStyle Style() const;
  void SetAlertStyle(AlertStyle style);

  // Adds a button after the existing ones, enabled, without a key equivalent
  // (the first button gets Return, as on the Mac). The reference stays valid
  // for the life of the alert.
  Button& AddButton(std::string title);
  std::size_t ButtonCount() const;
  Button& ButtonAt(std::size_t index);

  Window& GetWindow();

  // Shows the window and runs the run loop modally until the modal loop is
  // stopped: by a button (its code) or by RunLoop::StopModal (the code given
  // there). Takes the window off the screen before returning.
  int RunModal();

 private:
  std::unique_ptr<detail::AlertState> state_;
  Window window_;
};

// A local key-down monitor: sees every key pressed in the application's
// windows before they do, and consumes the key by answering true. Removed
// when the handle is destroyed.
class KeyDownMonitor {
 public:
  using Handler = std::function<bool(const KeyEvent&)>;

  KeyDownMonitor() = default;
  static KeyDownMonitor Add(Handler handler, RunLoop& loop = RunLoop::Main());
  ~KeyDownMonitor();
  KeyDownMonitor(KeyDownMonitor&& other) noexcept;
  KeyDownMonitor& operator=(KeyDownMonitor&& other) noexcept;
  KeyDownMonitor(const KeyDownMonitor&) = delete;
  KeyDownMonitor& operator=(const KeyDownMonitor&) = delete;

  void Remove();

 private:
  KeyDownMonitor(RunLoop& loop, std::uint64_t id) : loop_(&loop), id_(id) {}
  RunLoop* loop_ = nullptr;
  std::uint64_t id_ = 0;
};

// Brings the application to the front, so its key window takes the keyboard.
void ActivateApplication(RunLoop& loop = RunLoop::Main());

// Makes the application one without a taskbar or dock entry whose windows
// may still be shown. Call before the first window is shown.
void SetAccessoryApplication(RunLoop& loop = RunLoop::Main());

}  // namespace qv::platform
