/*
 * Keeps each generic-password item as one file in a per-user folder, with every access serialized
 * by a flock on the folder's lock file. Each of copyMatching, add, update and remove checks the
 * name and data bounds, asks the test hook, walks to the folder with OpenFolder, and then takes a
 * FolderLock: shared for reading, exclusive for writing. A blocked lock wait is ended by a
 * LockWaitAlarm. Reads decode the file with ReadItem. Writes encode the whole file in a Secret,
 * write it to a randomly named temporary file and rename that over the item's name. Removal
 * unlinks the item and then syncs the folder.
 */
#include "platform/keychain/keychain.h"

#include "platform/crypto/crypto.h"
#include "platform/posix/scoped_fd.h"
#include "platform/random/random.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace qv::platform {
namespace {

using qv::foundation::Secret;

// Only the delivery matters: with this handler installed, the signal interrupts flock with EINTR
// instead of taking the default action of a real-time signal, which ends the process.
void IgnoreLockWaitSignal(int) {}

// The handler is installed once per process, without SA_RESTART: the signal's
// only purpose is to make a blocked flock return EINTR.
[[nodiscard]] bool LockWaitHandlerInstalled() {
  // A function-local static is initialized once even when several threads get here together, so a
  // failed sigaction is cached and never retried.
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = IgnoreLockWaitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return ::sigaction(FileKeychain::LockWaitSignal(), &action, nullptr) == 0;
  }();
  return installed;
}

// Ends a blocking flock of the calling thread once the wait bound has passed.
// A timer of this thread sends it the lock-wait signal at the bound and then
// again at short intervals, for the case where a signal arrives between the
// check of the time and the thread's entry into flock. The signal is unblocked
// in this thread while the alarm lives; the timer is gone before the mask is
// restored, so no signal of it outlives the wait.
class LockWaitAlarm {
 public:
  LockWaitAlarm() = default;
  LockWaitAlarm(const LockWaitAlarm&) = delete;
  LockWaitAlarm& operator=(const LockWaitAlarm&) = delete;
  // Each undo step runs only if Arm got that far, so an Arm that fails halfway is still unwound
  // correctly.
  ~LockWaitAlarm() {
    if (created_) (void)::timer_delete(timer_);
    if (unblocked_) (void)::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }

  // Unblocks the signal for this thread, creates a timer that targets this thread alone, and arms
  // it. It returns false on the first failure and leaves the cleanup to the destructor.
  [[nodiscard]] bool Arm(std::chrono::milliseconds wait) {
    if (!LockWaitHandlerInstalled()) return false;
    const int signal = FileKeychain::LockWaitSignal();
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    if (::pthread_sigmask(SIG_UNBLOCK, &only, &saved_) != 0) return false;
    unblocked_ = true;
    struct sigevent event {};
    // SIGEV_THREAD_ID sends the signal to the thread `_tid` names, so it interrupts this thread's
    // flock rather than some other thread of the process.
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal;
    event._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return false;
    created_ = true;
    // The deadline is taken with the same monotonic clock as the timer, so Expired agrees with the
    // timer's first firing.
    deadline_ = std::chrono::steady_clock::now() + wait;
    struct itimerspec spec {};
    // An all-zero it_value would disarm the timer, so a wait below 1 ms is raised to 1 ms. With a
    // 2000 ms wait, the signals come at 2000, 2020, 2040 ms and so on.
    spec.it_value = Timespec(std::max(wait, std::chrono::milliseconds(1)));
    spec.it_interval = Timespec(kRepeat);
    return ::timer_settime(timer_, 0, &spec, nullptr) == 0;
  }

  // Both this clock and the timer's are CLOCK_MONOTONIC.
  [[nodiscard]] bool Expired() const { return std::chrono::steady_clock::now() >= deadline_; }

 private:
  // The re-send period after the bound. A signal that lands just before the thread enters flock is
  // followed by another one 20 ms later.
  static constexpr std::chrono::milliseconds kRepeat{20};

