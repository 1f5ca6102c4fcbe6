/*
 * Keeps the state of each alert and a window system that orders alerts, tracks which one has the
 * keyboard, and routes key presses and clicks. Alert, Window and Button are handles over one
 * AlertState. Their setters check the loop thread, change the state under the window system's
 * mutex, and then call Changed so that a GTK view, when one exists, redraws. Keys go first to the
 * key-down monitors, then to the target alert's key equivalents, and a matched button ends the
 * modal loop through ClickButton.
 */
#include "platform/ui/alert.h"

#include "platform/ui/run_loop_core.h"
#include "platform/ui/window_system.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qv::platform {
namespace detail {
namespace {

void RequireLoopThread(RunLoop& loop, const char* what) {
  if (!loop.IsLoopThread()) {
    // Windows belong to the loop thread; touching one from elsewhere is a
    // programming error that would otherwise corrupt GTK's state silently.
    std::fprintf(stderr, "qv windows: %s called off the loop thread\n", what);
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace

// Every alert and monitor made for a loop shares the WindowSystem held in that loop's core.
WindowSystem& WindowSystemOf(RunLoop& loop) { return *loop.core().window_system; }

// ---- AlertState ------------------------------------------------------------

AlertState::AlertState(RunLoop& loop_in, WindowSystem& system_in)
    : loop(loop_in), system(system_in) {}

AlertState::~AlertState() = default;

void AlertState::Changed() {
  if (view) view->Update();
}

void AlertState::Show() {
  // On GTK the view is made only when it is missing and a display is available. CanShowWindows may
  // open a display here, and after a display loss, which drops every view, the next Show makes a
  // new view.
  if (!view && system.backend() == RunLoopBackend::Gtk && system.CanShowWindows()) {
    view = MakeGtkAlertView(*this);
  }
  // On GTK the alert can be shown only if it has a view; on the headless backend it follows
  // SetHeadlessDisplayAvailable.
  bool can_show = system.backend() == RunLoopBackend::Gtk ? view != nullptr
                                                          : system.CanShowWindows();
  if (view) {
    view->Update();
    view->Show();
  }
  std::lock_guard lock(system.mutex());
  // With a view, visibility is read from GTK after Show, so a window GTK did not show is not
  // counted as visible; key follows visible.
  visible = can_show && (!view || view->IsVisible());
  key = visible;
  // BringToFront expects mutex_ held, which the lock above provides; it runs even when the alert
  // stays invisible.
  system.BringToFront(this);
}

void AlertState::Hide() {
  if (view) view->Hide();
  std::lock_guard lock(system.mutex());
  // Hiding keeps the alert's place in the window order; only visible and key change.
  visible = false;
  key = false;
}

// ---- WindowSystem ------------------------------------------------------------

void WindowSystem::Register(AlertState* alert) {
  std::lock_guard lock(mutex_);
  // A new alert goes at the back, which is the front of the window order, but it stays invisible
  // until shown.
  windows_.push_back(alert);
}

void WindowSystem::Unregister(AlertState* alert) {
  std::lock_guard lock(mutex_);
  windows_.erase(std::remove(windows_.begin(), windows_.end(), alert), windows_.end());
}

// The back of windows_ is the front of the screen. The rotate moves the alert to the back and
// keeps the others' order, so bringing A forward in [A, B, C] gives [B, C, A]. Every other alert
// loses the keyboard, and an alert that is not listed only clears the others.
void WindowSystem::BringToFront(AlertState* alert) {
  // Caller holds mutex_.
  auto it = std::find(windows_.begin(), windows_.end(), alert);
  if (it != windows_.end()) std::rotate(it, it + 1, windows_.end());
  for (auto* other : windows_) {
    if (other != alert) other->key = false;
  }
}

AlertState* WindowSystem::FrontVisible() const {
  // Scans from the back, the frontmost alert, and returns the first visible one, or nullptr when
  // none is visible.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
    if ((*it)->visible) return *it;
  }
  return nullptr;
}

std::uint64_t WindowSystem::AddMonitor(KeyDownMonitor::Handler handler) {
  std::lock_guard lock(mutex_);
  auto id = next_monitor_++;
  monitors_.emplace(id, std::move(handler));
  return id;
}

void WindowSystem::RemoveMonitor(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  monitors_.erase(id);
}

bool WindowSystem::DeliverKey(AlertState* target, const KeyEvent& event) {
  // Ids are copied under the lock and handlers are called without it, so a handler may add or
  // remove monitors. A monitor added during the delivery does not see this key.
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, handler] : monitors_) ids.push_back(id);
  }
  for (auto id : ids) {
    KeyDownMonitor::Handler handler;
    {
      // A monitor removed by an earlier one in this delivery sees nothing.
      std::lock_guard lock(mutex_);
      auto it = monitors_.find(id);
      if (it == monitors_.end()) continue;
      // The handler is copied so that removing its monitor while it runs does not destroy the
      // function being called.
      handler = it->second;
    }
    // The first handler to answer true consumes the key; later monitors and the buttons never see
    // it.
    if (handler(event)) return true;
  }
  // Empty characters, as when a key has no character, are turned away here; otherwise they would
  // match every button whose key equivalent is empty.
  if (target == nullptr || !target->visible || event.characters.empty()) return false;
  for (std::size_t i = 0; i < target->buttons.size(); ++i) {
    // The first button whose key equivalent equals the characters exactly is clicked. Return
    // arrives as a carriage return, the first button's default equivalent.
    if (target->buttons[i].key_equivalent == event.characters) {
      ClickButton(target, i);
      return true;
    }
  }
  return false;
}

