/*
 * Finds and chooses a host application. QVDiscoverHosts gathers candidate file URLs from three
 * sources: Launch Services, the bundles of running processes with the expected identifier, and a
 * bounded, name-sorted scan of the system and home Applications folders. QVSelectHost resolves
 * each candidate to a standardized path and drops duplicates. It also drops any candidate whose
 * Info.plist identity, version, executable name, location, file type or CPU types fail, adding a
 * warning for each. The survivors are sorted newest version first and given to the verifier one at
 * a time until one is accepted, and the cancel callback is polled around every verification.
 */
#include "engine/hosts.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "engine/commands.h"
#include "engine/identity.h"
#include "platform/launchservices/launchservices.h"
#include "platform/plist/plist.h"
#include "platform/posix/scoped_fd.h"
#include "platform/process/process.h"

namespace qv::engine {
namespace {

using platform::ScopedFD;

// Splits on every "/" and keeps empty pieces, so "/a//b/" gives "", "a", "", "b", "" and an empty
// path gives one "". QVStandardizePath drops the empty pieces.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.emplace_back(path.substr(at, end - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

// An empty string stands for no home, both for a missing entry and for a missing directory field.
// ExpandTilde and QVDiscoverHosts test for it.
std::string HomeOf(const struct passwd* entry) {
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// "~" and "~name" at the start; anything that names no home stays as written.
std::string ExpandTilde(std::string_view path) {
  // "~/x" gives an empty name and so the effective user's home plus "/x". "~name/x" takes the
  // characters between "~" and the first slash as a user name.
  if (path.empty() || path[0] != '~') return std::string(path);
  const std::size_t slash = path.find('/');
  const std::string name(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
  std::string home = name.empty() ? HomeOf(::getpwuid(::geteuid())) : HomeOf(::getpwnam(name.c_str()));
  if (home.empty()) return std::string(path);
  return slash == std::string_view::npos ? home : home + std::string(path.substr(slash));
}

std::string HomeDirectory() { return HomeOf(::getpwuid(::geteuid())); }

bool IsAppName(std::string_view name) {
  // OR-ing 0x20 folds ASCII upper case to lower case, so "X.APP" and "x.App" both match. A name
  // shorter than four characters never matches.
  if (name.size() < 4) return false;
  std::string_view ext = name.substr(name.size() - 4);
  return ext[0] == '.' && (ext[1] | 0x20) == 'a' && (ext[2] | 0x20) == 'p' && (ext[3] | 0x20) == 'p';
}

// State shared by the whole recursive walk over all roots. `seen` counts entries against `bound`
// across every root together, `limited` stops every level once the bound is reached, and `root`
// names the current root in the limit warning.
struct Scan {
  std::size_t bound;
  std::size_t seen = 0;
  bool limited = false;
  std::vector<std::string> collected;
  nlohmann::json* notes;
  std::string root;

  void Note(const std::string& code, const std::string& path) {
    if (notes != nullptr) warning(*notes, code, path);
  }

  // Enumerates the folder open at fd (at level `level` - 1 below the root).
  void Folder(int fd, const std::string& path, int level) {
    // fdopendir takes over the descriptor, and closedir at the end closes it. On failure it is
    // closed here instead, so it never leaks.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      Note("discovery-root-unreadable", QVFileURL(path));
      return;
    }
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    for (;;) {
      // errno is cleared so that a null from readdir can be told apart: at the end of the folder
      // errno stays zero, while an error sets it. Entries read before an error are still used.
      errno = 0;
      const struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) Note("discovery-root-unreadable", QVFileURL(path));
        break;
      }
      const std::string_view name = entry->d_name;
      if (name.empty() || name[0] == '.') continue;  // hidden, and the two links
      entries.push_back({std::string(name), entry->d_type});
    }
    // Sorting by name makes the order, and so which entries fall within the bound, the same on
    // every run whatever order readdir gives.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const Entry& entry : entries) {
      // Every non-hidden entry counts, apps and plain files alike. With bound 2 and entries
      // "A.app", "b", "c", only the first two are looked at; then the limit note is written once
      // and the walk stops.
      if (seen == bound) {
        limited = true;
        Note("bounded-discovery-limit", QVFileURL(root));
        break;
      }
      ++seen;
      const std::string child = path + "/" + entry.name;
      // A name ending in ".app" is collected whatever its file type and is never entered, so
      // bundles inside bundles are not scanned.
      if (IsAppName(entry.name)) {
        collected.push_back(QVFileURL(child));
        continue;
      }
      // A root's children are at level 1. With kDiscoveryDepth 2, folders are entered from levels
      // 1 and 2, so entries at level 3 are only checked for the app name.
      if (level > kDiscoveryDepth) continue;
      unsigned char type = entry.type;
      // When the directory entry carries no type, the type is looked up relative to the open
      // folder without following links. An entry that has vanished is skipped.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type != DT_DIR) continue;
      // Opening relative to the listed folder with O_NOFOLLOW refuses a link swapped in after the
      // type check. O_NONBLOCK keeps a special file from stalling the open.
      const int sub = ::openat(::dirfd(dir), entry.name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (sub < 0) {
        Note("discovery-root-unreadable", QVFileURL(child));
        continue;
      }
      Folder(sub, child, level + 1);
      // A limit reached deeper ends this level too, so the recursion unwinds without counting
      // anything more.
      if (limited) break;
    }
    ::closedir(dir);
  }
};

// Only a file URL with an absolute path passes. Anything else becomes a "nonfile-candidate"
// warning in QVSelectHost.
std::optional<std::string> PathOfCandidate(const std::string& url) {
  std::optional<std::string> path = QVPathOfFileURL(url);
  if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
  return path;
}

// Rejects a name that could leave Contents/MacOS: an empty name, "." or "..", or any slash,
// backslash or NUL. The explicit length 3 keeps the NUL in the set.
bool ValidExecutableName(const std::optional<std::string>& name) {
  if (!name || name->empty() || *name == "." || *name == "..") return false;
  return name->find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

}  // namespace

// "1.2.3" gives {1,2,3,0}. Each part is checked before it is stored, and a fifth part, an empty
// part ("1..2" or "1."), a part of six or more digits or a non-digit fails. At most five digits
// keeps a value below 100000, so the arithmetic cannot overflow.
std::optional<HostVersion> parts(std::string_view text) {
  HostVersion version{};
  std::size_t count = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = text.find('.', at);
    const std::string_view part = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (count == 4 || part.empty() || part.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    version[count++] = value;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  // A single part such as "7" is refused here.
  if (count < 2) return std::nullopt;
  return version;
}

std::optional<HostVersion> parts(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  return parts(value.get_ref<const std::string&>());
}

// The first differing part decides, so {10,0,0,0} ranks above {9,9,9,9}.
int versions(const HostVersion& a, const HostVersion& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

void warning(nlohmann::json& list, const std::string& code, const std::string& candidate) {
  list.push_back({{"code", code}, {"candidate", candidate}});
}

std::string QVStandardizePath(std::string_view input) {
  // Expanding "~" first makes such a path absolute, so its ".." components are folded too. A
  // relative path keeps its ".." components, as there is nothing to take them back against.
  const std::string expanded = ExpandTilde(input);
  if (expanded.empty()) return expanded;
  const bool absolute = expanded[0] == '/';
  std::vector<std::string> kept;
  for (std::string& part : Components(expanded)) {
    if (part.empty() || part == ".") continue;
    // At the root, ".." has nothing to pop and is dropped, so "/../a" gives "/a".
    if (part == ".." && absolute) {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) return ".";  // a relative path of "." components alone
  // "/private/var/x" is "/var/x" wherever the shorter path names something.
  constexpr std::string_view kPrivate = "/private/";
  // For "/private/var/x", kPrivate is 9 characters long, so substr(8) keeps "/var/x". The shorter
  // form is used only if stat, which follows links, finds it.
  if (absolute && out.starts_with(kPrivate)) {
    const std::string shorter = out.substr(kPrivate.size() - 1);
    struct stat st {};
    if (::stat(shorter.c_str(), &st) == 0) return shorter;
  }
  return out;
}

std::optional<std::string> QVResolveStandardPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  // The longest leading part that exists is resolved; the rest is kept as written.
  std::string head = QVStandardizePath(path);
  std::string tail;
  for (;;) {
    char buffer[PATH_MAX];
    // Components are peeled off the end until realpath succeeds. For "/a/b/c" where only /a
    // exists, realpath fails on "/a/b/c" and then on "/a/b", and the result is realpath("/a") plus
    // "/b/c".
    if (::realpath(head.c_str(), buffer) != nullptr) {
      std::string resolved = buffer;
      // When the resolved part is "/", no slash is added, so the result never starts with "//".
      if (!tail.empty()) resolved += (resolved == "/" ? "" : "/") + tail;
      return QVStandardizePath(resolved);
    }
    if (head == "/") return QVStandardizePath(path);
    const std::size_t slash = head.rfind('/');
    const std::string last = head.substr(slash + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

std::vector<std::int32_t> QVExecutableArchitectures(const std::string& executable) {
  // O_NONBLOCK keeps a FIFO at this path from blocking the open, and fstat then requires a regular
  // file.
  ScopedFD fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // The 16 identification bytes, then e_type and e_machine at 2 bytes each, make the 20 bytes
  // read.
  std::array<unsigned char, EI_NIDENT + 4> header{};
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(fd.get(), header.data() + got, header.size() - got);
    // Short reads continue and EINTR retries. End of file before all 20 bytes gives an empty
    // result.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  if (header[EI_MAG0] != ELFMAG0 || header[EI_MAG1] != ELFMAG1 || header[EI_MAG2] != ELFMAG2 ||
      header[EI_MAG3] != ELFMAG3) {
    return {};
  }
  // e_machine follows e_type, right after the identification bytes.
  const unsigned lo = header[EI_NIDENT + 2];
  const unsigned hi = header[EI_NIDENT + 3];
  unsigned machine = 0;
  // EI_DATA decides how the two bytes combine. In a little-endian file, bytes 0x3E 0x00 give
  // 0x003E, which is EM_X86_64.
  if (header[EI_DATA] == ELFDATA2LSB) {
    machine = lo | (hi << 8);
  } else if (header[EI_DATA] == ELFDATA2MSB) {
    machine = (lo << 8) | hi;
  } else {
    return {};
  }
  // x86-64 and AArch64 count only in a 64-bit file. The other machines map to their CPU type for
  // either known class.
  const bool wide = header[EI_CLASS] == ELFCLASS64;
  if (!wide && header[EI_CLASS] != ELFCLASS32) return {};
  switch (machine) {
    case EM_X86_64: return wide ? std::vector<std::int32_t>{CPU_TYPE_X86_64} : std::vector<std::int32_t>{};
    case EM_AARCH64: return wide ? std::vector<std::int32_t>{CPU_TYPE_ARM64} : std::vector<std::int32_t>{};
    case EM_386: return {CPU_TYPE_X86};
    case EM_ARM: return {CPU_TYPE_ARM};
    case EM_PPC: return {CPU_TYPE_POWERPC};
    case EM_PPC64: return {CPU_TYPE_POWERPC64};
    default: return {};
  }
}

nlohmann::json HostSelection::ToJSON() const {
  nlohmann::json out = {{"ok", ok}, {"code", code}, {"verification_count", verification_count}, {"warnings", warnings}};
  if (ok) {
    out["selected"] = selected;
    out["version"] = version;
  }
  return out;
}

std::vector<std::string> QVScanForApplications(const std::vector<std::string>& roots, std::size_t bound,
                                               nlohmann::json* notes) {
  // Fields in declaration order: the bound, nothing seen yet, not limited, no results, the notes
  // target, and a root that the loop sets for each entry.
  Scan scan{bound, 0, false, {}, notes, ""};
  for (const std::string& root : roots) {
    if (scan.limited) break;
    scan.root = root;
    // The root itself is opened without O_NOFOLLOW, so a root given as a link is followed. Only
    // folders below it are refused when they are links.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      scan.Note("discovery-root-unreadable", QVFileURL(root));
      continue;
    }
    scan.Folder(fd, root, 1);
  }
  return scan.collected;
}

std::vector<std::string> QVDiscoverHosts() {
  std::vector<std::string> candidates =
      platform::launchservices::URLsForApplicationsWithBundleIdentifier(kPhotoshopIdentifier);
  // A process whose executable path or bundle cannot be found is skipped without a warning.
  for (const pid_t pid : platform::process::RunningApplications(kPhotoshopIdentifier)) {
    const std::optional<std::string> exe = platform::process::ExecutablePath(pid);
    if (!exe) continue;
    const std::optional<std::string> bundle = platform::process::BundleOfExecutable(*exe);
    if (bundle) candidates.push_back(QVFileURL(*bundle));
  }
  std::vector<std::string> roots = {"/Applications"};
  const std::string home = HomeDirectory();
  // Without a home folder, only /Applications is scanned.
  if (!home.empty()) roots.push_back(home + "/Applications");
  const std::vector<std::string> scanned = QVScanForApplications(roots);
  candidates.insert(candidates.end(), scanned.begin(), scanned.end());
  return candidates;
}

HostSelection QVSelectHost(const std::vector<std::string>& candidates, std::int32_t cpuType,
                           const std::string& minimum, const HostVerifier& verifier, const HostCancel& cancel) {
  HostSelection result;
  // A malformed minimum stops selection before any candidate is examined, with no warnings.
  const std::optional<HostVersion> floor = parts(minimum);
  if (!floor) {
    result.code = "invalid-product-contract";
    return result;
  }
  std::set<std::string> seen;
  std::vector<EligibleHost> eligible;
  for (const std::string& candidate : candidates) {
    if (cancel && cancel()) {
      result.code = "cancelled";
      return result;
    }
    const std::optional<std::string> path = PathOfCandidate(candidate);
    const std::optional<std::string> resolved = path ? QVResolveStandardPath(*path) : std::nullopt;
    // The resolved path is the duplicate key, so two URLs that reach the same bundle through a
    // link count once. An unresolvable candidate is keyed by its raw text, so its repeats give
    // only one warning.
    const std::string key = resolved ? *resolved : candidate;
    if (!seen.insert(key).second) continue;
    if (!resolved) {
      warning(result.warnings, "nonfile-candidate", candidate);
      continue;
    }
    const std::string& bundle = *resolved;
    const std::optional<platform::plist::Document> info = platform::plist::ReadInfoPlist(bundle);
    if (!info) {
      warning(result.warnings, "candidate-metadata-unreadable", bundle);
      continue;
    }
    if (info->String("CFBundleIdentifier") != std::optional<std::string>(kPhotoshopIdentifier)) {
      warning(result.warnings, "other-bundle-identity", bundle);
      continue;
    }
    const std::optional<std::string> versionText = info->String("CFBundleShortVersionString");
    const std::optional<HostVersion> version = versionText ? parts(*versionText) : std::nullopt;
    if (!version) {
      warning(result.warnings, "candidate-version-unknown", bundle);
      continue;
    }
    // With minimum "24.0.1", a bundle at "24.0" is {24,0,0,0} against {24,0,1,0} and is refused.
    if (versions(*version, *floor) < 0) {
      warning(result.warnings, "candidate-below-minimum", bundle);
      continue;
    }
    const std::optional<std::string> name = info->String("CFBundleExecutable");
    if (!ValidExecutableName(name)) {
      warning(result.warnings, "candidate-executable-name", bundle);
      continue;
    }
    const std::optional<std::string> executable = QVResolveStandardPath(bundle + "/Contents/MacOS/" + *name);
    // After links are resolved, the bundle path plus "/" must lead the result. This refuses an
    // executable reached through a link out of the bundle, and a sibling such as "X.app2" that
    // merely shares the prefix.
    if (!executable || !executable->starts_with(bundle + "/")) {
      warning(result.warnings, "candidate-executable-escape", bundle);
      continue;
    }
    struct stat st {};
    // stat follows links and must find a regular file, and access must grant execute permission.
    if (::stat(executable->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(executable->c_str(), X_OK) != 0) {
      warning(result.warnings, "candidate-executable-unavailable", bundle);
      continue;
    }
    const std::vector<std::int32_t> architectures = QVExecutableArchitectures(*executable);
    if (std::find(architectures.begin(), architectures.end(), cpuType) == architectures.end()) {
      warning(result.warnings, "candidate-architecture-unavailable", bundle);
      continue;
    }
    eligible.push_back({QVFileURL(bundle), bundle, *version, *versionText, QVFileURL(*executable), kPhotoshopIdentifier});
  }
  // Newest version first; equal versions fall back to path order, so the choice does not depend on
  // the order the candidates came in.
  std::stable_sort(eligible.begin(), eligible.end(), [](const EligibleHost& a, const EligibleHost& b) {
    const int order = versions(a.version, b.version);
    if (order != 0) return order > 0;
    return a.path < b.path;
  });
  // Counts verifier calls; it ends up in verification_count.
  int count = 0;
  for (const EligibleHost& host : eligible) {
    if (cancel && cancel()) {
      result.code = "cancelled";
      result.verification_count = count;
      return result;
    }
    // status restarts at 0 for each host, so a verifier that stores nothing reports 0.
    codesign::OSStatus status = 0;
    const bool accepted = verifier(host, status);
    // A cancel seen right after a verification counts that call, hence count + 1 before the
    // increment.
    if (cancel && cancel()) {
      result.code = "cancelled";
      result.verification_count = count + 1;
      return result;
    }
    ++count;
    // A rejected host leaves a warning with its status and version, and the next host in order is
    // tried.
    if (!accepted) {
      result.warnings.push_back({{"code", "candidate-signature-rejected"},
                                 {"candidate", host.path},
                                 {"osstatus", status},
                                 {"version", host.version_text}});
      continue;
    }
    // The first accepted host in sorted order wins, and later hosts are never verified.
    result.ok = true;
    result.code = "eligible-host-selected";
    result.selected = host.path;
    result.version = host.version_text;
    result.verification_count = count;
    return result;
  }
  // Reached when no host was eligible (count 0) or every verification rejected.
  result.code = "no-eligible-verified-host";
  result.verification_count = count;
  return result;
}

HostSelection QVSelectInstallationHost(const std::vector<std::string>& candidates, std::int32_t cpuType,
                                       const std::string& minimum, const HostCancel& cancel) {
  // Without a real verifier the newest eligible host is chosen, with verification_count 1 whenever
  // any host is eligible.
  return QVSelectHost(
      candidates, cpuType, minimum,
      [](const EligibleHost&, codesign::OSStatus& status) {
        status = 0;
        return true;
      },
      cancel);
}

}  // namespace qv::engine
