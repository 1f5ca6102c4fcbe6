// Generic-password items addressed by service and account, kept per user in a
// private folder under the user's home. Result codes have the values the rest
// of the system already expects from a keychain: 0 success, -25300 no such
// item, -25299 the item exists, other negative codes for every other failure.
// Nothing here ever logs.
#pragma once

#include "base/secret.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qv::platform {

enum class KeychainStatus : std::int32_t {
  kSuccess = 0,
  kItemNotFound = -25300,
  kDuplicateItem = -25299,
  kParam = -50,            // service, account or data out of bounds
  kIO = -36,               // a file operation failed
  kNotAvailable = -25291,  // no safe folder: no home, a link, a foreign owner, loose modes
  kDecode = -26275,        // an item file that is not one of ours
  kBusy = -25308,          // another process kept the folder's lock for the whole wait
};

[[nodiscard]] constexpr std::int32_t Code(KeychainStatus status) {
  return static_cast<std::int32_t>(status);
}

enum class KeychainOperation { kCopyMatching, kAdd, kUpdate, kDelete };

// Limits checked before anything is read or allocated.
inline constexpr std::size_t kKeychainMaxNameLength = 1024;
inline constexpr std::size_t kKeychainMaxDataLength = 64 * 1024;

class Keychain {
 public:
  virtual ~Keychain() = default;
  // On success `data` (when given) holds the item's bytes; otherwise it is left empty.
  [[nodiscard]] virtual KeychainStatus copyMatching(std::string_view service,
                                                    std::string_view account,
                                                    qv::foundation::Secret* data) = 0;
  [[nodiscard]] virtual KeychainStatus add(std::string_view service, std::string_view account,
                                           std::span<const std::uint8_t> data) = 0;
  [[nodiscard]] virtual KeychainStatus update(std::string_view service, std::string_view account,
                                              std::span<const std::uint8_t> data) = 0;
  [[nodiscard]] virtual KeychainStatus remove(std::string_view service,
                                              std::string_view account) = 0;
};

// Lets tests make the file keychain fail at chosen points. Production code
// never installs one.
struct KeychainTestHooks {
  // Asked before an operation touches the disk; a status other than kSuccess is
  // returned as the operation's result.
  std::function<KeychainStatus(KeychainOperation)> beforeOperation;
  // Called once the temporary file of a write is complete and flushed, before it
  // replaces the item; returning false abandons the write as a failure.
  std::function<bool()> afterTemporaryWritten;
};

// One file of mode 0600 per item in a folder of mode 0700:
// <home>/.local/share/qv-talvern/keychain/<64 hex digits of SHA-256 over service and account>.
//
// Every operation holds a flock on the folder's file ".lock" (shared to read,
// exclusive to write). Another process of the user may hold it for as long as
// it likes, so an operation waits at most `lockWait` for it and then fails
// with kBusy: callers hold locks of their own around these calls and must get
// an answer they can pass on. The wait blocks in flock and is ended by a timer
// of the waiting thread that sends it LockWaitSignal(), whose handler does
// nothing; the process leaves that signal to this layer.
class FileKeychain final : public Keychain {
 public:
  static constexpr std::chrono::milliseconds kDefaultLockWait{2000};
  // The real-time signal that ends a wait for the folder's lock.
  static int LockWaitSignal();

  // The folder under `home`; nothing is created until the first operation.
  explicit FileKeychain(std::string home, std::shared_ptr<KeychainTestHooks> hooks = nullptr,
                        std::chrono::milliseconds lockWait = kDefaultLockWait);
  // The keychain of the user running this process ($HOME, else the password database).
  static std::unique_ptr<FileKeychain> ForCurrentUser();

  [[nodiscard]] KeychainStatus copyMatching(std::string_view service, std::string_view account,
                                            qv::foundation::Secret* data) override;
  [[nodiscard]] KeychainStatus add(std::string_view service, std::string_view account,
                                   std::span<const std::uint8_t> data) override;
  [[nodiscard]] KeychainStatus update(std::string_view service, std::string_view account,
                                      std::span<const std::uint8_t> data) override;
  [[nodiscard]] KeychainStatus remove(std::string_view service, std::string_view account) override;

  // Where the items live, relative to the home folder.
  static constexpr std::string_view kRelativeFolder = ".local/share/qv-talvern/keychain";
  // The item file's name inside the folder.
  static std::string ItemFileName(std::string_view service, std::string_view account);
  // The file whose flock guards the folder, inside it.
  static constexpr std::string_view kLockFileName = ".lock";

 private:
  [[nodiscard]] KeychainStatus write(KeychainOperation op, std::string_view service,
                                     std::string_view account, std::span<const std::uint8_t> data);

  std::string home_;
  std::shared_ptr<KeychainTestHooks> hooks_;
  std::chrono::milliseconds lockWait_;
};

}  // namespace qv::platform
