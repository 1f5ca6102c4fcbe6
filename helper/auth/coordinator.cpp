/*
 * Keeps per-environment rate state, only for "DEV" and "PROD", under one mutex. Each call prunes
 * timestamps older than their window before deciding. Admission allows at most 20 within 60 s and
 * 4 active at once. Failures counted within 10 minutes trigger a 60 s cooldown at the 20th, during
 * which runProofForEnvironment refuses to run the proof.
 */
#include "helper/auth/coordinator.h"

#include "helper/auth/monotonic.h"

#include <algorithm>

QVD4D2Coordinator::QVD4D2Coordinator(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&QVMonotonicMillis)) {
  states_.emplace("DEV", QVD4D2RateState{});
  states_.emplace("PROD", QVD4D2RateState{});
}

QVD4D2RateState* QVD4D2Coordinator::find(const std::string& environment) {
  auto it = states_.find(environment);
  return it == states_.end() ? nullptr : &it->second;
}

void QVD4D2Coordinator::prune(QVD4D2RateState& state, std::uint64_t now) {
  // A reading from the future (clock stepped) is kept rather than aged out.
  auto expired = [now](std::uint64_t window) {
    // Example: with a 60000 ms window, a stamp at 1000 is pruned once now reaches 61000.
    return [now, window](std::uint64_t t) { return t <= now && now - t >= window; };
  };
  std::erase_if(state.admissions, expired(kAdmissionWindowMs));
  std::erase_if(state.failures, expired(kFailureWindowMs));
  if (state.cooldownUntil != 0 && now >= state.cooldownUntil) {
    state.cooldownUntil = 0;
    // The end of a cooldown also forgets the failures, so counting starts again from zero.
    state.failures.clear();
  }
}

void QVD4D2Coordinator::countFailure(QVD4D2RateState& state, std::uint64_t now) {
  state.failures.push_back(now);
  // Example: a 20th failure at now 5000 sets cooldownUntil to 65000. The list is emptied, so the
  // next cooldown needs 20 new failures.
  if (state.failures.size() == kMaxFailures) {
    state.cooldownUntil = now + kCooldownMs;
    state.failures.clear();
  }
}

std::string QVD4D2Coordinator::admitEnvironment(const std::string& environment) {
  std::lock_guard guard(lock_);
  QVD4D2RateState* state = find(environment);
  if (state == nullptr) return "INVALID_ENVIRONMENT";
  const std::uint64_t now = clock_();
  prune(*state, now);
  // The rate check comes first, and a refused attempt is not recorded, so it does not use up the
  // window.
  if (state->admissions.size() >= kMaxAdmissions) return "ADMISSION_RATE_LIMITED";
  if (state->active >= kMaxActive) return "MAX_CONCURRENT";
  state->admissions.push_back(now);
  state->active += 1;
  return "ADMITTED";
}

void QVD4D2Coordinator::releaseEnvironment(const std::string& environment) {
  std::lock_guard guard(lock_);
  QVD4D2RateState* state = find(environment);
  // Clamped at zero, so an extra release cannot wrap the counter.
  if (state != nullptr && state->active > 0) state->active -= 1;
}

bool QVD4D2Coordinator::authCooldownForEnvironment(const std::string& environment) {
  std::lock_guard guard(lock_);
  QVD4D2RateState* state = find(environment);
  // An unknown environment reads as being in cooldown.
  if (state == nullptr) return true;
  const std::uint64_t now = clock_();
  prune(*state, now);
  return state->cooldownUntil != 0 && now < state->cooldownUntil;
}

void QVD4D2Coordinator::recordAuthFailureForEnvironment(const std::string& environment) {
  std::lock_guard guard(lock_);
  QVD4D2RateState* state = find(environment);
  if (state == nullptr) return;
  const std::uint64_t now = clock_();
  prune(*state, now);
  countFailure(*state, now);
}

std::string QVD4D2Coordinator::runProofForEnvironment(const std::string& environment,
                                                      const Verify& verify, bool& counted) {
  // Reset before any early return, so refusals report an uncounted attempt.
  counted = false;
  std::lock_guard guard(lock_);
  QVD4D2RateState* state = find(environment);
  if (state == nullptr || !verify) return "INTERNAL_HELPER_ERROR";
  const std::uint64_t now = clock_();
  prune(*state, now);
  if (state->cooldownUntil != 0 && now < state->cooldownUntil) return "LOCAL_AUTH_RATE_LIMITED";
  bool localCounted = false;
  // verify runs while the lock is held, so proofs for all environments are serialized. It must not
  // call back into this coordinator, because std::mutex is not recursive.
  std::string answer = verify(now, localCounted);
  counted = localCounted;
  // Only a counted LOCAL_AUTH_FAILED adds a failure; other answers leave the count alone.
  if (localCounted && answer == "LOCAL_AUTH_FAILED") countFailure(*state, now);
  return answer.empty() ? "INTERNAL_HELPER_ERROR" : answer;
}

std::uint64_t QVD4D2Coordinator::activeConnectionsForEnvironment(const std::string& environment) {
  std::lock_guard guard(lock_);
  QVD4D2RateState* state = find(environment);
  return state == nullptr ? 0 : state->active;
}
