#include "helper/exchange/contract/configuration.h"

#include "heap_watch.h"
#include "tests/support/stored_installation.h"
#include "tests/support/stored_replies.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using nlohmann::json;
using qv::test_support::kCredential;
using qv::test_support::kDeviceDigest;
using qv::test_support::PanelRequest;
using qv::test_support::ReadReply;
using qv::test_support::StoredContext;

struct Outcome {
  std::optional<json> reply;
  std::string code;
};

Outcome answer(std::int64_t status, const std::string& text, const json& context = StoredContext(),
               const json& request = PanelRequest()) {
  Outcome outcome;
  outcome.code = "stale";
  outcome.reply = QVConfigurationReply(false, status, text, context, request, &outcome.code);
  EXPECT_EQ(outcome.reply.has_value(), outcome.code.empty()) << outcome.code;
  return outcome;
}

TEST(PublicReplyTest, EveryStoredServerReply) {
  std::istringstream manifest(ReadReply("MANIFEST"));
  std::string line;
  int checked = 0;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string name, expected;
    std::int64_t status = 0;
    fields >> name >> status >> expected;
    const std::string text = ReadReply(name);
    const Outcome outcome = answer(status, text);
    if (expected == "OK") {
      ASSERT_TRUE(outcome.reply) << name << ": " << outcome.code;
      const json expectedReply = {
          {"helper_version", "1.1.92"},
          {"protocol_version", 2},
          {"public_update", json::parse(text)["public_update"]},
      };
      EXPECT_EQ(*outcome.reply, expectedReply) << name;
    } else {
      EXPECT_FALSE(outcome.reply) << name;
      EXPECT_EQ(outcome.code, expected) << name;
    }
    ++checked;
  }
  EXPECT_GE(checked, 30);
}

TEST(PublicReplyTest, DeviceDigestIsLeftToTheCommand) {
  // The contract does not know the device digest; the command's own check on the
  // serialised public reply is what refuses this one.
  const Outcome outcome = answer(200, ReadReply("device_digest_in_changelog.json"));
  ASSERT_TRUE(outcome.reply);
  EXPECT_NE(outcome.reply->dump().find(kDeviceDigest), std::string::npos);
}

TEST(PublicReplyTest, LeavesNoCopyOfTheCredentialInReleasedMemory) {
  const struct {
    const char* file;
    const char* code;
  } cases[] = {{"update_available.json", ""}, {"other_installation.json", "CONTEXT_CHANGED"}};
  const json request = PanelRequest();
  const json context = StoredContext();
  for (const auto& c : cases) {
    const std::string text = ReadReply(c.file);
    std::string code;
    qv::testing::HeapWatch watch(kCredential);
    const auto reply = QVConfigurationReply(false, 200, text, context, request, &code);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(reply.has_value(), code.empty());
    EXPECT_EQ(watch.hits(), 0u) << c.file;
  }
}

TEST(PublicReplyTest, Statuses) {
  const std::string good = ReadReply("update_available.json");
  struct Case {
    std::int64_t status;
    std::string text;
    const char* code;
  } cases[] = {
      {503, "not json at all", "CONFIGURATION_UNAVAILABLE"},
      {404, "", "CONFIGURATION_UNAVAILABLE"},
      {405, good, "CONFIGURATION_UNAVAILABLE"},
      {500, good, "INVALID_SERVER_RESPONSE"},
      {201, good, "INVALID_SERVER_RESPONSE"},
      {302, good, "INVALID_SERVER_RESPONSE"},
      {-1, good, "INVALID_SERVER_RESPONSE"},
      {200, "<html>", "INVALID_SERVER_RESPONSE"},
      {200, "", "INVALID_SERVER_RESPONSE"},
      {200, good, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.status, c.text).code, c.code) << c.status;
}

// Changes to the update-available reply and to the request, with the outcome.
struct Case {
  std::string name;
  std::function<void(json& reply, json& request)> change;
  const char* code;  // "" when accepted
};

void runCases(const std::string& base, const std::vector<Case>& cases) {
  const json reply = json::parse(ReadReply(base));
  for (const auto& c : cases) {
    json changed = reply;
    json request = PanelRequest();
    c.change(changed, request);
    EXPECT_EQ(answer(200, changed.dump(), StoredContext(), request).code, c.code) << c.name;
  }
}

auto setIn(std::string pointer, json value) {
  return [pointer, value](json& reply, json&) { reply[json::json_pointer(pointer)] = value; };
}
auto requestVersions(std::string plugin, std::string photoshop) {
  return [plugin, photoshop](json&, json& request) {
    request["plugin_version"] = plugin;
    request["photoshop_version"] = photoshop;
  };
}

const std::string kSet = "/public_update/release_set";

