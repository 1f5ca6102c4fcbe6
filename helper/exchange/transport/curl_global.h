// libcurl's process-wide initialisation, done once for every libcurl user of the
// helper (the release-check transport and the download client), so that whatever
// that one place sets up applies to both.
#pragma once

namespace qv::exchange {

// Initialises libcurl on the first call; true when that succeeded. Safe from any thread.
[[nodiscard]] bool CurlGlobalReady();

}  // namespace qv::exchange
