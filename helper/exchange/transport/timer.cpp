#include "helper/exchange/transport/timer.h"

#include "platform/dispatch/dispatch.h"

#include <utility>

namespace qv::exchange {
namespace {

// One-shot timers of the dispatch layer on the utility global queue. The 10 ms leeway
// is what the exchange timers could tolerate; the dispatch layer fires on time anyway.
class DispatchTimerService final : public TimerService {
 public:
  std::unique_ptr<Timer> after(std::chrono::nanoseconds delay,
                               std::function<void()> handler) override {
    return std::make_unique<Armed>(platform::Timer::Start(
        platform::GlobalQueue(platform::QualityOfService::Utility),
        std::chrono::duration_cast<platform::Duration>(delay), std::chrono::milliseconds(10),
        std::move(handler)));
  }

 private:
  class Armed final : public Timer {
   public:
    explicit Armed(platform::Timer timer) : timer_(std::move(timer)) {}

   private:
    platform::Timer timer_;  // cancels on destruction
  };
};

}  // namespace

std::shared_ptr<TimerService> SystemTimerService() {
  // Deliberately never destroyed: exchanges still finishing at exit may use it.
  static auto* const service =
      new std::shared_ptr<DispatchTimerService>(std::make_shared<DispatchTimerService>());
  return *service;
}

}  // namespace qv::exchange
