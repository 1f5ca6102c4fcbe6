// The application's run loop. One thread (the main thread of the helper)
// drives it for the life of the process; every window lives on that thread.
// Other threads reach it through the main queue, perform-blocks and wake-ups.
//
// Semantics the window code relies on:
// - The main queue is serial: a block submitted to it never starts while
//   another main-queue block runs, even when that block sits inside a modal
//   loop. Main-queue blocks run in every mode.
// - Perform-blocks and timers carry the modes they may run in; a modal loop
//   runs in the modal-panel mode, so only work meant for that mode (and
//   main-queue blocks, when no main-queue block is running) runs inside it.
//
// Two backends: GTK (the loop is GLib's default main context, so GTK's own
// events are handled by the same loop; GTK itself is set up only when the
// first window needs it) and headless, for unit tests that drive the loop
// themselves and read what would be on screen.
#pragma once

#include "platform/dispatch/dispatch.h"

#include <cstdint>
#include <memory>

namespace qv::platform {

enum class RunLoopMode : unsigned { Default = 1u << 0, ModalPanel = 1u << 1 };

// A set of run-loop modes.
class RunLoopModes {
 public:
  constexpr RunLoopModes(RunLoopMode mode) : bits_(static_cast<unsigned>(mode)) {}  // NOLINT
  constexpr RunLoopModes operator|(RunLoopModes other) const {
    return RunLoopModes(bits_ | other.bits_);
  }
  constexpr bool Contains(RunLoopMode mode) const {
    return (bits_ & static_cast<unsigned>(mode)) != 0;
  }

 private:
  constexpr explicit RunLoopModes(unsigned bits) : bits_(bits) {}
  unsigned bits_;
};

constexpr RunLoopModes operator|(RunLoopMode a, RunLoopMode b) {
  return RunLoopModes(a) | RunLoopModes(b);
}

enum class RunLoopBackend { Gtk, Headless };

namespace detail {
struct RunLoopCore;
}

// A one-shot run-loop timer. Destroying the handle invalidates it, so a
// handle that still names a live loop's timer is destroyed on the loop thread.
class RunLoopTimer {
 public:
  RunLoopTimer() = default;
  ~RunLoopTimer();
  RunLoopTimer(RunLoopTimer&& other) noexcept;
  RunLoopTimer& operator=(RunLoopTimer&& other) noexcept;
  RunLoopTimer(const RunLoopTimer&) = delete;
  RunLoopTimer& operator=(const RunLoopTimer&) = delete;

  // After this the block never runs. Loop thread only (any thread before a
  // thread has driven the loop): the loop takes a due block out before it
  // runs it, so from another thread this could return with the block about
  // to run. Aborts when called from another thread.
  void Invalidate();
  // True until the timer has fired or been invalidated.
  bool IsValid() const;

 private:
  friend class RunLoop;
  RunLoopTimer(std::weak_ptr<detail::RunLoopCore> loop, std::uint64_t id);
  std::weak_ptr<detail::RunLoopCore> loop_;
  std::uint64_t id_ = 0;
};

class RunLoop {
 public:
  // A loop of the given backend. With a ManualClock its timers fire when the
  // clock is advanced past their deadlines, instead of in real time.
  static std::unique_ptr<RunLoop> Create(RunLoopBackend backend, ManualClock* clock = nullptr);

  // The process's run loop: the GTK backend, made on first use and kept for
  // the life of the process; or, while a ScopedMainRunLoopForTesting lives,
  // the loop it names.
  static RunLoop& Main();

  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  RunLoopBackend Backend() const;

  // ---- Callable from any thread.

  // The serial main queue of this loop.
  Queue& MainQueue();
  // Runs the block on the loop thread the next time the loop runs in one of
  // the modes. Also wakes the loop.
  void PerformBlock(RunLoopModes modes, Block block);
  // Makes a loop that is waiting look at its work again.
  void WakeUp();
  // Makes Run return once control is back in it (modal loops inside it end
  // first by their own stop).
  void Stop();
  // A one-shot timer that runs the block on the loop thread once the delay
  // has passed and the loop runs in one of the modes.
  [[nodiscard]] RunLoopTimer AddTimer(RunLoopModes modes, Duration delay, Block block);
  // True on the thread that drives this loop. The first call that drives the
  // loop (Run, RunModal, RunPending, RunUntilIdle) makes its caller that
  // thread; a unit test may therefore run a loop on a thread of its own.
  bool IsLoopThread() const;

  // ---- Loop thread only.

  // Runs in the default mode until Stop. Never returns in normal operation.
  void Run();
  // Runs a nested loop in the modal-panel mode until StopModal, and returns
  // the code given to it.
  int RunModal();
  // Ends the innermost modal loop with the code; nothing when none runs.
  void StopModal(int code);
  // The mode of the innermost loop running on this thread; the default mode
  // when none runs.
  RunLoopMode CurrentMode() const;
  // Without blocking: one pass over the work that is ready in the current
  // mode. True when anything ran.
  bool RunPending();
  // Without blocking: passes until nothing is ready in the current mode
  // (timers not yet due do not count).
  void RunUntilIdle();

  // For the window layer of this folder.
  detail::RunLoopCore& core() { return *core_; }

 private:
  explicit RunLoop(std::shared_ptr<detail::RunLoopCore> core);
  std::shared_ptr<detail::RunLoopCore> core_;
};

// Makes RunLoop::Main() answer the given loop while the object lives, so that
// code written against the main loop can be tested on a headless one.
class ScopedMainRunLoopForTesting {
 public:
  explicit ScopedMainRunLoopForTesting(RunLoop& loop);
  ~ScopedMainRunLoopForTesting();
  ScopedMainRunLoopForTesting(const ScopedMainRunLoopForTesting&) = delete;
  ScopedMainRunLoopForTesting& operator=(const ScopedMainRunLoopForTesting&) = delete;

 private:
  RunLoop* previous_;
};

}  // namespace qv::platform
