/*
 * Checks QVConfigurationBody, which turns a panel request, a stored installation context and a
 * device digest into an eleven-member body or a failure code written through its last pointer.
 * Each rule test starts from accepted inputs and changes one thing, then expects acceptance or one
 * exact code. The expected codes show a fixed order of checks: a wrong request is reported before
 * a wrong context, and a wrong context before a wrong digest. One test also uses HeapWatch to
 * check that the credential is not left in any block released during the call.
 */
#include "helper/exchange/contract/configuration.h"

#include "heap_watch.h"
#include "tests/support/stored_installation.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using nlohmann::json;
using qv::test_support::kCredential;
using qv::test_support::kDeviceDigest;
using qv::test_support::PanelRequest;
using qv::test_support::RequestBody;
using qv::test_support::StoredContext;

TEST(ConfigurationBodyTest, BuildsTheElevenMembers) {
  // Guards the length cases further down, which assume a 49-character credential: a 6-character
  // prefix followed by 43 characters.
  ASSERT_EQ(kCredential.size(), 49u);
  // Starting from a non-empty value shows that a successful call clears the code rather than just
  // leaving it alone.
  std::string code = "stale";
  const auto body = QVConfigurationBody(false, PanelRequest(), StoredContext(), kDeviceDigest, &code);
  ASSERT_TRUE(body) << code;
  EXPECT_EQ(code, "");
  // The whole body must equal the expected body, not merely have the right member names.
  EXPECT_EQ(*body, RequestBody());
  EXPECT_EQ(body->size(), 11u);
  // The digest version must be stored as an unsigned number, so a signed or floating value with
  // the same printed form would fail here.
  EXPECT_TRUE(body->at("device_hash_version").is_number_unsigned());
  EXPECT_TRUE(body->at("helper_protocol_version").is_number_integer());
  // The credential may travel in some other form, but its raw text must not appear anywhere in the
  // serialized body.
  EXPECT_FALSE(body->dump().find(kCredential) != std::string::npos);
}

TEST(ConfigurationBodyTest, LeavesNoCopyOfTheCredentialInReleasedMemory) {
  // Accepted, refused after the context was read, and a context too long for the reader.
  json padded = StoredContext();
  // 9000 bytes of padding on its own makes the context longer than the reader accepts, while every
  // other member stays valid.
  padded["padding"] = std::string(9000, 'p');
  const struct {
    const char* name;
    json context;
    std::string digest;
    const char* code;
  } cases[] = {
      {"accepted", StoredContext(), kDeviceDigest, ""},
      {"bad_digest", StoredContext(), std::string(64, 'G'), "DEVICE_ID_UNAVAILABLE"},
      {"too_long", padded, kDeviceDigest, "INVALID_SERVER_RESPONSE"},
  };
  const json request = PanelRequest();
  for (const auto& c : cases) {
    std::string code;
    // The watch is created after the inputs, which outlive it, so their own blocks are never
    // searched. hits() is read before body goes out of scope, so it counts only blocks released
    // during the call itself.
    qv::testing::HeapWatch watch(kCredential);
    const auto body = QVConfigurationBody(false, request, c.context, c.digest, &code);
    EXPECT_EQ(code, c.code) << c.name;
    // A body is returned exactly when no code was written, and never both.
    EXPECT_EQ(body.has_value(), code.empty()) << c.name;
    EXPECT_EQ(watch.hits(), 0u) << c.name;
  }
}

// One table row: change edits fresh accepted inputs in place, and code is the expected failure
// code, or nullptr when the inputs must still be accepted.
struct Case {
  std::string name;
  std::function<void(json& request, json& context, std::string& digest)> change;
  const char* code;  // nullptr: accepted
};

// Builds new accepted inputs for each case, so an edit never carries into the next one. The false
// flag selects the release check.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    json request = PanelRequest();
    json context = StoredContext();
    std::string digest = kDeviceDigest;
    c.change(request, context, digest);
    std::string code;
    const auto body = QVConfigurationBody(false, request, context, digest, &code);
    if (c.code == nullptr) {
      EXPECT_TRUE(body) << c.name << ": " << code;
      EXPECT_EQ(code, "") << c.name;
    } else {
      EXPECT_FALSE(body) << c.name;
      EXPECT_EQ(code, c.code) << c.name;
    }
  }
}

// The value is captured by copy, so the returned edit stays valid after the argument is gone and
// can hold any JSON kind, not only strings.
auto pluginVersion(json value) {
  return [value](json& request, json&, std::string&) { request["plugin_version"] = value; };
}

