// Process-wide limiter of panel connections and of failed local-auth proofs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct QVD4D2RateState {
  std::uint64_t active = 0;
  std::deque<std::uint64_t> admissions;
  std::deque<std::uint64_t> failures;
  std::uint64_t cooldownUntil = 0;
};

class QVD4D2Coordinator {
 public:
  using Clock = std::function<std::uint64_t()>;
  // Receives the coordinator's clock reading and reports through the flag
  // whether its failure counts; returns an answer code (empty: none).
  using Verify = std::function<std::string(std::uint64_t now, bool& counted)>;

  static constexpr std::uint64_t kAdmissionWindowMs = 60000;
  static constexpr std::size_t kMaxAdmissions = 20;
  static constexpr std::uint64_t kMaxActive = 4;
  static constexpr std::uint64_t kFailureWindowMs = 600000;
  static constexpr std::size_t kMaxFailures = 20;
  static constexpr std::uint64_t kCooldownMs = 60000;

  // No clock: the monotonic clock of the process.
  explicit QVD4D2Coordinator(Clock clock = nullptr);

  std::string admitEnvironment(const std::string& environment);
  void releaseEnvironment(const std::string& environment);
  bool authCooldownForEnvironment(const std::string& environment);
  void recordAuthFailureForEnvironment(const std::string& environment);
  std::string runProofForEnvironment(const std::string& environment, const Verify& verify,
                                     bool& counted);
  std::uint64_t activeConnectionsForEnvironment(const std::string& environment);

  const Clock& clock() const { return clock_; }

 private:
  static void prune(QVD4D2RateState& state, std::uint64_t now);
  static void countFailure(QVD4D2RateState& state, std::uint64_t now);
  QVD4D2RateState* find(const std::string& environment);

  Clock clock_;
  std::mutex lock_;
  std::map<std::string, QVD4D2RateState> states_;  // guarded by lock_
};
