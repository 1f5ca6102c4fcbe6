/*
 * Works out the state of this engine's plug-in for one user and restores its folder.
 * QVAdobeStateForUser first checks that the caller may act for uid. It then reads the host's
 * registry under the home's UXP root and sorts the records carrying this plugin id through
 * Classify. When a current record or an unregistered folder exists, uxpIntact walks the target
 * folder and compares its content with the plan's packaged files. restoreCode reads that state,
 * copies the packaged files into a private staging folder and reads the state again, demanding
 * that it has not changed. It then moves the old folder into a backup, renames the staging folder
 * into place and re-checks the result. Two process-wide observer slots let tests act at fixed
 * points of the walk and of the restore.
 */
#include "engine/plugin_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "engine/commands.h"
#include "engine/files.h"
#include "platform/posix/scoped_fd.h"

namespace qv::engine {
namespace {

using platform::ScopedFD;

// With at most 7 digits, a part is at most 9,999,999, so the arithmetic in v cannot overflow
// uint64.
constexpr std::size_t kMaxVersionPart = 7;
// Bounds the links that ResolvingLinks follows, so a loop of links ends instead of running
// forever.
constexpr int kMaxLinkHops = 32;

// One function-local observer for the whole process. It stays empty until a test sets it, and
// Notify skips it while empty.
std::function<void(QVRestorePoint)>& RestoreObserver() {
  static std::function<void(QVRestorePoint)> observer;
  return observer;
}

void Notify(QVRestorePoint point) {
  if (RestoreObserver()) RestoreObserver()(point);
}

// Writes the numbers without leading zeros: "01.0.96" parses to {1,0,96} and comes back as
// "1.0.96", the form that the expected folder name uses.
std::string Normalized(const QVVersionNumbers& n) {
  return std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]);
}

// Compares the parts in order: {1,2,10} against {1,3,0} gives -1 at the second part, and the third
// part is never looked at.
int Compare(const QVVersionNumbers& a, const QVVersionNumbers& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

std::optional<std::string> HomeOf(const passwd* entry) {
  // getpwuid_r and getpwnam_r return 0 with a null result when no entry exists, so a null here
  // means that no such user is known.
  if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
  return std::string(entry->pw_dir);
}

std::optional<std::string> PasswordHome(uid_t uid) {
  // An entry that does not fit in 16384 bytes makes the lookup fail, and the caller then gets no
  // home.
  std::array<char, 16384> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return HomeOf(found);
}

std::optional<std::string> PasswordHome(const std::string& name) {
  std::array<char, 16384> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return HomeOf(found);
}

// Empty components are kept: "/a//b/" gives "", "a", "", "b", "". An empty path gives a single
// empty part.
std::vector<std::string> Split(const std::string& path, char separator = '/') {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find(separator, at);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// No parts gives "/". Otherwise each part is prefixed with "/", so {"a","b"} gives "/a/b".
std::string JoinAbsolute(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out;
}

// An absolute path with its links followed and "." and ".." taken as the folders
// they name; a component that does not exist ends the following, and the rest is
// taken literally.
std::string ResolvingLinks(const std::string& absolute) {
  std::vector<std::string> pending;
  for (const std::string& part : Split(absolute)) pending.push_back(part);
  // pending is used as a stack, so it is reversed to make the first component its back.
  std::reverse(pending.begin(), pending.end());
  std::vector<std::string> resolved;
  int hops = 0;
  bool following = true;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." at the root stays at the root, as the file system treats it.
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(part);
    // Once following has stopped, components are appended literally, but ".." still removes the
    // last one.
    if (!following) continue;
    const std::string here = JoinAbsolute(resolved);
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) {
      following = false;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) {
      following = false;
      continue;
    }
    std::array<char, 4096> target{};
    const ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
    // A result that fills the buffer may be cut short, so it is treated like an unreadable link.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
      following = false;
      continue;
    }
    const std::string link(target.data(), static_cast<std::size_t>(n));
    // The link replaces its own component. An absolute target restarts from the root; a relative
    // one resolves against the parent. Example: at /a/b, where b links to "../c", b is popped and
    // "..", "c" are pushed, giving /c.
    resolved.pop_back();
    if (link[0] == '/') resolved.clear();
    std::vector<std::string> linkParts = Split(link);
    for (auto it = linkParts.rbegin(); it != linkParts.rend(); ++it) pending.push_back(*it);
  }
  return JoinAbsolute(resolved);
}

