/*
 * Keeps the staging folder under the user's home. It is reached by opening each path component
 * without following links, guarded by an exclusive lock file, and written only through temporary
 * files renamed into place. lock() runs rootGuard() before taking the lock, and context() and
 * binding() tie records to the current snapshot. save() and load() move records as bytes, HashFD()
 * reads packages in blocks, and quota() and reclaim() make room by retiring whole release sets
 * through retire(). Names that KindOf does not recognise are never opened or counted.
 */
#include "helper/downloads/store/store.h"

#include "helper/downloads/store/internal.h"

#include "helper/downloads/failure.h"
#include "platform/crypto/crypto.h"
#include "platform/files/files.h"
#include "platform/random/random.h"
#include "platform/workspace/workspace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace qv::downloads {

using qv::platform::ScopedFD;

namespace {

// Directory opens refuse a symbolic link as the last component and anything that is not a folder.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t kHashBlock = 65536;
// The constructor refuses user IDs below this.
constexpr uid_t kFirstUserID = 501;

constexpr char kLockName[] = "broker.lock";
constexpr char kTemporaryPrefix[] = "write-";


}  // namespace

namespace detail {

// Example: LowerHex("0a", 2) is true, LowerHex("0A", 2) is false, and any other length is false.
bool LowerHex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool UUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Positions 8, 13, 18 and 23 hold the dashes of an 8-4-4-4-12 UUID. Every other position must
    // be 0-9 or upper-case A-F, so a lower-case UUID fails.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A fresh random (version 4) UUID in upper-case text; nothing when the system's
// generator fails.
std::optional<std::string> NewUUID() {
  std::array<std::uint8_t, 16> bytes{};
  if (!qv::platform::RandomBytes(bytes)) return std::nullopt;
  // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to 10, the marks of a
  // random UUID.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all, which UUIDText accepts.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0xF]);
  }
  return text;
}

}  // namespace detail

namespace {

using detail::LowerHex;
using detail::NewUUID;
using detail::kMaxListing;
using detail::kReadFlags;
using detail::kInstallationIDKey;
using detail::UUIDText;

// Owner, no group or other write, no ACL grant: the rule for every folder of the chain.
bool SafeFolder(int fd) {
  struct stat status {};
  // The 022 mask refuses group or other write permission; unlike Checked's exact 0700, read and
  // execute for others are allowed here.
  return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::getuid() &&
         (status.st_mode & 022) == 0 && ACLSafe(fd);
}

// Records in these states have no staged package yet. room ranks them ahead of finished ones when
// choosing what to give up.
const std::set<std::string>& UnfinishedStates() {
  static const std::set<std::string> states = {"PREPARED", "TICKET_DISPATCHED", "STREAM_DISPATCHED",
                                               "HTTP_REJECTED"};
  return states;
}

const std::set<std::string>& FinishedStates() {
  static const std::set<std::string> states = {"VERIFYING", "VERIFIED"};
  return states;
}

}  // namespace

std::optional<std::string> DefaultStagingRoot() {
  std::optional<std::string> home = qv::platform::files::HomeDirectory();
  if (!home) return std::nullopt;
  while (home->size() > 1 && home->back() == '/') home->pop_back();
  return (*home == "/" ? "" : *home) + "/" + kStagingPath;
}

EntryKind KindOf(std::string_view name) noexcept {
  if (name == kLockName) return EntryKind::kLock;
  // sizeof counts the terminating NUL, so subtracting 1 skips exactly the six characters of
  // "write-".
  if (name.starts_with(kTemporaryPrefix) && UUIDText(name.substr(sizeof(kTemporaryPrefix) - 1))) {
    return EntryKind::kTemporary;
  }
  // The five characters of ".json" are cut off, and the rest must be 64 lower-case hex digits, the
  // length of Digest's output.
  if (name.ends_with(".json") && LowerHex(name.substr(0, name.size() - 5), 64)) return EntryKind::kRecord;
  // Partials and packages share the 32-digit receipt id, so "<id>.part" and "<id>.pkg" belong to
  // the same download.
  if (name.ends_with(".part") && LowerHex(name.substr(0, name.size() - 5), 32)) return EntryKind::kPartial;
  if (name.ends_with(".pkg") && LowerHex(name.substr(0, name.size() - 4), 32)) return EntryKind::kPackage;
  return EntryKind::kForeign;
}

