#include "helper/exchange/contract/configuration.h"

#include "tests/support/concat.h"
#include "tests/support/stored_replies.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using qv::test_support::ReadReply;
using qv::testing::concat;

bool valid(const json& reply) {
  return qv::configuration::validUpdate(qv::configuration::parseReply(reply.dump()));
}

std::string repeat(std::string_view chunk, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(chunk);
  return out;
}

const std::string kSet = "/public_update/release_set";
const std::string kInstaller = kSet + "/installer";
const std::string kSignature = kInstaller + "/signature";
const std::string kHost = qv::configuration::vendorHost;
const std::string kPrefix = qv::configuration::accessCredentialPrefix;

// One change to a valid reply: set a value, or remove the member when `remove` is true.
struct Change {
  std::string pointer;
  json value;
  bool remove = false;
};

struct Case {
  std::string name;
  std::vector<Change> changes;
  bool valid;
};

json apply(json reply, const std::vector<Change>& changes) {
  for (const auto& c : changes) {
    const json::json_pointer pointer(c.pointer);
    if (c.remove) {
      reply.at(pointer.parent_pointer()).erase(pointer.back());
    } else {
      reply[pointer] = c.value;
    }
  }
  return reply;
}

void runCases(const std::string& baseName, const std::vector<Case>& cases) {
  const json base = json::parse(ReadReply(baseName));
  ASSERT_TRUE(valid(base)) << baseName;
  for (const auto& c : cases) EXPECT_EQ(valid(apply(base, c.changes)), c.valid) << c.name;
}

Change set(std::string pointer, json value) { return {std::move(pointer), std::move(value), false}; }
Change drop(std::string pointer) { return {std::move(pointer), nullptr, true}; }

json authenticode() {
  return {{"scheme", "authenticode"},
          {"publisher", "QV Talvern Ltd"},
          {"certificate_thumbprint_sha1", "0123456789ABCDEFabcdef0123456789abcdef01"},
          {"timestamped", true}};
}

TEST(ReplySchemaTest, KeysOfEveryObject) {
  runCases("update_available.json", {
      {"extra top-level key", {set("/extra", 1)}, false},
      {"missing installation id", {drop("/installation_id")}, false},
      {"extra public_update key", {set("/public_update/extra", 1)}, false},
      {"missing public_update key", {drop("/public_update/compatibility")}, false},
      {"extra release set key", {set(kSet + "/extra", 1)}, false},
      {"missing release set key", {drop(kSet + "/title")}, false},
      {"extra helper key", {set(kSet + "/helper/extra", 1)}, false},
      {"missing helper key", {drop(kSet + "/helper/minimum_current_version")}, false},
      {"extra installer key", {set(kInstaller + "/extra", 1)}, false},
      {"missing installer key", {drop(kInstaller + "/size")}, false},
      {"extra signature key", {set(kSignature + "/extra", 1)}, false},
      {"missing signature key", {drop(kSignature + "/stapled")}, false},
      {"unchanged", {}, true},
      {"contract version 2", {set("/release_set_contract_version", 2)}, false},
      {"schema version 0", {set("/public_update/schema_version", 0)}, false},
      {"installation id upper case", {set("/installation_id", "0123456789ABCDEF0123456789ABCDEF")}, false},
      {"installation id 31 digits", {set("/installation_id", std::string(31, 'a'))}, false},
      {"installation id with line feed", {set("/installation_id", std::string(32, 'a') + "\n")}, false},
  });
}

