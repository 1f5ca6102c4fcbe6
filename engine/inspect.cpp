/*
 * Decides what an earlier installation left on the machine and how far it may be reused or
 * repaired. QVInspectNative reads the package receipts through pkgutil, whose property-list output
 * PlistDictionary turns into JSON, then the engine's journal, the component contract, the helper,
 * its agent definition and the launcher. At, Text and Equals read nested JSON keys, and a missing
 * key never matches. A journal is recognized when it belongs to this version and plan and stopped
 * unfinished, or when ProvenEarlier checks an earlier unfinished run file by file. Refusals go
 * through QVFail; otherwise the QVInspection's classification and permissions steer the later
 * steps.
 */
#include "engine/inspect.h"

#include <plist/plist.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>

#include "engine/commands.h"
#include "engine/files.h"
#include "engine/identity.h"

namespace qv::engine {
namespace {

constexpr const char* kPluginID = "Test-9wq2kd";
constexpr const char* kProfile = "PROD";
constexpr const char* kHelperVersion = "1.1.97";
constexpr std::size_t kLimitLauncher = 8 * 1024 * 1024;
constexpr int kPlistDepth = 32;
// Journal states of a run that started but did not finish; only these let a journal be recognized.
constexpr const char* kUnfinishedStates[] = {"preparing", "prepared", "essential-verified-await-PackageKit-commit"};
// Plug-in states that, recorded in a recognized journal, allow owned orphan recovery.
constexpr const char* kOwnedPluginStates[] = {"absent", "orphan-intact", "previous", "current-intact",
                                             "current-code-repair"};

std::string Base(const std::string& relative) { return QVPath(std::string(QVBase) + "/" + relative); }

// The value at a chain of keys, each level an object; nothing where one is missing.
const nlohmann::json* At(const nlohmann::json& value, std::initializer_list<const char*> keys) {
  const nlohmann::json* at = &value;
  for (const char* key : keys) {
    // A non-object along the way ends the walk: At({"a":5}, {"a","b"}) gives nothing. An empty key
    // list gives the value itself.
    if (!at->is_object()) return nullptr;
    const auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

// The string at the keys; a missing key or any other type gives nothing.
std::optional<std::string> Text(const nlohmann::json& value, std::initializer_list<const char*> keys) {
  const nlohmann::json* at = At(value, keys);
  if (at == nullptr || !at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

// A missing key never matches, even when expected is null.
bool Equals(const nlohmann::json& value, std::initializer_list<const char*> keys, const nlohmann::json& expected) {
  const nlohmann::json* at = At(value, keys);
  return at != nullptr && *at == expected;
}

// A journal without a string state, or with one not in kUnfinishedStates, counts as finished.
bool Unfinished(const nlohmann::json& journal) {
  const auto state = Text(journal, {"state"});
  if (!state) return false;
  for (const char* unfinished : kUnfinishedStates) {
    if (*state == unfinished) return true;
  }
  return false;
}

// A version read from a receipt, journal or contract: a text, or "version-unknown".
std::string VersionText(const nlohmann::json& value, std::initializer_list<const char*> keys, const char* role) {
  const auto text = Text(value, keys);
  if (!text) QVFail("version-unknown", Facts{{"role", role}});
  return *text;
}

// Deleter for the libplist root, so PlistDictionary frees the tree on its way out, including after
// the plist-invalid refusal.
struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};

// Texts, booleans, numbers, arrays and dictionaries as JSON; dates, data and the
// like become null, which still shows that the key is there.
nlohmann::json PlistValue(plist_t node, int depth) {
  // The root is depth 0, so more than 32 nested containers are refused and the recursion stays
  // bounded.
  if (depth > kPlistDepth) QVFail("plist-invalid", Facts{{"reason", "depth"}});
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      nlohmann::json object = nlohmann::json::object();
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      // libplist hands out its iterator through a malloc'd pointer.
      const std::unique_ptr<void, decltype(&std::free)> owned(iter, &std::free);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter, &key, &item);
        // A null key marks the end of the dictionary; each key is freed once it has been copied
        // into the JSON object.
        if (key == nullptr) break;
        const std::unique_ptr<char, decltype(&std::free)> keyOwned(key, &std::free);
        if (item == nullptr) break;
        object[std::string(key)] = PlistValue(item, depth + 1);
      }
      return object;
    }
    case PLIST_ARRAY: {
      nlohmann::json array = nlohmann::json::array();
      const std::uint32_t size = plist_array_get_size(node);
      for (std::uint32_t i = 0; i < size; ++i) array.push_back(PlistValue(plist_array_get_item(node, i), depth + 1));
      return array;
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (text == nullptr) return "";
      // Built from the returned length, not from a terminating NUL.
      return std::string(text, static_cast<std::size_t>(length));
    }
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value != 0;
    }
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return value;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return value;
    }
    default:
      return nullptr;
  }
}

