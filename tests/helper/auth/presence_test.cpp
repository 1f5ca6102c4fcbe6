/*
 * Tests one pairing presence: the QVPresenceState latch, the window's texts per language and
 * timeout form, refused timeouts, the keys, buttons and close box that end a window, approval that
 * waits for confirmation, the timer, the cancel tokens, losing the display, and
 * QVPresenceController used directly. The PresenceTest fixture makes the test thread the loop
 * thread and records each presentation's callbacks into an Outcome. Tests follow one order:
 * Present requests a window, Script queues steps into the modal panel mode, and Drive runs the
 * loop until idle. Script's blocks must be queued before Drive, because they only run inside the
 * modal loop that Drive enters. After its last step, Script queues a backstop that advances the
 * clock and, failing that, stops the modal loop, so a window that stays up cannot hang the test.
 */
#include "helper/auth/presence.h"

#include "platform/ui/headless_screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::platform::Block;
using qv::platform::ButtonSnapshot;
using qv::platform::HeadlessScreen;
using qv::platform::ManualClock;
using qv::platform::RunLoop;
using qv::platform::RunLoopBackend;
using qv::platform::RunLoopMode;
using qv::platform::WindowSnapshot;

// The code every window shows by default; Long and Short build the expected texts around it.
constexpr const char* kCode = "04HM-ASW9";

// What one presentation reported, and from which thread.
struct Outcome {
  // Gets one entry per call of the presented callback, so comparing the whole vector also catches
  // a second call.
  std::vector<bool> presented;
  std::vector<std::string> results;
  // Starts true and is ANDed on every callback, so a single call off the loop thread clears it for
  // good.
  bool calls_on_loop_thread = true;
};

class PresenceTest : public ::testing::Test {
 protected:
  // Must run before any presentation, since the callbacks' IsLoopThread checks compare against
  // this thread.
  void SetUp() override { loop_->RunPending(); }  // makes this thread the loop thread

  // Forwards to PresentOn with the fixture's own presence_, defaulting to kCode and no language.
  Outcome& Present(double seconds, std::optional<std::string> language = std::nullopt,
                   const std::string& code = kCode) {
    return PresentOn(*presence_, seconds, std::move(language), code);
  }

  // Takes the presence as a parameter so a test can drive one made elsewhere, such as the
  // process's presence from QVCreatePairingPresence.
  Outcome& PresentOn(QVPairingPresence& presence, double seconds,
                     std::optional<std::string> language, const std::string& code = kCode) {
    // The Outcome lives in a deque, whose emplace_back keeps earlier elements in place, so the
    // reference the callbacks capture stays valid when later presentations append theirs.
    Outcome& outcome = outcomes_.emplace_back();
    presence.presentCode(
        code, seconds, language,
        [this, &outcome](bool visible) {
          outcome.presented.push_back(visible);
          outcome.calls_on_loop_thread &= loop_->IsLoopThread();
        },
        [this, &outcome](const std::string& result) {
          outcome.results.push_back(result);
          outcome.calls_on_loop_thread &= loop_->IsLoopThread();
        });
    return outcome;
  }

  // Runs the steps inside the modal loop that is up (or the next one), one
  // per pass of the loop, so that input a step gives is handled before the
  // next step looks. After the last step the window's timer is made due, so
  // a window that wrongly stayed up ends (as "EXPIRED", or failing that by a
  // stop of the test's own) instead of hanging;
  // still_up tells whether it did (by default: the presentation the last step
  // ran in is still the active one).
  void Script(std::vector<Block> steps, std::function<bool()> still_up = nullptr) {
    // An empty list still gets one empty step, so the backstop is queued the same way and a window
    // shown by mistake still ends.
    if (steps.empty()) steps.push_back([] {});
    // Shared ownership lets every queued block hold the step list and hand it on to the next
    // QueueStep without copying the blocks.
    auto shared = std::make_shared<std::vector<Block>>(std::move(steps));
    QueueStep(shared, 0, std::move(still_up));
  }

  // Tests read outcomes and the screen only after this returns.
  void Drive() { loop_->RunUntilIdle(); }

  // Empty when no window is on screen; tests use has_value to tell whether a window is still up.
  std::optional<WindowSnapshot> Front() const { return screen_.FrontWindow(); }

  ManualClock clock_;
  // clock_ is declared first, so it already exists when loop_ is created with its address; members
  // are built in declaration order.
  std::unique_ptr<RunLoop> loop_ = RunLoop::Create(RunLoopBackend::Headless, &clock_);
  // Declared after loop_ because it is built on the loop.
  HeadlessScreen screen_{*loop_};
  std::shared_ptr<QVHumanPresenceAppKit> presence_ =
      std::make_shared<QVHumanPresenceAppKit>(*loop_);
  // A deque, not a vector, so Outcome references handed out by Present survive later appends.
  std::deque<Outcome> outcomes_;

