// The production staging store of a lease: the scheduler's view of the store's
// operations, and the report of retired release sets to the lease.
#pragma once

#include "helper/downloads/jobs/jobs.h"
#include "helper/downloads/store/store.h"

#include <functional>
#include <memory>
#include <string>

class QVStagingStoreCore final : public QVInstallerDownloadCore {
 public:
  using Retired = std::function<void(const std::string& releaseSetID)>;

  // `store` must be set; `retired` may be empty.
  QVStagingStoreCore(std::unique_ptr<qv::downloads::InstallerDownloads> store, Retired retired);

  nlohmann::json context() override;
  std::string binding(const nlohmann::json& context) override;
  nlohmann::json download(const nlohmann::json& payload) override;
  // The store's answer; when it retired the set's records, `retired` is told of the
  // release set first, then a failure answer is raised with its code.
  nlohmann::json reconcile(const nlohmann::json& payload) override;
  nlohmann::json reveal(const nlohmann::json& payload) override;

 private:
  const std::unique_ptr<qv::downloads::InstallerDownloads> store_;
  const Retired retired_;
};
