// A staging store for scheduler and router tests: scripted outcomes per action,
// a binding the test can change, and a hold that keeps an operation running
// until the test lets it go (no sleeping, no timing).
#pragma once

#include "helper/downloads/failure.h"
#include "helper/downloads/jobs/jobs.h"
#include "platform/crypto/crypto.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::downloads::test {

struct Outcome {
  nlohmann::json result;
  std::string failure;  // raised instead of answering when not empty
};

struct FakeStore {
  std::mutex mutex;
  std::condition_variable changed;
  std::string binding = std::string(64, 'a');
  std::string contextFailure;
  std::map<std::string, std::deque<Outcome>> script;  // action -> next outcomes
  bool hold = false;
  int started = 0;
  std::vector<std::string> calls;  // "action:value" in the order they ran
  std::function<void()> during;    // when set, each operation runs it before it answers
  // When set, the context comes from the lease's callbacks as the real store's does.
  std::optional<QVInstallerStoreCallbacks> callbacks;

  void Script(const std::string& action, Outcome outcome) {
    std::lock_guard guard(mutex);
    script[action].push_back(std::move(outcome));
  }
  void SetBinding(std::string value) {
    std::lock_guard guard(mutex);
    binding = std::move(value);
  }
  void Hold() {
    std::lock_guard guard(mutex);
    hold = true;
  }
  void Release() {
    std::lock_guard guard(mutex);
    hold = false;
    changed.notify_all();
  }
  void WaitStarted(int n) {
    std::unique_lock guard(mutex);
    changed.wait(guard, [&] { return started >= n; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard guard(mutex);
    return calls;
  }
};

class FakeCore final : public QVInstallerDownloadCore {
 public:
  explicit FakeCore(std::shared_ptr<FakeStore> store) : store_(std::move(store)) {}

  nlohmann::json context() override {
    std::optional<QVInstallerStoreCallbacks> callbacks;
    {
      std::lock_guard guard(store_->mutex);
      if (!store_->contextFailure.empty()) throw Failure(store_->contextFailure);
      callbacks = store_->callbacks;
    }
    if (!callbacks) return nlohmann::json{{"fake", true}};
    if (callbacks->cancelled()) throw Failure("DOWNLOAD_CANCELLED");
    return callbacks->snapshot();
  }

  std::string binding(const nlohmann::json& context) override {
    std::lock_guard guard(store_->mutex);
    if (!store_->callbacks) return store_->binding;
    return qv::platform::HexEncode(qv::platform::SHA256(qv::platform::AsBytes(context.dump() + store_->binding)));
  }

  nlohmann::json download(const nlohmann::json& payload) override { return Run("download", payload); }
  nlohmann::json reconcile(const nlohmann::json& payload) override { return Run("reconcile", payload); }
  nlohmann::json reveal(const nlohmann::json& payload) override { return Run("reveal", payload); }

 private:
  nlohmann::json Run(const std::string& action, const nlohmann::json& payload) {
    Outcome outcome{nlohmann::json{{"status", "VERIFIED"}}, {}};
    std::optional<QVInstallerStoreCallbacks> callbacks;
    std::function<void()> during;
    {
      std::unique_lock guard(store_->mutex);
      store_->calls.push_back(action + ":" + payload.begin()->get<std::string>());
      ++store_->started;
      store_->changed.notify_all();
      store_->changed.wait(guard, [&] { return !store_->hold; });
      if (auto& next = store_->script[action]; !next.empty()) {
        outcome = next.front();
        next.pop_front();
      }
      callbacks = store_->callbacks;
      during = store_->during;
    }
    // A transfer that sees its lease cancelled ends unconfirmed, as the client's does.
    if (callbacks && callbacks->cancelled()) throw Failure("DOWNLOAD_UNCONFIRMED");
    if (during) during();
    if (!outcome.failure.empty()) throw Failure(outcome.failure);
    return outcome.result;
  }

  std::shared_ptr<FakeStore> store_;
};

}  // namespace qv::downloads::test