TEST(PublicReplyTest, ConsistencyChecks) {
  runCases("update_available.json", {
      {"unchanged", [](json&, json&) {}, ""},
      {"bound to another installation", setIn("/installation_id", "0123456789abcdef0123456789abcdee"),
       "CONTEXT_CHANGED"},
      {"installed helper 1.1.97", setIn("/public_update/installed_helper_version", "1.1.97"),
       "INVALID_SERVER_RESPONSE"},
      {"installed helper null", setIn("/public_update/installed_helper_version", nullptr),
       "INVALID_SERVER_RESPONSE"},
      {"installed plugin not the request's", setIn("/public_update/installed_plugin_version", "1.0.97"),
       "INVALID_SERVER_RESPONSE"},
      {"platform windows", setIn("/public_update/platform", "windows"), "INVALID_SERVER_RESPONSE"},
      {"set for windows",
       [](json& r, json&) {
         r[json::json_pointer(kSet + "/platform")] = "windows";
         r[json::json_pointer(kSet + "/installer/kind")] = "windows_exe";
         r[json::json_pointer(kSet + "/installer/signature")] = {
             {"scheme", "authenticode"},
             {"publisher", "QV"},
             {"certificate_thumbprint_sha1", std::string(40, 'a')},
             {"timestamped", true}};
       },
       "INVALID_SERVER_RESPONSE"},
      {"set on beta", setIn(kSet + "/release_channel", "beta"), "INVALID_SERVER_RESPONSE"},
      {"minimum Photoshop equal to the request's", setIn(kSet + "/minimum_photoshop_version", "26.1.0"), ""},
      {"minimum Photoshop above the request's", setIn(kSet + "/minimum_photoshop_version", "26.1.1"),
       "INVALID_SERVER_RESPONSE"},
      {"minimum Photoshop 26.10.0 against 26.9.0",
       [](json& r, json& q) {
         r[json::json_pointer(kSet + "/minimum_photoshop_version")] = "26.10.0";
         q["photoshop_version"] = "26.9.0";
       },
       "INVALID_SERVER_RESPONSE"},
      {"release equal to the installed plug-in",
       [](json& r, json& q) {
         q["plugin_version"] = "1.1.4";
         r[json::json_pointer("/public_update/installed_plugin_version")] = "1.1.4";
       },
       ""},
      {"release older than the installed plug-in",
       [](json& r, json& q) {
         q["plugin_version"] = "1.1.5";
         r[json::json_pointer("/public_update/installed_plugin_version")] = "1.1.5";
       },
       "INVALID_SERVER_RESPONSE"},
      {"bundled helper 1.1.91", setIn(kSet + "/helper/bundled_version", "1.1.91"), "INVALID_SERVER_RESPONSE"},
      {"bundled helper 1.1.92", setIn(kSet + "/helper/bundled_version", "1.1.92"), ""},
      {"bundled helper 1.1.100", setIn(kSet + "/helper/bundled_version", "1.1.100"), ""},
      {"minimum current helper 1.1.93", setIn(kSet + "/helper/minimum_current_version", "1.1.93"),
       "INVALID_SERVER_RESPONSE"},
      {"minimum current helper 1.1.92", setIn(kSet + "/helper/minimum_current_version", "1.1.92"), ""},
      {"minimum current helper null", setIn(kSet + "/helper/minimum_current_version", nullptr), ""},
      {"set not the latest compatible version", setIn("/public_update/latest_compatible_plugin_version", "1.1.3"),
       "INVALID_SERVER_RESPONSE"},
      {"request Photoshop version missing", [](json&, json& q) { q.erase("photoshop_version"); },
       "INVALID_SERVER_RESPONSE"},
  });
  // With no update on offer none of the release-set checks runs.
  runCases("current_release.json", {
      {"no update", [](json&, json&) {}, ""},
      {"no update, request Photoshop far below anything", requestVersions("1.0.96", "1.0.0"), ""},
      {"no update, other installed plug-in", requestVersions("1.0.95", "26.1.0"), "INVALID_SERVER_RESPONSE"},
  });
}

TEST(PublicReplyTest, LegacyReplies) {
  const json legacy = json::parse(ReadReply("legacy_update.json"));
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    const char* code;
  } cases[] = {
      {"as sent", [](json&) {}, "CONFIGURATION_UNAVAILABLE"},
      {"update available", [](json& l) { l["update_available"] = true; }, "CONFIGURATION_UNAVAILABLE"},
      {"success false", [](json& l) { l["success"] = false; }, "INVALID_SERVER_RESPONSE"},
      {"success a number", [](json& l) { l["success"] = 1; }, "INVALID_SERVER_RESPONSE"},
      {"seventh member", [](json& l) { l["seventh"] = 1; }, "INVALID_SERVER_RESPONSE"},
      {"second member missing", [](json& l) { l.erase(qv::configuration::legacyMessageKey); },
       "INVALID_SERVER_RESPONSE"},
      {"version bad", [](json& l) { l["current_version"] = "1.0"; }, "INVALID_SERVER_RESPONSE"},
      {"channel beta", [](json& l) { l["current_release_channel"] = "beta"; }, "INVALID_SERVER_RESPONSE"},
      {"channel a number", [](json& l) { l["current_release_channel"] = 1; }, "INVALID_SERVER_RESPONSE"},
  };
  for (const auto& c : cases) {
    json changed = legacy;
    c.change(changed);
    EXPECT_EQ(answer(200, changed.dump()).code, c.code) << c.name;
  }
}

