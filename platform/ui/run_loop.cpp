/*
 * Implements the run loop on a shared RunLoopCore: a mutex-guarded list of blocks numbered in
 * submission order, a map of timers by id, stacks of running modes and modal sessions, and the id
 * of the thread that owns the loop. Any thread may enqueue blocks, add timers or stop the loop;
 * each of these wakes the backend. On the loop thread RunIn repeats backend dispatch, a Pass over
 * due timers and eligible blocks, and a backend Wait until the next timer deadline. RunLoopTimer
 * holds only a weak_ptr and an id, so a handle that outlives its loop does nothing.
 */
#include "platform/ui/run_loop.h"

#include "platform/ui/run_loop_core.h"
#include "platform/ui/window_system.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qv::platform {
namespace detail {
namespace {

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "qv run loop: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

constexpr RunLoopModes kAllModes = RunLoopMode::Default | RunLoopMode::ModalPanel;

}  // namespace

RunLoopCore::RunLoopCore(RunLoopBackend kind_in, std::unique_ptr<LoopBackend> backend_in,
                         ManualClock* clock_in)
    : kind(kind_in),
      backend(std::move(backend_in)),
      clock(clock_in),
      window_system(std::make_unique<WindowSystem>(kind_in)) {
  // A loop on a manual clock sleeps without a deadline; an advance of the
  // clock wakes it to look at its timers.
  if (clock != nullptr) clock_observer = clock->Observe([this] { Wake(); });
}

// Unregisters so an advance of the clock never calls Wake on a destroyed core.
RunLoopCore::~RunLoopCore() {
  if (clock != nullptr) clock->Forget(clock_observer);
}

TimePoint RunLoopCore::Now() const { return clock != nullptr ? clock->Now() : Clock::now(); }

// The sequence number is taken under the same lock as the push, so the list stays in submission
// order; Wake runs after the lock is released.
void RunLoopCore::Enqueue(bool main_queue_block, RunLoopModes block_modes, Block block) {
  {
    std::lock_guard lock(mutex);
    items.push_back(Item{next_seq++, main_queue_block, block_modes, std::move(block)});
  }
  Wake();
}

// Main-queue blocks are flagged so that Pass judges them by main_queue_busy rather than by their
// modes.
void RunLoopCore::MainQueueAdapter::Async(Block block) {
  core_.Enqueue(true, kAllModes, std::move(block));
}

void RunLoopCore::BindLoopThread() {
  auto self = std::this_thread::get_id();
  std::thread::id unbound{};
  // On failure unbound holds the current owner: an unowned loop binds the caller, the owner
  // passes, and any other thread aborts.
  if (owner.compare_exchange_strong(unbound, self)) return;
  if (unbound != self) Fatal("driven from a thread other than its loop thread");
}

bool RunLoopCore::Pass(RunLoopMode mode, const std::function<bool()>& stop) {
  bool ran = false;
  // Read once: a timer whose deadline passes during this pass waits for the next pass.
  const TimePoint now = Now();
  // Timers first, earliest deadline first, only those due when the pass began.
  for (;;) {
    Block block;
    {
      std::lock_guard lock(mutex);
      auto due = timers.end();
      for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->second.deadline <= now && it->second.modes.Contains(mode) &&
            (due == timers.end() || it->second.deadline < due->second.deadline)) {
          due = it;
        }
      }
      if (due == timers.end()) break;
      // Taken out and erased under the lock before it runs, so it fires once and IsValid is
      // already false while it runs.
      block = std::move(due->second.block);
      timers.erase(due);
    }
    block();
    ran = true;
    // Checked after every block, so a block that calls StopModal ends its loop before more work
    // runs.
    if (stop()) return true;
  }
  // Then the blocks submitted before the pass began, in submission order; one
  // submitted by a block of this pass waits for the next, so a block that
  // resubmits itself cannot starve the rest.
  std::uint64_t limit;
  {
    std::lock_guard lock(mutex);
    limit = next_seq;
  }
  for (;;) {
    Block block;
    bool from_main_queue = false;
    {
      std::lock_guard lock(mutex);
      auto it = items.begin();
      for (; it != items.end() && it->seq < limit; ++it) {
        // A busy main queue skips its blocks but not later perform-blocks: while a main-queue
        // block sits in RunModal, the nested modal-panel pass still runs modal-panel
        // perform-blocks but no second main-queue block.
        bool eligible = it->main_queue ? !main_queue_busy : it->modes.Contains(mode);
        if (eligible) break;
      }
      if (it == items.end() || it->seq >= limit) break;
      block = std::move(it->block);
      from_main_queue = it->main_queue;
      items.erase(it);
      // Marked under the same lock as the removal, so no other pass can take a second main-queue
      // block in between.
      if (from_main_queue) main_queue_busy = true;
    }
    // Clears the busy flag when the block returns or throws.
    struct MainQueueRelease {
      RunLoopCore* core;
      ~MainQueueRelease() {
        if (core == nullptr) return;
        std::lock_guard lock(core->mutex);
        core->main_queue_busy = false;
      }
    } release{from_main_queue ? this : nullptr};
    block();
    ran = true;
    if (stop()) return true;
  }
  return ran;
}

