// A store under a fresh home directory of the test's own.
#pragma once

#include "helper/downloads/failure.h"
#include "helper/downloads/store/store.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace qv::downloads::testing {

// The store keeps the client without using it yet; any non-null pointer stands in.
inline std::shared_ptr<QVDownloadHTTP> StandInClient() {
  // The aliasing shared_ptr constructor with an empty owner yields a non-null pointer that owns
  // nothing, so no deleter ever runs on the static int, and it must never be dereferenced.
  static int object = 0;
  return std::shared_ptr<QVDownloadHTTP>(std::shared_ptr<void>(), reinterpret_cast<QVDownloadHTTP*>(&object));
}

// ContextTable shows that the key set must match exactly, with operating_system "macos", and with
// release_set_contract_version 1 and helper_protocol_version 2 given as numbers.
inline nlohmann::json Request() {
  return {{"installation_id", "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"},
          {"device_hash", std::string(64, 'd')},
          {"device_hash_version", 1},
          {"operating_system", "macos"},
          {"photoshop_version", "26.1.0"},
          {"release_set_contract_version", 1},
          {"current_plugin_version", "1.0.0"},
          {"current_release_channel", "stable"},
          {"helper_version", "1.1.97"},
          {"helper_protocol_version", 2},
          {"current_release_set_id", nullptr}};
}

// Of these entries, the binding digest covers only generation and the request's device_hash and
// installation_id.
inline nlohmann::json Snapshot() {
  return {{"generation", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
          {"credential", "qvtak_credential"},
          {"request", Request()},
          {"installation_context", {{"installation_id", "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"}}},
          {"clientID", nlohmann::json::binary({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})}};
}

// Each test gets a fresh HOME. SetUp points HOME at a new temporary directory and derives root_
// from it, and TearDown puts the old HOME back before removing that directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    saved_home_ = home;
    // Subclasses set under_ before calling this SetUp to place the home elsewhere, as FullDiskTest
    // does.
    home_ = std::make_unique<TempDir>(under_.empty() ? saved_home_ : under_);
    ASSERT_FALSE(home_->path().empty());
    ASSERT_EQ(::setenv("HOME", home_->path().c_str(), 1), 0);
    root_ = home_->path() + "/" + kStagingPath;
    snapshot_ = Snapshot();
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    home_.reset();
  }

  // Each call constructs a new store over root_, which creates the folder chain. The snapshot
  // callback counts its calls, the offer callback offers nothing, and cancellation follows
  // cancelled_.
  std::unique_ptr<InstallerDownloads> Make() {
    return std::make_unique<InstallerDownloads>(
        root_, [this] { ++snapshots_; return snapshot_; },
        [](const std::string&) { return std::optional<nlohmann::json>(); }, [this] { return cancelled_; },
        StandInClient(), [](const std::string&, const nlohmann::json&) { return nlohmann::json::object(); });
  }

  std::string home() const { return home_->path(); }
  std::string at(const std::string& name) const { return root_ + "/" + name; }

  std::string under_;  // where the home directory is made; $HOME when empty
  std::string saved_home_;
  std::unique_ptr<TempDir> home_;
  std::string root_;
  nlohmann::json snapshot_;
  bool cancelled_ = false;
  // Counts snapshot callback calls, letting tests prove a step stopped before taking one.
  int snapshots_ = 0;
};

}  // namespace qv::downloads::testing