void CheckDeadline() {
  // A QVEnd of 0 means that no deadline is set. Once it has passed, the walk stops with the step
  // named uxp-intact.
  if (QVEnd != 0 && QVNow() > QVEnd) QVFail("command-deadline", Facts{{"step", "uxp-intact"}});
}

std::string UpperUUID() {
  std::optional<std::string> uuid = QVRandomUUID();
  if (!uuid) QVFail("code-stage-create", Facts{{"errno", 0}, {"random", false}});
  return *uuid;
}

std::string PluginID(const nlohmann::json& plan) {
  const auto found = plan.find("plugin_id");
  if (found == plan.end() || !found->is_string()) QVFail("plan-identity", Facts{{"key", "plugin_id"}});
  return found->get<std::string>();
}

const nlohmann::json& PackagedFiles(const nlohmann::json& plan) {
  const auto found = plan.find("packaged_files");
  if (found == plan.end() || !found->is_object()) QVFail("plan-identity", Facts{{"key", "packaged_files"}});
  return *found;
}

// own counts every record carrying the plugin id, and ignored also counts elements that are not
// objects. Records older than the target are not counted; only the highest of them is kept, in
// previous.
struct RecordCounts {
  int own = 0;
  int current = 0;
  int ignored = 0;
  int newer = 0;
  std::optional<QVVersionNumbers> previous;
};

bool PathMatches(const nlohmann::json& path, const std::string& home, const std::string& normalized) {
  if (!path.is_string()) return false;
  const std::string text = path.get<std::string>();
  // The expected folder name uses the record's normalized version, so a record with "01.0.96"
  // expects the folder name ending in _1.0.96.
  const std::string leaf = std::string("External/") + kPluginID + "_" + normalized;
  if (text == "$localPlugins/" + leaf) return true;
  // Any text other than the exact placeholder form must be absolute; it then matches when both
  // sides standardize to the same path.
  if (text.empty() || text[0] != '/') return false;
  return stringByStandardizingPath(text) == stringByStandardizingPath(QVUXPRoot(home) + "/Plugins/" + leaf);
}

bool IsText(const nlohmann::json& record, const char* key, const char* wanted) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() && found->get<std::string>() == wanted;
}

RecordCounts Classify(const nlohmann::json& plugins, const std::string& pluginID, const std::string& home) {
  const QVVersionNumbers target = v(QVPlugin);
  RecordCounts counts;
  for (const nlohmann::json& element : plugins) {
    if (!element.is_object()) {
      ++counts.ignored;
      continue;
    }
    const auto id = element.find("pluginId");
    if (id == element.end() || !id->is_string() || id->get<std::string>() != pluginID) continue;
    ++counts.own;
    std::optional<QVVersionNumbers> version;
    try {
      const auto text = element.find("versionString");
      // A missing versionString is passed on as JSON null, which v refuses. The catch turns any
      // refusal by v into an unusable record instead of failing the whole read.
      version = v(text == element.end() ? nlohmann::json() : *text);
    } catch (const QVStageFailure&) {
      version.reset();
    }
    const auto path = element.find("path");
    if (!version || path == element.end() || !PathMatches(*path, home, Normalized(*version)) ||
        !IsText(element, "type", "uxp") || !IsText(element, "status", "enabled")) {
      ++counts.ignored;
      continue;
    }
    const int order = Compare(*version, target);
    if (order == 0) {
      ++counts.current;
    } else if (order > 0) {
      ++counts.newer;
    } else if (!counts.previous || Compare(*version, *counts.previous) > 0) {
      counts.previous = version;
    }
  }
  return counts;
}

void RequireUserContext() {
  // QVAdobeState and the restores must run as the user themselves, never as root.
  if (::geteuid() == 0) QVFail("Adobe-user-context-required", Facts{{"uid", 0}});
}

}  // namespace

