/*
 * Drives Alert windows on the headless run-loop backend and checks what a HeadlessScreen sees and
 * does: the layout shown while modal, button enabling, key equivalents, key-down monitors, the
 * close box and its delegate, modal-mode timers, display loss, window order and use across
 * threads. Each fixture test queues blocks for the modal-panel mode before calling RunModal; those
 * blocks click, press keys or call StopModal from inside the running modal loop, and nesting
 * InModal makes a later step run after an earlier step has taken effect. The loop-thread rule is
 * checked in death-test children, and one GTK test runs only where no display is set.
 */
#include "platform/ui/alert.h"
#include "platform/ui/headless_screen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// Only a hang would reach this bound, so a large value costs nothing when the code works.
constexpr auto kGenerous = 20s;  // bounds waits that should end at once
// Blocks and timers given this mode run only while a modal loop such as Alert::RunModal is
// spinning, not in the default mode.
constexpr RunLoopModes kModal = RunLoopMode::ModalPanel;

// An alert laid out the way the authorization window lays out its own: a
// cancel button answering Return, then a disabled authorize button.
void Configure(Alert& alert) {
  // The same title and informative text are checked field by field in
  // ShowsEverythingItWasGivenWhileModal, so changing them here means changing that test too.
  alert.SetMessageText("QV TALVERN");
  alert.SetInformativeText("Enter this code.\n\nABCD-EFGH");
  alert.SetAlertStyle(AlertStyle::Informational);
  alert.AddButton("Cancel").SetKeyEquivalent("\r");
  Button& authorize = alert.AddButton("Authorize");
  authorize.SetKeyEquivalent("");
  authorize.SetEnabled(false);
  alert.GetWindow().SetTitle("QV TALVERN");
  alert.GetWindow().SetClosable(true);
}

// Each test gets its own loop, clock and screen, so nothing queued or shown in one test reaches
// another.
class HeadlessAlert : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_->RunPending();  // makes this thread the loop thread
  }
  // Runs the block inside the next modal loop.
  void InModal(Block block) { loop_->PerformBlock(kModal, std::move(block)); }

  // Declared before loop_ because loop_ is built with a pointer to it; the headless timers only
  // see time that the tests add with Advance.
  ManualClock clock_;
  std::unique_ptr<RunLoop> loop_ = RunLoop::Create(RunLoopBackend::Headless, &clock_);
  // Must follow loop_ in declaration order, since it is built from *loop_.
  HeadlessScreen screen_{*loop_};
};

TEST_F(HeadlessAlert, ShowsEverythingItWasGivenWhileModal) {
  Alert alert(*loop_);
  Configure(alert);
  std::optional<WindowSnapshot> shown;
  // The block runs inside the alert's own modal loop, so the snapshot shows the window while modal
  // and key; StopModal(1000) then becomes the value RunModal returns.
  InModal([&] {
    shown = screen_.FrontWindow();
    loop_->StopModal(1000);
  });
  EXPECT_EQ(alert.RunModal(), 1000);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->title, "QV TALVERN");
  EXPECT_EQ(shown->message, "QV TALVERN");
  EXPECT_EQ(shown->informative, "Enter this code.\n\nABCD-EFGH");
  EXPECT_EQ(shown->style, AlertStyle::Informational);
  EXPECT_EQ(shown->buttons, (std::vector<ButtonSnapshot>{{"Cancel", "\r", true},
                                                         {"Authorize", "", false}}));
  EXPECT_TRUE(shown->closable);
  EXPECT_TRUE(shown->visible);
  EXPECT_TRUE(shown->key);
  EXPECT_TRUE(shown->modal);
  // Once the modal loop has ended the alert is off the screen.
  EXPECT_FALSE(screen_.FrontWindow().has_value());
  EXPECT_FALSE(alert.GetWindow().IsVisible());
}