TEST(ConfigurationBodyTest, VersionRules) {
  // "1.1." is 4 bytes and "9" is 1 byte, so 45 zeros make 50 bytes and 46 zeros make 51, one on
  // each side of the length limit. The 9 keeps the last part from starting with a zero.
  const std::string fifty = "1.1." + std::string("9") + std::string(45, '0');  // 50 bytes
  const std::string fiftyOne = "1.1." + std::string("9") + std::string(46, '0');
  ASSERT_EQ(fifty.size(), 50u);
  ASSERT_EQ(fiftyOne.size(), 51u);
  // Versions must be exactly three dot-separated decimal parts with no leading zeros, no white
  // space and at most 50 bytes. A non-string value is refused with REQUEST_INVALID, except a
  // fraction, which is expected to fail with INVALID_SERVER_RESPONSE.
  runCases({
      {"0.0.0", pluginVersion("0.0.0"), nullptr},
      {"50 bytes", pluginVersion(fifty), nullptr},
      {"51 bytes", pluginVersion(fiftyOne), "REQUEST_INVALID"},
      {"two parts", pluginVersion("1.0"), "REQUEST_INVALID"},
      {"four parts", pluginVersion("1.0.0.0"), "REQUEST_INVALID"},
      {"leading zero", pluginVersion("01.0.0"), "REQUEST_INVALID"},
      {"leading zero in last part", pluginVersion("1.0.00"), "REQUEST_INVALID"},
      {"trailing space", pluginVersion("1.0.0 "), "REQUEST_INVALID"},
      {"trailing line feed", pluginVersion("1.0.0\n"), "REQUEST_INVALID"},
      {"leading space", pluginVersion(" 1.0.0"), "REQUEST_INVALID"},
      {"letter", pluginVersion("1.0.a"), "REQUEST_INVALID"},
      {"empty", pluginVersion(""), "REQUEST_INVALID"},
      {"number", pluginVersion(1), "REQUEST_INVALID"},
      {"true", pluginVersion(true), "REQUEST_INVALID"},
      {"null", pluginVersion(nullptr), "REQUEST_INVALID"},
      {"fraction", pluginVersion(1.5), "INVALID_SERVER_RESPONSE"},
      {"photoshop version bad", [](json& r, json&, std::string&) { r["photoshop_version"] = "26.1"; },
       "REQUEST_INVALID"},
  });
}

TEST(ConfigurationBodyTest, RequestShape) {
  // The request must be an object with exactly the two version members. Rows expecting
  // INVALID_SERVER_RESPONSE cover values that cannot be read as such a request at all: a bare
  // string, null, a negative number, nesting that is too deep, or invalid UTF-8.
  runCases({
      {"third member", [](json& r, json&, std::string&) { r["extra"] = "x"; }, "REQUEST_INVALID"},
      {"missing member", [](json& r, json&, std::string&) { r.erase("photoshop_version"); }, "REQUEST_INVALID"},
      {"array of strings", [](json& r, json&, std::string&) { r = json::array({"1.0.0", "26.1.0"}); },
       "REQUEST_INVALID"},
      {"empty object", [](json& r, json&, std::string&) { r = json::object(); }, "REQUEST_INVALID"},
      {"bare string", [](json& r, json&, std::string&) { r = "1.0.0"; }, "INVALID_SERVER_RESPONSE"},
      {"null", [](json& r, json&, std::string&) { r = nullptr; }, "INVALID_SERVER_RESPONSE"},
      {"negative number inside", [](json& r, json&, std::string&) { r["x"] = -1; }, "INVALID_SERVER_RESPONSE"},
      {"too deep", [](json& r, json&, std::string&) { r["x"] = json::parse("[[[[[[[1]]]]]]]"); },
       "INVALID_SERVER_RESPONSE"},
      {"invalid UTF-8", [](json& r, json&, std::string&) { r["plugin_version"] = "\xFF"; },
       "INVALID_SERVER_RESPONSE"},
      // A wrong request is reported first whatever the state of the rest.
      {"bad request and bad context",
       [](json& r, json& c, std::string& d) {
         r["extra"] = 1;
         c.erase("credential_version");
         d = "";
       },
       "REQUEST_INVALID"},
  });
}

