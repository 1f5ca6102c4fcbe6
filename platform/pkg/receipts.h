// Package receipts, as the platform's installer records them in
// /private/var/db/receipts, and the receipt commands of `pkgutil`.
//
// A receipt is "<package identifier>.plist" in the receipts folder: an XML
// property list with PackageIdentifier, PackageVersion, InstallPrefixPath
// ("" for the volume's root), InstallDate, PackageFileName,
// InstallProcessName, and Paths, the installed paths relative to the
// prefix (folders included), which `pkgutil --files` lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::pkg {

inline constexpr std::size_t kMaxReceiptBytes = 8 * 1024 * 1024;

struct Receipt {
  std::string packageIdentifier;
  std::string packageVersion;
  std::string installPrefixPath;
  std::int64_t installTime = 0;  // seconds since 1970
  std::string packageFileName;
  std::string installProcessName;
  std::vector<std::string> paths;
};

// <own executable>/../../private/var/db/receipts: /private/var/db/receipts for
// /usr/sbin/pkgutil, a sysroot's folder for a copy in a sysroot.
std::string ReceiptsFolderOfSelf();

// A package identifier that can name a file of the folder: not empty, at most
// 255 bytes, printable ASCII without "/", not beginning with ".".
bool ValidPackageIdentifier(const std::string& id);

enum class ReceiptError { kNone, kInvalidIdentifier, kIO };

// Writes the receipt atomically (temporary file, flush, rename), mode 0644.
[[nodiscard]] ReceiptError WriteReceipt(const std::string& folder, const Receipt& receipt);
// The receipt of id, or nothing when there is none or it cannot be read (a
// link, not a regular file, too large, not a receipt of that identifier).
std::optional<Receipt> ReadReceipt(const std::string& folder, const std::string& id);
// The identifiers of every readable receipt, sorted.
std::vector<std::string> ListReceipts(const std::string& folder);
[[nodiscard]] bool ForgetReceipt(const std::string& folder, const std::string& id);

// The XML property list of `pkgutil --pkg-info-plist`.
std::string PackageInfoPlist(const Receipt& receipt);

// `pkgutil` with a receipt option (--pkgs, --pkg-info, --pkg-info-plist,
// --files, --forget); argv[0] is the program. Returns the exit status and
// fills the two texts. `root` tells --forget whether the caller may.
struct ReceiptAnswer {
  int status = 0;
  std::string out;
  std::string err;
};
bool IsReceiptCommand(const std::string& option);
ReceiptAnswer ReceiptCommand(const std::vector<std::string>& argv, const std::string& folder, bool root);

}  // namespace qv::pkg