std::string QVUXPRoot(const std::string& home) { return home + "/" + kUXPRelative; }
std::string QVUXPRegistry(const std::string& home) { return QVUXPRoot(home) + "/PluginsInfo/v1/PS.json"; }
std::string QVUXPExternal(const std::string& home) { return QVUXPRoot(home) + "/Plugins/External"; }
std::string QVUXPTarget(const std::string& home) {
  return QVUXPExternal(home) + "/" + kPluginID + "_" + QVPlugin;
}

QVVersionNumbers v(const nlohmann::json& text) {
  if (!text.is_string()) QVFail("version-unknown");
  const std::vector<std::string> parts = Split(text.get<std::string>(), '.');
  if (parts.size() != 3) QVFail("version-unknown");
  QVVersionNumbers numbers{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part.size() > kMaxVersionPart) QVFail("version-unknown");
    std::uint64_t number = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') QVFail("version-unknown");
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    numbers[i] = number;
  }
  return numbers;
}

std::string stringByStandardizingPath(const std::string& path) {
  std::string expanded = path;
  if (!expanded.empty() && expanded[0] == '~') {
    // "~" and "~/x" use the effective user's home, while "~name/x" uses name's home. When no home
    // is found, the text is left unexpanded.
    const std::size_t slash = expanded.find('/');
    const std::string user = expanded.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::optional<std::string> home = user.empty() ? PasswordHome(::geteuid()) : PasswordHome(user);
    if (home) expanded = *home + (slash == std::string::npos ? "" : expanded.substr(slash));
  }
  if (expanded.empty() || expanded[0] != '/') {
    // A relative path: only empty and "." components go; ".." stays.
    std::string out;
    for (const std::string& part : Split(expanded)) {
      if (part.empty() || part == ".") continue;
      out += out.empty() ? part : "/" + part;
    }
    // A relative path made only of empty and "." components is returned unchanged, so "./" stays
    // "./".
    return out.empty() ? expanded : out;
  }
  std::string out;
  bool parentSeen = false;
  std::vector<std::string> parts;
  for (const std::string& part : Split(expanded)) {
    if (part.empty() || part == ".") continue;
    // Only paths that contain ".." pay for the link resolution. Others only lose their empty and
    // "." parts: "/a//./b/" gives "/a/b", and "/" stays "/".
    if (part == "..") parentSeen = true;
    parts.push_back(part);
  }
  out = parentSeen ? ResolvingLinks(JoinAbsolute(parts)) : JoinAbsolute(parts);
  // The prefixes are tried longest first, and only the first one that matches is tried. The
  // following "/" check keeps "/privateer" from matching. If the shorter path does not exist, the
  // loop breaks and the full path is kept: "/private/tmp/x" becomes "/tmp/x" only when /tmp/x
  // exists.
  static const char* const kDropped[] = {"/private/var/automount", "/var/automount", "/private"};
  for (const char* prefix : kDropped) {
    const std::string p(prefix);
    if (out.size() > p.size() && out.compare(0, p.size(), p) == 0 && out[p.size()] == '/') {
      const std::string shorter = out.substr(p.size());
      struct stat st {};
      if (::stat(shorter.c_str(), &st) == 0) return shorter;
      break;
    }
  }
  return out;
}

