/*
 * Lets unit tests read and drive the window system of a headless run loop. Reads take the window
 * system's mutex and copy each alert into a WindowSnapshot, so callers keep no pointers into state
 * the loop thread changes. Input is not applied on the calling thread: each input method posts a
 * block through PerformBlock, and that block looks up the front visible window only when it runs
 * on the loop thread, then acts on it outside the lock. LoseDisplay works the same way, while
 * SetDisplayAvailable takes effect at once.
 */
#include "platform/ui/headless_screen.h"

#include "platform/ui/window_system.h"

namespace qv::platform {
namespace {

// Both modes, so input reaches an alert whose modal loop runs in the modal-panel mode as well as
// windows shown while the default loop runs.
constexpr RunLoopModes kEveryMode = RunLoopMode::Default | RunLoopMode::ModalPanel;

// Copies every field, including each button's title, key equivalent and enabled flag; the caller
// holds the window system's mutex.
WindowSnapshot Snap(const detail::AlertState& alert) {
  WindowSnapshot snapshot;
  snapshot.title = alert.title;
  snapshot.message = alert.message;
  snapshot.informative = alert.informative;
  snapshot.style = alert.style;
  for (const auto& button : alert.buttons) {
    snapshot.buttons.push_back({button.title, button.key_equivalent, button.enabled});
  }
  snapshot.closable = alert.closable;
  snapshot.visible = alert.visible;
  snapshot.key = alert.key;
  snapshot.modal = alert.modal;
  return snapshot;
}

}  // namespace

HeadlessScreen::HeadlessScreen(RunLoop& loop) : loop_(loop) {}

std::vector<WindowSnapshot> HeadlessScreen::Windows() const {
  auto& system = detail::WindowSystemOf(loop_);
  std::lock_guard lock(system.mutex());
  std::vector<WindowSnapshot> windows;
  for (const auto* alert : system.Windows()) windows.push_back(Snap(*alert));
  return windows;
}

std::optional<WindowSnapshot> HeadlessScreen::FrontWindow() const {
  auto& system = detail::WindowSystemOf(loop_);
  std::lock_guard lock(system.mutex());
  // No visible window, as after LoseDisplay, gives nullopt rather than a hidden window.
  if (const auto* alert = system.FrontVisible()) return Snap(*alert);
  return std::nullopt;
}

bool HeadlessScreen::ApplicationActivated() const {
  auto& system = detail::WindowSystemOf(loop_);
  std::lock_guard lock(system.mutex());
  return system.activated;
}

bool HeadlessScreen::AccessoryApplication() const {
  auto& system = detail::WindowSystemOf(loop_);
  std::lock_guard lock(system.mutex());
  return system.accessory;
}

void HeadlessScreen::SetDisplayAvailable(bool available) {
  // Applied directly from the calling thread, unlike LoseDisplay, which waits for the loop to run.
  detail::WindowSystemOf(loop_).SetHeadlessDisplayAvailable(available);
}

void HeadlessScreen::PressKey(std::uint16_t key_code, std::string characters) {
  // Appended rather than assigned from a literal: g++ 12 at -O3 takes the
  // assignment's replace for an overlapping copy (a false -Wrestrict).
  if (characters.empty()) {
    // Only an empty string is filled in; characters given by the caller are passed on unchanged,
    // whatever the key.
    if (key_code == kKeyCodeReturn) characters.push_back('\r');
    if (key_code == kKeyCodeKeypadEnter) characters.push_back('\x03');
    if (key_code == kKeyCodeEscape) characters.push_back('\x1b');
  }
  // The block captures the RunLoop pointer and the event by value, not this, so it needs only the
  // loop, not this screen, to still exist when it runs.
  loop_.PerformBlock(kEveryMode, [loop = &loop_, event = KeyEvent{key_code, std::move(characters)}] {
    auto& system = detail::WindowSystemOf(*loop);
    detail::AlertState* front;
    {
      std::lock_guard lock(system.mutex());
      // Picked when the block runs, not when the key was pressed; it is null when nothing is
      // visible, and that null is passed on as it is.
      front = system.FrontVisible();
    }
    (void)system.DeliverKey(front, event);
  });
}

void HeadlessScreen::ClickButton(std::size_t index) {
  loop_.PerformBlock(kEveryMode, [loop = &loop_, index] {
    auto& system = detail::WindowSystemOf(*loop);
    detail::AlertState* front;
    {
      std::lock_guard lock(system.mutex());
      front = system.FrontVisible();
    }
    // The index is not checked here; it goes to the window system as given.
    system.ClickButton(front, index);
  });
}

void HeadlessScreen::ClickCloseBox() {
  loop_.PerformBlock(kEveryMode, [loop = &loop_] {
    auto& system = detail::WindowSystemOf(*loop);
    detail::AlertState* front;
    {
      std::lock_guard lock(system.mutex());
      front = system.FrontVisible();
    }
    system.ClickCloseBox(front);
  });
}

void HeadlessScreen::LoseDisplay() {
  loop_.PerformBlock(kEveryMode, [loop = &loop_] {
    auto& system = detail::WindowSystemOf(*loop);
    // The display is marked unavailable before DisplayLost runs, so windows stay unable to show
    // afterwards until SetDisplayAvailable(true).
    system.SetHeadlessDisplayAvailable(false);
    system.DisplayLost();
  });
}

}  // namespace qv::platform