 private:
  // Each step queues the next from inside its own block, so step k+1 runs in a later pass than
  // step k and sees any input step k gave already handled.
  void QueueStep(std::shared_ptr<std::vector<Block>> steps, std::size_t index,
                 std::function<bool()> still_up) {
    // Reached from inside the last step's block, once every step has run.
    if (index == steps->size()) {
      if (!still_up) {
        // Only the window the script ran in: later presentations of the same
        // test must not be expired by a leftover backstop.
        still_up = [this, token = presence_->activePresentation()] {
          // The token is read while the last step runs, so the backstop acts only while that same
          // presentation is active and a controller exists.
          return presence_->activePresentation() == token && presence_->controller();
        };
      }
      // Queued in the modal panel mode so it runs inside the modal loop, not after it.
      loop_->PerformBlock(RunLoopMode::ModalPanel, [this, still_up] {
        // If the window already ended, the backstop leaves the clock alone, so it cannot affect a
        // later presentation.
        if (!still_up()) return;
        // One hour is past the largest accepted timeout of 600 seconds, so the window's timer is
        // due on the next pass.
        clock_.Advance(1h);
        // And should even the timer not end it, the test's own stop does.
        loop_->PerformBlock(RunLoopMode::ModalPanel, [this, still_up] {
          // Stops the modal loop with -1 only if the window is still up one pass later.
          if (still_up()) loop_->StopModal(-1);
        });
      });
      return;
    }
    // Every step runs in the modal panel mode, inside the modal loop that is up or the next one.
    loop_->PerformBlock(RunLoopMode::ModalPanel, [this, steps, index, still_up] {
      (*steps)[index]();
      // Queuing from inside the block keeps one step per pass of the loop.
      QueueStep(steps, index + 1, still_up);
    });
  }
};

// ---- The latch ---------------------------------------------------------------

TEST(PresenceState, BeginsOnceThenIsBusyThenCompleted) {
  QVPresenceState state;
  EXPECT_FALSE(state.active());
  EXPECT_EQ(state.completionCount(), 0u);
  EXPECT_FALSE(state.result().has_value());
  // The first beginRequest opens the request and makes the latch active.
  EXPECT_EQ(state.beginRequest(), "STARTED");
  EXPECT_TRUE(state.active());
  // A second begin while active answers BUSY and changes nothing.
  EXPECT_EQ(state.beginRequest(), "BUSY");
  EXPECT_TRUE(state.completeWithResult("EXPIRED"));
  EXPECT_FALSE(state.active());
  // Once completed the latch does not reopen: it serves exactly one request.
  EXPECT_EQ(state.beginRequest(), "COMPLETED");
  EXPECT_FALSE(state.active());
}

TEST(PresenceState, NothingLatchesBeforeTheRequestBegins) {
  QVPresenceState state;
  // Completing before beginRequest returns false and records neither a result nor a completion.
  EXPECT_FALSE(state.completeWithResult("APPROVED"));
  EXPECT_FALSE(state.result().has_value());
  EXPECT_EQ(state.completionCount(), 0u);
  EXPECT_EQ(state.beginRequest(), "STARTED");
}