TEST_F(HeadlessAlert, DisabledButtonIgnoresClicksUntilEnabled) {
  Alert alert(*loop_);
  Configure(alert);
  std::vector<std::string> log;
  InModal([&] {
    // Index 1 is the Authorize button, which Configure leaves disabled.
    screen_.ClickButton(1);  // disabled: nothing happens
    // Queued from inside the modal loop, so it runs on a later pass of that same loop, after the
    // ignored click; the log shows that the window was still modal then.
    InModal([&] {
      log.push_back(std::string("still modal: ") +
                    (screen_.FrontWindow() && screen_.FrontWindow()->modal ? "yes" : "no"));
      alert.ButtonAt(1).SetEnabled(true);
      screen_.ClickButton(1);
    });
  });
  // Clicking index 1 once it is enabled ends the loop with the second button's code, which is why
  // no StopModal appears in this test.
  EXPECT_EQ(alert.RunModal(), kAlertSecondButtonReturn);
  EXPECT_EQ(log, std::vector<std::string>{"still modal: yes"});
}

TEST_F(HeadlessAlert, FirstButtonGivesItsCodeAndAnswersReturnByDefault) {
  Alert clicked(*loop_);
  clicked.AddButton("One");
  clicked.AddButton("Two");
  // Clicking button 0 is enough to end the loop; no StopModal is queued.
  InModal([&] { screen_.ClickButton(0); });
  EXPECT_EQ(clicked.RunModal(), kAlertFirstButtonReturn);

  Alert keyed(*loop_);
  keyed.AddButton("One");
  keyed.AddButton("Two");
  // AddButton gives the first button "\r" and later buttons nothing, so Return presses the first
  // button unless a caller moves it.
  EXPECT_EQ(keyed.ButtonAt(0).KeyEquivalent(), "\r");
  EXPECT_EQ(keyed.ButtonAt(1).KeyEquivalent(), "");
  InModal([&] { screen_.PressKey(kKeyCodeReturn); });
  EXPECT_EQ(keyed.RunModal(), kAlertFirstButtonReturn);
}

struct KeyCase {
  std::uint16_t key_code;
  const char* characters;
  bool consumed_by_monitor;
};

// Takes the fixture's loop, clock and screen from HeadlessAlert and a KeyCase from the parameter.
class MonitoredKeys : public HeadlessAlert, public ::testing::WithParamInterface<KeyCase> {};

// The three consumed keys carry no characters and are told apart only by key code; the three
// passed-on keys carry characters.
INSTANTIATE_TEST_SUITE_P(
    Keys, MonitoredKeys,
    ::testing::Values(KeyCase{kKeyCodeEscape, "", true}, KeyCase{kKeyCodeReturn, "", true},
                      KeyCase{kKeyCodeKeypadEnter, "", true},
                      KeyCase{kKeyCodeTab, "\t", false}, KeyCase{kKeyCodeUnknown, "a", false},
                      KeyCase{kKeyCodeSpace, " ", false}));

// The authorization window's monitor: Escape, Return and keypad Enter end
// the window as cancelled; every other key passes on.
TEST_P(MonitoredKeys, MonitorSeesTheMacKeyCodeAndMayConsumeIt) {
  Alert alert(*loop_);
  Configure(alert);
  // Without the monitor, Return would press the cancel button by its key
  // equivalent; with "\r" moved to the authorize button the two are told apart.
  alert.ButtonAt(0).SetKeyEquivalent("");
  // The authorize button is enabled so that a Return that got past the monitor would end the loop
  // with the second button's code, not 1000 or 77.
  alert.ButtonAt(1).SetKeyEquivalent("\r");
  alert.ButtonAt(1).SetEnabled(true);
  std::vector<std::uint16_t> seen;
  KeyDownMonitor monitor = KeyDownMonitor::Add(
      [&](const KeyEvent& event) {
        seen.push_back(event.key_code);
        // The literal codes must equal kKeyCodeEscape, kKeyCodeReturn and kKeyCodeKeypadEnter for
        // the consumed cases to end with 1000, so this checks that events carry those raw Mac
        // values.
        if (event.key_code == 53 || event.key_code == 36 || event.key_code == 76) {
          loop_->StopModal(1000);
          alert.GetWindow().OrderOut();
          return true;
        }
        return false;
      },
      *loop_);
  const KeyCase key = GetParam();
  InModal([&] {
    screen_.PressKey(key.key_code, key.characters);
    InModal([&] { loop_->StopModal(77); });  // ends a window the key left alone
  });
  int code = alert.RunModal();
  // The monitor is called exactly once per press, both for keys it consumes and for keys it passes
  // on.
  EXPECT_EQ(seen, std::vector<std::uint16_t>{key.key_code});
  EXPECT_EQ(code, key.consumed_by_monitor ? 1000 : 77);
}

