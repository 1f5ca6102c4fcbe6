// The installation plan: what this engine was built to install, proven against the
// bytes of the package's assets folder.
#pragma once

#include <string>
#include <string_view>

#include "engine/failure.h"

namespace qv::engine {

// The digests built into the engine: the helper executable it installs (the target
// digest) and its plugin.ccx. The build writes them together with the payload.
extern const char* const QVHelperSHA;
extern const char* const QVCCXSHA;

struct QVBuiltInDigests {
  std::string helper = QVHelperSHA;
  std::string ccx = QVCCXSHA;
};

inline constexpr std::size_t kPackagedFileCount = 34;

// The plan of <assets>/plan.json once every pinned value and every listed file has
// been proven; raises the first difference found.
[[nodiscard]] nlohmann::json QVLoadPlan(const std::string& assets, const QVBuiltInDigests& digests = {});
[[nodiscard]] bool same(std::string_view data, const std::string& expected);

}  // namespace qv::engine
