/*
 * Loads plan.json from the assets folder and checks it against values and digests built into the
 * engine before returning it. Each pinned key must be present and equal as a JSON value. The
 * packaged_files inventory must be an object with exactly kPackagedFileCount entries. The helper
 * and plugin.ccx bytes must hash to the built-in digests. Each inventory path must then stay
 * inside uxp, and its bytes must match the digest listed for it. The first mismatch raises through
 * QVFail, so a returned plan has passed every check.
 */
#include "engine/plan.h"

#include "engine/files.h"

namespace qv::engine {
namespace {

// A relative path whose components never climb out of the folder it names.
bool InsideFolder(const std::string& relative) {
  // Example: "a/../b" splits into a, "..", b and is refused at the second component, while "a/b.."
  // is accepted because "b.." is not "..".
  if (relative.empty() || relative[0] == '/') return false;
  std::size_t at = 0;
  while (at <= relative.size()) {
    std::size_t end = relative.find('/', at);
    if (end == std::string::npos) end = relative.size();
    if (relative.compare(at, end - at, "..") == 0) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

// The digests are compared as text, so expected must be written exactly as QVSHA writes them.
bool same(std::string_view data, const std::string& expected) { return QVSHA(data) == expected; }

nlohmann::json QVLoadPlan(const std::string& assets, const QVBuiltInDigests& digests) {
  nlohmann::json plan = QVJSON(assets + "/plan.json", 0, true);

  // Values compare as JSON values: a text never equals a number, and numbers
  // compare by value whatever their written form.
  const std::pair<const char*, nlohmann::json> pinned[] = {
      {"schema", 1},
      {"installer_version", QVVersion},
      {"plugin_version", QVPlugin},
      {"helper_version", "1.1.97"},
      {"profile", "PROD"},
      {"port", 48731},
      {"protocol", 2},
      {"plugin_id", "Test-9wq2kd"},
      {"helper_sha256", digests.helper},
      {"ccx_sha256", digests.ccx},
  };
  for (const auto& [key, value] : pinned) {
    const auto found = plan.find(key);
    // A missing key and a differing value raise the same failure, which names only the key.
    if (found == plan.end() || *found != value) QVFail("plan-identity", Facts{{"key", key}});
  }
  const auto files = plan.find("packaged_files");
  // Another type holding 34 elements is no inventory.
  if (files == plan.end() || !files->is_object() || files->size() != kPackagedFileCount) {
    QVFail("plan-identity", Facts{{"key", "packaged_files"}});
  }

  if (!same(QVRead(assets + "/helper", kLimitHelper, 0, true), digests.helper)) {
    QVFail("input-integrity", Facts{{"file_role", "helper"}});
  }
  if (!same(QVRead(assets + "/plugin.ccx", kLimitCCX, 0, true), digests.ccx)) {
    QVFail("input-integrity", Facts{{"file_role", "plugin.ccx"}});
  }

  // Each path is checked before it is read, so a ".." entry never reaches QVRead.
  for (const auto& [relative, digest] : files->items()) {
    if (!InsideFolder(relative)) QVFail("inventory-path", Facts{{"path", relative}});
    // Every packaged file is read under the helper's size limit.
    const Data bytes = QVRead(assets + "/uxp/" + relative, kLimitHelper, 0, true);
    if (!digest.is_string() || !same(bytes, digest.get<std::string>())) {
      QVFail("input-uxp-integrity", Facts{{"path", relative}});
    }
  }
  return plan;
}

}  // namespace qv::engine
