#include "platform/dispatch/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

namespace qv::platform {
namespace {

// A pool thread that has had nothing to do for this long leaves the pool, so a
// burst of work does not leave threads behind for the life of the process.
constexpr std::chrono::seconds kIdleThreadLifetime{30};

// How soon a timer whose queue had no thread for its block tries again.
constexpr std::chrono::milliseconds kResubmitDelay{100};

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "qv dispatch: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

// ---- ConcurrentQueue ------------------------------------------------------

ConcurrentQueue::ConcurrentQueue(std::string label)
    : ConcurrentQueue(std::move(label),
                      [](std::function<void()> work) { return std::thread(std::move(work)); }) {}

ConcurrentQueue::ConcurrentQueue(std::string label, ThreadStarter start)
    : label_(std::move(label)), start_(std::move(start)) {}

ConcurrentQueue::~ConcurrentQueue() {
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Workers leave only once the queue is empty; joining them outside the lock
  // lets them finish the blocks already submitted.
  {
    std::unique_lock lock(mutex_);
    workers.swap(workers_);
    retired.swap(retired_);
  }
  for (auto& [id, thread] : workers) thread.join();
  JoinRetired(retired);
}

void ConcurrentQueue::Async(Block block) {
  std::vector<std::thread> retired;
  std::exception_ptr no_thread;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) Fatal("block submitted to a queue being destroyed");
    blocks_.push_back(std::move(block));
    if (blocks_.size() > idle_) {
      // Every idle thread is spoken for, so this block needs a thread of its
      // own. Without one it is taken back: a busy thread might get to it only
      // after a block that never ends, and a later thread would run it after
      // its submitter was told it failed.
      std::thread thread;
      try {
        thread = start_([this] { Work(); });
      } catch (...) {
        block = std::move(blocks_.back());  // its captures are freed outside the lock
        blocks_.pop_back();
        no_thread = std::current_exception();
      }
      if (!no_thread) {
        auto id = thread.get_id();
        workers_.emplace(id, std::move(thread));
      }
    } else {
      wake_.notify_one();
    }
    retired.swap(retired_);
  }
  JoinRetired(retired);
  if (no_thread) std::rethrow_exception(no_thread);
}

void ConcurrentQueue::JoinRetired(std::vector<std::thread>& retired) {
  for (auto& thread : retired) thread.join();
  retired.clear();
}

void ConcurrentQueue::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (blocks_.empty()) {
      if (stopping_) return;
      ++idle_;
      bool woke = wake_.wait_for(lock, kIdleThreadLifetime,
                                 [this] { return !blocks_.empty() || stopping_; });
      --idle_;
      if (!woke) {
        // Hand our own handle to the next submitter (or the destructor) to
        // join; a thread cannot join itself.
        auto self = workers_.find(std::this_thread::get_id());
        if (self != workers_.end()) {
          retired_.push_back(std::move(self->second));
          workers_.erase(self);
        }
        return;
      }
      continue;
    }
    Block block = std::move(blocks_.front());
    blocks_.pop_front();
    lock.unlock();
    block();
    block = nullptr;  // release captures outside the lock
    lock.lock();
  }
}

ConcurrentQueue& GlobalQueue(QualityOfService qos) {
  // Never destroyed: their blocks (the accept loop) may run until the process
  // ends, and a destructor at exit would wait for them forever.
  static auto* user_initiated = new ConcurrentQueue("global.user-initiated");
  static auto* utility = new ConcurrentQueue("global.utility");
  return qos == QualityOfService::UserInitiated ? *user_initiated : *utility;
}

// ---- SerialQueue -----------------------------------------------------------

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), thread_([this] { Work(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SerialQueue::Async(Block block) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) Fatal("block submitted to a queue being destroyed");
    blocks_.push_back(std::move(block));
  }
  wake_.notify_one();
}

void SerialQueue::Sync(const Block& block) {
  if (std::this_thread::get_id() == thread_.get_id()) {
    Fatal("Sync called from a block of the same serial queue");
  }
  Semaphore done;
  Async([&] {
    block();
    done.Signal();
  });
  done.Wait();
}

void SerialQueue::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !blocks_.empty() || stopping_; });
    if (blocks_.empty()) return;  // stopping, and nothing left to run
    Block block = std::move(blocks_.front());
    blocks_.pop_front();
    lock.unlock();
    block();
    block = nullptr;
    lock.lock();
  }
}

// ---- Semaphore -------------------------------------------------------------

Semaphore::Semaphore(long initial) : value_(initial) {}

void Semaphore::Signal() {
  // Notifying under the lock: a waiter that takes this signal may destroy the
  // semaphore as soon as it returns, which it cannot do before we let go.
  std::lock_guard lock(mutex_);
  ++value_;
  signalled_.notify_one();
}

void Semaphore::Wait() {
  std::unique_lock lock(mutex_);
  signalled_.wait(lock, [this] { return value_ > 0; });
  --value_;
}