std::optional<TimePoint> RunLoopCore::NextDeadline(RunLoopMode mode) const {
  // A manual clock gives no deadline; its observer wakes the loop when it advances.
  if (clock != nullptr) return std::nullopt;
  std::lock_guard lock(mutex);
  std::optional<TimePoint> next;
  for (const auto& [id, timer] : timers) {
    if (timer.modes.Contains(mode) && (!next || timer.deadline < *next)) next = timer.deadline;
  }
  return next;
}

void RunLoopCore::RunIn(RunLoopMode mode, const std::function<bool()>& stop) {
  BindLoopThread();
  modes.push_back(mode);
  struct PopMode {
    std::vector<RunLoopMode>& modes;
    ~PopMode() { modes.pop_back(); }
  } pop{modes};
  while (!stop()) {
    backend->DispatchPending();
    if (stop()) break;
    // After any work the loop looks again without sleeping, since that work may have queued more.
    if (Pass(mode, stop)) continue;
    if (stop()) break;
    backend->Wait(NextDeadline(mode));
  }
}

}  // namespace detail

// ---- RunLoopTimer ------------------------------------------------------------

RunLoopTimer::RunLoopTimer(std::weak_ptr<detail::RunLoopCore> loop, std::uint64_t id)
    : loop_(std::move(loop)), id_(id) {}

RunLoopTimer::~RunLoopTimer() { Invalidate(); }

// The moved-from handle keeps id 0 and an empty weak_ptr, so its destructor erases nothing.
RunLoopTimer::RunLoopTimer(RunLoopTimer&& other) noexcept
    : loop_(std::move(other.loop_)), id_(std::exchange(other.id_, 0)) {}