// A property list of any form libplist reads, whose top level is a dictionary;
// anything else is "plist-invalid".
nlohmann::json PlistDictionary(std::string_view bytes) {
  plist_t root = nullptr;
  // Empty input, or input too large for the library's 32-bit length, is never parsed; root stays
  // null and the check below refuses it.
  if (!bytes.empty() && bytes.size() <= std::numeric_limits<std::uint32_t>::max()) {
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  }
  // Ownership is taken before the type check, so a parsed tree that is not a dictionary is still
  // freed.
  const std::unique_ptr<void, PlistFree> owned(root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) QVFail("plist-invalid", Facts::object());
  return PlistValue(root, 0);
}

// The parts of a version of three dot-separated groups of 1 to 7 digits.
bool VersionParts(std::string_view text, std::uint32_t (&parts)[3]) {
  // "1.1.97" gives {1, 1, 97}; "1.1", "1..2" and "1.1.97b" fail, and "01.2.3" reads as {1, 2, 3}.
  // At most seven digits keep each part below ten million, well inside uint32.
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t digits = 0;
    std::uint32_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++digits > 7) return false;
      value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++at;
    }
    if (digits == 0) return false;
    parts[i] = value;
    if (i < 2) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
  }
  return at == text.size();
}

// The installed helper's digest, compared with recorded and built-in helper digests.
std::string HelperDigest() { return QVSHA(QVRead(QVPath(QVHelper), kLimitHelper, 0, true)); }

// An earlier version's installation that an unfinished run of that version left
// behind, proven file by file against what its journal recorded.
bool ProvenEarlier(const nlohmann::json& journal, const std::optional<nlohmann::json>& component,
                   const std::string& contractPath) {
  const auto version = Text(journal, {"version"});
  // Only a version lower than this engine's, with a journal stopped in an unfinished state, can be
  // proven; cmp raises on a malformed version rather than returning false.
  if (!version || !Unfinished(journal) || cmp(*version, QVVersion) >= 0) return false;

  const nlohmann::json* identity = At(journal, {"plan_identity"});
  if (identity == nullptr || !identity->is_object()) return false;
  // The plan identity must name that same installer version and this engine's fixed plug-in,
  // profile, protocol and port.
  if (!Equals(*identity, {"installer_version"}, *version) || !Equals(*identity, {"plugin_id"}, kPluginID) ||
      !Equals(*identity, {"profile"}, kProfile) || !Equals(*identity, {"protocol"}, 2) ||
      !Equals(*identity, {"port"}, 48731)) {
    return false;
  }
  if (component) {
    const nlohmann::json* installed = At(*component, {"pkg-version"});
    const nlohmann::json* recorded = At(journal, {"previous", "receipt", "pkg-version"});
    // With a component receipt, its version must be the journal's version or the receipt the
    // journal recorded as previous: a journal at 1.0.0 that recorded 0.9.0 accepts either.
    if (installed == nullptr || (*installed != *version && (recorded == nullptr || *installed != *recorded))) {
      return false;
    }
  }
  const std::string assets = Base("Native/Assets");
  // Every file the proof reads must exist; a missing one means not proven rather than a read
  // failure.
  for (const std::string& path : {contractPath, QVPath(QVHelper), QVPath(QVAgent), assets + "/plan.json",
                                  assets + "/engine", assets + "/helper", assets + "/plugin.ccx"}) {
    if (!QVExists(path)) return false;
  }
  // The staged plan must be exactly the journal's plan identity.
  if (QVJSON(assets + "/plan.json", 0, true) != *identity) return false;

  const nlohmann::json contract = QVJSON(contractPath, 0, true);
  if (!Equals(contract, {"installer_version"}, *version)) return false;
  // The contract's digests and plug-in version must be those of the plan identity.
  for (const char* key : {"helper_sha256", "ccx_sha256", "plugin_version"}) {
    const nlohmann::json* expected = At(*identity, {key});
    if (expected == nullptr || !Equals(contract, {key}, *expected)) return false;
  }
  if (!Equals(contract, {"plugin_id"}, kPluginID) || !Equals(contract, {"profile"}, kProfile) ||
      !Equals(contract, {"platform"}, "macos")) {
    return false;
  }
  const auto helperDigest = Text(*identity, {"helper_sha256"});
  const auto ccxDigest = Text(*identity, {"ccx_sha256"});
  if (!helperDigest || !ccxDigest) return false;
  // The installed helper, its staged copy and the staged plug-in must hash to the identity's
  // digests, and the agent definition must pass agentValid.
  if (HelperDigest() != *helperDigest) return false;
  if (QVSHA(QVRead(assets + "/helper", kLimitHelper, 0, true)) != *helperDigest) return false;
  if (QVSHA(QVRead(assets + "/plugin.ccx", kLimitCCX, 0, true)) != *ccxDigest) return false;
  if (!agentValid(QVRead(QVPath(QVAgent), kLimitAgent, 0, true))) return false;

  // The signature checks come last and, unlike the steps above, raise instead of returning false,
  // so a bad signature ends the inspection.
  QVCheckCode(assets + "/engine", QVEngineID, QVTeam);
  QVCheckCode(QVPath(QVHelper), QVHelperID, QVTeam);
  return true;
}

