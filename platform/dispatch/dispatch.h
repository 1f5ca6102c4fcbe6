// Queues, semaphores and timers in the shape the helper's threads expect of
// libdispatch, built on std::thread. Nothing here polls: an idle queue, timer
// or semaphore waiter sleeps on a condition variable until there is work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::platform {

using Block = std::function<void()>;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// Anything that runs blocks submitted from any thread.
class Queue {
 public:
  virtual ~Queue() = default;
  // Throws std::system_error when no thread can be had for the block; the
  // block then never runs.
  virtual void Async(Block block) = 0;
};

// A queue that runs every block at once on a thread of its own pool. The pool
// grows whenever all its threads are busy, so a block that blocks for a long
// time (a connection, an accept loop) never holds back the next one; threads
// that stay idle for a while leave the pool.
class ConcurrentQueue final : public Queue {
 public:
  // Starts a pool thread that runs `work`; throws std::system_error when the
  // system has no thread to give.
  using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

  explicit ConcurrentQueue(std::string label);
  // Tests pass a starter that fails, to see what submitters are told.
  ConcurrentQueue(std::string label, ThreadStarter start);
  // Runs the blocks already submitted, then joins every thread.
  ~ConcurrentQueue() override;
  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  void Async(Block block) override;
  const std::string& Label() const { return label_; }

 private:
  void Work();
  void JoinRetired(std::vector<std::thread>& retired);

  const std::string label_;
  const ThreadStarter start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Block> blocks_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> retired_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

enum class QualityOfService { UserInitiated, Utility };

// The process-wide queue of a quality of service. It lives until the process
// ends (its blocks may run for the whole life of the process).
ConcurrentQueue& GlobalQueue(QualityOfService qos);

// Runs its blocks one at a time, in submission order, on a thread of its own.
class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label);
  // Runs the blocks already submitted, then joins the thread.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void Async(Block block) override;
  // Runs the block on the queue and returns when it has run. Calling it from
  // a block of the same queue would wait forever; that aborts instead.
  void Sync(const Block& block);
  const std::string& Label() const { return label_; }

 private:
  void Work();

  const std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Block> blocks_;
  bool stopping_ = false;
  std::thread thread_;
};

// Counting semaphore.
class Semaphore {
 public:
  explicit Semaphore(long initial = 0);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Signal();
  void Wait();
  // True when a signal was taken, false when the timeout passed first.
  [[nodiscard]] bool Wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  long value_;
};

// A clock that only moves when told to. Timers and run loops made with one
// fire exactly when a test advances it past their deadlines, without sleeping.
class ManualClock {
 public:
  ManualClock();
  TimePoint Now() const;
  // Moves the clock forward, then tells every observer.
  void Advance(Duration by);

  using ObserverID = std::uint64_t;
  ObserverID Observe(std::function<void()> observer);
  void Forget(ObserverID id);

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
  // Serialises advances so observers see them one at a time.
  std::mutex advancing_;
  std::map<ObserverID, std::function<void()>> observers_;
  ObserverID next_ = 1;
};

// Keeps the pending one-shot timers and submits each block to its queue when
// its deadline comes. The real-time service sleeps on a condition variable
// until the earliest deadline; a service on a ManualClock has no thread and
// fires from ManualClock::Advance.
class TimerService {
 public:
  TimerService();
  explicit TimerService(ManualClock& clock);
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  TimePoint Now() const;

 private:
  friend class Timer;
  friend void After(Queue&, Duration, Block, TimerService&);
  struct Entry {
    TimePoint deadline;
    Queue* queue;
    Block block;
  };
  using Entries = std::multimap<TimePoint, std::shared_ptr<Entry>>;

  std::weak_ptr<Entry> Schedule(Queue& queue, Duration delay, Block block);
  void Cancel(const std::weak_ptr<Entry>& entry);
  // Submits every block whose deadline has come; called with mutex_ held.
  void FireDue(TimePoint now);
  void Work();

  ManualClock* const manual_;
  ManualClock::ObserverID observer_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  Entries entries_;
  bool stopping_ = false;
  std::thread thread_;
};

// The process-wide real-time timer service; it lives until the process ends.
TimerService& DefaultTimerService();

// A one-shot timer. Its block is submitted to the queue once the delay has
// passed, as soon after the deadline as the timer thread wakes; a queue that
// has no thread for it gets it again a little later. The leeway (how late the
// caller can accept it) is not used: timers are never batched, so never held
// back. Destroying the handle cancels the timer. Once Cancel returns the
// block is never submitted (one already submitted still runs). The queue must
// outlive the timer.
class Timer {
 public:
  Timer() = default;
  static Timer Start(Queue& queue, Duration delay, Duration leeway, Block block,
                     TimerService& service = DefaultTimerService());
  ~Timer();
  Timer(Timer&& other) noexcept;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Cancel();

 private:
  Timer(TimerService& service, std::weak_ptr<TimerService::Entry> entry);
  TimerService* service_ = nullptr;
  std::weak_ptr<TimerService::Entry> entry_;
};

// Submits the block to the queue once the delay has passed. The queue must
// outlive the delay.
void After(Queue& queue, Duration delay, Block block,
           TimerService& service = DefaultTimerService());

}  // namespace qv::platform