RunLoopTimer& RunLoopTimer::operator=(RunLoopTimer&& other) noexcept {
  if (this != &other) {
    // Drops this handle's own timer before taking over the other's.
    Invalidate();
    loop_ = std::move(other.loop_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void RunLoopTimer::Invalidate() {
  if (auto core = loop_.lock()) {
    // Checked whether or not the timer has fired yet, so that a caller on the
    // wrong thread is caught every time and not only when it loses the race.
    const std::thread::id owner = core->owner.load();
    // Before any thread has driven the loop, owner is empty and every thread may invalidate.
    if (owner != std::thread::id{} && owner != std::this_thread::get_id()) {
      detail::Fatal("timer invalidated off its loop thread");
    }
    std::lock_guard lock(core->mutex);
    core->timers.erase(id_);
  }
  loop_.reset();
  id_ = 0;
}

bool RunLoopTimer::IsValid() const {
  auto core = loop_.lock();
  if (!core) return false;
  std::lock_guard lock(core->mutex);
  return core->timers.count(id_) != 0;
}

// ---- RunLoop -----------------------------------------------------------------

namespace {
std::atomic<RunLoop*> g_main_override{nullptr};
}

RunLoop::RunLoop(std::shared_ptr<detail::RunLoopCore> core) : core_(std::move(core)) {}

RunLoop::~RunLoop() = default;

std::unique_ptr<RunLoop> RunLoop::Create(RunLoopBackend backend, ManualClock* clock) {
  auto loop_backend = backend == RunLoopBackend::Gtk ? detail::MakeGtkLoopBackend()
                                                     : detail::MakeHeadlessLoopBackend();
  auto core = std::make_shared<detail::RunLoopCore>(backend, std::move(loop_backend), clock);
  return std::unique_ptr<RunLoop>(new RunLoop(std::move(core)));
}

RunLoop& RunLoop::Main() {
  if (RunLoop* loop = g_main_override.load()) return *loop;
  // Kept for the life of the process: other threads may post to it until the
  // very end.
  static RunLoop* main = Create(RunLoopBackend::Gtk).release();
  return *main;
}

RunLoopBackend RunLoop::Backend() const { return core_->kind; }

Queue& RunLoop::MainQueue() { return core_->main_queue; }

void RunLoop::PerformBlock(RunLoopModes modes, Block block) {
  core_->Enqueue(false, modes, std::move(block));
}

void RunLoop::WakeUp() { core_->Wake(); }

void RunLoop::Stop() {
  // Only Run's stop function reads this flag, so a modal loop inside Run keeps running until its
  // own StopModal.
  core_->stop_requested.store(true);
  core_->Wake();
}

RunLoopTimer RunLoop::AddTimer(RunLoopModes modes, Duration delay, Block block) {
  std::uint64_t id;
  {
    std::lock_guard lock(core_->mutex);
    id = core_->next_timer++;
    core_->timers.emplace(id, detail::RunLoopCore::TimerEntry{core_->Now() + delay, modes,
                                                              std::move(block)});
  }
  // A waiting loop has to shorten its sleep to the new deadline.
  core_->Wake();
  return RunLoopTimer(core_, id);
}

bool RunLoop::IsLoopThread() const { return core_->IsLoopThread(); }

void RunLoop::Run() {
  core_->RunIn(RunLoopMode::Default, [this] { return core_->stop_requested.load(); });
  // Cleared after return, so a later Run does not end at once.
  core_->stop_requested.store(false);
}

int RunLoop::RunModal() {
  // The session lives on this stack frame; PopSession removes its pointer before it goes out of
  // scope.
  detail::RunLoopCore::ModalSession session;
  core_->BindLoopThread();
  core_->modal.push_back(&session);
  struct PopSession {
    std::vector<detail::RunLoopCore::ModalSession*>& modal;
    ~PopSession() { modal.pop_back(); }
  } pop{core_->modal};
  core_->RunIn(RunLoopMode::ModalPanel, [&session] { return session.stopped; });
  return session.code;
}

void RunLoop::StopModal(int code) {
  core_->BindLoopThread();
  if (core_->modal.empty()) return;
  auto* session = core_->modal.back();
  if (session->stopped) return;  // the first stop decides the code
  session->stopped = true;
  session->code = code;
}

RunLoopMode RunLoop::CurrentMode() const { return core_->CurrentMode(); }

bool RunLoop::RunPending() {
  core_->BindLoopThread();
  bool native = core_->backend->DispatchPending();
  // Never stops early, so one call runs every timer due at its start and every eligible block
  // submitted before it.
  bool ran = core_->Pass(core_->CurrentMode(), [] { return false; });
  return native || ran;
}

void RunLoop::RunUntilIdle() {
  while (RunPending()) {
  }
}

ScopedMainRunLoopForTesting::ScopedMainRunLoopForTesting(RunLoop& loop)
    : previous_(g_main_override.exchange(&loop)) {}

ScopedMainRunLoopForTesting::~ScopedMainRunLoopForTesting() {
  g_main_override.store(previous_);
}

}  // namespace qv::platform
