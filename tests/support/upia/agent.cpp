// The plug-in host's installer agent as the simulated system has it:
//   UnifiedPluginInstallerAgent --install <plugin.ccx>
// unpacks the archive (stored zip entries) into the user's UXP External folder as
// <id>_<version> (from its manifest.json) and records the plug-in in the user's UXP
// registry, replacing any record of the same id. The home is $HOME.
//
// The world's switch file (/private/var/db/qv-world/switches.json, honoured only when
// it and its folder are root's and not writable by group or others) may hold
//   "agent": {"behaviour": B, "release": "<path>"}
// with B one of
//   "install"        (the default) install, exit 0;
//   "exit-1"         install, exit 1;
//   "killed"         install, then end by SIGKILL;
//   "nothing"        install nothing, exit 0;
//   "child"          install, leave a child that keeps standard output open, exit 0;
//   "wait"           print "waiting <pid>", wait until the file `release` exists
//                    (at most 10 minutes), then install and exit 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr const char* kSwitches = "/private/var/db/qv-world/switches.json";
// 64u << 20 is 64 MiB. ReadFile dies only once the data read so far exceeds this, so an archive of
// exactly this size is still accepted.
constexpr std::size_t kMaxArchive = 64u << 20;

// Every failure exits with status 2, which keeps it apart from the scripted exit 1 of "exit-1" and
// from success.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "UnifiedPluginInstallerAgent: %s\n", message.c_str());
  std::exit(2);
}

// lstat does not follow links, so a symbolic link counts as neither a directory nor a regular file
// and is refused. The mask 022 rejects any group or other write bit. For example, a root-owned
// 0644 file passes and a 0664 one fails.
bool RootOnly(const char* path, bool directory) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return false;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Every failure gives an empty object, so main falls back to "install". That covers a folder or
// file that is not root-only, text that does not parse (parse without exceptions yields a
// discarded value, which is not an object), and a missing or non-object "agent".
nlohmann::json Switches() {
  if (!RootOnly("/private/var/db/qv-world", true) || !RootOnly(kSwitches, false)) return nlohmann::json::object();
  std::ifstream in(kSwitches);
  const nlohmann::json all = nlohmann::json::parse(in, nullptr, false);
  if (!all.is_object() || !all.contains("agent") || !all["agent"].is_object()) return nlohmann::json::object();
  return all["agent"];
}

std::string ReadFile(const std::string& path, std::size_t max) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  std::string data;
  char chunk[65536];
  // The loop condition also accepts the last partial read, where read() fails but gcount() is
  // still above zero.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (data.size() > max) Die(path + " is too large");
  }
  return data;
}

// Reads `bytes` little-endian bytes, folding from the highest byte down. For example, the bytes 50
// 4B 03 04 give 0x04034b50. A read past the end dies instead of returning a value.
std::uint32_t Le(const std::string& data, std::size_t at, int bytes) {
  if (at + static_cast<std::size_t>(bytes) > data.size()) Die("truncated archive");
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[at + i]);
  return value;
}

// Relative paths and contents of a zip archive of stored entries.
std::map<std::string, std::string> Unzip(const std::string& data) {
  std::map<std::string, std::string> files;
  std::size_t at = 0;
  // Walks local file headers only and stops at the first record with another signature. An archive
  // that ends right after its last entry has no such record, so it dies as truncated. Field
  // offsets within the 30-byte header are: flags 6, method 8, size 18, name length 26, extra
  // length 28.
  while (Le(data, at, 4) == 0x04034b50) {
    const std::uint32_t flags = Le(data, at + 6, 2);
    const std::uint32_t method = Le(data, at + 8, 2);
    const std::uint32_t size = Le(data, at + 18, 4);
    const std::uint32_t nameLength = Le(data, at + 26, 2);
    const std::uint32_t extraLength = Le(data, at + 28, 2);
    // Method 0 means stored. Flag bit 3 would put the sizes after the data, so the size read here
    // could not be used to step over it.
    if (method != 0 || (flags & 8) != 0) Die("only stored entries of known size are read");
    const std::size_t nameAt = at + 30;
    const std::size_t dataAt = nameAt + nameLength + extraLength;
    if (dataAt + size > data.size()) Die("truncated archive");
    const std::string name = data.substr(nameAt, nameLength);
    // Wrapping the name in slashes catches a ".." component anywhere, including at the start, at
    // the end or as the whole name. For example, "a/.." becomes "/a/../".
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos || name.find('\0') != std::string::npos ||
        ("/" + name + "/").find("/../") != std::string::npos) {
      Die("refused entry name " + name);
    }
    // Names ending in '/' are folder entries. They are skipped because folders are made from file
    // paths. A repeated name keeps the later entry.
    if (name.back() != '/') files[name] = data.substr(dataAt, size);
    at = dataAt + size;
  }
  return files;
}

