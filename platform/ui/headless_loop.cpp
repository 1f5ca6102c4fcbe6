// The headless backend sleeps on a condition variable; it has no events of
// its own.
#include "platform/ui/run_loop_core.h"

#include <condition_variable>

namespace qv::platform::detail {
namespace {

class HeadlessLoopBackend final : public LoopBackend {
 public:
  void Wait(std::optional<TimePoint> deadline) override {
    std::unique_lock lock(mutex_);
    auto woken = [this] { return woken_; };
    if (deadline) {
      woken_changed_.wait_until(lock, *deadline, woken);
    } else {
      woken_changed_.wait(lock, woken);
    }
    woken_ = false;
  }

  void Wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    woken_changed_.notify_one();
  }

  bool DispatchPending() override { return false; }

 private:
  std::mutex mutex_;
  std::condition_variable woken_changed_;
  bool woken_ = false;
};

}  // namespace

std::unique_ptr<LoopBackend> MakeHeadlessLoopBackend() {
  return std::make_unique<HeadlessLoopBackend>();
}

}  // namespace qv::platform::detail
