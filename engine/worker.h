// The job of the worker that runs as the console user: checks that it runs for the
// right user, then brings the user's plug-in to its current, intact state.
#pragma once

#include <string>

#include "engine/failure.h"

namespace qv::engine {

inline constexpr std::size_t kCandidateNotesKept = 32;
inline constexpr std::size_t kAgentReadLimit = 64 * 1024 * 1024;
inline constexpr double kAgentRunLimit = 120;

// The facts of the host selection as logged ("host-selection") and raised: nine
// keys, no path (bundles are named by the first 16 hex digits of their path's
// SHA-256). `selection` holds code, selected (path or null), version,
// verification_count and warnings.
[[nodiscard]] Facts QVHostSelectionFacts(const Facts& selection);
[[nodiscard]] std::string QVPathID(const std::string& path);

// The context's home is an absolute path ("worker-home"), and the process runs as
// the context's user, who is the console user and not root, with that home
// ("worker-user").
void QVWorkerUser(const Facts& context);

// The user worker's job; returns the result row's `result`.
[[nodiscard]] Facts QVWorker(const Facts& context, const std::string& assets);

}  // namespace qv::engine