TEST(PresenceState, LatchesOnlyTheFourResults) {
  struct Case {
    const char* result;
    bool latches;
  };
  // Only the exact upper-case words latch; lower case, the empty string, an unknown word and a
  // trailing space are all rejected.
  const Case cases[] = {{"APPROVED", true},  {"CANCELLED", true}, {"EXPIRED", true},
                        {"ERROR", true},     {"approved", false}, {"", false},
                        {"TIMEOUT", false},  {"APPROVED ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    QVPresenceState state;
    ASSERT_EQ(state.beginRequest(), "STARTED");
    EXPECT_EQ(state.completeWithResult(c.result), c.latches);
    // A rejected result leaves the request active, so a valid result can still end it.
    EXPECT_EQ(state.active(), !c.latches);
    EXPECT_EQ(state.completionCount(), c.latches ? 1u : 0u);
    EXPECT_EQ(state.result(), c.latches ? std::optional<std::string>(c.result) : std::nullopt);
  }
}

TEST(PresenceState, FirstCompletionWins) {
  QVPresenceState state;
  ASSERT_EQ(state.beginRequest(), "STARTED");
  std::string first = "CANCELLED";
  EXPECT_TRUE(state.completeWithResult(first));
  first = "changed by the caller";  // the latch keeps its own copy
  // Later completions return false whatever they carry.
  EXPECT_FALSE(state.completeWithResult("APPROVED"));
  EXPECT_FALSE(state.completeWithResult("EXPIRED"));
  // The stored result is still the first one, not the caller's changed string.
  EXPECT_EQ(state.result(), std::optional<std::string>("CANCELLED"));
  EXPECT_EQ(state.completionCount(), 1u);
}

// ---- Texts -------------------------------------------------------------------

struct TextCase {
  // No value means presentCode is called without a language.
  std::optional<std::string> language;
  double seconds;
  std::string message;
  std::string informative;
  std::string cancel;
  std::string authorize;
};

// Builds the long form: code, validity line, a blank line, then the two steps, e.g.
// "04HM-ASW9\nVigencia del código: 10 minutos\n\nPASO 1: …\nPASO 2: …".
std::string Long(const std::string& validity, const std::string& step1, const std::string& step2) {
  return std::string(kCode) + "\n" + validity + "\n\n" + step1 + "\n" + step2;
}

// Builds the short form: prompt, a blank line, then the code.
std::string Short(const std::string& prompt) { return prompt + "\n\n" + kCode; }

// The Spanish texts are shared by "es" and every fallback case below.
const std::string kEsShort = Short("Escribe este código en Photoshop. Después, autoriza aquí la conexión.");
const std::string kEsLong = Long("Vigencia del código: 10 minutos",
                                 "PASO 1: Introduce y confirma el código en Photoshop.",
                                 "PASO 2: Pulsa AUTORIZAR en esta ventana.");

// Each case gives language and timeout, then the expected message, informative text and the two
// button titles; per the cases, 600 seconds gives the titled message and the numbered authorize
// button, while 1, 90, 599 and 599.999 seconds give the short form.
std::vector<TextCase> TextCases() {
  return {
      {"es", 90, "QV TALVERN", kEsShort, "Cancelar", "Autorizar"},
      {"es", 600, "QV TALVERN\nCÓDIGO DE SEGURIDAD", kEsLong, "Cancelar", "2. AUTORIZAR"},
      {"en", 599, "QV TALVERN",
       Short("Enter this code in Photoshop. Then authorize the connection here."), "Cancel",
       "Authorize"},
      {"en", 600, "QV TALVERN\nSECURITY CODE",
       Long("The code is valid for 10 minutes", "STEP 1: Enter and confirm the code in Photoshop.",
            "STEP 2: Select AUTHORIZE in this window."),
       "Cancel", "2. AUTHORIZE"},
      {"pt", 90, "QV TALVERN",
       Short("Digite este código no Photoshop. Depois, autorize a conexão aqui."), "Cancelar",
       "Autorizar"},
      {"pt", 600, "QV TALVERN\nCÓDIGO DE SEGURANÇA",
       Long("O código é válido por 10 minutos",
            "PASSO 1: Digite e confirme o código no Photoshop.",
            "PASSO 2: Clique em AUTORIZAR nesta janela."),
       "Cancelar", "2. AUTORIZAR"},
      {"it", 90, "QV TALVERN",
       Short("Inserisci questo codice in Photoshop. Poi autorizza la connessione qui."),
       "Annulla", "Autorizza"},
      {"it", 600, "QV TALVERN\nCODICE DI SICUREZZA",
       Long("Il codice è valido per 10 minuti",
            "PASSO 1: Inserisci e conferma il codice in Photoshop.",
            "PASSO 2: Premi AUTORIZZA in questa finestra."),
       "Annulla", "2. AUTORIZZA"},
      // Anything but the four languages speaks Spanish.
      {std::nullopt, 90, "QV TALVERN", kEsShort, "Cancelar", "Autorizar"},
      {std::nullopt, 600, "QV TALVERN\nCÓDIGO DE SEGURIDAD", kEsLong, "Cancelar", "2. AUTORIZAR"},
      {"de", 600, "QV TALVERN\nCÓDIGO DE SEGURIDAD", kEsLong, "Cancelar", "2. AUTORIZAR"},
      {"EN", 90, "QV TALVERN", kEsShort, "Cancelar", "Autorizar"},
      {"", 90, "QV TALVERN", kEsShort, "Cancelar", "Autorizar"},
      // Only exactly ten minutes gives the long form.
      {"en", 1, "QV TALVERN",
       Short("Enter this code in Photoshop. Then authorize the connection here."), "Cancel",
       "Authorize"},
      {"en", 599.999, "QV TALVERN",
       Short("Enter this code in Photoshop. Then authorize the connection here."), "Cancel",
       "Authorize"},
  };
}

class WindowTexts : public PresenceTest, public ::testing::WithParamInterface<TextCase> {};

// Lets gtest print a case as, e.g., "en", 600 s in failure messages.
void PrintTo(const TextCase& c, std::ostream* os) {
  *os << (c.language ? "\"" + *c.language + "\"" : std::string("no language")) << ", "
      << c.seconds << " s";
}

// Names a case like "en_600000ms" or "none_90000ms"; milliseconds keep the names of non-whole
// timeouts distinct from whole ones.
std::string TextCaseName(const ::testing::TestParamInfo<TextCase>& info) {
  const TextCase& c = info.param;
  // "empty" stands in for the empty language, since a test name cannot be empty.
  std::string name = !c.language ? "none" : c.language->empty() ? "empty" : *c.language;
  name += "_" + std::to_string(static_cast<long>(c.seconds * 1000)) + "ms";
  return name;
}

INSTANTIATE_TEST_SUITE_P(LanguagesAndForms, WindowTexts, ::testing::ValuesIn(TextCases()),
                         TextCaseName);

TEST_P(WindowTexts, ShowsTheTextsOfTheLanguageAndForm) {
  const TextCase& c = GetParam();
  Outcome& outcome = Present(c.seconds, c.language);
  std::optional<WindowSnapshot> shown;
  Script({[&] {
    // The snapshot is taken inside the modal loop, while the window is up.
    shown = Front();
    // Cancelling ends the window so Drive returns and the outcome can be checked.
    presence_->cancel();
  }});
  Drive();

  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->title, "QV TALVERN");
  EXPECT_EQ(shown->message, c.message);
  EXPECT_EQ(shown->informative, c.informative);
  EXPECT_EQ(shown->style, qv::platform::AlertStyle::Informational);
  // Cancel first and answering Return; authorize second, without a key, and
  // disabled until the panel confirms the code.
  EXPECT_EQ(shown->buttons,
            (std::vector<ButtonSnapshot>{{c.cancel, "\r", true}, {c.authorize, "", false}}));
  EXPECT_TRUE(shown->closable);
  EXPECT_TRUE(shown->visible);
  EXPECT_TRUE(shown->key);
  EXPECT_TRUE(shown->modal);
  // Presenting the window also activates the application.
  EXPECT_TRUE(screen_.ApplicationActivated());
  EXPECT_EQ(outcome.presented, std::vector<bool>{true});
  EXPECT_EQ(outcome.results, std::vector<std::string>{"CANCELLED"});
  EXPECT_TRUE(outcome.calls_on_loop_thread);
  // After the result nothing is left on screen.
  EXPECT_FALSE(Front().has_value());
}

