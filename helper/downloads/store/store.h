// The staging store: one private folder of the user's Library that holds the
// downloaded installer packages and one download record per release set, and the
// operations that read and write them. Every failure is the download unit's Failure.
#pragma once

#include "helper/downloads/client/download_http.h"
#include "helper/downloads/store/checks.h"
#include "helper/downloads/store/record.h"
#include "platform/posix/scoped_fd.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::downloads {

// Largest package the store accepts, and the most the folder may hold.
inline constexpr std::uint64_t kMaxPackageBytes = 536870912;      // 512 MiB
inline constexpr std::uint64_t kMaxStagingBytes = 1073741824;     // 1 GiB
inline constexpr std::size_t kMaxRecordFiles = 8;

// The staging folder below the user's home directory.
inline constexpr char kStagingPath[] = "Library/Application Support/QV TALVERN/Installers/PROD/Downloads";

// Where the vendor's server serves the installer package. The client always asks its
// own built-in URL; offers and tickets must name this one.
[[nodiscard]] const std::string& PackageURL();

// The request header that carries the installation identifier to the package endpoint.
inline constexpr char kInstallationHeader[] = "X-Installation-ID";

// The user's staging folder: the home directory followed by kStagingPath; nothing
// when the home directory is unknown. The default store is made with it.
[[nodiscard]] std::optional<std::string> DefaultStagingRoot();

// Kinds of the names the store writes; anything else in the folder is not the
// store's and is left alone.
enum class EntryKind { kForeign, kLock, kRecord, kTemporary, kPartial, kPackage };
[[nodiscard]] EntryKind KindOf(std::string_view name) noexcept;

// SHA-256 of an open package file: the file must pass Checked (file, exact mode),
// be at most kMaxPackageBytes (else SIZE_MISMATCH) and not change while it is read
// (FILE_CHANGED); a failed or short read is STAGING_READ_FAILED. Reads 64 KiB at a time.
[[nodiscard]] std::string HashFD(int fd);

// Writes every byte; STAGING_WRITE_FAILED on failure.
void Put(int fd, std::string_view data);

// "broker.lock" held exclusively; released and closed when the holder ends.
class Lock {
 public:
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();
  int fd() const { return fd_.get(); }

 private:
  friend class InstallerDownloads;
  explicit Lock(qv::platform::ScopedFD fd) : fd_(std::move(fd)) {}
  void unlock() noexcept;
  qv::platform::ScopedFD fd_;
};

// What the store takes from its surroundings besides the lease's callbacks: the wall
// clock that judges a download ticket's expiry, and the request to show a staged
// package in the desktop's file manager (it must not wait for the file manager).
// Empty members take the system's.
struct StoreSurroundings {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(const std::string& packagePath)> reveal;
  // Told of each release set whose records and files were retired to make room,
  // right after the retirement; may be empty.
  std::function<void(const std::string& releaseSetId)> retired;
};

// The outcome of reconcile. Settling a record that can never be settled otherwise
// retires it (record and package files), so that its release set can be downloaded
// again; the caller must then report the retirement, so that no lease answers for
// that release set any more.
struct Reconciled {
  // The answer: the download receipt or {"status": "UNCONFIRMED"}; null when `failure`
  // is set.
  nlohmann::json result;
  // Set only together with `retired`: the failure code the operation answers with
  // although it returned (every other failure is raised).
  std::optional<std::string> failure;
  bool retired = false;
};

class InstallerDownloads {
 public:
  using Snapshot = std::function<nlohmann::json()>;
  using Offer = std::function<std::optional<nlohmann::json>(const std::string& releaseSetId)>;
  using Cancelled = std::function<bool()>;
  using Verifier = std::function<nlohmann::json(const std::string& packagePath, const nlohmann::json& installer)>;

  // The lease's store: the user's staging folder (DefaultStagingRoot), the libcurl
  // client and the strict package verification with the system's tools.
  InstallerDownloads(Snapshot snapshot, Offer offer, Cancelled cancelled, StoreSurroundings surroundings = {});
  // Opens (and creates, mode 0700) the staging folder `root`, which must lie below
  // the user's home directory. Raises INVALID_PRIVATE_CONTEXT (ids, a missing
  // callback, client or verifier) or UNSAFE_STAGING.
  InstallerDownloads(std::string root, Snapshot snapshot, Offer offer, Cancelled cancelled,
                     std::shared_ptr<QVDownloadHTTP> http, Verifier verifier, StoreSurroundings surroundings = {});
  InstallerDownloads(const InstallerDownloads&) = delete;
  InstallerDownloads& operator=(const InstallerDownloads&) = delete;
  ~InstallerDownloads() = default;  // closes the folder's descriptor

