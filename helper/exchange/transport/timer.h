// One-shot timers whose handlers run on a thread of the timer service, never on the
// thread that armed them. The exchange code only sees this interface, so the timers can
// move onto another queue implementation, and tests can fire them by hand.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace qv::exchange {

// An armed timer; destroying it cancels it. A handler that has already begun to run is
// not waited for, so handlers must tolerate running just after a cancellation.
class Timer {
 public:
  virtual ~Timer() = default;
};

class TimerService {
 public:
  virtual ~TimerService() = default;
  // Starts a timer that runs `handler` once, `delay` from now, unless cancelled first.
  [[nodiscard]] virtual std::unique_ptr<Timer> after(std::chrono::nanoseconds delay,
                                                     std::function<void()> handler) = 0;
};

// The process-wide service: the dispatch layer's timers. It is
// never destroyed, so exchanges still finishing at exit can use it.
[[nodiscard]] std::shared_ptr<TimerService> SystemTimerService();

}  // namespace qv::exchange