TEST(PublicReplyTest, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.10.0", "1.9.0", 1}, {"1.1.92", "1.1.100", -1}, {"1.1.92", "1.1.92", 0}, {"2.0.0", "10.0.0", -1},
      {"0.0.1", "0.0.0", 1},  {"1.2.3", "1.3.2", -1},     {"", "", 0},              {"1", "1.0.0", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::configuration::compare(c.a, c.b), c.order) << c.a << " " << c.b;
    EXPECT_EQ(qv::configuration::compare(c.b, c.a), -c.order) << c.b << " " << c.a;
  }
}

// The update-available reply with its title, download address and changelog filled
// so that the compact public reply is exactly `size` bytes long (no single string
// could carry that much: the reader takes at most 4096 bytes per string).
std::string replyWithPublicSize(std::size_t size) {
  json reply = json::parse(ReadReply("update_available.json"));
  std::string title;
  for (int i = 0; i < 256; ++i) title += "\xF0\x9F\x98\x80";
  reply[json::json_pointer(kSet + "/title")] = title;
  reply[json::json_pointer(kSet + "/installer/download_url")] =
      "https://" + std::string(qv::configuration::vendorHost) + "/" + std::string(1900, 'd');
  reply[json::json_pointer(kSet + "/changelog")] = "x";
  const json shell = {{"helper_version", "1.1.92"}, {"protocol_version", 2}, {"public_update", reply["public_update"]}};
  const std::size_t room = size - shell.dump().size() + 1;
  std::string changelog;
  for (std::size_t i = 0; i < room / 3; ++i) changelog += "\xE2\x82\xAC";
  changelog.append(room % 3, 'c');
  EXPECT_LE(changelog.size(), 4096u);
  reply[json::json_pointer(kSet + "/changelog")] = changelog;
  return reply.dump();
}

TEST(PublicReplyTest, LeakGuard) {
  const Outcome at7500 = answer(200, replyWithPublicSize(7500));
  ASSERT_TRUE(at7500.reply) << at7500.code;
  EXPECT_EQ(at7500.reply->dump().size(), 7500u);
  EXPECT_EQ(answer(200, replyWithPublicSize(7501)).code, "INVALID_SERVER_RESPONSE");

  const std::string base = ReadReply("update_available.json");
  const std::string identity = "Developer ID Installer: QV Talvern Ltd (Q7TZ3KX2WM)";
  auto withIdentity = [&](const std::string& text) {
    std::string changed = base;
    changed.replace(changed.find(identity), identity.size(), text);
    return changed;
  };
  // The schema does not search the identity; the guard over the whole reply does.
  EXPECT_EQ(answer(200, withIdentity(kCredential)).code, "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(answer(200, withIdentity(std::string(qv::configuration::accessCredentialPrefix) +
                                     std::string(43, 'Q'))).code,
            "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(answer(200, withIdentity("-----BEGIN EC PRIVATE KEY-----")).code, "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(answer(200, withIdentity("QV Talvern Ltd")).code, "");

  // A stored credential of another shape is still searched for as plain text.
  json context = StoredContext();
  context[qv::configuration::accessCredentialKey] = "plain-secret-7f3a";
  EXPECT_EQ(answer(200, withIdentity("QV plain-secret-7f3a"), context).code, "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(answer(200, withIdentity("QV Talvern Ltd"), context).code, "");
}

TEST(PublicReplyTest, ContextAndRequestMustConvert) {
  const std::string good = ReadReply("update_available.json");
  EXPECT_EQ(answer(200, good, json("context")).code, "INVALID_SERVER_RESPONSE");
  EXPECT_EQ(answer(200, good, StoredContext(), json(nullptr)).code, "INVALID_SERVER_RESPONSE");
  json noID = StoredContext();
  noID.erase(qv::configuration::installationIDKey);
  EXPECT_EQ(answer(200, good, noID).code, "INVALID_SERVER_RESPONSE");
  json noCredential = StoredContext();
  noCredential.erase(qv::configuration::accessCredentialKey);
  EXPECT_EQ(answer(200, good, noCredential).code, "INVALID_SERVER_RESPONSE");
  std::string code;
  EXPECT_FALSE(QVConfigurationReply(true, 200, good, StoredContext(), PanelRequest(), &code));
  EXPECT_EQ(code, "INVALID_SERVER_RESPONSE");
}

TEST(PublicReplyTest, AcceptedReplyReadsTheSameWhenWrittenAgain) {
  for (const char* name : {"update_available.json", "current_release.json", "mandatory_update.json"}) {
    const Outcome first = answer(200, ReadReply(name));
    ASSERT_TRUE(first.reply) << name;
    const std::string canonical = qv::v2::stringify(qv::configuration::parseReply(ReadReply(name)));
    const Outcome second = answer(200, canonical);
    ASSERT_TRUE(second.reply) << name;
    EXPECT_EQ(*first.reply, *second.reply) << name;
  }
}

}  // namespace
