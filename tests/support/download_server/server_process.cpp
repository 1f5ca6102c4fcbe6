/*
 * Starts the download server script as a child process whose standard output is a pipe, inside a
 * fresh temporary folder that holds its config and record files. The constructor blocks until the
 * server announces its port. After that, configure, waitForConnections and waitForRequests all go
 * through readUntil, which turns announcement lines into counters kept across calls. configure
 * rewrites the config and sends SIGHUP, and release sends SIGUSR1. records and requests read the
 * JSON-lines record file, and the destructor stops the child and removes the folder.
 */
#include "tests/support/download_server/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/child_process.h"

extern char** environ;

namespace qv::test_support {

DownloadServerProcess::DownloadServerProcess(const std::string& certificates, const nlohmann::json& config,
                                             const std::string& certificate) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-download-server-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  folder_ = pattern;
  configFile_ = folder_ + "/config.json";
  recordFile_ = folder_ + "/record.jsonl";
  writeConfig(config);

  int pipe[2];
  if (pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  output_ = platform::ScopedFD(pipe[0]);
  platform::ScopedFD writeEnd(pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe is O_CLOEXEC, but dup2 clears that flag on the duplicate, so the child keeps the pipe
  // only as its standard output.
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  std::vector<std::string> args = {"/usr/bin/python3", QV_DOWNLOAD_SERVER_SCRIPT,
                                   "--certs",          certificates,
                                   "--certificate",    certificate,
                                   "--config",         configFile_,
                                   "--record",         recordFile_};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start the download server");
  // The parent must drop its write end; otherwise read would never return 0 once the server exits,
  // and readUntil could not notice that it is gone.
  writeEnd = platform::ScopedFD();
  if (!readUntil("listening", 1, std::chrono::seconds(20))) {
    (void)StopChild(pid_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw std::runtime_error("download server did not start");
  }
}

DownloadServerProcess::~DownloadServerProcess() {
  if (pid_ > 0) (void)StopChild(pid_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void DownloadServerProcess::writeConfig(const nlohmann::json& config) const {
  // Writing a side file and renaming it over the config means a server reloading on SIGHUP reads
  // either the old file or the new one, never a partial one.
  const std::string temporary = configFile_ + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << config.dump();
  }
  std::filesystem::rename(temporary, configFile_);
}

void DownloadServerProcess::configure(const nlohmann::json& config) {
  writeConfig(config);
  // reloads_ is a running total, so after two earlier configure calls (reloads_ = 2) this waits
  // for the third "reloaded" line.
  const int expected = reloads_ + 1;
  kill(pid_, SIGHUP);
  if (!readUntil("reloaded", expected, std::chrono::seconds(20))) throw std::runtime_error("server did not reload");
}

void DownloadServerProcess::release() { kill(pid_, SIGUSR1); }

bool DownloadServerProcess::waitForConnections(int count, std::chrono::milliseconds limit) {
  return readUntil("connection", count, limit);
}

bool DownloadServerProcess::waitForRequests(int count, std::chrono::milliseconds limit) {
  return readUntil("request", count, limit);
}

// Reads the server's announcement lines until `what` has reached `count`.
bool DownloadServerProcess::readUntil(const std::string& what, int count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto reached = [&] {
    if (what == "listening") return port_ > 0;
    if (what == "connection") return connections_ >= count;
    if (what == "request") return requests_ >= count;
    // Any other word is taken as a reload count.
    return reloads_ >= count;
  };
  while (!reached()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{output_.get(), POLLIN, 0};
    // On a timeout or an interrupted poll, the loop goes round again and recomputes the time left
    // against the fixed deadline.
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(output_.get(), buffer, sizeof buffer);
    if (got <= 0) return false;  // the server is gone
    pending_.append(buffer, static_cast<std::size_t>(got));
    // Every complete line is consumed, and a trailing partial line stays in pending_ for the next
    // read. Lines beyond what is awaited still update the counters for later calls.
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      const auto space = line.find(' ');
      const std::string word = line.substr(0, space);
      // "connection 3" yields 3, and the server's numbers are totals that are assigned, not added.
      // A line without a space yields 0.
      const int number = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
      if (word == "listening") port_ = number;
      if (word == "connection") connections_ = number;
      if (word == "request") requests_ = number;
      if (word == "reloaded") ++reloads_;
    }
  }
  return true;
}

std::vector<nlohmann::json> DownloadServerProcess::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(recordFile_);
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped, and a malformed line makes parse throw.
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::vector<nlohmann::json> DownloadServerProcess::requests() const {
  std::vector<nlohmann::json> out;
  for (auto& record : records()) {
    if (record["event"] == "request") out.push_back(std::move(record));
  }
  return out;
}

}  // namespace qv::test_support