void Put(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    // An interrupted write is retried. A zero-byte write counts as failure, so the loop cannot
    // spin.
    if (wrote < 0 && errno == EINTR) continue;
    Need(wrote > 0, "STAGING_WRITE_FAILED");
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

std::string HashFD(int fd) {
  const struct stat first = Checked(fd, false, true);
  // The size comes from the checked status, and pread reads at explicit offsets, so the
  // descriptor's file position does not matter.
  Need(first.st_size >= 0 && static_cast<std::uint64_t>(first.st_size) <= kMaxPackageBytes, "SIZE_MISMATCH");
  const auto size = static_cast<std::uint64_t>(first.st_size);
  std::vector<std::uint8_t> block(kHashBlock);
  qv::platform::SHA256Stream sha;
  for (std::uint64_t offset = 0; offset < size;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashBlock, size - offset));
    const ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes before `size` is reached means the file shrank, and it raises instead of
    // hashing a short file.
    Need(got > 0, "STAGING_READ_FAILED");
    sha.update({block.data(), static_cast<std::size_t>(got)});
    offset += static_cast<std::uint64_t>(got);
  }
  const struct stat second = Checked(fd, false, true);
  // The status after hashing must equal the one before, so a file written, truncated or replaced
  // during the read raises FILE_CHANGED.
  Need(Same(first, second), "FILE_CHANGED");
  return qv::platform::HexEncode(sha.finish());
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    // This object's own lock is released before it takes over the other's descriptor.
    unlock();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

Lock::~Lock() { unlock(); }