TEST(ReplySchemaTest, RulesOfThePublicUpdate) {
  runCases("current_release.json", {
      {"no update, download null", {}, true},
      {"no update, download false", {set("/public_update/download_allowed", false)}, true},
      {"no update, download true", {set("/public_update/download_allowed", true)}, false},
      {"no update but a release set",
       {set("/public_update/release_set", json::parse(ReadReply("update_available.json"))["public_update"]["release_set"])},
       false},
      {"installed helper version null", {set("/public_update/installed_helper_version", nullptr)}, true},
      {"platform windows", {set("/public_update/platform", "windows")}, true},
      {"platform linux", {set("/public_update/platform", "linux")}, false},
      {"channel beta", {set("/public_update/release_channel", "beta")}, false},
      {"compatibility unknown code", {set("/public_update/compatibility", "MAYBE")}, false},
      {"update_available a number", {set("/public_update/update_available", 0)}, false},
  });
  runCases("update_available.json", {
      {"update, download false", {set("/public_update/download_allowed", false)}, true},
      {"update, download null", {set("/public_update/download_allowed", nullptr)}, true},
      {"update, compatibility UNKNOWN", {set("/public_update/compatibility", "UNKNOWN")}, false},
      {"update, no release set", {set("/public_update/release_set", nullptr)}, false},
      {"update, no latest version", {set("/public_update/latest_compatible_plugin_version", nullptr)}, false},
  });
}

TEST(ReplySchemaTest, ReleaseSetFields) {
  const std::string twoByte = "\xC3\xA9";
  const std::string fourByte = "\xF0\x9F\x98\x80";
  runCases("update_available.json", {
      {"title of 256 two-byte characters", {set(kSet + "/title", repeat(twoByte, 256))}, true},
      {"title of 257 two-byte characters", {set(kSet + "/title", repeat(twoByte, 257))}, false},
      {"title of 256 four-byte characters", {set(kSet + "/title", repeat(fourByte, 256))}, true},
      {"title of 257 ASCII characters", {set(kSet + "/title", std::string(257, 't'))}, false},
      {"empty title", {set(kSet + "/title", "")}, false},
      {"changelog of 2560 characters", {set(kSet + "/changelog", repeat(twoByte, 1500) + std::string(1060, 'c'))},
       true},
      {"changelog of 2561 characters", {set(kSet + "/changelog", repeat(twoByte, 1500) + std::string(1061, 'c'))},
       false},
      {"credential in title", {set(kSet + "/title", "see " + kPrefix + std::string(43, 'A') + "!")}, false},
      {"credential-shaped at the end of changelog", {set(kSet + "/changelog", "x " + kPrefix + std::string(43, '-'))},
       false},
      {"prefix with 42 characters", {set(kSet + "/changelog", kPrefix + std::string(42, 'a') + "!")}, true},
      {"private key header in changelog",
       {set(kSet + "/changelog", "a\n-----BEGIN ENCRYPTED PRIVATE KEY-----\nb")}, false},
      {"private key header, empty run", {set(kSet + "/title", "-----BEGIN PRIVATE KEY-----")}, false},
      {"public key header", {set(kSet + "/title", "-----BEGIN PUBLIC KEY-----")}, true},
      {"credential in publisher is not searched",
       {set(kInstaller + "/kind", "windows_exe"), set(kSet + "/platform", "windows"),
        set(kSignature, [] {
          json a = authenticode();
          a["publisher"] = kPrefix + std::string(43, 'A');
          return a;
        }())},
       true},
      {"credential in identity is not searched", {set(kSignature + "/identity", kPrefix + std::string(43, 'A'))},
       true},
      {"release set id of 80", {set(kSet + "/release_set_id", concat({"r", std::string(79, '.')}))}, true},
      {"release set id of 81", {set(kSet + "/release_set_id", concat({"r", std::string(80, '.')}))}, false},
      {"release set id begins with dot", {set(kSet + "/release_set_id", ".r")}, false},
      {"release set id begins with hyphen", {set(kSet + "/release_set_id", "-r")}, false},
      {"release set id begins with underscore", {set(kSet + "/release_set_id", "_r")}, false},
      {"release set id with multi-byte character", {set(kSet + "/release_set_id", "r" + twoByte)}, false},
      {"channel beta", {set(kSet + "/release_channel", "beta")}, true},
      {"channel other", {set(kSet + "/release_channel", "nightly")}, false},
      {"mandatory a string", {set(kSet + "/mandatory", "true")}, false},
      {"version with leading zero", {set(kSet + "/plugin_version", "1.01.4")}, false},
      {"version of two parts", {set(kSet + "/plugin_version", "1.1")}, false},
      {"version of 50 characters", {set(kSet + "/minimum_photoshop_version", concat({"1.1.", std::string(46, '1')}))}, true},
      {"version of 51 characters", {set(kSet + "/minimum_photoshop_version", concat({"1.1.", std::string(47, '1')}))}, false},
      {"version with line feed", {set(kSet + "/plugin_version", "1.1.4\n")}, false},
      {"helper protocol 3", {set(kSet + "/helper/protocol_version", 3)}, false},
      {"helper minimum null", {set(kSet + "/helper/minimum_current_version", nullptr)}, true},
  });
}

