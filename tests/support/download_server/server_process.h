// The download test server (download_server.py) as a child process that a test or a
// benchmark starts, configures, signals and reads the records of.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/posix/scoped_fd.h"

namespace qv::test_support {

class DownloadServerProcess {
 public:
  // `certificates`: a folder made by MakeTestCertificates; `certificate`: which server
  // certificate to present ("server", "expired", ...). Throws std::runtime_error when
  // the server does not come up.
  DownloadServerProcess(const std::string& certificates, const nlohmann::json& config,
                        const std::string& certificate = "server");
  DownloadServerProcess(const DownloadServerProcess&) = delete;
  DownloadServerProcess& operator=(const DownloadServerProcess&) = delete;
  ~DownloadServerProcess();

  int port() const { return port_; }
  std::string connectTo() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }
  // A scratch folder that lives as long as the server (package files go here).
  const std::string& folder() const { return folder_; }

  // Replaces the replies and starts every path's list over; returns once the server
  // has read them.
  void configure(const nlohmann::json& config);
  // Lets one held reply go on.
  void release();
  // Block until the server has recorded this many connections / requests in all;
  // false when that did not happen within the limit.
  [[nodiscard]] bool waitForConnections(int count, std::chrono::milliseconds limit = std::chrono::seconds(20));
  [[nodiscard]] bool waitForRequests(int count, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Every record line so far, in order.
  std::vector<nlohmann::json> records() const;
  std::vector<nlohmann::json> requests() const;
  int connections() const { return connections_; }

 private:
  bool readUntil(const std::string& what, int count, std::chrono::milliseconds limit);
  void writeConfig(const nlohmann::json& config) const;

  std::string folder_;
  std::string configFile_;
  std::string recordFile_;
  pid_t pid_ = -1;
  platform::ScopedFD output_;
  std::string pending_;
  int port_ = 0;
  int connections_ = 0;
  int requests_ = 0;
  int reloads_ = 0;
};

}  // namespace qv::test_support