// The credential version must be the number 1, the installation id exactly 32 lower-case hex
// digits, and the credential the prefix plus 43 characters. Wrong values give
// SECURE_STORE_CORRUPT, while a missing member or a wrongly typed version gives
// INVALID_SERVER_RESPONSE. Extra context members are accepted.
TEST(ConfigurationBodyTest, ContextRules) {
  using qv::configuration::accessCredentialKey;
  using qv::configuration::installationIDKey;
  const std::string prefix = qv::configuration::accessCredentialPrefix;
  // Returns an edit that sets one context member to the captured value and leaves the request and
  // digest unchanged.
  auto set = [](const char* key, json value) {
    return [key, value](json&, json& c, std::string&) { c[key] = value; };
  };
  runCases({
      {"credential_version 2", set("credential_version", 2), "SECURE_STORE_CORRUPT"},
      {"credential_version 0", set("credential_version", 0), "SECURE_STORE_CORRUPT"},
      {"credential_version text", set("credential_version", "1"), "INVALID_SERVER_RESPONSE"},
      {"no credential_version", [](json&, json& c, std::string&) { c.erase("credential_version"); },
       "INVALID_SERVER_RESPONSE"},
      {"no installation id", [](json&, json& c, std::string&) { c.erase(installationIDKey); },
       "INVALID_SERVER_RESPONSE"},
      {"no credential", [](json&, json& c, std::string&) { c.erase(accessCredentialKey); },
       "INVALID_SERVER_RESPONSE"},
      {"installation id upper case", set(installationIDKey, "0123456789ABCDEF0123456789ABCDEF"),
       "SECURE_STORE_CORRUPT"},
      {"installation id 31 digits", set(installationIDKey, std::string(31, 'a')), "SECURE_STORE_CORRUPT"},
      {"installation id 33 digits", set(installationIDKey, std::string(33, 'a')), "SECURE_STORE_CORRUPT"},
      {"installation id number", set(installationIDKey, 5), "SECURE_STORE_CORRUPT"},
      {"credential other prefix", set(accessCredentialKey, "xxxxxx" + std::string(43, 'a')),
       "SECURE_STORE_CORRUPT"},
      {"credential 42 characters", set(accessCredentialKey, prefix + std::string(42, 'a')), "SECURE_STORE_CORRUPT"},
      {"credential 44 characters", set(accessCredentialKey, prefix + std::string(44, 'a')), "SECURE_STORE_CORRUPT"},
      {"credential with plus", set(accessCredentialKey, prefix + std::string(42, 'a') + "+"),
       "SECURE_STORE_CORRUPT"},
      {"credential with line feed", set(accessCredentialKey, prefix + std::string(43, 'a') + "\n"),
       "SECURE_STORE_CORRUPT"},
      {"credential null", set(accessCredentialKey, nullptr), "SECURE_STORE_CORRUPT"},
      {"extra context member", set("other", "x"), nullptr},
      {"context not an object", [](json&, json& c, std::string&) { c = json::array(); }, "INVALID_SERVER_RESPONSE"},
      {"bad context and bad digest",
       [](json&, json& c, std::string& d) {
         // A wrong but present credential version together with an empty digest shows that the
         // context is checked before the digest.
         c["credential_version"] = 2;
         d = "";
       },
       "SECURE_STORE_CORRUPT"},
  });
}

// An accepted digest is exactly 64 lower-case hex digits. Every other form gives
// DEVICE_ID_UNAVAILABLE.
TEST(ConfigurationBodyTest, DeviceDigestRules) {
  auto digest = [](std::string value) { return [value](json&, json&, std::string& d) { d = value; }; };
  std::string upper = kDeviceDigest;
  // The cast to unsigned char keeps std::toupper defined for any char value.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // In the line feed and zero byte rows, the first digit is dropped and one bad byte added, so the
  // length stays 64 and only that byte is wrong.
  runCases({
      {"upper case", digest(upper), "DEVICE_ID_UNAVAILABLE"},
      {"63 digits", digest(kDeviceDigest.substr(1)), "DEVICE_ID_UNAVAILABLE"},
      {"65 digits", digest(kDeviceDigest + "0"), "DEVICE_ID_UNAVAILABLE"},
      {"empty", digest(""), "DEVICE_ID_UNAVAILABLE"},
      {"trailing line feed", digest(kDeviceDigest.substr(1) + "\n"), "DEVICE_ID_UNAVAILABLE"},
      {"zero byte", digest(kDeviceDigest.substr(1) + std::string(1, '\0')), "DEVICE_ID_UNAVAILABLE"},
  });
}

TEST(ConfigurationBodyTest, FlagOtherThanReleaseCheckIsRefused) {
  std::string code;
  // With an accepted request, context and digest, a true flag alone is refused as a wrong request.
  EXPECT_FALSE(QVConfigurationBody(true, PanelRequest(), StoredContext(), kDeviceDigest, &code));
  EXPECT_EQ(code, "REQUEST_INVALID");
}

TEST(ConfigurationBodyTest, NoPlaceForTheCodeIsFine) {
  // A null code pointer is allowed on both the failure and the success path, and the result still
  // tells the two apart.
  EXPECT_FALSE(QVConfigurationBody(false, json("x"), StoredContext(), kDeviceDigest, nullptr));
  EXPECT_TRUE(QVConfigurationBody(false, PanelRequest(), StoredContext(), kDeviceDigest, nullptr));
}

}  // namespace