TEST_F(HeadlessAlert, RemovedMonitorSeesNothing) {
  Alert alert(*loop_);
  // With no key equivalent on its only button, the alert itself does nothing with Escape.
  alert.AddButton("Only").SetKeyEquivalent("");
  int seen = 0;
  // The handler counts each event and consumes it but never stops the loop, so the first Escape
  // leaves the loop running.
  KeyDownMonitor monitor = KeyDownMonitor::Add([&](const KeyEvent&) { return ++seen, true; }, *loop_);
  InModal([&] {
    screen_.PressKey(kKeyCodeEscape);
    InModal([&] {
      // After Remove the second Escape no longer reaches the handler, so seen stays at 1 and
      // StopModal(5) is what ends the loop.
      monitor.Remove();
      screen_.PressKey(kKeyCodeEscape);
      InModal([&] { loop_->StopModal(5); });
    });
  });
  EXPECT_EQ(alert.RunModal(), 5);
  EXPECT_EQ(seen, 1);
}

// Records each window whose close box was used; allow_ is the answer returned to the window and
// stop_ makes the delegate itself end the modal loop with 1000.
class RecordingDelegate : public WindowDelegate {
 public:
  RecordingDelegate(RunLoop& loop, bool allow, bool stop) : loop_(loop), allow_(allow), stop_(stop) {}
  bool WindowShouldClose(Window& window) override {
    asked.push_back(&window);
    if (stop_) loop_.StopModal(1000);
    return allow_;
  }
  std::vector<Window*> asked;

 private:
  RunLoop& loop_;
  bool allow_;
  bool stop_;
};

TEST_F(HeadlessAlert, CloseBoxAsksTheDelegateWhichMayRefuse) {
  Alert alert(*loop_);
  Configure(alert);
  RecordingDelegate refusing(*loop_, false, false);
  alert.GetWindow().SetDelegate(&refusing);
  bool visible_after = false;
  InModal([&] {
    // The delegate refuses and does not stop, so the window stays up and the nested block ends the
    // loop with 3.
    screen_.ClickCloseBox();
    InModal([&] {
      visible_after = alert.GetWindow().IsVisible();
      loop_->StopModal(3);
    });
  });
  EXPECT_EQ(alert.RunModal(), 3);
  EXPECT_TRUE(visible_after);
  EXPECT_EQ(refusing.asked, std::vector<Window*>{&alert.GetWindow()});
}

TEST_F(HeadlessAlert, CloseBoxClosesTheWindowAndTheDelegateEndsTheModalLoop) {
  Alert alert(*loop_);
  Configure(alert);
  RecordingDelegate closing(*loop_, true, true);
  alert.GetWindow().SetDelegate(&closing);
  bool visible_before = false;
  InModal([&] {
    visible_before = alert.GetWindow().IsVisible();
    // Allowed and stopped by the delegate, so RunModal returns the delegate's 1000 and the window
    // is hidden afterwards.
    screen_.ClickCloseBox();
  });
  EXPECT_EQ(alert.RunModal(), 1000);
  EXPECT_TRUE(visible_before);
  EXPECT_EQ(closing.asked, std::vector<Window*>{&alert.GetWindow()});
  EXPECT_FALSE(alert.GetWindow().IsVisible());
}

