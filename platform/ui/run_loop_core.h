// Inside of the run loop, shared by the loop and the window layer of this
// folder. Not for use elsewhere.
#pragma once

#include "platform/dispatch/dispatch.h"
#include "platform/ui/run_loop.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qv::platform::detail {

// What a backend adds to the loop: a way to sleep until there is something
// to do, to be woken from another thread, and its own events.
class LoopBackend {
 public:
  virtual ~LoopBackend() = default;
  // Loop thread. Blocks until Wake (also one that came before this call and
  // has not yet been consumed), the deadline (real time), or a native event
  // was handled.
  virtual void Wait(std::optional<TimePoint> deadline) = 0;
  // Any thread.
  virtual void Wake() = 0;
  // Loop thread. Handles native events that are ready, without blocking.
  // True when any was handled.
  virtual bool DispatchPending() = 0;
};

class WindowSystem;

std::unique_ptr<LoopBackend> MakeGtkLoopBackend();
std::unique_ptr<LoopBackend> MakeHeadlessLoopBackend();

struct RunLoopCore {
  RunLoopCore(RunLoopBackend kind, std::unique_ptr<LoopBackend> backend, ManualClock* clock);
  ~RunLoopCore();

  TimePoint Now() const;
  void Enqueue(bool main_queue, RunLoopModes modes, Block block);
  void Wake() { backend->Wake(); }
  // Makes the caller the loop thread, or aborts when another thread is.
  void BindLoopThread();
  bool IsLoopThread() const { return owner.load() == std::this_thread::get_id(); }
  RunLoopMode CurrentMode() const { return modes.empty() ? RunLoopMode::Default : modes.back(); }

  // Runs the loop in the mode until stop answers true.
  void RunIn(RunLoopMode mode, const std::function<bool()>& stop);
  // One pass over the work ready in the mode; true when anything ran.
  bool Pass(RunLoopMode mode, const std::function<bool()>& stop);
  std::optional<TimePoint> NextDeadline(RunLoopMode mode) const;

  class MainQueueAdapter final : public Queue {
   public:
    explicit MainQueueAdapter(RunLoopCore& core) : core_(core) {}
    void Async(Block block) override;

   private:
    RunLoopCore& core_;
  };

  struct Item {
    std::uint64_t seq;
    bool main_queue;
    RunLoopModes modes;
    Block block;
  };
  struct TimerEntry {
    TimePoint deadline;
    RunLoopModes modes;
    Block block;
  };
  struct ModalSession {
    bool stopped = false;
    int code = 0;
  };

  const RunLoopBackend kind;
  const std::unique_ptr<LoopBackend> backend;
  ManualClock* const clock;
  ManualClock::ObserverID clock_observer = 0;
  MainQueueAdapter main_queue{*this};
  const std::unique_ptr<WindowSystem> window_system;

  // Shared with other threads, under mutex.
  mutable std::mutex mutex;
  std::deque<Item> items;
  std::uint64_t next_seq = 1;
  std::map<std::uint64_t, TimerEntry> timers;
  std::uint64_t next_timer = 1;
  std::atomic<std::thread::id> owner{};
  std::atomic<bool> stop_requested{false};

  // Loop thread only.
  std::vector<RunLoopMode> modes;
  std::vector<ModalSession*> modal;
  bool main_queue_busy = false;
};

}  // namespace qv::platform::detail
