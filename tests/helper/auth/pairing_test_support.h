// A scriptable stand-in for the authorization window and a coordinator over a
// temporary keychain and a clock the test moves by hand.
#pragma once

#include "helper/auth/pairing_coordinator.h"
#include "helper/auth/pairing_presence.h"

#include "tests/helper/auth/auth_test_support.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

class FakePresence : public QVPairingPresence {
 public:
  enum class Show { kVisible, kNotVisible, kNever };

  struct Presentation {
    std::string code;  // display form
    double timeout = 0;
    std::optional<std::string> language;
    std::function<void(const std::string&)> result;
    std::thread::id thread;  // the thread that asked for it
  };

  // What presentCode does after recording the call: `beforePresented` runs
  // first (the test may move the clock or end the window there), then the
  // presented callback as `show` says.
  Show show = Show::kVisible;
  std::function<void()> beforePresented;
  // Runs inside pairingCodeConfirmed, under the coordinator's lock, as the
  // window would later on its own thread.
  std::function<void()> onConfirmed;
  // Runs inside cancel.
  std::function<void()> onCancel;
  bool language = true;

  void presentCode(const std::string& displayCode, double timeoutSeconds,
                   const std::optional<std::string>& lang, std::function<void(bool)> presented,
                   std::function<void(const std::string&)> result) override {
    {
      std::lock_guard guard(mutex_);
      presentations_.push_back(
          {displayCode, timeoutSeconds, lang, std::move(result), std::this_thread::get_id()});
    }
    if (beforePresented) beforePresented();
    if (show == Show::kVisible) presented(true);
    if (show == Show::kNotVisible) presented(false);
  }
  bool offersLanguage() const override { return language; }
  void cancel() override {
    ++cancels;
    if (onCancel) onCancel();
  }
  void pairingCodeConfirmed() override {
    ++confirmations;
    if (onConfirmed) onConfirmed();
  }

  // Ends the latest presentation with `result`, as the window would.
  void finish(const std::string& result) {
    std::function<void(const std::string&)> callback;
    {
      std::lock_guard guard(mutex_);
      if (presentations_.empty()) return;
      callback = presentations_.back().result;
    }
    callback(result);
  }
  std::size_t count() const {
    std::lock_guard guard(mutex_);
    return presentations_.size();
  }
  Presentation last() const {
    std::lock_guard guard(mutex_);
    return presentations_.empty() ? Presentation{} : presentations_.back();
  }

  // The latest presentation asked for by the calling thread.
  Presentation lastOfThisThread() const {
    std::lock_guard guard(mutex_);
    for (auto it = presentations_.rbegin(); it != presentations_.rend(); ++it) {
      if (it->thread == std::this_thread::get_id()) return *it;
    }
    return {};
  }

  std::size_t countOfThisThread() const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(std::count_if(
        presentations_.begin(), presentations_.end(),
        [](const Presentation& p) { return p.thread == std::this_thread::get_id(); }));
  }

  std::atomic<int> cancels{0};
  std::atomic<int> confirmations{0};

 private:
  mutable std::mutex mutex_;
  std::vector<Presentation> presentations_;
};

// The stored form of a display code.
inline std::string Stored(const std::string& display) {
  return display.size() == 9 ? display.substr(0, 4) + display.substr(5) : display;
}

class PairingFixture : public StoreFixture {
 protected:
  std::atomic<std::uint64_t> now{1'000'000};
  std::atomic<std::uint64_t> wall{1'700'000'000};
  std::shared_ptr<FakePresence> presence = std::make_shared<FakePresence>();
  std::shared_ptr<QVPairingCoordinator> coordinator = QVPairingCoordinator::Make(
      presence, [this] { return now.load(); }, &store, [this] { return wall.load(); });

  QVAnswer Begin(const std::string& connection = "c1",
                 const std::optional<std::string>& language = std::nullopt,
                 std::function<void()> dismissed = nullptr, const std::string& session = "s1") {
    return coordinator->beginEnvironment("DEV", connection, session, "r-" + connection, language,
                                         std::move(dismissed));
  }
  // The default probe finds the panel alive once and gone afterwards, so a
  // confirm that nothing decides ends after one wait instead of hanging.
  static std::function<bool()> AliveOnce() {
    return [probes = 0]() mutable { return ++probes > 1; };
  }
  QVAnswer Confirm(const std::string& code, const std::string& connection = "c1",
                   std::function<bool()> disconnected = AliveOnce(),
                   std::function<bool()> codeConfirmed = nullptr,
                   const std::string& session = "s1") {
    return coordinator->confirmEnvironment("DEV", connection, session, code,
                                           std::move(disconnected), std::move(codeConfirmed));
  }
  std::string ShownCode() const { return Stored(presence->last().code); }
};

}  // namespace qv::testing