void WindowSystem::ClickButton(AlertState* alert, std::size_t index) {
  // The modal code is kAlertFirstButtonReturn plus the index, so the second button, index 1, gives
  // 1001. Invisible alerts, out-of-range indexes, disabled buttons and alerts not in a modal loop
  // ignore the click.
  if (alert == nullptr || !alert->visible || index >= alert->buttons.size()) return;
  if (!alert->buttons[index].enabled) return;
  // A button ends the modal loop of its own alert, and nothing else.
  if (alert->modal) alert->loop.StopModal(kAlertFirstButtonReturn + static_cast<int>(index));
}

void WindowSystem::ClickCloseBox(AlertState* alert) {
  if (alert == nullptr || !alert->visible || !alert->closable) return;
  // The delegate can veto only when the alert has a window to pass to it; with no delegate, the
  // close box always hides the window.
  if (alert->delegate != nullptr && alert->window != nullptr &&
      !alert->delegate->WindowShouldClose(*alert->window)) {
    return;
  }
  // The window closes; ending a modal loop is up to the delegate.
  alert->Hide();
}

bool WindowSystem::CanShowWindows() {
  // On the headless backend, availability is only the flag set by SetHeadlessDisplayAvailable; on
  // GTK, EnsureGtkDisplay may open a display during this call.
  if (backend_ == RunLoopBackend::Headless) {
    std::lock_guard lock(mutex_);
    return headless_display_;
  }
  return EnsureGtkDisplay(*this);
}

void WindowSystem::DisplayLost() {
  bool modal = false;
  // Iterates over a copy, so the loop is unaffected if windows_ changes while views are destroyed.
  // Each view is dropped before the lock is taken for the flags.
  for (AlertState* alert : std::vector<AlertState*>(windows_)) {
    // The window went with its display; a later Show draws a new one on the
    // display open then.
    alert->view.reset();
    std::lock_guard lock(mutex_);
    alert->visible = false;
    alert->key = false;
    // StopModal is called once afterwards, with kModalResponseAbort, and only if at least one
    // alert was modal.
    modal = modal || alert->modal;
  }
  // Modal alerts are run one inside the other, so the innermost modal loop is
  // the one of the alert that went into it last.
  if (modal && !windows_.empty()) windows_.front()->loop.StopModal(kModalResponseAbort);
}