bool Semaphore::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!signalled_.wait_for(lock, timeout, [this] { return value_ > 0; })) return false;
  --value_;
  return true;
}

// ---- ManualClock -----------------------------------------------------------

ManualClock::ManualClock() : now_(TimePoint{} + std::chrono::hours(1)) {}

TimePoint ManualClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::Advance(Duration by) {
  std::lock_guard advancing(advancing_);
  std::vector<std::function<void()>> observers;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    for (auto& [id, observer] : observers_) observers.push_back(observer);
  }
  for (auto& observer : observers) observer();
}

ManualClock::ObserverID ManualClock::Observe(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  ObserverID id = next_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void ManualClock::Forget(ObserverID id) {
  // Waiting for a running advance means the observer is never called once
  // Forget has returned, so its owner may go away.
  std::lock_guard advancing(advancing_);
  std::lock_guard lock(mutex_);
  observers_.erase(id);
}

// ---- TimerService ----------------------------------------------------------

TimerService::TimerService() : manual_(nullptr), thread_([this] { Work(); }) {}

TimerService::TimerService(ManualClock& clock) : manual_(&clock) {
  observer_ = clock.Observe([this] {
    std::lock_guard lock(mutex_);
    FireDue(manual_->Now());
  });
}

TimerService::~TimerService() {
  if (manual_ != nullptr) {
    manual_->Forget(observer_);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_one();
  thread_.join();
}

TimePoint TimerService::Now() const {
  return manual_ != nullptr ? manual_->Now() : Clock::now();
}

std::weak_ptr<TimerService::Entry> TimerService::Schedule(Queue& queue, Duration delay,
                                                          Block block) {
  if (delay < Duration::zero()) delay = Duration::zero();
  auto entry = std::make_shared<Entry>(Entry{Now() + delay, &queue, std::move(block)});
  std::weak_ptr<Entry> handle = entry;
  bool earliest;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.emplace(entry->deadline, std::move(entry));
    earliest = it == entries_.begin();
    // A zero delay on a manual clock has already come due.
    if (manual_ != nullptr) FireDue(manual_->Now());
  }
  if (earliest && manual_ == nullptr) changed_.notify_one();
  return handle;
}

void TimerService::Cancel(const std::weak_ptr<Entry>& handle) {
  std::lock_guard lock(mutex_);
  auto entry = handle.lock();
  if (!entry) return;  // fired or cancelled already
  auto [first, last] = entries_.equal_range(entry->deadline);
  for (auto it = first; it != last; ++it) {
    if (it->second == entry) {
      entries_.erase(it);
      return;
    }
  }
}

void TimerService::FireDue(TimePoint now) {
  // Submitting under the lock is what makes Cancel final: once it has the
  // lock, the block is either already on its queue or never will be.
  while (!entries_.empty() && entries_.begin()->first <= now) {
    auto entry = std::move(entries_.begin()->second);
    entries_.erase(entries_.begin());
    // The submitted block shares the entry rather than taking its block, so a
    // refused submission leaves the block here to try again.
    try {
      entry->queue->Async([entry] { entry->block(); });
    } catch (const std::system_error&) {
      // The queue could start no thread for it (out of threads for now).
      // Letting this escape would end the timer thread and the process;
      // dropping the block would lose it for good, and a timeout that never
      // fires leaves its owner waiting forever. So it comes due again
      // shortly, still cancellable, until a thread can be had.
      entry->deadline = now + kResubmitDelay;
      entries_.emplace(entry->deadline, std::move(entry));
    }
  }
}

void TimerService::Work() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (entries_.empty()) {
      changed_.wait(lock);
    } else {
      // A copy: a Cancel while we wait may free the entry that holds the deadline.
      const TimePoint deadline = entries_.begin()->first;
      changed_.wait_until(lock, deadline);
    }
    FireDue(Clock::now());
  }
}

TimerService& DefaultTimerService() {
  // Never destroyed, like the global queues whose blocks may start timers.
  static auto* service = new TimerService();
  return *service;
}

// ---- Timer -----------------------------------------------------------------

Timer::Timer(TimerService& service, std::weak_ptr<TimerService::Entry> entry)
    : service_(&service), entry_(std::move(entry)) {}

Timer Timer::Start(Queue& queue, Duration delay, Duration /*leeway*/, Block block,
                   TimerService& service) {
  return Timer(service, service.Schedule(queue, delay, std::move(block)));
}

Timer::~Timer() { Cancel(); }

Timer::Timer(Timer&& other) noexcept
    : service_(std::exchange(other.service_, nullptr)), entry_(std::move(other.entry_)) {}

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Cancel();
    service_ = std::exchange(other.service_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void Timer::Cancel() {
  if (service_ != nullptr) service_->Cancel(entry_);
  service_ = nullptr;
  entry_.reset();
}

void After(Queue& queue, Duration delay, Block block, TimerService& service) {
  (void)service.Schedule(queue, delay, std::move(block));
}

}  // namespace qv::platform