// ---- Refusals ----------------------------------------------------------------

TEST_F(PresenceTest, TimeoutOutsideOneToSixHundredSecondsIsRefusedWithNothingShown) {
  // The just-outside values 0.999 and 600.001 are refused like 0 and -1; NaN and infinity must be
  // refused too, while 1 and 600 are accepted in other tests.
  const double refused[] = {0.5,  601, 0, -1, 600.001, 0.999,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()};
  for (double seconds : refused) {
    SCOPED_TRACE(seconds);
    Outcome& outcome = Present(seconds, "en");
    // No Script is needed: a refused presentation never enters a modal loop.
    Drive();
    // The window refused before showing: presented is not called at all.
    EXPECT_TRUE(outcome.presented.empty());
    EXPECT_EQ(outcome.results, std::vector<std::string>{"ERROR"});
  }
  // Checked after all eight refusals: none of them activated the application or left a window.
  EXPECT_FALSE(screen_.ApplicationActivated());
  EXPECT_TRUE(screen_.Windows().empty());
  // The presence is not stuck: the next presentation shows.
  Outcome& next = Present(600, "en");
  Script({[&] { presence_->cancel(); }});
  Drive();
  EXPECT_EQ(next.presented, std::vector<bool>{true});
  EXPECT_EQ(next.results, std::vector<std::string>{"CANCELLED"});
}

// ---- Keys and the close box ----------------------------------------------------

struct KeyCase {
  // Whether the code is confirmed before the key, which enables authorize.
  std::uint16_t key_code;
  bool confirmed_first;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << "key " << c.key_code << (c.confirmed_first ? " after confirmation" : "");
}

class CancellingKeys : public PresenceTest, public ::testing::WithParamInterface<KeyCase> {};

INSTANTIATE_TEST_SUITE_P(
    EscapeReturnKeypadEnter, CancellingKeys,
    ::testing::Values(KeyCase{qv::platform::kKeyCodeEscape, false},
                      KeyCase{qv::platform::kKeyCodeReturn, false},
                      KeyCase{qv::platform::kKeyCodeKeypadEnter, false},
                      KeyCase{qv::platform::kKeyCodeEscape, true},
                      KeyCase{qv::platform::kKeyCodeReturn, true},
                      KeyCase{qv::platform::kKeyCodeKeypadEnter, true}),
    [](const ::testing::TestParamInfo<KeyCase>& info) {
      // Names a case by the key's numeric code and whether it came after confirmation.
      return "key" + std::to_string(info.param.key_code) +
             (info.param.confirmed_first ? "_confirmed" : "_unconfirmed");
    });

TEST_P(CancellingKeys, EndTheWindowAsCancelledEvenOnceAuthorizeIsEnabled) {
  Outcome& outcome = Present(600, "en");
  bool enabled = false;
  Script({[&] {
            // Confirms in its own step so the next step sees the confirmation already handled.
            if (GetParam().confirmed_first) presence_->pairingCodeConfirmed();
          },
          [&] {
            // Reads authorize's state first, then presses the key in the same step.
            enabled = Front()->buttons.at(1).enabled;
            screen_.PressKey(GetParam().key_code);
          }});
  Drive();
  // The confirmation did reach the window, yet the key still ends it as cancelled.
  EXPECT_EQ(enabled, GetParam().confirmed_first);
  EXPECT_EQ(outcome.presented, std::vector<bool>{true});
  EXPECT_EQ(outcome.results, std::vector<std::string>{"CANCELLED"});
  EXPECT_FALSE(Front().has_value());
}

TEST_F(PresenceTest, OtherKeysLeaveTheWindowUp) {
  Outcome& outcome = Present(90, "es");
  bool up_after_keys = false;
  Script({[&] {
            // None of these keys ends the window, including Delete and an unknown key with text.
            screen_.PressKey(qv::platform::kKeyCodeTab, "\t");
            screen_.PressKey(qv::platform::kKeyCodeSpace, " ");
            screen_.PressKey(qv::platform::kKeyCodeUnknown, "a");
            screen_.PressKey(qv::platform::kKeyCodeDelete, "\x7f");
          },
          [&] {
            // Checked one pass later, after the keys were handled.
            up_after_keys = Front().has_value() && Front()->modal;
            presence_->cancel();
          }});
  Drive();
  EXPECT_TRUE(up_after_keys);
  EXPECT_EQ(outcome.results, std::vector<std::string>{"CANCELLED"});
}

TEST_F(PresenceTest, CloseBoxCancels) {
  Outcome& outcome = Present(90, "it");
  Script({[&] { screen_.ClickCloseBox(); }});
  Drive();
  EXPECT_EQ(outcome.presented, std::vector<bool>{true});
  EXPECT_EQ(outcome.results, std::vector<std::string>{"CANCELLED"});
  EXPECT_FALSE(Front().has_value());
}

TEST_F(PresenceTest, CancelButtonCancels) {
  Outcome& outcome = Present(600, "pt");
  // Even with authorize enabled, the first button still cancels.
  Script({[&] { presence_->pairingCodeConfirmed(); }, [&] { screen_.ClickButton(0); }});
  Drive();
  EXPECT_EQ(outcome.results, std::vector<std::string>{"CANCELLED"});
}