// The bootstrap package's own copy of the plug-in, when it is exactly the plug-in
// this engine installs.
bool BootstrapPluginIntact(const nlohmann::json& bootstrap, const QVBuiltInDigests& digests) {
  const std::string contractPath = Base("Sources/macos/component-contract.json");
  const std::string ccxPath = Base("Sources/macos/ccx/plugin.ccx");
  // Reads the contract and plug-in stored beside the bootstrap sources, not the installed
  // contract.
  if (!QVExists(contractPath) || !QVExists(ccxPath)) return false;
  const nlohmann::json contract = QVJSON(contractPath, 0, true);
  const nlohmann::json* version = At(bootstrap, {"pkg-version"});
  // The contract must name this plug-in and version, the bootstrap receipt's version and the
  // built-in plug-in digest; the file itself must then hash to that digest.
  if (!Equals(contract, {"plugin_id"}, kPluginID) || !Equals(contract, {"plugin_version"}, QVPlugin) ||
      version == nullptr || !Equals(contract, {"installer_version"}, *version) ||
      !Equals(contract, {"ccx_sha256"}, digests.ccx)) {
    return false;
  }
  return QVSHA(QVRead(ccxPath, kLimitCCX, 0, true)) == digests.ccx;
}

}  // namespace

// The keys match the field names, so QVInspectionFromJSON reads the object back unchanged.
nlohmann::json QVInspectionJSON(const QVInspection& record) {
  return nlohmann::json{{"classification", record.classification},
                        {"helper_present", record.helper_present},
                        {"agent_present", record.agent_present},
                        {"receipt", record.receipt},
                        {"observed_helper_sha256", record.observed_helper_sha256},
                        {"helper_upgrade_authorized", record.helper_upgrade_authorized},
                        {"allow_registered_code_repair", record.allow_registered_code_repair},
                        {"allow_owned_orphan_recovery", record.allow_owned_orphan_recovery}};
}

