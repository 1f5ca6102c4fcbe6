/*
 * Adapts the staging store to the scheduler's core interface, passing context, binding, download
 * and reveal straight through. Only reconcile differs: the store returns a retirement and a
 * failure separately, and the adapter reports the retirement to the lease before it raises the
 * failure. The factory hands the lease's callbacks to the store and keeps a second copy of the
 * retirement callback for reconcile.
 */
#include "helper/downloads/router/store_core.h"

#include "helper/downloads/failure.h"
#include "helper/downloads/router/router.h"

#include <utility>

using nlohmann::json;
using qv::downloads::Failure;

QVStagingStoreCore::QVStagingStoreCore(std::unique_ptr<qv::downloads::InstallerDownloads> store, Retired retired)
    : store_(std::move(store)), retired_(std::move(retired)) {
  if (!store_) throw Failure("INVALID_PRIVATE_CONTEXT");
}

json QVStagingStoreCore::context() { return store_->context(); }

std::string QVStagingStoreCore::binding(const json& context) { return store_->binding(context); }

json QVStagingStoreCore::download(const json& payload) { return store_->download(payload); }

json QVStagingStoreCore::reconcile(const json& payload) {
  qv::downloads::Reconciled out = store_->reconcile(payload);
  if (out.retired && retired_) {
    // The store has checked the identifier; it is the one whose records are gone.
    retired_(payload.at("releaseSetId").get<std::string>());
  }
  // The failure is raised only after the retirement is reported, so a failed reconcile that still
  // removed records is reported too.
  if (out.failure) throw Failure(*out.failure);
  return std::move(out.result);
}

json QVStagingStoreCore::reveal(const json& payload) { return store_->reveal(payload); }

std::unique_ptr<QVInstallerDownloadCore> QVMakeInstallerDownloads(QVInstallerStoreCallbacks callbacks) {
  qv::downloads::StoreSurroundings surroundings;
  // The callback is copied, not moved, because the same callback is moved into the core below;
  // this copy must come first.
  surroundings.retired = callbacks.retired;  // the quota's retirements
  auto store = std::make_unique<qv::downloads::InstallerDownloads>(
      std::move(callbacks.snapshot), std::move(callbacks.offer), std::move(callbacks.cancelled),
      std::move(surroundings));
  return std::make_unique<QVStagingStoreCore>(std::move(store), std::move(callbacks.retired));
}