TEST_F(HeadlessAlert, WindowWithoutCloseBoxIgnoresIt) {
  Alert alert(*loop_);
  Configure(alert);
  alert.GetWindow().SetClosable(false);
  RecordingDelegate delegate(*loop_, true, true);
  alert.GetWindow().SetDelegate(&delegate);
  InModal([&] {
    // With the window not closable the delegate is never asked; had it been, its StopModal(1000)
    // would have replaced 9.
    screen_.ClickCloseBox();
    InModal([&] { loop_->StopModal(9); });
  });
  EXPECT_EQ(alert.RunModal(), 9);
  EXPECT_TRUE(delegate.asked.empty());
}

TEST_F(HeadlessAlert, ModalTimerEndsTheAlertWhenTheClockPassesItsDeadline) {
  Alert alert(*loop_);
  Configure(alert);
  // Fires once the manual clock reaches 90s, and only in the modal-panel mode.
  RunLoopTimer expiry = loop_->AddTimer(kModal, 90s, [&] { loop_->StopModal(1000); });
  RunLoopTimer default_only = loop_->AddTimer(RunLoopMode::Default, 1s, [&] { loop_->StopModal(2); });
  // Advancing past both deadlines fires only the modal timer; the 1s default-mode timer is still
  // pending after the loop ends.
  InModal([&] { clock_.Advance(90s); });
  EXPECT_EQ(alert.RunModal(), 1000);
  EXPECT_TRUE(default_only.IsValid()) << "a default-mode timer does not run inside the modal loop";
}

TEST_F(HeadlessAlert, WithoutADisplayTheWindowIsNotVisibleButStillRunsModally) {
  screen_.SetDisplayAvailable(false);
  Alert alert(*loop_);
  Configure(alert);
  alert.ButtonAt(1).SetEnabled(true);
  // With no display, ordering front leaves the window hidden, yet RunModal still runs and returns
  // the stopped code.
  alert.GetWindow().MakeKeyAndOrderFront();
  EXPECT_FALSE(alert.GetWindow().IsVisible());
  InModal([&] {
    screen_.ClickButton(1);  // nothing on screen to click
    InModal([&] { loop_->StopModal(1000); });
  });
  EXPECT_EQ(alert.RunModal(), 1000);
  EXPECT_FALSE(screen_.FrontWindow().has_value());
}

TEST_F(HeadlessAlert, LosingTheDisplayEndsTheModalLoopWithAbortAndHidesEveryWindow) {
  // A second alert, shown but not run, checks that losing the display hides every window, not just
  // the modal one.
  Alert behind(*loop_);
  Configure(behind);
  behind.GetWindow().MakeKeyAndOrderFront();
  Alert alert(*loop_);
  Configure(alert);
  RecordingDelegate delegate(*loop_, true, true);
  alert.GetWindow().SetDelegate(&delegate);
  bool visible_before = false;
  InModal([&] {
    visible_before = alert.GetWindow().IsVisible() && behind.GetWindow().IsVisible();
    // The loss ends the modal loop with kModalResponseAbort before the triple-nested StopModal(7)
    // gets its turn.
    screen_.LoseDisplay();
    // Should the loss not end the modal loop, this ends it, with another code.
    InModal([&] { InModal([&] { loop_->StopModal(7); }); });
  });
  EXPECT_EQ(alert.RunModal(), kModalResponseAbort);
  EXPECT_TRUE(visible_before);
  EXPECT_FALSE(alert.GetWindow().IsVisible());
  EXPECT_FALSE(behind.GetWindow().IsVisible());
  EXPECT_FALSE(screen_.FrontWindow().has_value());
  EXPECT_TRUE(delegate.asked.empty()) << "a lost display is no close box used by the user";

  // Nothing shows until a display is back; then windows show again.
  behind.GetWindow().MakeKeyAndOrderFront();
  // While the display is gone MakeKeyAndOrderFront leaves the window hidden; after
  // SetDisplayAvailable(true) the same call shows it and makes it key.
  EXPECT_FALSE(behind.GetWindow().IsVisible());
  screen_.SetDisplayAvailable(true);
  behind.GetWindow().MakeKeyAndOrderFront();
  EXPECT_TRUE(behind.GetWindow().IsVisible());
  EXPECT_TRUE(behind.GetWindow().IsKeyWindow());
}