  // Splits milliseconds into whole seconds and nanoseconds: 2500 ms gives tv_sec 2 and tv_nsec
  // 500000000.
  static struct timespec Timespec(std::chrono::milliseconds ms) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ms.count() / 1000);
    ts.tv_nsec = static_cast<long>((ms.count() % 1000) * 1000000);
    return ts;
  }

  // created_ and unblocked_ record which steps of Arm succeeded. saved_ is the thread's signal
  // mask from before Arm.
  timer_t timer_{};
  bool created_ = false;
  bool unblocked_ = false;
  sigset_t saved_{};
  std::chrono::steady_clock::time_point deadline_{};
};

// Holds a flock on the folder's lock file for as long as it lives; the lock
// goes with the descriptor.
class FolderLock {
 public:
  // Opens or creates the lock file, refuses one that is not a regular file of this user, and then
  // tries to lock it. Only on success does `out` receive the descriptor, and with it the lock. On
  // any failure `out` is left as it was.
  [[nodiscard]] static KeychainStatus Take(int dirfd, bool exclusive,
                                           std::chrono::milliseconds wait, FolderLock* out) {
    const std::string name(FileKeychain::kLockFileName);
    // O_NOFOLLOW makes a symbolic link at the name fail with ELOOP, which is reported as
    // kNotAvailable below.
    ScopedFD fd(::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return errno == ELOOP ? KeychainStatus::kNotAvailable : KeychainStatus::kIO;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return KeychainStatus::kIO;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return KeychainStatus::kNotAvailable;
    const int operation = exclusive ? LOCK_EX : LOCK_SH;
    int rc;
    // A non-blocking attempt comes first, so an uncontended lock costs no timer and no change to
    // the signal mask.
    do {
      rc = ::flock(fd.get(), operation | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno != EWOULDBLOCK) return KeychainStatus::kIO;
      // A zero or negative wait allows one attempt only.
      if (wait <= std::chrono::milliseconds::zero()) return KeychainStatus::kBusy;
      LockWaitAlarm alarm;
      if (!alarm.Arm(wait)) return KeychainStatus::kIO;
      while (::flock(fd.get(), operation) != 0) {
        if (errno != EINTR) return KeychainStatus::kIO;
        // Another signal of the process may end the flock early; only the
        // bound ends the wait.
        if (alarm.Expired()) return KeychainStatus::kBusy;
      }
    }
    out->fd_ = std::move(fd);
    return KeychainStatus::kSuccess;
  }

 private:
  ScopedFD fd_;
};

constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'V', 'K', 'C'};
constexpr std::uint8_t kFileVersion = 1;
constexpr std::string_view kTempPrefix = ".tmp-";

// Both bounds are inclusive. 1024 fits the 16-bit length fields of the item file.
bool NamesInBounds(std::string_view service, std::string_view account) {
  return service.size() <= kKeychainMaxNameLength && account.size() <= kKeychainMaxNameLength;
}

// The encoded size: magic 4, version 1, then a 2-byte length before each name, then a 4-byte data
// length. For service "ab", account "c" and 10 data bytes: 4+1+2+2+2+1+4+10 = 26.
std::size_t FileSize(std::size_t service, std::size_t account, std::size_t data) {
  return kMagic.size() + 1 + 2 + service + 2 + account + 4 + data;
}

// Walks from the home folder down to the item folder without following links,
// creating what is missing when asked. The two folders of our own must belong
// to this user and be writable by nobody else.
[[nodiscard]] KeychainStatus OpenFolder(const std::string& home, bool create, ScopedFD* out) {
  // The empty home from ForCurrentUser's fallback ends here.
  if (home.empty() || home.front() != '/') return KeychainStatus::kNotAvailable;
  ScopedFD dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return KeychainStatus::kNotAvailable;
  static constexpr std::array<const char*, 4> kParts = {".local", "share", "qv-talvern",
                                                        "keychain"};
  for (std::size_t i = 0; i < kParts.size(); ++i) {
    // Only "qv-talvern" and "keychain" are checked for owner and mode. ".local" and "share" are
    // taken as found.
    const bool ours = i >= 2;
    const char* name = kParts[i];
    ScopedFD next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT) {
      if (!create) return KeychainStatus::kItemNotFound;
      // EEXIST means another process made the folder between the failed open and mkdirat. The
      // reopen below then picks up that folder.
      if (::mkdirat(dir.get(), name, 0700) != 0 && errno != EEXIST) return KeychainStatus::kIO;
      next.reset(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // A folder we just made gets exactly 0700 whatever the umask.
      if (next.valid() && ours && ::fchmod(next.get(), 0700) != 0) return KeychainStatus::kIO;
    }
    if (!next.valid()) {
      // ENOTDIR means something other than a directory sits at the name.
      return (errno == ELOOP || errno == ENOTDIR) ? KeychainStatus::kNotAvailable
                                                  : KeychainStatus::kIO;
    }
    if (ours) {
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) return KeychainStatus::kIO;
      // 022 is the group and other write bits: a folder of mode 0775 gives 020 and is refused.
      if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        return KeychainStatus::kNotAvailable;
      }
    }
    dir = std::move(next);
  }
  *out = std::move(dir);
  return KeychainStatus::kSuccess;
}

