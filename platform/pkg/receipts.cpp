/*
 * Keeps installation receipts as XML property lists, one "<id>.plist" file per package identifier,
 * and answers pkgutil-style receipt commands from them. WriteReceipt and ReadReceipt check the
 * identifier first, so a name always stays one file inside the folder. ListReceipts and
 * ForgetReceipt go through ReadReceipt, so they only act on receipts that parse and match their
 * file name.
 */
#include "platform/pkg/receipts.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>

namespace qv::pkg {
namespace {

// Seconds between the Unix epoch and the plist date epoch; writing InstallDate subtracts it and
// reading adds it back.
constexpr std::int64_t kUnixOf2001 = 978307200;
constexpr const char* kSuffix = ".plist";

struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Closes the descriptor on scope exit; copying is deleted so it cannot be closed twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Returns nothing for a missing or non-string key, so absent fields differ from empty ones.
std::optional<std::string> StringAt(plist_t dict, const char* key) {
  plist_t n = plist_dict_get_item(dict, key);
  if (n == nullptr || plist_get_node_type(n) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* p = plist_get_string_ptr(n, &length);
  if (p == nullptr) return std::nullopt;
  return std::string(p, length);
}

std::string ToXml(plist_t root) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  std::string out = xml ? std::string(xml, length) : std::string();
  if (xml) plist_to_xml_free(xml);
  return out;
}

std::string FileOf(const std::string& folder, const std::string& id) { return folder + "/" + id + kSuffix; }

}  // namespace

// Drops three path components from the running executable, e.g. "/sys/usr/bin/pkgutil" gives
// "/sys/private/var/db/receipts". The absolute path is used when the link cannot be read.
std::string ReceiptsFolderOfSelf() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "/private/var/db/receipts";
  std::string path(self, static_cast<std::size_t>(n));
  for (int i = 0; i < 3; ++i) path = path.substr(0, path.find_last_of('/'));
  return path + "/private/var/db/receipts";
}

// Accepts 1 to 255 printable ASCII characters other than space and '/', not starting with '.'. No
// '/' keeps the file inside the folder. The dot rule keeps ".", ".." and the hidden temporary
// names out of the id space.
bool ValidPackageIdentifier(const std::string& id) {
  if (id.empty() || id.size() > 255 || id[0] == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c > 0x20 && c < 0x7f && c != '/'; });
}