namespace {

// One folder of the target's tree: its descriptor, from which its sub-folders are
// opened, and the names of those sub-folders in byte order.
struct IntactFolder {
  ScopedFD fd;
  std::string relative;
  std::vector<std::string> subfolders;
  // The index of the next sub-folder to open. The folder is finished, and popped, once next equals
  // the count of its sub-folders.
  std::size_t next = 0;
};

std::string Joined(const std::string& relativeFolder, const std::string& name) {
  return relativeFolder.empty() ? name : relativeFolder + "/" + name;
}

// Lists the folder whose descriptor `folder` holds, in byte order, and judges each
// entry on that descriptor without following it: a link ends the read, sub-folders
// are kept to descend into, regular files are added to `files`, and anything else
// clears `plain`.
void ListIntactFolder(IntactFolder& folder, std::vector<std::string>& files, bool& plain) {
  // The descriptor is duplicated because closedir closes the one that fdopendir took. folder.fd
  // must stay open for the fstatat and openat calls made after the listing.
  ScopedFD listing(::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0));
  DIR* dir = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) QVFail("path-inaccessible", Facts{{"errno", errno}, {"path", folder.relative}});
  // The DIR now owns the duplicate. If fdopendir had failed, listing would have closed it.
  listing.release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared before each call to
  // tell the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int listError = errno;
  ::closedir(dir);
  if (listError != 0) QVFail("path-inaccessible", Facts{{"errno", listError}, {"path", folder.relative}});
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    CheckDeadline();
    const std::string relative = Joined(folder.relative, name);
    struct stat st {};
    // Each entry is judged on the folder's own descriptor without following it, so a link is seen
    // as a link.
    if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      QVFail("path-inaccessible", Facts{{"errno", errno}, {"path", relative}});
    }
    if (S_ISLNK(st.st_mode)) QVFail("uxp-symlink", Facts{{"path", relative}});
    if (S_ISDIR(st.st_mode)) {
      folder.subfolders.push_back(name);
    } else if (S_ISREG(st.st_mode)) {
      files.push_back(relative);
    } else {
      // Sockets, fifos and devices make the tree not plain, but the listing goes on so that a
      // later link still raises.
      plain = false;
    }
  }
}

std::function<void(const std::string&)>& IntactObserver() {
  static std::function<void(const std::string&)> observer;
  return observer;
}

}  // namespace