// Writes everything by looping over partial writes and retrying writes interrupted by a signal.
[[nodiscard]] bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads and checks one item file; on success `data` holds the item's bytes.
[[nodiscard]] KeychainStatus ReadItem(int dirfd, const std::string& fileName,
                                      std::string_view service, std::string_view account,
                                      Secret* data) {
  // O_NONBLOCK keeps the open from waiting on a FIFO placed at the name.
  ScopedFD fd(::openat(dirfd, fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return KeychainStatus::kItemNotFound;
    return errno == ELOOP ? KeychainStatus::kNotAvailable : KeychainStatus::kIO;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return KeychainStatus::kIO;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_nlink != 1) {
    return KeychainStatus::kNotAvailable;
  }
  const std::size_t expectedMin = FileSize(service.size(), account.size(), 0);
  // For service "ab" and account "c", the size must lie between 16 and 16 + 65536 bytes.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < expectedMin ||
      static_cast<std::uint64_t>(st.st_size) > expectedMin + kKeychainMaxDataLength) {
    return KeychainStatus::kDecode;
  }
  Secret file(static_cast<std::uint64_t>(st.st_size));
  std::size_t done = 0;
  while (done < file.size()) {
    const ssize_t n = ::read(fd.get(), file.mutableData() + done, file.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return KeychainStatus::kIO;
    // The file shrank after fstat.
    if (n == 0) return KeychainStatus::kDecode;  // shorter than it said
    done += static_cast<std::size_t>(n);
  }
  const std::uint8_t* p = file.data();
  const std::uint8_t* end = p + file.size();
  auto u16 = [](const std::uint8_t* q) { return static_cast<std::size_t>((q[0] << 8) | q[1]); };
  // The size check guarantees at least 13 bytes, so the magic and version bytes are there to read.
  if (!std::equal(kMagic.begin(), kMagic.end(), p) || p[4] != kFileVersion) {
    return KeychainStatus::kDecode;
  }
  p += kMagic.size() + 1;
  for (std::string_view expected : {service, account}) {
    if (end - p < 2 || u16(p) != expected.size()) return KeychainStatus::kDecode;
    p += 2;
    if (static_cast<std::size_t>(end - p) < expected.size() ||
        std::memcmp(p, expected.data(), expected.size()) != 0) {
      return KeychainStatus::kDecode;
    }
    p += expected.size();
  }
  if (end - p < 4) return KeychainStatus::kDecode;
  // Big-endian: bytes 0 and 1 are shifted into the high half, and u16 reads bytes 2 and 3.
  const std::size_t length = (static_cast<std::size_t>(p[0]) << 24) |
                             (static_cast<std::size_t>(p[1]) << 16) | (u16(p + 2));
  p += 4;
  // The data must fill exactly the rest of the file; trailing or missing bytes fail.
  if (static_cast<std::size_t>(end - p) != length) return KeychainStatus::kDecode;
  if (data != nullptr) *data = Secret(p, length);
  return KeychainStatus::kSuccess;
}

// A writer that died between creating its temporary file and renaming it left
// that file behind; under the exclusive lock no live writer owns one.
void RemoveStaleTemporaries(int dirfd) {
  const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with(kTempPrefix)) stale.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const auto& name : stale) (void)::unlinkat(dirfd, name.c_str(), 0);
}

}  // namespace