TEST_F(HeadlessAlert, LosingTheDisplayEndsNoModalLoopThatNoAlertRuns) {
  Alert alert(*loop_);
  Configure(alert);
  alert.GetWindow().MakeKeyAndOrderFront();
  InModal([&] {
    screen_.LoseDisplay();
    InModal([&] { InModal([&] { loop_->StopModal(7); }); });
  });
  // The loop runs modally without an alert, so the display loss hides the window but leaves the
  // loop running until StopModal(7).
  EXPECT_EQ(loop_->RunModal(), 7);
  EXPECT_FALSE(alert.GetWindow().IsVisible());
}

TEST_F(HeadlessAlert, ApplicationFlagsAndWindowListFollowTheCalls) {
  EXPECT_FALSE(screen_.ApplicationActivated());
  SetAccessoryApplication(*loop_);
  ActivateApplication(*loop_);
  EXPECT_TRUE(screen_.ApplicationActivated());
  EXPECT_TRUE(screen_.AccessoryApplication());
  {
    Alert back(*loop_);
    back.GetWindow().SetTitle("back");
    Alert front(*loop_);
    front.GetWindow().SetTitle("front");
    front.GetWindow().MakeKeyAndOrderFront();
    // The window ordered front last becomes front and key; ordering it out brings the other back
    // to the front.
    back.GetWindow().MakeKeyAndOrderFront();
    EXPECT_EQ(screen_.FrontWindow()->title, "back");
    EXPECT_FALSE(front.GetWindow().IsKeyWindow());
    EXPECT_TRUE(back.GetWindow().IsKeyWindow());
    back.GetWindow().OrderOut();
    EXPECT_EQ(screen_.FrontWindow()->title, "front");
    // Windows() still counts the ordered-out window; only destroying the alerts at the end of the
    // scope empties it.
    EXPECT_EQ(screen_.Windows().size(), 2u);
  }
  EXPECT_TRUE(screen_.Windows().empty());
}

// The way the authorization window is reached: the alert runs modally inside
// a main-queue block on the loop thread; another thread enables its button
// through a perform-block in the modal-panel mode, and the user clicks it.
TEST(HeadlessAlertAcrossThreads, PerformBlockReachesTheAlertInsideAMainQueueBlock) {
  // No ManualClock here, and the loop runs on its own thread so that the test thread can act as
  // the other thread.
  auto loop = RunLoop::Create(RunLoopBackend::Headless);
  HeadlessScreen screen(*loop);
  Semaphore presented;
  Semaphore enabled;
  Semaphore finished;
  std::atomic<int> code{0};
  std::atomic<int> seen_by_later_block{0};
  std::unique_ptr<Alert> alert;  // made and used on the loop thread only
  std::thread loop_thread([&] { loop->Run(); });

  loop->MainQueue().Async([&] {
    alert = std::make_unique<Alert>(*loop);
    Configure(*alert);
    alert->GetWindow().MakeKeyAndOrderFront();
    presented.Signal();
    // RunModal blocks inside this main-queue block until button 1 is clicked, so main-queue blocks
    // queued later wait for it to return.
    code = alert->RunModal();
    alert.reset();
    finished.Signal();
  });
  ASSERT_TRUE(presented.Wait(kGenerous));
  // Must wait until the alert's block is done.
  loop->MainQueue().Async([&] { seen_by_later_block = code.load(); });
  // Only a perform-block with the modal-panel mode can reach the alert while RunModal holds the
  // main-queue block.
  loop->PerformBlock(RunLoopMode::Default | RunLoopMode::ModalPanel, [&] {
    alert->ButtonAt(1).SetEnabled(true);
    enabled.Signal();
  });
  // Wakes the loop so that it notices the block just queued instead of waiting for some other
  // event.
  loop->WakeUp();
  ASSERT_TRUE(enabled.Wait(kGenerous));
  auto front = screen.FrontWindow();
  ASSERT_TRUE(front.has_value());
  EXPECT_TRUE(front->buttons.at(1).enabled);
  screen.ClickButton(1);
  ASSERT_TRUE(finished.Wait(kGenerous));
  EXPECT_EQ(code.load(), kAlertSecondButtonReturn);

  Semaphore drained;
  loop->MainQueue().Async([&] {
    drained.Signal();
    loop->Stop();
  });
  loop_thread.join();
  // A zero wait succeeds only if the block had already signalled, which join guarantees since the
  // block itself calls Stop.
  EXPECT_TRUE(drained.Wait(0ms));
  EXPECT_EQ(seen_by_later_block.load(), kAlertSecondButtonReturn)
      << "the queued main-queue block ran after the alert's block";
}