QVInspection QVInspectionFromJSON(const nlohmann::json& json) {
  if (!json.is_object()) QVFail("previous-record", Facts{{"key", "previous"}});
  QVInspection record;
  // A key the record does not have keeps its default: no classification, nothing
  // present, no receipt, no observed helper, and every permission false.
  const auto value = [&json](const char* key, bool (nlohmann::json::*is)() const noexcept) {
    const nlohmann::json* found = At(json, {key});
    if (found != nullptr && !(found->*is)()) QVFail("previous-record", Facts{{"key", key}});
    return found;
  };
  const auto text = [&](const char* key, std::string& out) {
    if (const nlohmann::json* v = value(key, &nlohmann::json::is_string)) out = v->get<std::string>();
  };
  const auto flag = [&](const char* key, bool& out) {
    if (const nlohmann::json* v = value(key, &nlohmann::json::is_boolean)) out = v->get<bool>();
  };
  text("classification", record.classification);
  flag("helper_present", record.helper_present);
  flag("agent_present", record.agent_present);
  if (const nlohmann::json* v = value("receipt", &nlohmann::json::is_object)) record.receipt = *v;
  text("observed_helper_sha256", record.observed_helper_sha256);
  flag("helper_upgrade_authorized", record.helper_upgrade_authorized);
  flag("allow_registered_code_repair", record.allow_registered_code_repair);
  flag("allow_owned_orphan_recovery", record.allow_owned_orphan_recovery);
  return record;
}

std::optional<nlohmann::json> receipt(const std::string& identifier) {
  const QVCommandResult result = QVRun({QVPath("/usr/sbin/pkgutil"), "--pkg-info-plist", identifier}, 10);
  if (result.status != 0) {
    // Only the tool's own answer for an unknown package means "none": a tool that
    // failed or was killed says nothing about what is installed.
    const std::string none = "No receipt for '" + identifier + "'";
    if (result.status == 1 && result.output.compare(0, none.size(), none) == 0) return std::nullopt;
    QVFail("receipt-query", Facts{{"identifier", identifier},
                                  {"status", result.status},
                                  {"termination_signal", result.termination_signal}});
  }
  nlohmann::json info = PlistDictionary(result.output);
  // A receipt counts only when it is for this identifier, on the root volume, at the location ""
  // or "/"; anything else raises receipt-target.
  if (!Equals(info, {"pkgid"}, identifier) || !Equals(info, {"volume"}, "/") ||
      !(Equals(info, {"install-location"}, "") || Equals(info, {"install-location"}, "/"))) {
    QVFail("receipt-target", Facts{{"identifier", identifier}});
  }
  return info;
}

int cmp(std::string_view a, std::string_view b) {
  std::uint32_t left[3];
  std::uint32_t right[3];
  if (!VersionParts(a, left) || !VersionParts(b, right)) QVFail("version-unknown", Facts::object());
  // Parts compare as numbers: cmp("1.10.0", "1.9.9") is 1 because 10 > 9, where text order would
  // say the opposite.
  for (int i = 0; i < 3; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  return 0;
}

bool agentValid(std::string_view data) {
  const nlohmann::json agent = PlistDictionary(data);
  const nlohmann::json* arguments = At(agent, {"ProgramArguments"});
  const nlohmann::json* keepAlive = At(agent, {"KeepAlive"});
  // The label must be QVLabel and the single argument QVHelper, with the Aqua session type and
  // KeepAlive exactly false. A missing required key, or any EnvironmentVariables, WorkingDirectory
  // or Program key, makes it invalid.
  return Equals(agent, {"Label"}, QVLabel) && arguments != nullptr && arguments->is_array() &&
         arguments->size() == 1 && (*arguments)[0] == QVHelper && Equals(agent, {"LimitLoadToSessionType"}, "Aqua") &&
         keepAlive != nullptr && *keepAlive == false && !agent.contains("EnvironmentVariables") &&
         !agent.contains("WorkingDirectory") && !agent.contains("Program");
}

void QVVerifyLauncher(const std::string& app, const std::optional<std::string>& digest) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the app path fails the directory test with
  // errno 0.
  if (::lstat(app.c_str(), &st) != 0) QVFail("foreign-launcher-path", Facts{{"errno", errno}});
  if (!S_ISDIR(st.st_mode)) QVFail("foreign-launcher-path", Facts{{"errno", 0}});
  std::string path = app;
  // Each step down to the executable must exist and be no link; path ends as the executable whose
  // digest is compared below.
  for (const char* component : {"Contents", "MacOS", "QV TALVERN Launcher"}) {
    path += "/";
    path += component;
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
      QVFail("launcher-link", Facts{{"component", component}});
    }
  }
  QVCheckCode(app, QVLauncherID, QVTeam);
  if (digest && QVSHA(QVRead(path, kLimitLauncher, 0, false)) != *digest) {
    QVFail("native-launcher-integrity", Facts::object());
  }
}