bool uxpIntact(const std::string& folder, const nlohmann::json& packagedFiles, uid_t uid) {
  // A missing folder answers false without raising.
  if (!QVExists(folder)) return false;
  // The folder is opened from the descriptors that the walk judged, never by its
  // path again, so an ancestor swapped for a link after the walk leads nowhere.
  QVSafeFolder opened = QVOpenSafeFolder(folder, uid);
  if (opened.rejection) QVFail("uxp-root-permissions", Facts{{"uid", uid}});
  // The whole tree is judged before any file is compared, so that a link anywhere
  // ends the read whatever else differs. Each sub-folder is opened from the
  // descriptor of the folder that listed it, never by its path, so a folder
  // swapped for a link meanwhile is not followed.
  std::vector<std::string> files;
  bool plain = true;
  std::vector<IntactFolder> stack;
  CheckDeadline();
  if (!opened.fd.valid()) QVFail("path-inaccessible", Facts{{"errno", opened.error}, {"path", ""}});
  stack.push_back(IntactFolder{std::move(opened.fd), "", {}});
  ListIntactFolder(stack.back(), files, plain);
  if (IntactObserver()) IntactObserver()("");
  // A depth-first walk: each folder's sub-folders are visited in sorted order, and each is
  // finished before the next. A popped folder closes its descriptor.
  while (!stack.empty()) {
    IntactFolder& top = stack.back();
    if (top.next == top.subfolders.size()) {
      stack.pop_back();
      continue;
    }
    CheckDeadline();
    // name and relative are copied before push_back, which may move the stack's elements and
    // invalidate top.
    const std::string name = top.subfolders[top.next++];
    const std::string relative = Joined(top.relative, name);
    // O_NOFOLLOW with O_DIRECTORY makes the open fail when a link or a non-folder has replaced the
    // entry since it was listed.
    ScopedFD fd(::openat(top.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      // errno is saved first, because fstatat may overwrite it. The second look only decides
      // whether the failure is reported as a link.
      const int openError = errno;
      struct stat st {};
      if (::fstatat(top.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        QVFail("uxp-symlink", Facts{{"path", relative}});
      }
      QVFail("path-inaccessible", Facts{{"errno", openError}, {"path", relative}});
    }
    stack.push_back(IntactFolder{std::move(fd), relative, {}});
    ListIntactFolder(stack.back(), files, plain);
    if (IntactObserver()) IntactObserver()(relative);
  }
  // Checked only after the whole walk, so a link anywhere still raises instead of quietly
  // returning false.
  if (!plain) return false;
  std::size_t seen = 0;
  for (const std::string& relative : files) {
    CheckDeadline();
    const auto listed = packagedFiles.find(relative);
    // Any file on disk that the inventory does not list makes the folder not intact.
    if (listed == packagedFiles.end() || !listed->is_string()) return false;
    if (QVSHA(QVRead(folder + "/" + relative, kLimitHelper, uid, true)) != listed->get<std::string>()) return false;
    ++seen;
  }
  // Every counted file matched a distinct inventory entry, so equality means none is missing: 33
  // matching files against an inventory of 34 give false.
  return seen == packagedFiles.size();
}

void QVSetIntactObserverForTesting(std::function<void(const std::string& relative)> observer) {
  IntactObserver() = std::move(observer);
}

nlohmann::json QVAdobeStateForUser(const nlohmann::json& plan, const std::string& home, uid_t uid) {
  const uid_t euid = ::geteuid();
  const std::optional<std::string> passwordHome = uid == 0 ? std::nullopt : PasswordHome(uid);
  // uid must be a non-root user whose password home equals home exactly, and the caller must be
  // either root or uid itself.
  if (uid == 0 || !passwordHome || *passwordHome != home || (euid != 0 && euid != uid)) {
    QVFail("Adobe-user-context-required", Facts{{"uid", uid}, {"euid", euid}});
  }
  const std::string pluginID = PluginID(plan);
  const nlohmann::json& packaged = PackagedFiles(plan);

  const std::string registryPath = QVUXPRegistry(home);
  const nlohmann::json registry =
      QVExists(registryPath) ? QVJSON(registryPath, uid, true) : nlohmann::json{{"plugins", nlohmann::json::array()}};
  const auto plugins = registry.find("plugins");
  if (plugins == registry.end() || !plugins->is_array()) QVFail("adobe-registry-shape");

  const RecordCounts counts = Classify(*plugins, pluginID, home);
  QVLog("adobe-target-registry", Facts{{"own_records", counts.own},
                                       {"valid_current_records", counts.current},
                                       {"ignored_non_target_or_unusable_records", counts.ignored},
                                       {"newer_records", counts.newer}});

  const std::string target = QVUXPTarget(home);
  // Precedence: a current record wins even when newer ones exist. Newer records raise only when
  // there is no current one. After that come previous, own records that are all unusable, absent,
  // and finally an unregistered folder.
  if (counts.current > 0) {
    const bool intact = uxpIntact(target, packaged, uid);
    return nlohmann::json{
        {"state", intact ? "current-intact" : "current-code-repair"}, {"version", QVPlugin}, {"intact", intact}};
  }
  if (counts.newer > 0) QVFail("newer-Adobe-plugin", Facts{{"newer_records", counts.newer}});
  if (counts.previous) {
    return nlohmann::json{{"state", "previous"}, {"version", Normalized(*counts.previous)}, {"intact", false}};
  }
  // Reached only when every own record was ignored, since none was current, newer or older.
  if (counts.own > 0) return nlohmann::json{{"state", "registration-required"}, {"intact", false}};
  if (!QVExists(target)) return nlohmann::json{{"state", "absent"}, {"intact", false}};
  const bool intact = uxpIntact(target, packaged, uid);
  return nlohmann::json{{"state", intact ? "orphan-intact" : "orphan-unknown"}, {"intact", intact}};
}

nlohmann::json QVAdobeState(const nlohmann::json& plan, const std::string& home) {
  RequireUserContext();
  return QVAdobeStateForUser(plan, home, ::geteuid());
}

bool QVNeedsUserWorker(const nlohmann::json& state, const nlohmann::json& continuity) {
  const auto isTrue = [](const nlohmann::json& record, const char* key) {
    if (!record.is_object()) return false;
    const auto found = record.find(key);
    return found != record.end() && found->is_boolean() && found->get<bool>();
  };
  // Answers false only when all five conditions hold. A missing key or a non-boolean value counts
  // as not true.
  return !(IsText(state, "state", "current-intact") && isTrue(state, "intact") && isTrue(continuity, "was_running") &&
           isTrue(continuity, "target_bytes") && isTrue(continuity, "listener_ready"));
}

bool QVAdobeNeedsUPIA(const nlohmann::json& state) {
  return !(IsText(state, "state", "current-intact") || IsText(state, "state", "current-code-repair"));
}

void restoreCode(const nlohmann::json& plan, const std::string& assets, const std::string& home, bool orphan) {
  RequireUserContext();
  const uid_t uid = ::geteuid();
  const nlohmann::json before = QVAdobeStateForUser(plan, home, uid);
  const std::string state = before.value("state", "");
  // The plain form accepts only current-code-repair, and the orphan form also accepts
  // orphan-unknown. Every other state raises before anything is written.
  if (!(state == "current-code-repair" || (orphan && state == "orphan-unknown"))) {
    QVFail("code-repair-registration-required", Facts{{"state", state}, {"orphan", orphan}});
  }
  QVAppsClosed();

  const std::string external = QVUXPExternal(home);
  if (!QVSafeAncestors(external, uid)) QVFail("code-repair-parent", Facts{{"uid", uid}});
  if (!QVAuthorityAlive()) QVFail("root-authority-disconnected");
  QVMkdir(external, 0755);

  const std::string uuid = UpperUUID();
  // Staging inside External keeps the final rename within one folder, since rename cannot cross
  // file systems.
  const std::string staging = external + "/.qv-code-" + uuid;
  // mkdir fails if the name already exists, so a staging folder is never reused.
  if (::mkdir(staging.c_str(), 0700) != 0) QVFail("code-stage-create", Facts{{"errno", errno}});

  for (const auto& [relative, digest] : PackagedFiles(plan).items()) {
    const Data bytes = QVRead(assets + "/uxp/" + relative, kLimitHelper, 0, true);
    // Each source is hashed again at copy time, so bytes changed since the plan was loaded are
    // never staged.
    if (!digest.is_string() || QVSHA(bytes) != digest.get<std::string>()) {
      QVFail("code-repair-source", Facts{{"path", relative}});
    }
    QVWrite(staging + "/" + relative, bytes, 0600);
  }

  Notify(QVRestorePoint::kBetweenReads);
  RequireUserContext();
  // The second read must match the first, so a change to the registry or the folder during copying
  // stops the restore before any of the user's files are moved.
  const nlohmann::json after = QVAdobeStateForUser(plan, home, uid);
  if (after.value("state", "") != state) {
    QVFail("code-repair-state-changed", Facts{{"before", state}, {"after", after.value("state", "")}});
  }

  // The same uuid names both the staging folder and the backup, which ties the two together.
  const std::string backup = home + kCodeBackupsRelative + uuid;
  QVMkdir(backup, 0700);
  if (!QVAuthorityAlive()) QVFail("root-authority-disconnected");

  const std::string target = QVUXPTarget(home);
  const std::string kept = backup + "/registered-code";
  bool movedAway = false;
  // The old folder is kept in the backup rather than deleted.
  if (QVExists(target)) {
    if (::rename(target.c_str(), kept.c_str()) != 0) QVFail("code-backup", Facts{{"errno", errno}});
    movedAway = true;
  }

  Notify(QVRestorePoint::kBeforePublish);
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    const int publishError = errno;
    // The user keeps the plug-in they had rather than none; once root is gone,
    // nothing more is touched.
    if (movedAway && QVAuthorityAlive()) {
      const bool returned = ::rename(kept.c_str(), target.c_str()) == 0;
      QVLog("code-backup-returned", Facts{{"returned", returned}, {"errno", returned ? 0 : errno}});
    }
    QVFail("code-publish", Facts{{"errno", publishError}});
  }

  // Re-reads the published folder. A failure here raises while the backup stays in place.
  if (!uxpIntact(target, PackagedFiles(plan), uid)) QVFail("code-repair-postcondition");
  QVLog("registered-code-restored", Facts{{"files", PackagedFiles(plan).size()}, {"private_stores_touched", false}});
}

void QVRepairCode(const nlohmann::json& plan, const std::string& assets, const std::string& home) {
  restoreCode(plan, assets, home, false);
}

void QVRepairOrphanCode(const nlohmann::json& plan, const std::string& assets, const std::string& home) {
  restoreCode(plan, assets, home, true);
}

void QVSetRestoreObserverForTesting(std::function<void(QVRestorePoint)> observer) {
  RestoreObserver() = std::move(observer);
}

}  // namespace qv::engine