void WindowSystem::SetHeadlessDisplayAvailable(bool available) {
  std::lock_guard lock(mutex_);
  headless_display_ = available;
}

}  // namespace detail

// ---- Button ------------------------------------------------------------------

const std::string& Button::Title() const { return alert_->buttons[index_].title; }

const std::string& Button::KeyEquivalent() const {
  return alert_->buttons[index_].key_equivalent;
}

void Button::SetKeyEquivalent(std::string characters) {
  detail::RequireLoopThread(alert_->loop, "Button::SetKeyEquivalent");
  {
    std::lock_guard lock(alert_->system.mutex());
    alert_->buttons[index_].key_equivalent = std::move(characters);
  }
  // Changed runs after the lock is released, so the view's Update, which calls into GTK, runs
  // without the mutex held; the other setters keep the same order.
  alert_->Changed();
}

bool Button::IsEnabled() const { return alert_->buttons[index_].enabled; }

void Button::SetEnabled(bool enabled) {
  detail::RequireLoopThread(alert_->loop, "Button::SetEnabled");
  {
    std::lock_guard lock(alert_->system.mutex());
    alert_->buttons[index_].enabled = enabled;
  }
  alert_->Changed();
}

// ---- Window ------------------------------------------------------------------

std::string Window::Title() const { return alert_->title; }

void Window::SetTitle(std::string title) {
  detail::RequireLoopThread(alert_->loop, "Window::SetTitle");
  {
    std::lock_guard lock(alert_->system.mutex());
    alert_->title = std::move(title);
  }
  alert_->Changed();
}

bool Window::IsClosable() const { return alert_->closable; }

void Window::SetClosable(bool closable) {
  detail::RequireLoopThread(alert_->loop, "Window::SetClosable");
  {
    std::lock_guard lock(alert_->system.mutex());
    alert_->closable = closable;
  }
  alert_->Changed();
}

void Window::SetDelegate(WindowDelegate* delegate) { alert_->delegate = delegate; }

void Window::MakeKeyAndOrderFront() {
  detail::RequireLoopThread(alert_->loop, "Window::MakeKeyAndOrderFront");
  // Show also brings the alert to the front of the window order, and gives it the keyboard only if
  // it became visible.
  alert_->Show();
}

void Window::OrderOut() {
  detail::RequireLoopThread(alert_->loop, "Window::OrderOut");
  alert_->Hide();
}

bool Window::IsVisible() const { return alert_->visible; }

bool Window::IsKeyWindow() const { return alert_->key; }

// ---- Alert -------------------------------------------------------------------

Alert::Alert(RunLoop& loop)
    : state_(std::make_unique<detail::AlertState>(loop, detail::WindowSystemOf(loop))),
      window_(*state_) {
  // window_ is built from *state_ in the initializer list, which works because state_ is declared
  // before window_. Registration comes last, after state_->window is set for ClickCloseBox.
  detail::RequireLoopThread(loop, "Alert");
  state_->window = &window_;
  state_->system.Register(state_.get());
}

Alert::~Alert() {
  // The alert can only have been made on the loop thread, so that thread is
  // known here; the window goes with the alert and the loop may be using it.
  detail::RequireLoopThread(state_->loop, "~Alert");
  // The view, and with it the GTK window, goes first; then the window system stops listing the
  // alert, before state_ is freed.
  state_->view.reset();
  state_->system.Unregister(state_.get());
}

std::string Alert::MessageText() const { return state_->message; }

void Alert::SetMessageText(std::string text) {
  detail::RequireLoopThread(state_->loop, "Alert::SetMessageText");
  {
    std::lock_guard lock(state_->system.mutex());
    state_->message = std::move(text);
  }
  state_->Changed();
}

std::string Alert::InformativeText() const { return state_->informative; }

