// The engine's only ways to touch files: a walk that refuses any path another user
// could influence, a whole-file read that refuses odd or changing files, SHA-256,
// a directory creator that trusts only the effective user's directories, and an
// atomic writer. Each raises QVStageFailure with its own code.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/failure.h"
#include "platform/posix/scoped_fd.h"

namespace qv::engine {

// Bytes read or written; a string so that parsers take them without copying.
using Data = std::string;

inline constexpr std::size_t kLimitLauncherDigest = 128;
inline constexpr std::size_t kLimitAgent = 64 * 1024;
inline constexpr std::size_t kLimitCCX = 4 * 1024 * 1024;
inline constexpr std::size_t kLimitJSON = 8 * 1024 * 1024;
inline constexpr std::size_t kLimitHelper = 16 * 1024 * 1024;
inline constexpr std::size_t kLimitBackup = 32 * 1024 * 1024;
inline constexpr std::size_t kLimitCompare = 64 * 1024 * 1024;
inline constexpr std::size_t kHashRefused = 128 * 1024 * 1024;

// A fresh random (version 4) UUID in its upper-case 36-character form; nothing when
// no random bytes can be had, so that each caller raises its own failure.
[[nodiscard]] std::optional<std::string> QVRandomUUID();

[[nodiscard]] bool QVExists(const std::string& path);
// Nothing for a safe path; else the rejection facts (predicate first among them).
[[nodiscard]] std::optional<Facts> QVPathRejection(const std::string& path, uid_t expected);
[[nodiscard]] bool aclSafe(int fd, uid_t owner);
[[nodiscard]] bool QVSafeAncestors(const std::string& path, uid_t expected);

// A folder opened for listing, once the path walk judged it safe for `expected`,
// from the descriptor of the folder that holds it, never by its path text again;
// it must be the very folder the walk judged. `rejection` holds the walk's facts
// when it refused the path; otherwise `fd` is the folder, or is invalid with
// `error` set when the folder is missing, is no folder or cannot be opened.
struct QVSafeFolder {
  platform::ScopedFD fd;
  std::optional<Facts> rejection;
  int error = 0;
};
[[nodiscard]] QVSafeFolder QVOpenSafeFolder(const std::string& path, uid_t expected);
[[nodiscard]] Data QVRead(const std::string& path, std::size_t max, uid_t uid, bool owned);
[[nodiscard]] nlohmann::json QVJSON(const std::string& path, uid_t uid, bool owned);
[[nodiscard]] std::string QVSHA(std::string_view data);
void QVMkdir(const std::string& path, mode_t mode);
void QVWrite(const std::string& path, std::string_view data, mode_t mode);
void QVWriteJSON(const std::string& path, const nlohmann::json& dictionary);

// Tests only: called after every chunk that QVRead takes from a file, so that a
// test can change the file in the middle of a read. Empty in production.
void QVSetReadObserverForTesting(std::function<void()> observer);
// Tests only: called when the path walk of an owned QVRead or of QVOpenSafeFolder
// has passed, before anything is opened. Empty in production.
void QVSetWalkObserverForTesting(std::function<void()> observer);

}  // namespace qv::engine