  // UNSAFE_STAGING unless the open folder is still the safe folder at its path.
  void rootGuard() const;
  // DOWNLOAD_BUSY at once while any other holder has the lock.
  [[nodiscard]] Lock lock() const;
  // Replaces the record file `name` whole, or leaves it as it was.
  void save(const nlohmann::json& record, const std::string& name) const;
  // The record, or nothing when no file has that name. INVALID_PRIVATE_STATE, UNSAFE_STAGING.
  [[nodiscard]] std::optional<nlohmann::json> load(const std::string& name) const;
  // A copy of the current installer snapshot after the cancellation and shape checks.
  [[nodiscard]] nlohmann::json context() const;
  // BINDING_CHANGED unless `context` still gives `expected`.
  void bound(const nlohmann::json& expected) const;
  // The binding digest of a context.
  [[nodiscard]] std::string binding(const nlohmann::json& context) const;
  // The download receipt of a record.
  [[nodiscard]] nlohmann::json publicReceipt(const nlohmann::json& record) const;
  // Decides whether one more package of `size` bytes fits, for the release set whose
  // record would be `requested`, under the binding digest `currentBinding`: raises
  // DOWNLOAD_QUOTA unless it fits once leftovers of failed saves, unclaimed packages
  // and, oldest first, every other retirable release set were gone. Changes nothing.
  void quota(const Lock& held, std::uint64_t size, const std::string& requested,
             const std::string& currentBinding) const;
  // Makes that room, deciding again from a fresh listing first (DOWNLOAD_QUOTA before
  // anything is removed): removes leftovers of failed saves and unclaimed packages,
  // then retires whole release sets while the package does not fit, telling
  // StoreSurroundings::retired of each.
  void reclaim(const Lock& held, std::uint64_t size, const std::string& requested,
               const std::string& currentBinding) const;
  // Removes the record `name` and its package files; nothing when it does not exist.
  // A record that cannot be read is never removed (INVALID_PRIVATE_STATE).
  void retire(const Lock& held, const std::string& name) const;

  // BEGIN: payload {"releaseSetId"}. Checks the offer, makes the record, fetches a
  // ticket, streams the package into "<receipt>.part", checks its length and digest,
  // renames it to "<receipt>.pkg" and verifies it; a record found staged is verified
  // again instead. Returns the download receipt. Failures of the preflight (offer,
  // quota, record, ticket body) are DOWNLOAD_NOT_DISPATCHED with the cause's code as
  // the detail; nothing is then left on disk.
  [[nodiscard]] nlohmann::json download(const nlohmann::json& payload) const;
  // The full verification of a staged package under the held lock: binding, a fresh
  // offer check, the file's size and digest, the package tools, then the record is
  // saved "VERIFIED" under `name`. Returns the download receipt.
  [[nodiscard]] nlohmann::json verified(nlohmann::json& record, const std::string& name,
                                        const nlohmann::json& context) const;
  // RECONCILE: payload {"releaseSetId"}. Verifies a staged package, promotes a complete
  // ".part" file and verifies it, or answers {"status": "UNCONFIRMED"}; never
  // transfers anything. Retires a record that nothing could ever settle: one of
  // another binding, one answered UNCONFIRMED, and a verification state whose package
  // files are both gone once the offer check passed (see Reconciled).
  [[nodiscard]] Reconciled reconcile(const nlohmann::json& payload) const;
  // REVEAL: payload {"receiptId"}. Verifies the package of that receipt again and asks
  // the file manager to show it. Returns {"status": "REVEAL_REQUESTED"}.
  [[nodiscard]] nlohmann::json reveal(const nlohmann::json& payload) const;

  const std::string& root() const { return root_; }

 private:
  struct Entry;
  [[nodiscard]] qv::platform::ScopedFD walk(bool create) const;
  void remove(const std::string& name) const;
  void room(const Lock& held, std::uint64_t size, const std::string& requested, const std::string& currentBinding,
            bool act) const;
  nlohmann::json verify(nlohmann::json& record, const std::string& name, const nlohmann::json& context,
                        bool* packageMissing) const;
  nlohmann::json offerChecked(const nlohmann::json& record) const;

  qv::platform::ScopedFD dir_;
  std::string root_;
  Snapshot snapshot_;
  Offer offer_;
  Cancelled cancelled_;
  std::shared_ptr<QVDownloadHTTP> http_;
  Verifier verifier_;
  StoreSurroundings surroundings_;
  std::string home_;
  std::vector<std::string> components_;
};

}  // namespace qv::downloads