void MakeDirs(const std::string& path) {
  // The search starts at 1 so a leading '/' does not yield an empty prefix. For example, "/a/b"
  // creates "/a" and then "/a/b". Folders that already exist are accepted.
  std::size_t at = 1;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) Die("cannot create " + part);
    if (slash == std::string::npos) return;
    at = slash + 1;
  }
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  // The data goes to a sibling temporary file that rename() then puts in place of the target in
  // one step. O_NOFOLLOW refuses a link at the temporary name.
  const std::string temporary = path + ".agent-tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) Die("cannot write " + path);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote <= 0 && errno != EINTR) Die("cannot write " + path);
    if (wrote > 0) done += static_cast<std::size_t>(wrote);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) Die("cannot replace " + path);
}

// HOME must be absolute. For example, id "com.x" and version "1.2" go to
// .../UXP/Plugins/External/com.x_1.2. Files already in that folder that the archive lacks are left
// in place.
void Install(const std::string& ccx) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') Die("no home");
  const std::map<std::string, std::string> files = Unzip(ReadFile(ccx, kMaxArchive));
  const auto manifest = files.find("manifest.json");
  if (manifest == files.end()) Die("no manifest.json");
  const nlohmann::json info = nlohmann::json::parse(manifest->second, nullptr, false);
  if (!info.is_object() || !info.contains("id") || !info["id"].is_string() || !info.contains("version") ||
      !info["version"].is_string()) {
    Die("manifest.json names no id and version");
  }
  const std::string id = info["id"];
  const std::string version = info["version"];
  // A slash in either part would move the folder off External's direct children.
  if (id.find('/') != std::string::npos || version.find('/') != std::string::npos) Die("bad id or version");
  const std::string uxp = std::string(home) + "/Library/Application Support/Adobe/UXP";
  const std::string folderName = id + "_" + version;
  const std::string target = uxp + "/Plugins/External/" + folderName;
  MakeDirs(target);
  for (const auto& [name, content] : files) {
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) MakeDirs(target + "/" + name.substr(0, slash));
    WriteFile(target + "/" + name, content, 0644);
  }
  const std::string registry = uxp + "/PluginsInfo/v1/PS.json";
  MakeDirs(uxp + "/PluginsInfo/v1");
  nlohmann::json state = nlohmann::json::object();
  struct stat st {};
  // A registry that does not parse, or is not an object, is replaced by an empty object.
  if (::stat(registry.c_str(), &st) == 0) state = nlohmann::json::parse(ReadFile(registry, 8u << 20), nullptr, false);
  if (!state.is_object()) state = nlohmann::json::object();
  // Every record except objects with the same pluginId is kept, including non-object ones. The new
  // record is then appended last.
  nlohmann::json plugins = nlohmann::json::array();
  if (state.contains("plugins") && state["plugins"].is_array()) {
    for (const nlohmann::json& record : state["plugins"]) {
      if (!(record.is_object() && record.value("pluginId", "") == id)) plugins.push_back(record);
    }
  }
  plugins.push_back({{"pluginId", id},
                     {"versionString", version},
                     {"path", "$localPlugins/External/" + folderName},
                     {"type", "uxp"},
                     {"status", "enabled"}});
  state["plugins"] = plugins;
  WriteFile(registry, state.dump(2) + "\n", 0644);
  // The flush makes the line reach a pipe before a later SIGKILL or exit.
  std::printf("installed %s %s\n", id.c_str(), version.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--install") != 0) Die("usage: UnifiedPluginInstallerAgent --install <ccx>");
  const nlohmann::json switches = Switches();
  // Any value not named below behaves as "install".
  const std::string behaviour = switches.value("behaviour", "install");
  // The pid is printed and flushed before blocking so the test can read it. With no release path
  // the loop polls every 10 ms for the full 10 minutes and then dies with status 2.
  if (behaviour == "wait") {
    const std::string release = switches.value("release", "");
    std::printf("waiting %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    struct stat st {};
    while (release.empty() || ::stat(release.c_str(), &st) != 0) {
      if (std::chrono::steady_clock::now() > until) Die("never released");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (behaviour != "nothing") Install(argv[2]);
  if (behaviour == "exit-1") return 1;
  // SIGKILL cannot be caught, so the process ends here after the install output was flushed.
  if (behaviour == "killed") ::raise(SIGKILL);
  // The child replaces itself with a 600-second sleep that inherits standard output. A reader
  // waiting for end-of-file therefore keeps waiting after the agent itself returns 0 without
  // waiting for the child. If exec fails, the child ends with 127.
  if (behaviour == "child") {
    const pid_t child = ::fork();
    if (child == 0) {
      // Keeps the inherited standard output open for as long as it lives.
      ::execl("/usr/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (child < 0) Die("fork");
  }
  return 0;
}
