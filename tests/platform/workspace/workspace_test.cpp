// Revealing a file: ShowItems on a private session bus to a stand-in file manager,
// and the folder handed to its default application when no file manager is there.
#include "platform/workspace/workspace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

extern char** environ;

namespace qv::platform::workspace {
namespace {

namespace fs = std::filesystem;

// The limit after which a line that never came counts as a failure.
constexpr int kLimitMs = 20000;

// Reads lines from a descriptor, waiting with poll.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kLimitMs) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

// A child process whose standard output the test reads; ended with SIGTERM.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
    }
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    lines_.emplace(out_);
  }
  ~Child() {
    if (pid_ > 0) (void)qv::test_support::StopChild(pid_);
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::optional<std::string> line() { return lines_->next(); }
  // The exit status once the child ended by itself.
  int wait() {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<Lines> lines_;
};

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-workspace-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ + "/bus");
    fs::create_directories(dir_ + "/services");
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir_ << "/bus</listen><auth>EXTERNAL</auth><servicedir>" << dir_ << "/services</servicedir>"
        << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bus_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/bus.conf",
                                                            "--nofork", "--nopidfile", "--print-address=1"});
    const std::optional<std::string> address = bus_->line();
    ASSERT_TRUE(address.has_value());
    address_ = *address;
  }
  void TearDown() override {
    manager_.reset();
    bus_.reset();
    fs::remove_all(dir_);
  }

  void StartFileManager() {
    manager_ = std::make_unique<Child>(std::vector<std::string>{QV_FILE_MANAGER_RECORDER, address_});
    ASSERT_EQ(manager_->line(), "ready");
  }

  // A package below a folder whose name needs escaping in a URI.
  std::string Package() const {
    const std::string folder = dir_ + "/Application Support/QV TALVERN";
    fs::create_directories(folder);
    const std::string path = folder + "/0123456789abcdef0123456789abcdef.pkg";
    std::ofstream(path) << "package";
    return path;
  }

  std::string dir_, address_;
  std::unique_ptr<Child> bus_, manager_;
};

TEST(FileURITest, EscapesEverythingButUnreservedAndSlash) {
  EXPECT_EQ(FileURI("/a/b c/QV TALVERN/x.pkg"), "file:///a/b%20c/QV%20TALVERN/x.pkg");
  EXPECT_EQ(FileURI("/~-._/%#?&+é"), "file:///~-._/%25%23%3F%26%2B%C3%A9");
}

TEST_F(WorkspaceTest, ShowItemsGoesToTheFileManagerWithoutWaiting) {
  StartFileManager();
  const std::string path = Package();
  // The stand-in never answers: a caller that waited would not return.
  EXPECT_EQ(RevealFile(path, {address_}), Revealed::kFileManager);
  EXPECT_EQ(manager_->line(), "ShowItems no-reply=1 startup=[] " + FileURI(path));
  EXPECT_EQ(RevealFile(path, {address_}), Revealed::kFileManager);
  EXPECT_EQ(manager_->line(), "ShowItems no-reply=1 startup=[] " + FileURI(path));
}

// A file manager that the bus starts on demand gets the call as well.
TEST_F(WorkspaceTest, ShowItemsStartsAnActivatableFileManager) {
  const std::string heard = dir_ + "/heard";
  ASSERT_EQ(::mkfifo(heard.c_str(), 0600), 0);
  // Read and write: a writer always exists, so poll waits for a line instead of
  // reporting a hang-up.
  const int fd = ::open(heard.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::ofstream(dir_ + "/services/org.freedesktop.FileManager1.service")
      << "[D-BUS Service]\nName=org.freedesktop.FileManager1\nExec=" << QV_FILE_MANAGER_RECORDER << " - " << heard
      << "\n";
  // The bus reads its service folder again when asked.
  Child reload({"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus.ReloadConfig"});
  EXPECT_EQ(reload.wait(), 0);
  const std::string path = Package();
  EXPECT_EQ(RevealFile(path, {address_}), Revealed::kFileManager);
  Lines lines(fd);
  EXPECT_EQ(lines.next(), "ready");
  EXPECT_EQ(lines.next(), "ShowItems no-reply=1 startup=[] " + FileURI(path));
  ::close(fd);
}

// Without a file manager the folder goes to the default application of folders (here
// a script that writes what it was given), or, with none, nothing happens.
TEST_F(WorkspaceTest, WithoutAFileManagerTheFolderIsOpenedOrNothingHappens) {
  const std::string path = Package();
  const std::string data = dir_ + "/data", config = dir_ + "/config", empty = dir_ + "/empty";
  fs::create_directories(data + "/applications");
  fs::create_directories(config);
  fs::create_directories(empty);
  const std::string opened = dir_ + "/opened";
  ASSERT_EQ(::mkfifo(opened.c_str(), 0600), 0);
  const std::string script = dir_ + "/open-folder";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << opened << "'\n";
  fs::permissions(script, fs::perms(0755));

  const std::map<std::string, std::string> none = {
      {"XDG_DATA_HOME", empty}, {"XDG_DATA_DIRS", empty}, {"XDG_CONFIG_HOME", empty},
      {"XDG_CONFIG_DIRS", empty}, {"GIO_USE_VFS", "local"}, {"DBUS_SESSION_BUS_ADDRESS", address_}};
  Child nothing({QV_WORKSPACE_PROBE, path, address_}, none);
  EXPECT_EQ(nothing.line(), "nothing");
  EXPECT_EQ(nothing.wait(), 0);

  std::ofstream(data + "/applications/qv-open-folder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Open folder\nExec=" << script
      << " %u\nMimeType=inode/directory;\nNoDisplay=true\n";
  std::ofstream(data + "/applications/mimeapps.list")
      << "[Default Applications]\ninode/directory=qv-open-folder.desktop\n";
  std::map<std::string, std::string> withHandler = none;
  withHandler["XDG_DATA_HOME"] = data;
  withHandler["XDG_CONFIG_HOME"] = config;
  // Also with no bus at all.
  for (const std::string& bus : {address_, std::string("unix:path=" + dir_ + "/no-bus")}) {
    SCOPED_TRACE(bus);
    withHandler["DBUS_SESSION_BUS_ADDRESS"] = bus;
    Child probe({QV_WORKSPACE_PROBE, path}, withHandler);
    EXPECT_EQ(probe.line(), "folder-opened");
    EXPECT_EQ(probe.wait(), 0);
    const int fd = ::open(opened.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Lines lines(fd);
    const std::optional<std::string> given = lines.next();
    ::close(fd);
    ASSERT_TRUE(given.has_value());
    EXPECT_TRUE(*given == fs::path(path).parent_path().string() || *given == FileURI(fs::path(path).parent_path()))
        << *given;
  }
}

}  // namespace
}  // namespace qv::platform::workspace
