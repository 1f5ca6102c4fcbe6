#include "helper/exchange/transport/timer.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace qv::exchange {
namespace {

// A timer thread of our own. platform::Timer would do, with its handlers on the utility
// global queue, once its timer thread no longer waits on a deadline that lives inside
// an entry a concurrent Cancel frees.
class ThreadTimerService final : public TimerService {
 public:
  using Clock = std::chrono::steady_clock;

  std::unique_ptr<Timer> after(std::chrono::nanoseconds delay,
                               std::function<void()> handler) override {
    const Clock::time_point deadline = Clock::now() + delay;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      startThreadLocked();
      id = ++lastID_;
      const bool earliest = pending_.empty() || deadline < pending_.begin()->first.first;
      pending_.emplace(Key{deadline, id}, std::move(handler));
      if (earliest) wake_.notify_one();
    }
    return std::make_unique<Armed>(*this, Key{deadline, id});
  }

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  class Armed final : public Timer {
   public:
    Armed(ThreadTimerService& service, Key key) : service_(service), key_(key) {}
    ~Armed() override { service_.cancel(key_); }

   private:
    ThreadTimerService& service_;
    Key key_;
  };

  void cancel(const Key& key) {
    std::function<void()> dropped;  // destroyed outside the lock: it may own anything
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(key);
    if (found == pending_.end()) return;
    dropped = std::move(found->second);
    pending_.erase(found);
  }

  void startThreadLocked() {
    if (started_) return;
    started_ = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pending_.empty()) {
        wake_.wait(lock);
        continue;
      }
      // A copy: the entry may be cancelled, and freed, while this thread waits.
      const Clock::time_point deadline = pending_.begin()->first.first;
      if (Clock::now() < deadline) {
        wake_.wait_until(lock, deadline);
        continue;
      }
      std::function<void()> handler = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
      lock.unlock();
      handler();
      handler = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<Key, std::function<void()>> pending_;
  std::uint64_t lastID_ = 0;
  bool started_ = false;
};

}  // namespace

std::shared_ptr<TimerService> SystemTimerService() {
  // Deliberately never destroyed: its thread runs for the life of the process.
  static auto* const service = new std::shared_ptr<ThreadTimerService>(
      std::make_shared<ThreadTimerService>());
  return *service;
}

}  // namespace qv::exchange