// Touches nothing on disk; a bad home shows up only when an operation runs.
FileKeychain::FileKeychain(std::string home, std::shared_ptr<KeychainTestHooks> hooks,
                           std::chrono::milliseconds lockWait)
    : home_(std::move(home)), hooks_(std::move(hooks)), lockWait_(lockWait) {}

// glibc keeps the first real-time signals for itself; SIGRTMIN already counts
// them out. Nothing else in the helper uses this one.
int FileKeychain::LockWaitSignal() { return SIGRTMIN + 3; }

std::unique_ptr<FileKeychain> FileKeychain::ForCurrentUser() {
  const char* home = std::getenv("HOME");
  // A relative or empty $HOME is passed over.
  if (home != nullptr && home[0] == '/') return std::make_unique<FileKeychain>(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A failed lookup, including one whose entry does not fit the 16 KiB buffer, falls through to
  // the empty home.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return std::make_unique<FileKeychain>(found->pw_dir);
  }
  // Every operation then reports kNotAvailable.
  return std::make_unique<FileKeychain>(std::string());
}

// The hash input is the service length as 4 big-endian bytes, then the service, then the account.
// ("ab","c") hashes 00 00 00 02 a b c, while ("a","bc") hashes 00 00 00 01 a b c.
std::string FileKeychain::ItemFileName(std::string_view service, std::string_view account) {
  // The service's length keeps ("ab","c") and ("a","bc") apart.
  std::vector<std::uint8_t> input;
  input.reserve(4 + service.size() + account.size());
  const auto n = static_cast<std::uint32_t>(service.size());
  for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(n >> shift));
  input.insert(input.end(), service.begin(), service.end());
  input.insert(input.end(), account.begin(), account.end());
  return HexEncode(SHA256(input));
}

KeychainStatus FileKeychain::copyMatching(std::string_view service, std::string_view account,
                                          Secret* data) {
  // Cleared first, so every failure leaves `data` empty.
  if (data != nullptr) *data = Secret();
  if (!NamesInBounds(service, account)) return KeychainStatus::kParam;
  if (hooks_ && hooks_->beforeOperation) {
    const KeychainStatus forced = hooks_->beforeOperation(KeychainOperation::kCopyMatching);
    if (forced != KeychainStatus::kSuccess) return forced;
  }
  ScopedFD dir;
  if (KeychainStatus s = OpenFolder(home_, false, &dir); s != KeychainStatus::kSuccess) return s;
  // The shared lock lets readers run together but never alongside a writer's rename.
  FolderLock lock;
  if (KeychainStatus s = FolderLock::Take(dir.get(), false, lockWait_, &lock); s != KeychainStatus::kSuccess) {
    return s;
  }
  // Read into a local Secret, so `data` is filled only on success.
  Secret found;
  const KeychainStatus s = ReadItem(dir.get(), ItemFileName(service, account), service, account,
                                    &found);
  if (s == KeychainStatus::kSuccess && data != nullptr) *data = std::move(found);
  return s;
}

KeychainStatus FileKeychain::add(std::string_view service, std::string_view account,
                                 std::span<const std::uint8_t> data) {
  return write(KeychainOperation::kAdd, service, account, data);
}

KeychainStatus FileKeychain::update(std::string_view service, std::string_view account,
                                    std::span<const std::uint8_t> data) {
  return write(KeychainOperation::kUpdate, service, account, data);
}

