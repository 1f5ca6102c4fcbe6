// A private folder per test program with a sysroot holding copies of the stand-in
// tools and of the trust files of the build's test PKI. That PKI is made once per
// build folder (no test process spends seconds making keys) and is only read.
#pragma once

#include "platform/pkg/package.h"
#include "platform/pkg/pki.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// Declared for posix_spawn, which is handed the current environment so the tools run with the test
// process's own.
extern char** environ;

namespace qv::pkg::test {

// One shared world per test process, made on the first Get and removed with its whole folder when
// the process ends. Build adds package files under root.
struct World {
  std::string root, pki, sysroot, platform, pkgutil, spctl;

  static World& Get() {
    static World world;
    return world;
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World() { std::filesystem::remove_all(root); }

  // Builds into root under name from the build's PKI folder, giving the revoked-ticket list in
  // this world's platform folder; size, when set, requests that exact byte size.
  std::string Build(const std::string& name, Variant variant, PackageContent content = {},
                    std::optional<std::uint64_t> size = std::nullopt) const {
    BuildRequest request;
    request.output = root + "/" + name;
    request.pkiFolder = pki;
    request.variant = variant;
    request.exactSize = size;
    request.revokedList = platform + "/revoked-tickets";
    BuildPackage(content, request);
    return request.output;
  }

 private:
  World() {
    World& w = *this;
    char pattern[] = "/tmp/qv-pkg-test-XXXXXX";
    // A constructor cannot use gtest's ASSERT macros, so a failed mkdtemp aborts the whole test
    // program.
    if (::mkdtemp(pattern) == nullptr) std::abort();
    w.root = pattern;
    w.pki = QV_CODESIGN_BUILD_PKI;
    w.sysroot = w.root + "/sysroot";
    w.platform = PlatformFolderOf(w.sysroot);
    std::filesystem::create_directories(w.sysroot + "/usr/sbin");
    std::filesystem::create_directories(w.platform);
    // The build sysroot's platform folder is copied in, so the tools copied below find the build
    // PKI's trust files inside this sysroot.
    std::filesystem::copy(PlatformFolderOf(QV_CODESIGN_BUILD_SYSROOT), w.platform);
    w.pkgutil = w.sysroot + "/usr/sbin/pkgutil";
    w.spctl = w.sysroot + "/usr/sbin/spctl";
    std::filesystem::copy_file(QV_STAND_IN_PKGUTIL, w.pkgutil);
    std::filesystem::copy_file(QV_STAND_IN_SPCTL, w.spctl);
  }
};

struct Ran {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs argv[0] as a path, since posix_spawn does not search PATH, with standard output and error
// sharing one pipe. status stays -1 when the pipe, the spawn or the wait fails, or when the child
// did not exit normally.
inline Ran RunTool(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Ran ran;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) ran.output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) ran.status = WEXITSTATUS(status);
  return ran;
}

}  // namespace qv::pkg::test