void Alert::SetInformativeText(std::string text) {
  detail::RequireLoopThread(state_->loop, "Alert::SetInformativeText");
  {
    std::lock_guard lock(state_->system.mutex());
    state_->informative = std::move(text);
  }
  state_->Changed();
}

AlertStyle Alert::Style() const { return state_->style; }

void Alert::SetAlertStyle(AlertStyle style) {
  detail::RequireLoopThread(state_->loop, "Alert::SetAlertStyle");
  {
    std::lock_guard lock(state_->system.mutex());
    state_->style = style;
  }
  state_->Changed();
}

Button& Alert::AddButton(std::string title) {
  detail::RequireLoopThread(state_->loop, "Alert::AddButton");
  {
    std::lock_guard lock(state_->system.mutex());
    std::size_t index = state_->buttons.size();
    // As on the Mac, the first button answers Return until told otherwise.
    state_->buttons.push_back({std::move(title), index == 0 ? "\r" : "", true});
    // Buttons are held by unique_ptr, so growing the vector moves pointers and not Buttons, and
    // handed-out references stay valid. new is used because the constructor is private, reachable
    // only by Alert as a friend, so std::make_unique cannot call it.
    state_->button_handles.push_back(std::unique_ptr<Button>(new Button(*state_, index)));
  }
  state_->Changed();
  return *state_->button_handles.back();
}

std::size_t Alert::ButtonCount() const { return state_->buttons.size(); }

// at throws std::out_of_range for an index not below ButtonCount.
Button& Alert::ButtonAt(std::size_t index) { return *state_->button_handles.at(index); }

Window& Alert::GetWindow() { return window_; }

int Alert::RunModal() {
  detail::RequireLoopThread(state_->loop, "Alert::RunModal");
  state_->Show();
  {
    std::lock_guard lock(state_->system.mutex());
    // Set before the loop runs, because ClickButton stops a loop only for a modal alert. Changed
    // follows because Show's Update ran before the flag was set.
    state_->modal = true;
  }
  state_->Changed();
  // Blocks until StopModal. Without a display the alert is not visible, so clicks and key
  // equivalents do nothing and only a StopModal from elsewhere ends it.
  int code = state_->loop.RunModal();
  {
    std::lock_guard lock(state_->system.mutex());
    state_->modal = false;
  }
  state_->Hide();
  return code;
}

// ---- KeyDownMonitor ----------------------------------------------------------

KeyDownMonitor KeyDownMonitor::Add(Handler handler, RunLoop& loop) {
  // The returned handle owns the registration and removes it from the same loop's window system
  // when it is destroyed.
  return KeyDownMonitor(loop, detail::WindowSystemOf(loop).AddMonitor(std::move(handler)));
}

KeyDownMonitor::~KeyDownMonitor() { Remove(); }

// The moved-from handle is left with no loop, so its destructor removes nothing.
KeyDownMonitor::KeyDownMonitor(KeyDownMonitor&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)), id_(std::exchange(other.id_, 0)) {}

KeyDownMonitor& KeyDownMonitor::operator=(KeyDownMonitor&& other) noexcept {
  if (this != &other) {
    // The monitor this handle held is removed before the other's is taken over.
    Remove();
    loop_ = std::exchange(other.loop_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void KeyDownMonitor::Remove() {
  if (loop_ != nullptr) detail::WindowSystemOf(*loop_).RemoveMonitor(id_);
  // Clearing loop_ makes later calls, including the destructor's, do nothing.
  loop_ = nullptr;
  id_ = 0;
}

void ActivateApplication(RunLoop& loop) {
  auto& system = detail::WindowSystemOf(loop);
  std::lock_guard lock(system.mutex());
  system.activated = true;
}

void SetAccessoryApplication(RunLoop& loop) {
  auto& system = detail::WindowSystemOf(loop);
  std::lock_guard lock(system.mutex());
  // The GTK view's Update reads this flag to keep windows off the taskbar and pager, so it reaches
  // an existing view only at that view's next Update.
  system.accessory = true;
}

}  // namespace qv::platform