// The existence check and the rename both run under the exclusive lock, so no other user of the
// lock can add or remove the item in between. Only add creates the folder. An update with no
// folder gets kItemNotFound from OpenFolder.
KeychainStatus FileKeychain::write(KeychainOperation op, std::string_view service,
                                   std::string_view account, std::span<const std::uint8_t> data) {
  if (!NamesInBounds(service, account) || data.size() > kKeychainMaxDataLength) {
    return KeychainStatus::kParam;
  }
  if (hooks_ && hooks_->beforeOperation) {
    const KeychainStatus forced = hooks_->beforeOperation(op);
    if (forced != KeychainStatus::kSuccess) return forced;
  }
  const bool adding = op == KeychainOperation::kAdd;
  ScopedFD dir;
  if (KeychainStatus s = OpenFolder(home_, adding, &dir); s != KeychainStatus::kSuccess) return s;
  FolderLock lock;
  if (KeychainStatus s = FolderLock::Take(dir.get(), true, lockWait_, &lock); s != KeychainStatus::kSuccess) {
    return s;
  }
  RemoveStaleTemporaries(dir.get());

  const std::string fileName = ItemFileName(service, account);
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW counts a link at the item's name as an existing item without following it.
  const bool exists = ::fstatat(dir.get(), fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return KeychainStatus::kIO;
  if (adding && exists) return KeychainStatus::kDuplicateItem;
  if (!adding && !exists) return KeychainStatus::kItemNotFound;

  // The whole file is built in a wiping buffer first: it carries the secret.
  Secret content(FileSize(service.size(), account.size(), data.size()));
  std::uint8_t* p = content.mutableData();
  p = std::copy(kMagic.begin(), kMagic.end(), p);
  *p++ = kFileVersion;
  // Each name length goes in as two big-endian bytes. The bound of 1024 keeps it within 16 bits.
  for (std::string_view name : {service, account}) {
    *p++ = static_cast<std::uint8_t>(name.size() >> 8);
    *p++ = static_cast<std::uint8_t>(name.size());
    p = std::copy(name.begin(), name.end(), p);
  }
  const auto length = static_cast<std::uint32_t>(data.size());
  for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<std::uint8_t>(length >> shift);
  if (!data.empty()) std::copy(data.begin(), data.end(), p);

  // 12 random bytes become a 24-digit hex name. O_EXCL below refuses to open any file already
  // there.
  std::array<std::uint8_t, 12> random{};
  if (!RandomBytes(random)) return KeychainStatus::kIO;
  const std::string tempName = std::string(kTempPrefix) + HexEncode(random);
  ScopedFD temp(::openat(dir.get(), tempName.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!temp.valid()) return KeychainStatus::kIO;
  // fchmod sets exactly 0600 whatever the umask. fsync puts the contents on disk before the rename
  // can make them the item.
  bool ok = ::fchmod(temp.get(), 0600) == 0 && WriteAll(temp.get(), content.data(), content.size()) &&
            ::fsync(temp.get()) == 0;
  if (ok && hooks_ && hooks_->afterTemporaryWritten) ok = hooks_->afterTemporaryWritten();
  // The temporary file is closed before it is renamed.
  temp.reset();
  // On update the rename replaces the old item in one step. On add, the lock guarantees no item
  // exists yet.
  if (ok) ok = ::renameat(dir.get(), tempName.c_str(), dir.get(), fileName.c_str()) == 0;
  if (!ok) {
    (void)::unlinkat(dir.get(), tempName.c_str(), 0);
    return KeychainStatus::kIO;
  }
  // The rename is durable only once the folder itself is on disk.
  if (::fsync(dir.get()) != 0) return KeychainStatus::kIO;
  return KeychainStatus::kSuccess;
}

// Takes the exclusive lock like a write. A missing folder or a missing file both report
// kItemNotFound, and the folder is synced so the removal is durable.
KeychainStatus FileKeychain::remove(std::string_view service, std::string_view account) {
  if (!NamesInBounds(service, account)) return KeychainStatus::kParam;
  if (hooks_ && hooks_->beforeOperation) {
    const KeychainStatus forced = hooks_->beforeOperation(KeychainOperation::kDelete);
    if (forced != KeychainStatus::kSuccess) return forced;
  }
  ScopedFD dir;
  if (KeychainStatus s = OpenFolder(home_, false, &dir); s != KeychainStatus::kSuccess) return s;
  FolderLock lock;
  if (KeychainStatus s = FolderLock::Take(dir.get(), true, lockWait_, &lock); s != KeychainStatus::kSuccess) {
    return s;
  }
  const std::string fileName = ItemFileName(service, account);
  if (::unlinkat(dir.get(), fileName.c_str(), 0) != 0) {
    return errno == ENOENT ? KeychainStatus::kItemNotFound : KeychainStatus::kIO;
  }
  if (::fsync(dir.get()) != 0) return KeychainStatus::kIO;
  return KeychainStatus::kSuccess;
}

}  // namespace qv::platform
