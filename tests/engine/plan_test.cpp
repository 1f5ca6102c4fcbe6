/*
 * Exercises QVLoadPlan on an assets folder built by MakeAssets: a helper, plugin.ccx, the UXP
 * files under uxp/, and a plan.json that lists every file with its digest. Each table case changes
 * the written plan or the files, rewrites plan.json and loads it with Digests() as the built-in
 * digests. The case then checks the raised reason and, when given, the exact facts. FolderRules
 * covers the permissions of the folders above the plan and loading with the engine's default
 * digests.
 */
#include "engine/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/files.h"
#include "tests/engine/support.h"

namespace qv::engine {
namespace {

using test::FreshRoot;
using test::MakeDir;
using test::MakeFile;
using test::Raised;

// Digests derives the built-in digests from these same bytes, so an unchanged plan from MakeAssets
// matches them.
const Data kHelper = "helper executable bytes";
const Data kCCX = "plugin.ccx bytes";

QVBuiltInDigests Digests() { return QVBuiltInDigests{QVSHA(kHelper), QVSHA(kCCX)}; }

// The 34 UXP files: a few folders deep, one name with dots inside.
std::vector<std::string> UxpNames() {
  std::vector<std::string> names = {"manifest.json", "index.html", "index.js", "a..b/dots.txt"};
  // Odd and even indices alternate folders: 0 gives "lib/deep/0.bin" and 1 gives "icons/1.bin".
  // Names are added after the four fixed ones until there are kPackagedFileCount names.
  for (int i = 0; names.size() < kPackagedFileCount; ++i) {
    names.push_back((i % 2 ? "icons/" : "lib/deep/") + std::to_string(i) + ".bin");
  }
  return names;
}

// An assets folder that the plan fully vouches for; returns the plan written.
nlohmann::json MakeAssets(const std::string& assets) {
  MakeDir(assets, 0755);
  MakeFile(assets + "/helper", kHelper, 0755);
  MakeFile(assets + "/plugin.ccx", kCCX);
  nlohmann::json files = nlohmann::json::object();
  for (const std::string& name : UxpNames()) {
    std::string folder = assets + "/uxp";
    std::size_t at = 0;
    // Creates each ancestor in turn. For "lib/deep/0.bin" the loop makes uxp, then uxp/lib, and
    // the mkdir after it makes uxp/lib/deep. Errors such as an existing folder are ignored.
    for (std::size_t slash; (slash = name.find('/', at)) != std::string::npos; at = slash + 1) {
      mkdir(folder.c_str(), 0755);
      folder = assets + "/uxp/" + name.substr(0, slash);
    }
    mkdir(folder.c_str(), 0755);
    const std::string content = "uxp file " + name;
    MakeFile(assets + "/uxp/" + name, content);
    files[name] = QVSHA(content);
  }
  // unknown_extra must be ignored: the "as built" case expects the loaded plan to equal this one,
  // extra key included.
  const nlohmann::json plan = {
      {"schema", 1},           {"installer_version", "1.2.0"},   {"plugin_version", "1.0.96"},
      {"helper_version", "1.1.97"}, {"profile", "PROD"},          {"port", 48731},
      {"protocol", 2},         {"plugin_id", "Test-9wq2kd"},     {"helper_sha256", QVSHA(kHelper)},
      {"ccx_sha256", QVSHA(kCCX)}, {"packaged_files", files},   {"photoshop_min", "25.0"},
      {"unknown_extra", {{"ignored", true}}},
  };
  MakeFile(assets + "/plan.json", plan.dump());
  return plan;
}

struct PlanCase {
  std::string name;
  std::function<void(nlohmann::json& plan, const std::string& assets)> change;
  // A case whose reason is "(none)" must load without failure and give back the plan exactly as
  // written.
  std::string reason;  // "(none)": accepted
  // When null, only the reason is compared, not the facts.
  Facts facts;         // checked when not null
};

TEST(Plan, Table) {
  std::vector<PlanCase> cases = {
      {"as built", [](nlohmann::json&, const std::string&) {}, "(none)", nullptr},
      {"port written as 48731.0", [](nlohmann::json& p, const std::string&) { p["port"] = 48731.0; }, "(none)", nullptr},
      {"35 packaged files",
       [](nlohmann::json& p, const std::string& a) {
         MakeFile(a + "/uxp/extra.txt", "x");
         p["packaged_files"]["extra.txt"] = QVSHA("x");
       },
       "plan-identity", Facts{{"key", "packaged_files"}}},
      {"33 packaged files", [](nlohmann::json& p, const std::string&) { p["packaged_files"].erase("index.js"); },
       "plan-identity", Facts{{"key", "packaged_files"}}},
      {"packaged files an array of 34",
       [](nlohmann::json& p, const std::string&) {
         nlohmann::json array = nlohmann::json::array();
         for (const auto& item : p["packaged_files"].items()) array.push_back(item.key());
         p["packaged_files"] = array;
       },
       "plan-identity", Facts{{"key", "packaged_files"}}},
      {"port as text", [](nlohmann::json& p, const std::string&) { p["port"] = "48731"; }, "plan-identity",
       Facts{{"key", "port"}}},
      {"first difference wins",
       [](nlohmann::json& p, const std::string&) {
         p["protocol"] = 3;
         p["schema"] = 2;
       },
       "plan-identity", Facts{{"key", "schema"}}},
      {"schema true is no number", [](nlohmann::json& p, const std::string&) { p["schema"] = true; }, "plan-identity",
       Facts{{"key", "schema"}}},
      {"plan's helper digest is not the built-in one",
       [](nlohmann::json& p, const std::string&) { p["helper_sha256"] = QVSHA("other"); }, "plan-identity",
       Facts{{"key", "helper_sha256"}}},
      {"helper bytes differ, plan right",
       [](nlohmann::json&, const std::string& a) { MakeFile(a + "/helper", "tampered", 0755); }, "input-integrity",
       Facts{{"file_role", "helper"}}},
      {"plugin.ccx bytes differ",
       [](nlohmann::json&, const std::string& a) { MakeFile(a + "/plugin.ccx", "tampered"); }, "input-integrity",
       Facts{{"file_role", "plugin.ccx"}}},
      {"helper missing", [](nlohmann::json&, const std::string& a) { unlink((a + "/helper").c_str()); }, "file-open",
       Facts{{"errno", ENOENT}, {"file_role", "helper"}}},
      {"UXP file missing",
       [](nlohmann::json&, const std::string& a) { unlink((a + "/uxp/icons/1.bin").c_str()); }, "file-open",
       Facts{{"errno", ENOENT}, {"file_role", "1.bin"}}},
      {"UXP file differs", [](nlohmann::json&, const std::string& a) { MakeFile(a + "/uxp/index.html", "<evil>"); },
       "input-uxp-integrity", Facts{{"path", "index.html"}}},
      {"UXP digest of another type",
       [](nlohmann::json& p, const std::string&) { p["packaged_files"]["index.html"] = 7; }, "input-uxp-integrity",
       Facts{{"path", "index.html"}}},
      {"UXP file group-writable",
       [](nlohmann::json&, const std::string& a) { chmod((a + "/uxp/index.html").c_str(), 0664); },
       "unsafe-owned-path", nullptr},
      {"plan not an object", [](nlohmann::json& p, const std::string&) { p = nlohmann::json::array({1}); },
       "invalid-json", nullptr},
  };
  // Every key here is required. photoshop_min is absent from the list, so its absence is not
  // tested.
  for (const char* key : {"schema", "installer_version", "plugin_version", "helper_version", "profile", "port",
                          "protocol", "plugin_id", "helper_sha256", "ccx_sha256", "packaged_files"}) {
    cases.push_back({std::string("missing ") + key, [key](nlohmann::json& p, const std::string&) { p.erase(key); },
                     "plan-identity", Facts{{"key", key}}});
  }
  // Values must match exactly: "prod" and "Test-9wq2kD" differ from the expected text only in
  // case, and protocol 2.5 is not 2.
  for (const auto& [key, wrong] : std::vector<std::pair<const char*, nlohmann::json>>{
           {"installer_version", "1.2.1"}, {"plugin_version", "1.0.95"}, {"helper_version", "1.1.98"},
           {"profile", "prod"}, {"port", 48732}, {"protocol", 2.5}, {"plugin_id", "Test-9wq2kD"},
           {"ccx_sha256", "0000000000000000000000000000000000000000000000000000000000000000"}}) {
    cases.push_back({std::string("wrong ") + key,
                     [key = key, wrong = wrong](nlohmann::json& p, const std::string&) { p[key] = wrong; },
                     "plan-identity", Facts{{"key", key}}});
  }
  // Paths that climb out, are absolute or are empty are refused. index.js is removed first so the
  // file count stays right and the path check is the one that fails.
  for (const char* path : {"../escape.txt", "lib/../../escape.txt", "lib/..", "..", "/etc/passwd", ""}) {
    cases.push_back({std::string("inventory path '") + path + "'",
                     [path](nlohmann::json& p, const std::string&) {
                       p["packaged_files"].erase("index.js");
                       p["packaged_files"][path] = QVSHA("x");
                     },
                     "inventory-path", Facts{{"path", path}}});
  }

  for (const PlanCase& c : cases) {
    const std::string assets = FreshRoot() + "/Assets";
    nlohmann::json plan = MakeAssets(assets);
    c.change(plan, assets);
    // The change may edit the plan in memory, so it is written again before loading.
    MakeFile(assets + "/plan.json", plan.dump());
    nlohmann::json loaded;
    const std::optional<QVStageFailure> failure = Raised([&] { loaded = QVLoadPlan(assets, Digests()); });
    if (c.reason == "(none)") {
      EXPECT_FALSE(failure.has_value()) << c.name << ": " << failure->reason() << failure->facts().dump();
      EXPECT_EQ(loaded, plan) << c.name;
      continue;
    }
    ASSERT_TRUE(failure.has_value()) << c.name;
    EXPECT_EQ(failure->reason(), c.reason) << c.name << " " << failure->facts().dump();
    // Facts are compared as a whole, so any extra fact in the failure would fail the case.
    if (!c.facts.is_null()) {
      EXPECT_EQ(failure->facts(), c.facts) << c.name;
    }
  }
}

TEST(Plan, FolderRules) {
  const std::string root = FreshRoot();
  // A group-writable parent folder fails the load even though the assets themselves are built
  // normally. The facts name plan.json and the permission predicate.
  MakeDir(root + "/shared", 0775);
  const nlohmann::json plan = MakeAssets(root + "/shared/Assets");
  const std::optional<QVStageFailure> failure = Raised([&] { (void)QVLoadPlan(root + "/shared/Assets", Digests()); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->reason(), "unsafe-owned-path");
  EXPECT_EQ(failure->facts()["predicate"], "component-write-permission");
  EXPECT_EQ(failure->facts()["file_role"], "plan.json");
  // The engine built without its digests (zeros) accepts nothing.
  MakeDir(root + "/ok", 0755);
  (void)MakeAssets(root + "/ok/Assets");
  // Without Digests(), a sound folder is still refused at helper_sha256, the first key whose
  // digest is compared.
  EXPECT_EQ(Raised([&] { (void)QVLoadPlan(root + "/ok/Assets"); })->facts(), (Facts{{"key", "helper_sha256"}}));
  // The lowercase hex text matches but the same text in capitals does not, so same compares digest
  // text case-sensitively.
  EXPECT_TRUE(same("abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_FALSE(same("abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
}

}  // namespace
}  // namespace qv::engine