TEST(ReplySchemaTest, MandatoryAfterTimes) {
  auto at = [](json value) { return std::vector<Change>{set(kSet + "/mandatory_after", std::move(value))}; };
  runCases("update_available.json", {
      {"three fraction digits", at("2025-07-01T00:00:00.000Z"), true},
      {"no fraction", at("2025-07-01T00:00:00Z"), true},
      {"one fraction digit", at("2025-07-01T00:00:00.0Z"), false},
      {"two fraction digits", at("2025-07-01T00:00:00.00Z"), false},
      {"29 February of a leap year", at("2024-02-29T00:00:00Z"), true},
      {"29 February of another year", at("2025-02-29T00:00:00Z"), false},
      {"30 February", at("2024-02-30T00:00:00Z"), false},
      {"hour 24", at("2025-07-01T24:00:00Z"), false},
      {"second 60", at("2025-07-01T23:59:60Z"), false},
      {"offset", at("2025-07-01T00:00:00+00:00"), false},
      {"trailing line feed", at("2025-07-01T00:00:00Z\n"), false},
      {"number", at(5), false},
  });
}

TEST(ReplySchemaTest, InstallerAndSignature) {
  const std::string url = "https://" + kHost;
  auto windows = [](json signature) {
    return std::vector<Change>{set(kSet + "/platform", "windows"), set(kInstaller + "/kind", "windows_exe"),
                               set(kSignature, std::move(signature))};
  };
  json mixed = authenticode();
  mixed["scheme"] = "developer_id_installer";
  runCases("update_available.json", {
      {"bare host", {set(kInstaller + "/download_url", url)}, true},
      {"host and slash", {set(kInstaller + "/download_url", url + "/")}, true},
      {"port", {set(kInstaller + "/download_url", url + ":443/x.pkg")}, false},
      {"query", {set(kInstaller + "/download_url", url + "/x.pkg?a=1")}, false},
      {"fragment", {set(kInstaller + "/download_url", url + "/x.pkg#a")}, false},
      {"space in path", {set(kInstaller + "/download_url", url + "/x y.pkg")}, false},
      {"other host", {set(kInstaller + "/download_url", "https://example.org/x.pkg")}, false},
      {"longer host", {set(kInstaller + "/download_url", url + ".evil.example/x.pkg")}, false},
      {"dot matched by any byte", {set(kInstaller + "/download_url", "https://updatesXqv-talvern.example/x")}, false},
      {"user information", {set(kInstaller + "/download_url", "https://user@" + kHost + "/x")}, false},
      {"http", {set(kInstaller + "/download_url", "http://" + kHost + "/x")}, false},
      {"url with line feed", {set(kInstaller + "/download_url", url + "/x\n")}, false},
      {"size 0", {set(kInstaller + "/size", 0)}, false},
      {"size 1", {set(kInstaller + "/size", 1)}, true},
      {"sha256 upper case", {set(kInstaller + "/sha256", std::string(64, 'A'))}, false},
      {"sha256 of 63", {set(kInstaller + "/sha256", std::string(63, 'a'))}, false},
      {"notarized false", {set(kSignature + "/notarized", false)}, false},
      {"stapled false", {set(kSignature + "/stapled", false)}, false},
      {"other team", {set(kSignature + "/team_id", "AAAAAAAAAA")}, false},
      {"identity empty", {set(kSignature + "/identity", "")}, false},
      {"identity of 256", {set(kSignature + "/identity", repeat("\xE2\x82\xAC", 256))}, true},
      {"identity of 257", {set(kSignature + "/identity", repeat("\xE2\x82\xAC", 257))}, false},
      {"windows set with pkg installer", {set(kSet + "/platform", "windows")}, false},
      {"macos set with exe installer", {set(kInstaller + "/kind", "windows_exe")}, false},
      {"windows with authenticode", windows(authenticode()), true},
      {"windows with developer id", windows(json::parse(ReadReply("update_available.json"))["public_update"]["release_set"]
                                                    ["installer"]["signature"]),
       false},
      {"macos with authenticode", {set(kSignature, authenticode())}, false},
      {"authenticode keys with developer id scheme", windows(mixed), false},
      {"thumbprint lower case", windows([] {
         json a = authenticode();
         a["certificate_thumbprint_sha1"] = std::string(40, 'f');
         return a;
       }()),
       true},
      {"thumbprint upper case", windows([] {
         json a = authenticode();
         a["certificate_thumbprint_sha1"] = std::string(40, 'F');
         return a;
       }()),
       true},
      {"thumbprint of 41", windows([] {
         json a = authenticode();
         a["certificate_thumbprint_sha1"] = std::string(41, 'f');
         return a;
       }()),
       false},
      {"timestamped false", windows([] {
         json a = authenticode();
         a["timestamped"] = false;
         return a;
       }()),
       false},
  });
}