// ---- Approval ------------------------------------------------------------------

TEST_F(PresenceTest, AuthorizeIsDisabledUntilThePanelConfirmedTheCode) {
  Outcome& outcome = Present(600, "en");
  bool up_after_early_click = false;
  bool enabled_before = true;
  bool enabled_after = false;
  Script({[&] {
            // Read before any confirmation, so it must be false.
            enabled_before = Front()->buttons.at(1).enabled;
            screen_.ClickButton(1);  // ignored: disabled
          },
          [&] {
            up_after_early_click = Front().has_value() && Front()->modal;
            // The connection thread's confirmation reaches the modal window.
            std::thread connection([&] { presence_->pairingCodeConfirmed(); });
            // Joining inside the step means the call has returned before the next step is queued.
            connection.join();
          },
          [&] {
            enabled_after = Front()->buttons.at(1).enabled;
            // Now enabled, the same click approves.
            screen_.ClickButton(1);
          }});
  Drive();
  EXPECT_FALSE(enabled_before);
  EXPECT_TRUE(up_after_early_click);
  EXPECT_TRUE(enabled_after);
  EXPECT_EQ(outcome.presented, std::vector<bool>{true});
  EXPECT_EQ(outcome.results, std::vector<std::string>{"APPROVED"});
  EXPECT_TRUE(outcome.calls_on_loop_thread);
}

TEST_F(PresenceTest, ConfirmationOrCancelWithNothingOnScreenChangesNothingLater) {
  // Both calls come with no presentation requested yet.
  presence_->pairingCodeConfirmed();
  presence_->cancel();  // nothing scheduled yet: cancels nothing to come
  Drive();
  // The cancel marked no presentation, so no later one inherits it.
  EXPECT_EQ(presence_->cancelledPresentation(), 0u);
  Outcome& outcome = Present(90, "en");
  bool enabled = true;
  Script({[&] {
    enabled = Front()->buttons.at(1).enabled;
    screen_.ClickButton(0);
  }});
  Drive();
  // Authorize starts disabled: the early confirmation was not kept for this window.
  EXPECT_FALSE(enabled);
  EXPECT_EQ(outcome.presented, std::vector<bool>{true});
  EXPECT_EQ(outcome.results, std::vector<std::string>{"CANCELLED"});
}

// ---- The timer -----------------------------------------------------------------

TEST_F(PresenceTest, TimerEndsTheWindowAsExpiredAtItsTimeoutAndNotBefore) {
  Outcome& outcome = Present(90, "es");
  bool up_just_before = false;
  // One millisecond short of the 90-second timeout; the next step checks the window is still up,
  // then adds the last millisecond.
  Script({[&] { clock_.Advance(90s - 1ms); },
          [&] {
            up_just_before = Front().has_value();
            clock_.Advance(1ms);
          }});
  Drive();
  EXPECT_TRUE(up_just_before);
  // Exactly 90 seconds ends it as expired.
  EXPECT_EQ(outcome.results, std::vector<std::string>{"EXPIRED"});
  EXPECT_FALSE(Front().has_value());
}