QVInspection QVInspectNative(const nlohmann::json& plan, const QVBuiltInDigests& digests) {
  QVInspection record;

  // Receipts, and the guard against replacing a newer product.
  std::optional<nlohmann::json> component = receipt(kComponentReceiptIDs[0]);
  if (!component) component = receipt(kComponentReceiptIDs[1]);
  const std::optional<nlohmann::json> bootstrap = receipt(kBootstrapReceiptID);
  // An installed component newer than this engine is refused; an equal or older one goes on.
  if (component && cmp(VersionText(*component, {"pkg-version"}, "receipt"), QVVersion) == 1) {
    QVFail("newer-installed-product", Facts{{"installed", (*component)["pkg-version"]}});
  }

  const std::string journalPath = Base("Native/journal.json");
  // With no journal file, every journal test below sees an empty object and fails.
  const nlohmann::json journal = QVExists(journalPath) ? QVJSON(journalPath, 0, true) : nlohmann::json::object();

  // Recognized means this version's run of this very plan stopped unfinished; with a receipt, the
  // journal must also have recorded that receipt's version as previous.
  bool recognized = Equals(journal, {"version"}, QVVersion) && Equals(journal, {"plan_identity"}, plan) &&
                    Unfinished(journal);
  if (recognized && component) {
    recognized = Equals(journal, {"previous", "receipt", "pkg-version"}, (*component)["pkg-version"]);
  }

  const std::string contractPath = Base("macos/component-contract.json");
  record.helper_present = QVExists(QVPath(QVHelper));
  record.agent_present = QVExists(QVPath(QVAgent));
  const bool contractPresent = QVExists(contractPath);

  nlohmann::json contract = nlohmann::json::object();
  bool proven = false;
  if (contractPresent) {
    // ProvenEarlier can raise from its signature checks before the contract's own checks below
    // run.
    proven = ProvenEarlier(journal, component, contractPath);
    contract = QVJSON(contractPath, 0, true);
    if (!Equals(contract, {"plugin_id"}, kPluginID) || !Equals(contract, {"profile"}, kProfile)) {
      QVFail("foreign-component-contract", Facts::object());
    }
    const nlohmann::json* helperVersion = At(contract, {"helper_version"});
    // A null or missing helper_version skips the comparison; a helper newer than kHelperVersion is
    // refused.
    if (helperVersion != nullptr && !helperVersion->is_null() &&
        cmp(VersionText(contract, {"helper_version"}, "contract"), kHelperVersion) == 1) {
      QVFail("newer-installed-helper", Facts{{"installed", *helperVersion}});
    }
    if (Equals(contract, {"plugin_version"}, QVPlugin) && !Equals(contract, {"ccx_sha256"}, digests.ccx)) {
      QVFail("same-version-different-CCX", Facts::object());
    }
    // A proven earlier run also makes the journal recognized.
    recognized = recognized || proven;
  }

  // Clean only with no component receipt, helper, agent or installed contract; a bootstrap receipt
  // alone does not prevent it.
  if (!component && !record.helper_present && !record.agent_present && !contractPresent) {
    record.classification = kClean;
  } else {
    if (!component) {
      // Without a component receipt, a helper or agent is accepted only with a bootstrap receipt
      // or a recognized journal.
      if (!bootstrap && !recognized && (record.helper_present || record.agent_present)) {
        QVFail("unreceipted-product", Facts::object());
      }
      record.classification = recognized ? kRecognizedNativeInterrupted : kRecognizedBootstrapResidue;
    } else if (contractPresent) {
      if (!Equals(contract, {"plugin_id"}, kPluginID) || !Equals(contract, {"profile"}, kProfile) ||
          !Equals(contract, {"platform"}, "macos")) {
        QVFail("previous-contract-receipt", Facts::object());
      }
      const std::string installed = VersionText(*component, {"pkg-version"}, "receipt");
      const nlohmann::json* contractVersion = At(contract, {"installer_version"});
      // A missing contract version counts as different from the receipt's.
      const bool differ = contractVersion == nullptr || *contractVersion != installed;
      if (differ) {
        // A mismatch is allowed only for a recognized run whose contract is at this engine's
        // version, or a proven earlier run: receipt 1.0.0, contract at QVVersion and an unfinished
        // journal give interrupted.
        if (!recognized || !(Equals(contract, {"installer_version"}, QVVersion) || proven)) {
          QVFail("previous-contract-receipt", Facts::object());
        }
        record.classification = kRecognizedNativeInterrupted;
      } else {
        // Equal versions: reinstall when they are this engine's version, update otherwise, since a
        // newer receipt was already refused.
        record.classification = installed == QVVersion ? kOwnedReinstall : kOwnedUpdate;
      }
    } else {
      record.classification = kOwnedRecovery;
    }

    if (record.helper_present) {
      const std::string observed = HelperDigest();
      // A helper other than the built-in one needs a contract and either a receipt or a proven
      // run, or it is foreign.
      if (observed != digests.helper) {
        if (!contractPresent || !(component || proven)) QVFail("foreign-helper", Facts::object());
        // A helper whose digest the contract records is an owned one that may be upgraded once its
        // signature passes.
        if (Equals(contract, {"helper_sha256"}, observed)) {
          QVCheckCode(QVPath(QVHelper), QVHelperID, QVTeam);
          record.helper_upgrade_authorized = true;
        } else {
          record.classification = kOwnedCodeRecovery;
          // Otherwise upgrade stays authorized only when a recognized journal's previous record
          // authorized it for this same digest.
          record.helper_upgrade_authorized = recognized &&
                                             Equals(journal, {"previous", "helper_upgrade_authorized"}, true) &&
                                             Equals(journal, {"previous", "observed_helper_sha256"}, observed);
          if (record.helper_upgrade_authorized) {
            const auto backup = Text(journal, {"backup"});
            // An absolute backup path must hold a copy with the same digest; an empty or relative
            // one is not checked.
            if (backup && !backup->empty() && (*backup)[0] == '/') {
              const Data copy = QVRead(*backup + "/qv-talvern-plugin-helper", kLimitHelper, 0, true);
              if (QVSHA(copy) != observed) QVFail("helper-backup-integrity", Facts::object());
            }
            QVCheckCode(QVPath(QVHelper), QVHelperID, QVTeam);
          }
        }
      }
    }

    // In every case other than clean, an agent definition that does not start the helper as
    // expected is refused.
    if (record.agent_present && !agentValid(QVRead(QVPath(QVAgent), kLimitAgent, 0, true))) {
      QVFail("foreign-startup-definition", Facts::object());
    }
  }

  // The launcher is checked whenever it exists, on a clean machine too, without an executable
  // digest.
  if (QVExists(QVPath(QVLauncher))) QVVerifyLauncher(QVPath(QVLauncher), std::nullopt);

  QVLog("native-state", Facts{{"classification", record.classification},
                              {"helper_present", record.helper_present},
                              {"component_receipt", component ? 1 : 0},
                              {"bootstrap_receipt", bootstrap ? 1 : 0}});

  if (recognized) {
    // A recognized journal whose recorded plug-in state is listed in kOwnedPluginStates allows
    // orphan recovery.
    const auto state = Text(journal, {"adobe_before", "state"});
    for (const char* owned : kOwnedPluginStates) {
      if (state && *state == owned) record.allow_owned_orphan_recovery = true;
    }
  }
  // Failing that, an intact plug-in copy from the bootstrap package allows it.
  if (!record.allow_owned_orphan_recovery && bootstrap) {
    record.allow_owned_orphan_recovery = BootstrapPluginIntact(*bootstrap, digests);
  }
  // Code repair follows from orphan recovery, a recognized journal, or a receipted contract that
  // holds the built-in plug-in digest.
  record.allow_registered_code_repair =
      record.allow_owned_orphan_recovery || recognized ||
      (component && contractPresent && Equals(contract, {"ccx_sha256"}, digests.ccx));

  if (component) record.receipt = *component;
  // Read again here, so the value reflects the helper on disk at the end of the inspection.
  record.observed_helper_sha256 = record.helper_present ? HelperDigest() : "absent";
  return record;
}

}  // namespace qv::engine