// Every pattern runs over the longest text its field allows, matching and not.
TEST(ReplySchemaTest, PatternsOverTheLongestInputs) {
  const std::string url = "https://" + kHost + "/";
  const std::size_t pathRoom = 2048 - url.size();
  runCases("update_available.json", {
      {"download url of 2048", {set(kInstaller + "/download_url", url + std::string(pathRoom, 'p'))}, true},
      {"download url of 2048 ending in a query",
       {set(kInstaller + "/download_url", url + std::string(pathRoom - 1, 'p') + "?")}, false},
      {"download url of 2048 slashes", {set(kInstaller + "/download_url", url + std::string(pathRoom, '/'))}, true},
      {"download url of 2049", {set(kInstaller + "/download_url", url + std::string(pathRoom + 1, 'p'))}, false},
      {"changelog of 2560 near-credentials",
       {set(kSet + "/changelog", repeat(kPrefix + std::string(42, 'a') + " ", 2560 / 49).substr(0, 2560))}, true},
      {"changelog of 2560 with a credential at the end",
       {set(kSet + "/changelog", std::string(2560 - 49, ' ') + kPrefix + std::string(43, 'a'))}, false},
      {"changelog of 2560 near-headers",
       {set(kSet + "/changelog", repeat(concat({"-----BEGIN ", std::string(40, 'A'), " "}), 2560 / 52).substr(0, 2560))},
       true},
      {"changelog of 1000 three-byte characters and a header",
       {set(kSet + "/changelog", concat({repeat("\xE2\x82\xAC", 1000), "-----BEGIN ", std::string(500, ' '),
                                            "PRIVATE KEY-----"}))},
       false},
      {"title of 256 capitals after a header start",
       {set(kSet + "/title", concat({"-----BEGIN ", std::string(245, 'A')}))}, true},
      {"release set id of 80 near-miss", {set(kSet + "/release_set_id", std::string(79, 'a') + "!")}, false},
      {"version of 50 near-miss", {set(kSet + "/plugin_version", concat({"1.1.", std::string(45, '1'), "x"}))}, false},
      {"sha256 near-miss", {set(kInstaller + "/sha256", std::string(63, 'a') + "g")}, false},
      {"mandatory_after of 30", {set(kSet + "/mandatory_after", concat({"2025-07-01T00:00:00.000Z", std::string(6, '0')}))},
       false},
  });
}

TEST(ReplySchemaTest, NeverRaises) {
  using qv::v2::JSON;
  EXPECT_FALSE(qv::configuration::validUpdate(JSON()));
  EXPECT_FALSE(qv::configuration::validUpdate(JSON("text")));
  EXPECT_FALSE(qv::configuration::validUpdate(JSON(JSON::Array{})));
  EXPECT_FALSE(qv::configuration::validUpdate(JSON(JSON::Object{})));
}

}  // namespace