struct RaceCase {
  const char* name;
  // Whether the click is handled before the timer in the shared pass.
  bool click_first;
  const char* result;
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class TimerAndClick : public PresenceTest, public ::testing::WithParamInterface<RaceCase> {};

INSTANTIATE_TEST_SUITE_P(
    OnePass, TimerAndClick,
    ::testing::Values(RaceCase{"TimerFirst", false, "EXPIRED"},
                      RaceCase{"ClickFirst", true, "APPROVED"}),
    [](const ::testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

// Both ends become ready for the same pass of the loop; whichever runs first
// latches, and the other is ignored.
TEST_P(TimerAndClick, FirstToLatchIsTheResult) {
  Outcome& outcome = Present(90, "en");
  Script({[&] { presence_->pairingCodeConfirmed(); },
          [&] {
            if (GetParam().click_first) {
              // The deadline passes inside the pass, after its timers were
              // looked at; the click follows in the same pass.
              loop_->PerformBlock(RunLoopMode::ModalPanel, [&] { clock_.Advance(90s); });
            } else {
              // Due before the next pass begins: its timers run before its input.
              clock_.Advance(90s);
            }
            // The same click in both cases; only when the deadline passes differs.
            screen_.ClickButton(1);
          }});
  Drive();
  EXPECT_EQ(outcome.presented, std::vector<bool>{true});
  EXPECT_EQ(outcome.results, std::vector<std::string>{GetParam().result});
}

// ---- Cancel and the presentation tokens ------------------------------------------

TEST_F(PresenceTest, CancelBeforeTheMainQueueReachesThePresentationShowsNothing) {
  Outcome& outcome = Present(600, "en");
  // Starts with one element, so an empty vector afterwards proves the block ran and saw no window.
  std::vector<WindowSnapshot> windows_at_result{WindowSnapshot{}};
  // The cancel comes from another thread and is done before the loop runs at all.
  std::thread connection([&] { presence_->cancel(); });
  connection.join();
  Script({});  // would expire a window shown by mistake
  // Look at the screen from inside the result callback's pass as well.
  loop_->MainQueue().Async([&] { windows_at_result = screen_.Windows(); });
  Drive();
  EXPECT_EQ(outcome.presented, std::vector<bool>{false});
  EXPECT_EQ(outcome.results, std::vector<std::string>{"CANCELLED"});
  EXPECT_TRUE(windows_at_result.empty());
  EXPECT_FALSE(screen_.ApplicationActivated());
  // No presentation came on screen, while the first token, 1, was cancelled.
  EXPECT_EQ(presence_->activePresentation(), 0u);
  EXPECT_EQ(presence_->cancelledPresentation(), 1u);
}

TEST_F(PresenceTest, CancelFromAConnectionThreadClosesTheWindowOnScreen) {
  Outcome& outcome = Present(600, "es");
  Script({[&] {
    // The cancel is made off the loop thread while the window is up.
    std::thread connection([&] { presence_->cancel(); });
    connection.join();
  }});
  Drive();
  EXPECT_EQ(outcome.presented, std::vector<bool>{true});
  EXPECT_EQ(outcome.results, std::vector<std::string>{"CANCELLED"});
  EXPECT_FALSE(Front().has_value());
}

// The main queue is serial and the window runs inside its block, so a second
// presentation cannot begin while the first is up: it waits, and its window
// comes once the first has ended.
TEST_F(PresenceTest, SecondPresentationWaitsWhileOneIsUp) {
  Outcome& first = Present(600, "en");
  Outcome* second = nullptr;
  std::size_t windows_while_first_up = 0;
  bool second_called_back_early = true;
  // The second presentation is requested from inside the first's modal loop.
  Script({[&] { second = &Present(90, "it"); },
          [&] {
            windows_while_first_up = screen_.Windows().size();
            // While the first is up, the second has had neither callback.
            second_called_back_early = !second->presented.empty() || !second->results.empty();
            // Tokens count from 1; the first presentation is still the active one.
            EXPECT_EQ(presence_->activePresentation(), 1u);
            // Cancelling the first lets the queued second one begin.
            screen_.ClickButton(0);
          }});
  std::optional<WindowSnapshot> second_window;
  std::uint64_t active_in_second = 0;
  // Steps for the next modal loop, which is the second presentation's.
  loop_->MainQueue().Async([&] {
    Script({[&] {
      second_window = Front();
      active_in_second = presence_->activePresentation();
      presence_->cancel();
    }});
  });
  Drive();
  EXPECT_EQ(windows_while_first_up, 1u);
  EXPECT_FALSE(second_called_back_early);
  EXPECT_EQ(first.results, std::vector<std::string>{"CANCELLED"});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->presented, std::vector<bool>{true});
  EXPECT_EQ(second->results, std::vector<std::string>{"CANCELLED"});
  ASSERT_TRUE(second_window.has_value());
  EXPECT_EQ(second_window->buttons.at(0).title, "Annulla");
  // The second presentation got the next token, 2.
  EXPECT_EQ(active_in_second, 2u);
}

// A cancel closes the window on screen only when it belongs to the latest
// presentation; it still cancels the later one before it is shown.
TEST_F(PresenceTest, CancelAfterALaterPresentationLeavesTheOlderWindowUp) {
  Outcome& first = Present(600, "en");
  Outcome* second = nullptr;
  bool first_still_up = false;
  Script({[&] {
            // The cancel right after the later request aims at the later presentation's token, 2,
            // not the window on screen.
            second = &Present(600, "en");
            presence_->cancel();
          },
          [&] {
            first_still_up = Front().has_value() && Front()->modal;
            presence_->pairingCodeConfirmed();  // aimed at the later one too
          },
          [&] {
            // The first window's authorize stays disabled: the confirmation went to the later
            // presentation.
            EXPECT_FALSE(Front()->buttons.at(1).enabled);
            // Only the user's cancel ends the first window.
            screen_.ClickButton(0);
          }});
  Drive();
  EXPECT_TRUE(first_still_up);
  EXPECT_EQ(presence_->cancelledPresentation(), 2u);
  EXPECT_EQ(first.presented, std::vector<bool>{true});
  EXPECT_EQ(first.results, std::vector<std::string>{"CANCELLED"});
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->presented, std::vector<bool>{false});
  EXPECT_EQ(second->results, std::vector<std::string>{"CANCELLED"});
  EXPECT_EQ(presence_->activePresentation(), 1u);  // the second never came on screen
}

TEST_F(PresenceTest, ManyEndsInOnePassReportExactlyOneResult) {
  Outcome& outcome = Present(90, "en");
  Script({[&] { presence_->pairingCodeConfirmed(); },
          [&] {
            // Five ends in one pass: Escape, authorize, close box, cancel and a due deadline; the
            // first handled latches.
            screen_.PressKey(qv::platform::kKeyCodeEscape);
            screen_.ClickButton(1);
            screen_.ClickCloseBox();
            presence_->cancel();
            loop_->PerformBlock(RunLoopMode::ModalPanel, [&] { clock_.Advance(90s); });
          }});
  Drive();
  // Afterwards nothing reaches the finished presentation either.
  presence_->cancel();
  presence_->pairingCodeConfirmed();
  clock_.Advance(1h);
  Drive();
  EXPECT_EQ(outcome.presented, std::vector<bool>{true});
  EXPECT_EQ(outcome.results, std::vector<std::string>{"CANCELLED"});  // Escape came first
  EXPECT_FALSE(Front().has_value());
}

// ---- Without a display -------------------------------------------------------------

TEST_F(PresenceTest, WindowThatCannotBeShownReportsNotPresentedAndEndsLater) {
  // The display is gone before presenting, so the window cannot be shown.
  screen_.SetDisplayAvailable(false);
  Outcome& outcome = Present(600, "en");
  bool results_before_end = true;
  Script({[&] {
    // Inside the step no result has come yet: an unshown window still waits for its end.
    results_before_end = !outcome.results.empty();
    presence_->cancel();
  }});
  Drive();
  EXPECT_FALSE(results_before_end);
  EXPECT_EQ(outcome.presented, std::vector<bool>{false});
  EXPECT_EQ(outcome.results, std::vector<std::string>{"CANCELLED"});
}

TEST_F(PresenceTest, LosingTheDisplayEndsTheWindowAsCancelledEvenOnceAuthorizeIsEnabled) {
  Outcome& outcome = Present(600, "en");
  bool enabled_before_loss = false;
  Script({[&] { presence_->pairingCodeConfirmed(); },
          [&] {
            enabled_before_loss = Front().has_value() && Front()->buttons.at(1).enabled;
            // The display goes away while the confirmed window is up.
            screen_.LoseDisplay();
          }});
  Drive();
  EXPECT_TRUE(enabled_before_loss);
  EXPECT_EQ(outcome.presented, std::vector<bool>{true});
  EXPECT_EQ(outcome.results, std::vector<std::string>{"CANCELLED"});
  EXPECT_TRUE(outcome.calls_on_loop_thread);
  EXPECT_FALSE(Front().has_value());
  // The controller is released once the window ends.
  EXPECT_EQ(presence_->controller(), nullptr);
}

TEST_F(PresenceTest, AfterTheDisplayIsLostEachPresentationLooksForOneAgain) {
  Outcome& lost = Present(600, "en");
  Script({[&] { screen_.LoseDisplay(); }});
  Drive();
  // Losing the display ends that presentation as cancelled.
  ASSERT_EQ(lost.results, std::vector<std::string>{"CANCELLED"});

  // No display yet: not visible, and ended by the pairing's cancel.
  Outcome& without = Present(600, "en");
  Script({[&] { presence_->cancel(); }});
  Drive();
  // Without a display the presentation reports not visible and waits for the cancel.
  EXPECT_EQ(without.presented, std::vector<bool>{false});
  EXPECT_EQ(without.results, std::vector<std::string>{"CANCELLED"});

  // A display again: the next presentation shows there and can be approved.
  screen_.SetDisplayAvailable(true);
  Outcome& shown = Present(90, "es");
  std::optional<WindowSnapshot> seen;
  Script({[&] {
            seen = Front();
            presence_->pairingCodeConfirmed();
          },
          [&] { screen_.ClickButton(1); }});
  Drive();
  EXPECT_EQ(shown.presented, std::vector<bool>{true});
  EXPECT_EQ(shown.results, std::vector<std::string>{"APPROVED"});
  ASSERT_TRUE(seen.has_value());
  // With a display back, the new presentation is visible again.
  EXPECT_TRUE(seen->visible);
  EXPECT_EQ(seen->title, "QV TALVERN");
}

// ---- The process's presence ----------------------------------------------------------

TEST_F(PresenceTest, CreatePairingPresenceShowsOnTheMainRunLoop) {
  // Makes loop_ the main run loop for as long as this object lives, so the presence created next
  // shows on it.
  qv::platform::ScopedMainRunLoopForTesting main(*loop_);
  std::shared_ptr<QVPairingPresence> presence = QVCreatePairingPresence();
  ASSERT_NE(presence, nullptr);
  // The process's presence takes a language.
  EXPECT_TRUE(presence->offersLanguage());
  Outcome& outcome = PresentOn(*presence, 600, "en");
  std::optional<WindowSnapshot> shown;
  Script({[&] { presence->pairingCodeConfirmed(); },
          [&] {
            shown = Front();
            screen_.ClickButton(1);
          }});
  Drive();
  ASSERT_TRUE(shown.has_value());
  // The English long form for 600 seconds.
  EXPECT_EQ(shown->message, "QV TALVERN\nSECURITY CODE");
  EXPECT_TRUE(shown->buttons.at(1).enabled);
  EXPECT_EQ(outcome.presented, std::vector<bool>{true});
  EXPECT_EQ(outcome.results, std::vector<std::string>{"APPROVED"});
}

// ---- The controller on its own ---------------------------------------------------------

TEST_F(PresenceTest, ControllerRefusesOffTheLoopThread) {
  QVPresenceController controller(*loop_);
  controller.setDisplayCode(kCode);
  std::string result;
  std::thread other([&] {
    // Off the loop thread the run is refused; cancel and allowApproval there do nothing either.
    result = controller.runWithTimeout(90);
    controller.cancel();  // does nothing off the loop thread
    controller.allowApproval();
  });
  other.join();
  EXPECT_EQ(result, "ERROR");
  EXPECT_FALSE(controller.state().result().has_value());
  // The refusal comes before the request begins, so the latch stays inactive and empty.
  EXPECT_FALSE(controller.state().active());
  EXPECT_FALSE(screen_.ApplicationActivated());
  ASSERT_NE(controller.alert(), nullptr);
  // No buttons were added, so the window was never configured.
  EXPECT_EQ(controller.alert()->ButtonCount(), 0u);
}

TEST_F(PresenceTest, ControllerMadeOffTheLoopThreadOnlyAnswersError) {
  std::unique_ptr<QVPresenceController> controller;
  // Built off the loop thread, the controller gets no alert and can only answer ERROR.
  std::thread other([&] { controller = std::make_unique<QVPresenceController>(*loop_); });
  other.join();
  EXPECT_EQ(controller->alert(), nullptr);
  controller->setDisplayCode(kCode);
  EXPECT_EQ(controller->runWithTimeout(90), "ERROR");
  EXPECT_TRUE(screen_.Windows().empty());
}

TEST_F(PresenceTest, ControllerWithoutDisplayCodeRefusesAndShowsNothing) {
  QVPresenceController controller(*loop_);
  // With no display code set, the run is refused before anything is configured.
  EXPECT_EQ(controller.runWithTimeout(600), "ERROR");
  EXPECT_FALSE(controller.state().result().has_value());
  EXPECT_FALSE(screen_.ApplicationActivated());
  EXPECT_EQ(controller.alert()->ButtonCount(), 0u);
  // Configuring without a code sets the title line and nothing else.
  controller.configureAlertForTimeout(600);
  EXPECT_EQ(controller.alert()->MessageText(), "QV TALVERN");
  EXPECT_EQ(controller.alert()->InformativeText(), "");
  EXPECT_EQ(controller.alert()->ButtonCount(), 0u);
}

TEST_F(PresenceTest, ControllerServesOnePresentation) {
  QVPresenceController controller(*loop_);
  controller.setDisplayCode(kCode);
  // With no presence token to watch, the backstop watches the controller's own latch instead.
  Script({[&] { controller.cancel(); }}, [&] { return controller.state().active(); });
  // runWithTimeout returns only once the modal loop ended, with the latched result.
  EXPECT_EQ(controller.runWithTimeout(90), "CANCELLED");
  // A second run answers ERROR: each controller serves a single presentation.
  EXPECT_EQ(controller.runWithTimeout(90), "ERROR");
  EXPECT_EQ(controller.state().result(), std::optional<std::string>("CANCELLED"));
  EXPECT_EQ(controller.state().completionCount(), 1u);
}

TEST_F(PresenceTest, ControllerRefusesToRunAgainWhileItRuns) {
  QVPresenceController controller(*loop_);
  controller.setDisplayCode(kCode);
  std::string nested;
  // The presented callback tries to run the same controller again from inside its modal loop.
  controller.setOnPresented([&](bool) { nested = controller.runWithTimeout(90); });
  // Queued before the run, so it fires inside the modal loop and ends it as expired without a
  // Script backstop.
  loop_->PerformBlock(RunLoopMode::ModalPanel, [&] { controller.expire(); });
  EXPECT_EQ(controller.runWithTimeout(90), "EXPIRED");
  // The nested run was refused while the first ran.
  EXPECT_EQ(nested, "ERROR");
}

TEST_F(PresenceTest, ControllerCloseBoxRecordsTheRequest) {
  QVPresenceController controller(*loop_);
  controller.setDisplayCode(kCode);
  Script({[&] { screen_.ClickCloseBox(); }}, [&] { return controller.state().active(); });
  EXPECT_EQ(controller.runWithTimeout(90), "CANCELLED");
  // Besides cancelling, the close box records that a close was requested and hides the window.
  EXPECT_TRUE(controller.closeRequested());
  EXPECT_FALSE(controller.alert()->GetWindow().IsVisible());
}

TEST_F(PresenceTest, ControllerIgnoresCloseRequestsOfOtherWindows) {
  QVPresenceController controller(*loop_);
  controller.setDisplayCode(kCode);
  qv::platform::Alert other(*loop_);
  bool allowed = false;
  bool still_active = false;
  Script({[&] {
            // A close request for another window is allowed and leaves this presentation running,
            // with no close recorded.
            allowed = controller.WindowShouldClose(other.GetWindow());
            still_active = controller.state().active();
          },
          [&] { controller.cancel(); }},
         [&] { return controller.state().active(); });
  EXPECT_EQ(controller.runWithTimeout(90), "CANCELLED");
  EXPECT_TRUE(allowed);
  EXPECT_TRUE(still_active);
  EXPECT_FALSE(controller.closeRequested());
}

TEST_F(PresenceTest, AllowApprovalEnablesTheSecondOfExactlyTwoButtons) {
  QVPresenceController unconfigured(*loop_);
  // Calling it with no buttons configured adds none and enables nothing.
  unconfigured.allowApproval();  // no buttons: nothing to enable
  EXPECT_EQ(unconfigured.alert()->ButtonCount(), 0u);

  QVPresenceController twice(*loop_);
  twice.setDisplayCode(kCode);
  twice.configureAlertForTimeout(90);
  // Configuring twice appends the buttons again, four in all.
  twice.configureAlertForTimeout(90);
  twice.allowApproval();  // four buttons: not the window it knows
  ASSERT_EQ(twice.alert()->ButtonCount(), 4u);
  EXPECT_FALSE(twice.alert()->ButtonAt(1).IsEnabled());
  EXPECT_FALSE(twice.alert()->ButtonAt(3).IsEnabled());

  QVPresenceController once(*loop_);
  once.setDisplayCode(kCode);
  once.configureAlertForTimeout(90);
  once.allowApproval();
  // With exactly two buttons, approval enables the second; the first stays enabled.
  EXPECT_TRUE(once.alert()->ButtonAt(0).IsEnabled());
  EXPECT_TRUE(once.alert()->ButtonAt(1).IsEnabled());
}

}  // namespace
