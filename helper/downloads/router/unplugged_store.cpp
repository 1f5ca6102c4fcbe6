// The staging store of the production router until the store itself is part of
// this helper: every lease it would make is refused before anything is staged or
// sent, with the code that tells the panel exactly that and lets it try again.
#include "helper/downloads/failure.h"
#include "helper/downloads/router/router.h"

std::unique_ptr<QVInstallerDownloadCore> QVMakeInstallerDownloads(QVInstallerStoreCallbacks /*callbacks*/) {
  throw qv::downloads::Failure("DOWNLOAD_NOT_DISPATCHED");
}