// Everything that changes an alert, its destruction included, belongs on the
// loop thread; from another thread it stops the process with a message that
// names the call instead of racing the loop for the window.
struct OffThreadCase {
  const char* name;
  void (*act)(std::unique_ptr<Alert>& alert);
  // Lets gtest print a failing case by its call name instead of raw bytes.
  friend void PrintTo(const OffThreadCase& c, std::ostream* os) { *os << c.name; }
};

class AlertOffTheLoopThread : public ::testing::TestWithParam<OffThreadCase> {};

TEST_P(AlertOffTheLoopThread, Aborts) {
  // The threadsafe style re-runs the test program for the child, so the threads started inside
  // run() are created fresh there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const OffThreadCase& c = GetParam();
  auto run = [&c] {
    auto loop = RunLoop::Create(RunLoopBackend::Headless);
    // As in the fixture, this makes the current thread the loop thread, so the call made on the
    // other thread is off it.
    loop->RunPending();
    auto alert = std::make_unique<Alert>(*loop);
    std::thread other([&] { c.act(alert); });
    other.join();
    // Reached only if the call did not abort; a zero exit counts as not dying, so EXPECT_DEATH
    // fails.
    std::exit(0);
  };
  EXPECT_DEATH(run(), std::string(c.name) + " called off the loop thread");
  // On its own thread the same call goes through.
  auto loop = RunLoop::Create(RunLoopBackend::Headless);
  loop->RunPending();
  auto alert = std::make_unique<Alert>(*loop);
  // The destructor case resets the pointer here, and the other cases leave it to the end of the
  // scope, on this loop's thread.
  c.act(alert);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, AlertOffTheLoopThread,
    ::testing::Values(
        OffThreadCase{"Alert::SetMessageText", [](auto& a) { a->SetMessageText("x"); }},
        OffThreadCase{"Alert::SetInformativeText", [](auto& a) { a->SetInformativeText("x"); }},
        OffThreadCase{"Alert::SetAlertStyle",
                      [](auto& a) { a->SetAlertStyle(AlertStyle::Critical); }},
        OffThreadCase{"~Alert", [](auto& a) { a.reset(); }}),
    [](const auto& info) {
      std::string name = info.param.name;
      // Test names cannot hold "::" or "~", so "~Alert" becomes "Destructor" and
      // "Alert::SetMessageText" keeps what follows the colons, since find(':') gives 5 and 5 + 2
      // starts at "SetMessageText".
      return name == "~Alert" ? std::string("Destructor") : name.substr(name.find(':') + 2);
    });

TEST(GtkAlertWithoutDisplay, IsNeverVisibleAndStillRunsModally) {
  // DISPLAY and WAYLAND_DISPLAY are the variables a GTK program uses to find a display; if either
  // is set the window could be shown, so the test skips.
  if (std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr) {
    GTEST_SKIP() << "a display is available; the GTK window is checked under Xvfb instead";
  }
  auto loop = RunLoop::Create(RunLoopBackend::Gtk);
  loop->RunPending();
  Alert alert(*loop);
  Configure(alert);
  alert.GetWindow().MakeKeyAndOrderFront();
  EXPECT_FALSE(alert.GetWindow().IsVisible());
  // Queued before RunModal and held for the modal-panel mode, so it ends the alert's loop with
  // 1001 once that loop starts.
  loop->PerformBlock(kModal, [&] { loop->StopModal(1001); });
  EXPECT_EQ(alert.RunModal(), 1001);
}

}  // namespace
}  // namespace qv::platform