void Lock::unlock() noexcept {
  if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

InstallerDownloads::InstallerDownloads(std::string root, Snapshot snapshot, Offer offer, Cancelled cancelled,
                                       std::shared_ptr<QVDownloadHTTP> http, Verifier verifier,
                                       StoreSurroundings surroundings) {
  // The real and effective user must be the same ordinary user, ID 501 or above, and every
  // required callable must be set.
  Need(::getuid() == ::geteuid() && ::getuid() >= kFirstUserID && snapshot && offer && cancelled && http &&
           verifier,
       "INVALID_PRIVATE_CONTEXT");
  root_ = std::move(root);
  snapshot_ = std::move(snapshot);
  offer_ = std::move(offer);
  cancelled_ = std::move(cancelled);
  http_ = std::move(http);
  verifier_ = std::move(verifier);
  surroundings_ = std::move(surroundings);
  // A missing clock or reveal hook gets a default. The retired hook may stay empty and is tested
  // before each use.
  if (!surroundings_.now) surroundings_.now = [] { return std::chrono::system_clock::now(); };
  if (!surroundings_.reveal) surroundings_.reveal = [](const std::string& path) { (void)qv::platform::workspace::RevealFile(path); };

  const std::optional<std::string> home = qv::platform::files::HomeDirectory();
  Need(home.has_value(), "UNSAFE_STAGING");
  home_ = *home;
  while (home_.size() > 1 && home_.back() == '/') home_.pop_back();
  // Example: home "/h/u" with root "/h/u/Lib/Q" leaves "Lib/Q", split into "Lib" and "Q". A root
  // equal to home, or outside it, fails the size or prefix test.
  const std::string prefix = home_ == "/" ? "/" : home_ + "/";
  Need(root_.size() > prefix.size() && root_.starts_with(prefix), "UNSAFE_STAGING");
  std::string_view rest(root_);
  rest.remove_prefix(prefix.size());
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    // An empty component from a doubled or trailing slash is refused, as is any "." or "..", so
    // the walk cannot leave home or skip a level.
    Need(!component.empty() && component != "." && component != "..", "UNSAFE_STAGING");
    components_.emplace_back(component);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The walk creates missing folders. The last one must then be exactly 0700, owned by the user
  // and ACL-safe, and it becomes dir_, the base for every later relative call.
  ScopedFD last = walk(/*create=*/true);
  (void)Checked(last.get(), true, true);
  dir_ = std::move(last);
}

// From the home directory down through the components, each opened without
// following links relative to its parent and checked before it is used.
ScopedFD InstallerDownloads::walk(bool create) const {
  // Home itself is opened without following a link; only the components below it must pass
  // SafeFolder.
  ScopedFD current(::open(home_.c_str(), kDirFlags));
  Need(current.valid(), "UNSAFE_STAGING");
  for (const std::string& component : components_) {
    // New folders are made with mode 0700. One that already exists goes through the same open and
    // SafeFolder check as a new one.
    if (create && ::mkdirat(current.get(), component.c_str(), 0700) != 0) {
      Need(errno == EEXIST, "UNSAFE_STAGING");  // an existing folder is used as it is
    }
    ScopedFD next(::openat(current.get(), component.c_str(), kDirFlags));
    Need(next.valid() && SafeFolder(next.get()), "UNSAFE_STAGING");
    current = std::move(next);  // closes the parent
  }
  return current;
}

void InstallerDownloads::rootGuard() const {
  // Three views must agree: the open descriptor, an lstat of the root path, and a fresh walk from
  // home. A rename, replacement or symbolic link anywhere on the path makes them differ and raises
  // UNSAFE_STAGING.
  const struct stat open = Checked(dir_.get(), true, true);
  struct stat atPath {};
  Need(::lstat(root_.c_str(), &atPath) == 0 && Same(open, atPath), "UNSAFE_STAGING");
  ScopedFD again = walk(/*create=*/false);
  struct stat walked {};
  Need(::fstat(again.get(), &walked) == 0 && Same(open, walked), "UNSAFE_STAGING");
}

Lock InstallerDownloads::lock() const {
  rootGuard();
  // The lock file is created on first use and must pass the same file rules as every other entry.
  ScopedFD fd(::openat(dir_.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  (void)Checked(fd.get(), false, true);
  // LOCK_NB makes a second caller fail at once with DOWNLOAD_BUSY instead of waiting.
  Need(::flock(fd.get(), LOCK_EX | LOCK_NB) == 0, "DOWNLOAD_BUSY");
  return Lock(std::move(fd));
}

void InstallerDownloads::save(const nlohmann::json& record, const std::string& name) const {
  rootGuard();
  // Serialised first: a record that could not be read back is never written.
  const std::string bytes = JSON(record);
  // This is the same bound that load and ReadRecord accept.
  Need(!bytes.empty() && bytes.size() <= kMaxRecordBytes, "INVALID_PRIVATE_STATE");
  const std::optional<std::string> uuid = NewUUID();
  Need(uuid.has_value(), "STAGING_WRITE_FAILED");
  // A write- prefix plus a fresh UUID is what KindOf classifies as temporary, so room can remove
  // what a failed save left behind.
  const std::string temporary = kTemporaryPrefix + *uuid;
  ScopedFD fd(::openat(dir_.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  Need(fd.valid(), "STAGING_WRITE_FAILED");
  // From here a failure removes the temporary file, so failed saves leave nothing.
  try {
    (void)Checked(fd.get(), false, true);
    Put(fd.get(), bytes);
    Need(::fsync(fd.get()) == 0, "STAGING_WRITE_FAILED");
    // release() hands the descriptor to close, so its result is checked and the ScopedFD does not
    // close it again.
    Need(::close(fd.release()) == 0, "STAGING_WRITE_FAILED");
    // renameat replaces any existing record in one step, so a reader sees the old bytes or the new
    // ones, never part of a file.
    Need(::renameat(dir_.get(), temporary.c_str(), dir_.get(), name.c_str()) == 0, "STAGING_WRITE_FAILED");
  } catch (...) {
    fd.reset();
    ::unlinkat(dir_.get(), temporary.c_str(), 0);
    throw;
  }
  // Once renamed, the temporary name no longer exists, so this folder sync sits outside the
  // cleanup block.
  Need(::fsync(dir_.get()) == 0, "STAGING_WRITE_FAILED");
}

std::optional<nlohmann::json> InstallerDownloads::load(const std::string& name) const {
  ScopedFD fd(::openat(dir_.get(), name.c_str(), kReadFlags));
  // Only a missing file means no record. Any other open failure, such as a symbolic link refused
  // by O_NOFOLLOW, raises below.
  if (!fd.valid() && errno == ENOENT) return std::nullopt;
  Need(fd.valid(), "INVALID_PRIVATE_STATE");
  const struct stat status = Checked(fd.get(), false, true);
  Need(status.st_size >= 1 && static_cast<std::uint64_t>(status.st_size) <= kMaxRecordBytes,
       "INVALID_PRIVATE_STATE");
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  // One pread must return the whole file; a short read raises instead of parsing part of a record.
  const ssize_t got = ::pread(fd.get(), bytes.data(), bytes.size(), 0);
  Need(got == static_cast<ssize_t>(bytes.size()), "INVALID_PRIVATE_STATE");
  return ReadRecord(bytes);
}

nlohmann::json InstallerDownloads::context() const {
  // Cancellation is checked first, so every context() call, and through it every bound() check,
  // also stops a cancelled operation.
  Need(!cancelled_(), "DOWNLOAD_CANCELLED");
  nlohmann::json snapshot = snapshot_();
  Need(snapshot.is_object(), "PRIVATE_AUTH_UNAVAILABLE");
  const auto generation = snapshot.find("generation");
  const auto credential = snapshot.find("credential");
  Need(generation != snapshot.end() && generation->is_string() && credential != snapshot.end() &&
           credential->is_string() && !credential->get_ref<const std::string&>().empty(),
       "PRIVATE_AUTH_UNAVAILABLE");
  const auto request = snapshot.find("request");
  // A missing request is passed as null, which Shape refuses. The dereference below runs only
  // after Shape accepted an object with exactly these eleven keys.
  Shape(request == snapshot.end() ? nlohmann::json() : *request,
        {kInstallationIDKey, "device_hash", "device_hash_version", "operating_system", "photoshop_version",
         "release_set_contract_version", "current_plugin_version", "current_release_channel", "helper_version",
         "helper_protocol_version", "current_release_set_id"});
  const nlohmann::json& body = *request;
  const auto isNumber = [](const nlohmann::json& value, std::uint64_t expected) {
    // Only numbers qualify, so the string "1" fails.
    return value.is_number() && value == expected;
  };
  Need(body.at("operating_system") == "macos" && isNumber(body.at("release_set_contract_version"), 1) &&
           isNumber(body.at("helper_protocol_version"), 2),
       "INVALID_PRIVATE_CONTEXT");
  return snapshot;  // a deep copy: nothing of it is shared with the callback's value
}

void InstallerDownloads::bound(const nlohmann::json& expected) const {
  // The snapshot is read again and compared as a whole, so any change in generation, credential or
  // request since `expected` was taken raises BINDING_CHANGED.
  Need(context() == expected, "BINDING_CHANGED");
}

std::string InstallerDownloads::binding(const nlohmann::json& context) const {
  Need(context.is_object() && context.contains("generation") && context.contains("request") &&
           context["request"].is_object() && context["request"].contains("device_hash") &&
           context["request"].contains(kInstallationIDKey),
       "INVALID_PRIVATE_CONTEXT");
  const nlohmann::json& request = context["request"];
  // Only the generation, device hash and installation id enter the binding. JSON orders the keys,
  // so the same three values always give the same digest.
  const nlohmann::json bound = {{"generation", context["generation"]},
                                {"device", request["device_hash"]},
                                {kInstallationIDKey, request[kInstallationIDKey]}};
  return Digest(JSON(bound));
}

nlohmann::json InstallerDownloads::publicReceipt(const nlohmann::json& record) const {
  try {
    const nlohmann::json& installer = record.at("installer");
    // Both verification flags are written as true, because verify calls this only after its native
    // check passed.
    return {{"status", "VERIFIED"},
            {"releaseSetId", record.at("releaseSetId")},
            {"sha256", installer.at("sha256")},
            {"bytes", installer.at("size")},
            {"signatureVerified", true},
            {"notarizationVerified", true},
            {"receiptId", record.at("receiptId")}};
  } catch (const nlohmann::json::exception&) {
    throw Failure("INVALID_PRIVATE_STATE");
  }
}

void InstallerDownloads::remove(const std::string& name) const {
  // A file already gone counts as removed, so retiring a set whose .part or .pkg never existed
  // still succeeds.
  Need(::unlinkat(dir_.get(), name.c_str(), 0) == 0 || errno == ENOENT, "STAGING_WRITE_FAILED");
}

// What quota learns of one of the store's own entries.
struct InstallerDownloads::Entry {
  EntryKind kind = EntryKind::kForeign;
  std::uint64_t size = 0;
  // Victims are chosen oldest first by this time.
  struct timespec modified {};
  // Records only: whether it reads as a record of the store, and what it holds.
  bool readable = false;
  std::string receiptId;
  std::string binding;
  std::string state;
  std::string releaseSetId;
};

void InstallerDownloads::quota(const Lock& held, std::uint64_t size, const std::string& requested,
                               const std::string& currentBinding) const {
  // A dry run: it raises DOWNLOAD_QUOTA when no room can be made, but removes nothing.
  room(held, size, requested, currentBinding, /*act=*/false);
}

void InstallerDownloads::reclaim(const Lock& held, std::uint64_t size, const std::string& requested,
                                 const std::string& currentBinding) const {
  // The dry run comes first, so a package that cannot fit raises before anything is removed. The
  // second pass then removes what the same ordering selects.
  room(held, size, requested, currentBinding, /*act=*/false);
  room(held, size, requested, currentBinding, /*act=*/true);
}

// Without `act` it only works out what would go; with it, it removes that.
void InstallerDownloads::room(const Lock& held, std::uint64_t size, const std::string& requested,
                              const std::string& currentBinding, bool act) const {
  // Callers pass the held lock; a lock without a descriptor raises.
  Need(held.fd() >= 0, "DOWNLOAD_BUSY");
  const std::optional<std::vector<std::string>> names = qv::platform::files::ListDirectory(dir_.get(), kMaxListing);
  Need(names.has_value(), "UNSAFE_STAGING");

  std::map<std::string, Entry> entries;
  for (const std::string& name : *names) {
    const EntryKind kind = KindOf(name);
    if (kind == EntryKind::kForeign) continue;  // not the store's: never opened, never counted
    ScopedFD fd(::openat(dir_.get(), name.c_str(), kReadFlags));
    // Every entry of the store, the lock file included, must be a private single-link regular
    // file; one that is not stops the whole operation with UNSAFE_STAGING.
    const struct stat status = Checked(fd.get(), false, true);
    Entry entry;
    entry.kind = kind;
    entry.size = static_cast<std::uint64_t>(status.st_size);
    entry.modified = status.st_mtim;
    if (kind == EntryKind::kRecord) {
      // Closed before load opens the record again by name.
      fd.reset();
      try {
        const std::optional<nlohmann::json> record = load(name);
        if (record && record->contains("receiptId") && record->contains("binding") && record->contains("state")) {
          const nlohmann::json& receipt = (*record)["receiptId"];
          const nlohmann::json& binding = (*record)["binding"];
          const nlohmann::json& state = (*record)["state"];
          // A record counts as readable only with a 32-digit receipt, a string binding and one of
          // the six known states. Any other record stays unreadable and is never chosen as a
          // victim.
          if (receipt.is_string() && LowerHex(receipt.get_ref<const std::string&>(), 32) && binding.is_string() &&
              state.is_string() &&
              (UnfinishedStates().count(state.get<std::string>()) || FinishedStates().count(state.get<std::string>()))) {
            entry.readable = true;
            entry.receiptId = receipt.get<std::string>();
            entry.binding = binding.get<std::string>();
            entry.state = state.get<std::string>();
            const auto releaseSet = record->find("releaseSetId");
            if (releaseSet != record->end() && releaseSet->is_string()) {
              entry.releaseSetId = releaseSet->get<std::string>();
            }
          }
        }
      } catch (const Failure& failure) {
        // An unsafe record refuses like any unsafe entry; an unreadable one is kept.
        if (failure.code() == "UNSAFE_STAGING") throw;
      }
    }
    entries.emplace(name, std::move(entry));
  }

  // Leftovers of saves that failed: no save runs while the lock is held.
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->second.kind == EntryKind::kTemporary) {
      // Removed only when acting, but dropped from the map in both passes so it never counts
      // toward the totals.
      if (act) remove(it->first);
      it = entries.erase(it);
    } else {
      ++it;
    }
  }

  // Packages that no record names. A record that cannot be read might name any of
  // them, so while one exists none is removed.
  std::set<std::string> claimed;
  bool unreadable = false;
  for (const auto& [name, entry] : entries) {
    if (entry.kind != EntryKind::kRecord) continue;
    if (entry.readable) {
      claimed.insert(entry.receiptId);
    } else {
      unreadable = true;
    }
  }
  const auto receiptOf = [](const std::string& name, EntryKind kind) {
    // Strips ".pkg" (4 characters) or ".part" (5) to leave the receipt id.
    return name.substr(0, name.size() - (kind == EntryKind::kPackage ? 4 : 5));
  };
  if (!unreadable) {
    for (auto it = entries.begin(); it != entries.end();) {
      const EntryKind kind = it->second.kind;
      // Example: with readable records naming r1 and r2, a file named r3.pkg goes, while r1.part
      // stays.
      if ((kind == EntryKind::kPartial || kind == EntryKind::kPackage) &&
          claimed.count(receiptOf(it->first, kind)) == 0) {
        if (act) remove(it->first);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Removals are made durable before the size loop runs.
  if (act) Need(::fsync(dir_.get()) == 0, "STAGING_WRITE_FAILED");

  // A package larger than kMaxPackageBytes can never fit, so it is refused before any release set
  // is given up.
  Need(size <= kMaxPackageBytes, "DOWNLOAD_QUOTA");
  for (;;) {
    std::uint64_t total = 0;
    std::size_t records = 0;
    for (const auto& [name, entry] : entries) {
      total += entry.size;
      if (entry.kind == EntryKind::kRecord) ++records;
    }
    // Written as max - total >= size so that total + size cannot overflow; the total counts
    // records, partials, packages and the lock file. Example: with a maximum of 100, a total of 70
    // and a size of 40, 30 < 40, so room is needed.
    if (records < kMaxRecordFiles && total <= kMaxStagingBytes && kMaxStagingBytes - total >= size) return;

    // The release set to give up: another binding's first, then unfinished ones,
    // then staged ones; the oldest record first within each.
    const Entry* victim = nullptr;
    const std::string* victimName = nullptr;
    auto rank = [&](const Entry& entry) {
      // Rank 0 is a record made under another binding, 1 an unfinished record of the current
      // binding, and 2 a staged one.
      if (entry.binding != currentBinding) return 0;
      return UnfinishedStates().count(entry.state) ? 1 : 2;
    };
    auto order = [&](const std::string& name, const Entry& entry) {
      // Ties on rank are broken by modification time and then by name, so dry and acting passes
      // pick the same victims in the same order.
      return std::make_tuple(rank(entry), entry.modified.tv_sec, entry.modified.tv_nsec, name);
    };
    for (const auto& [name, entry] : entries) {
      // The requested record and unreadable records are never victims.
      if (entry.kind != EntryKind::kRecord || !entry.readable || name == requested) continue;
      if (victim == nullptr || order(name, entry) < order(*victimName, *victim)) {
        victim = &entry;
        victimName = &name;
      }
    }
    // When nothing more can be given up and the limits still fail, the request is refused.
    Need(victim != nullptr, "DOWNLOAD_QUOTA");
    const std::string name = *victimName;
    const std::string receipt = victim->receiptId;
    const std::string releaseSetId = victim->releaseSetId;
    if (act) retire(held, name);
    // The map is updated in both modes, so the next pass recomputes the totals as if the set were
    // gone.
    entries.erase(name);
    entries.erase(receipt + ".part");
    entries.erase(receipt + ".pkg");
    // Whoever answered for this release set must stop answering for it.
    if (act && surroundings_.retired && !releaseSetId.empty()) surroundings_.retired(releaseSetId);
  }
}

void InstallerDownloads::retire(const Lock& held, const std::string& name) const {
  Need(held.fd() >= 0, "DOWNLOAD_BUSY");
  const std::optional<nlohmann::json> record = load(name);
  // A record that is already gone needs no retiring.
  if (!record) return;
  const auto receipt = record->find("receiptId");
  Need(receipt != record->end() && receipt->is_string() && LowerHex(receipt->get_ref<const std::string&>(), 32),
       "INVALID_PRIVATE_STATE");
  const std::string receiptId = receipt->get<std::string>();
  // The record goes first: a package left by an interruption is then unclaimed and
  // the next quota removes it, while a record without its package would stay stuck.
  remove(name);
  remove(receiptId + ".part");
  remove(receiptId + ".pkg");
  Need(::fsync(dir_.get()) == 0, "STAGING_WRITE_FAILED");
}

}  // namespace qv::downloads