ReceiptError WriteReceipt(const std::string& folder, const Receipt& r) {
  if (!ValidPackageIdentifier(r.packageIdentifier)) return ReceiptError::kInvalidIdentifier;
  PlistPtr root(plist_new_dict());
  plist_dict_set_item(root.get(), "PackageIdentifier", plist_new_string(r.packageIdentifier.c_str()));
  plist_dict_set_item(root.get(), "PackageVersion", plist_new_string(r.packageVersion.c_str()));
  plist_dict_set_item(root.get(), "InstallPrefixPath", plist_new_string(r.installPrefixPath.c_str()));
  plist_dict_set_item(root.get(), "InstallDate",
                      plist_new_date(static_cast<int32_t>(r.installTime - kUnixOf2001), 0));
  plist_dict_set_item(root.get(), "PackageFileName", plist_new_string(r.packageFileName.c_str()));
  plist_dict_set_item(root.get(), "InstallProcessName", plist_new_string(r.installProcessName.c_str()));
  plist_t paths = plist_new_array();
  for (const auto& p : r.paths) plist_array_append_item(paths, plist_new_string(p.c_str()));
  plist_dict_set_item(root.get(), "Paths", paths);
  const std::string xml = ToXml(root.get());
  if (xml.empty()) return ReceiptError::kIO;

  const std::string target = FileOf(folder, r.packageIdentifier);
  // The temporary name starts with '.' and carries the process id, so it never matches a receipt
  // name and separate processes use separate files.
  const std::string temp = folder + "/." + r.packageIdentifier + ".tmp-" + std::to_string(::getpid());
  // O_EXCL and O_NOFOLLOW make the write land only in a file this call created.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return ReceiptError::kIO;
  bool ok = true;
  {
    Fd owner(fd);
    // The mode passed to open is reduced by the umask; fchmod sets 0644 exactly.
    ok = ::fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    // Short writes resume where they stopped and EINTR retries; a zero or negative return fails.
    while (ok && done < xml.size()) {
      ssize_t n = ::write(fd, xml.data() + done, xml.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
    // Syncing before the rename means the renamed receipt is never seen without its contents.
    ok = ok && ::fsync(fd) == 0;
  }
  // rename replaces an older receipt of the same identifier in one step; on failure the temporary
  // file is removed and the old receipt stays.
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return ReceiptError::kIO;
  }
  return ReceiptError::kNone;
}

std::optional<Receipt> ReadReceipt(const std::string& folder, const std::string& id) {
  if (!ValidPackageIdentifier(id)) return std::nullopt;
  // O_NONBLOCK keeps open from hanging on a FIFO at the receipt name; the type check below then
  // refuses anything but a regular file.
  Fd fd(::open(FileOf(folder, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.fd < 0) return std::nullopt;
  struct stat st {};
  // Empty files and files above kMaxReceiptBytes are refused before allocating, which bounds the
  // buffer.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxReceiptBytes)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  // End of file before the expected size, or a read error, rejects the receipt.
  while (done < bytes.size()) {
    ssize_t n = ::read(fd.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  if (raw == nullptr || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;
  Receipt r;
  auto pid = StringAt(raw, "PackageIdentifier");
  auto version = StringAt(raw, "PackageVersion");
  // The identifier inside must match the file name, and a version is required; the other strings
  // default to empty.
  if (!pid || *pid != id || !version) return std::nullopt;
  r.packageIdentifier = *pid;
  r.packageVersion = *version;
  r.installPrefixPath = StringAt(raw, "InstallPrefixPath").value_or("");
  r.packageFileName = StringAt(raw, "PackageFileName").value_or("");
  r.installProcessName = StringAt(raw, "InstallProcessName").value_or("");
  if (plist_t date = plist_dict_get_item(raw, "InstallDate"); date && plist_get_node_type(date) == PLIST_DATE) {
    int32_t sec = 0, usec = 0;
    plist_get_date_val(date, &sec, &usec);
    r.installTime = std::int64_t{sec} + kUnixOf2001;
  }
  if (plist_t paths = plist_dict_get_item(raw, "Paths"); paths && plist_get_node_type(paths) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(paths); ++i) {
      plist_t item = plist_array_get_item(paths, i);
      // One non-string entry rejects the whole receipt instead of returning a partial path list.
      if (plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
      uint64_t length = 0;
      const char* p = plist_get_string_ptr(item, &length);
      r.paths.emplace_back(p, length);
    }
  }
  return r;
}

// Skips names that lack the suffix or have nothing before it; sorting makes the output independent
// of directory order.
std::vector<std::string> ListReceipts(const std::string& folder) {
  std::vector<std::string> ids;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return ids;
  const std::string suffix = kSuffix;
  while (const dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string id = name.substr(0, name.size() - suffix.size());
    if (ReadReceipt(folder, id)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Reading first means only a valid, matching receipt is unlinked; otherwise it returns false and
// leaves the folder unchanged.
bool ForgetReceipt(const std::string& folder, const std::string& id) {
  if (!ReadReceipt(folder, id)) return false;
  return ::unlink(FileOf(folder, id).c_str()) == 0;
}

// Unlike the receipt file, install-time here is Unix seconds as an unsigned integer, and volume is
// always "/".
std::string PackageInfoPlist(const Receipt& r) {
  PlistPtr root(plist_new_dict());
  plist_dict_set_item(root.get(), "install-location", plist_new_string(r.installPrefixPath.c_str()));
  plist_dict_set_item(root.get(), "install-time", plist_new_uint(static_cast<uint64_t>(r.installTime)));
  plist_dict_set_item(root.get(), "pkg-version", plist_new_string(r.packageVersion.c_str()));
  plist_dict_set_item(root.get(), "pkgid", plist_new_string(r.packageIdentifier.c_str()));
  plist_dict_set_item(root.get(), "receipt-plist-version", plist_new_real(1.0));
  plist_dict_set_item(root.get(), "volume", plist_new_string("/"));
  return ToXml(root.get());
}

bool IsReceiptCommand(const std::string& option) {
  return option == "--pkgs" || option == "--pkg-info" || option == "--pkg-info-plist" || option == "--files" ||
         option == "--forget";
}

// argv[1] is the option. Each failure gives status 1 and a message in the error text. "--pkgs"
// takes no further argument; every other option takes exactly one identifier.
ReceiptAnswer ReceiptCommand(const std::vector<std::string>& argv, const std::string& folder, bool root) {
  ReceiptAnswer a;
  if (argv.size() < 2 || !IsReceiptCommand(argv[1])) {
    a.status = 1;
    a.err = "usage: pkgutil --pkgs | --pkg-info ID | --pkg-info-plist ID | --files ID | --forget ID\n";
    return a;
  }
  const std::string& option = argv[1];
  if (option == "--pkgs") {
    if (argv.size() != 2) return ReceiptAnswer{1, "", "usage: pkgutil --pkgs\n"};
    for (const auto& id : ListReceipts(folder)) a.out += id + "\n";
    return a;
  }
  if (argv.size() != 3) return ReceiptAnswer{1, "", "usage: pkgutil " + option + " PACKAGE-ID\n"};
  const std::string& id = argv[2];
  auto receipt = ReadReceipt(folder, id);
  // The receipt is read before the option is dispatched, so an unknown identifier gets this
  // message for every option, --forget included.
  if (!receipt) return ReceiptAnswer{1, "", "No receipt for '" + id + "' found at '/'.\n"};
  if (option == "--pkg-info-plist") {
    a.out = PackageInfoPlist(*receipt);
  } else if (option == "--pkg-info") {
    a.out = "package-id: " + receipt->packageIdentifier + "\nversion: " + receipt->packageVersion +
            "\nvolume: /\nlocation: " + receipt->installPrefixPath +
            "\ninstall-time: " + std::to_string(receipt->installTime) + "\n";
  } else if (option == "--files") {
    for (const auto& p : receipt->paths) a.out += p + "\n";
  } else {  // --forget
    // The caller's root flag decides this; without it nothing is removed.
    if (!root) return ReceiptAnswer{1, "", "Must be run as root to forget a package.\n"};
    if (!ForgetReceipt(folder, id)) return ReceiptAnswer{1, "", "Could not forget package '" + id + "'.\n"};
    a.out = "Forgot package '" + id + "' on '/'.\n";
  }
  return a;
}

}  // namespace qv::pkg
