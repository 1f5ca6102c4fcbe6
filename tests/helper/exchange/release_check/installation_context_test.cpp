// The installation context as the helper reads it from its keychain item, and the
// device digest derived from the machine identity.
#include "helper/exchange/release_check/installation_context.h"

#include "tests/helper/exchange/heap_watch.h"
#include "tests/platform/keychain/temp_home.h"
#include "tests/support/concat.h"
#include "tests/support/stored_installation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using qv::platform::FileKeychain;
using qv::platform::KeychainOperation;
using qv::platform::KeychainStatus;
using qv::platform::KeychainTestHooks;
using qv::test_support::kCredential;
using qv::testing::concat;
using qv::test_support::kInstallationID;

std::string Item(const std::string& credential = kCredential, const std::string& installation = kInstallationID) {
  return R"({"access_credential":")" + credential + R"(","credential_version":1,"installation_id":")" +
         installation + R"("})";
}

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class InstallationContextTest : public ::testing::Test {
 protected:
  void Store(const std::string& bytes) {
    ASSERT_EQ(keychain.add(kInstallationContextService, kInstallationContextAccount, Bytes(bytes)),
              KeychainStatus::kSuccess);
  }

  qv::testing::TempHome home;
  std::shared_ptr<KeychainTestHooks> hooks = std::make_shared<KeychainTestHooks>();
  FileKeychain keychain{home.path(), hooks};
};

TEST_F(InstallationContextTest, StoredContextIsReadWhole) {
  Store(Item());
  const QVInstallationContextRead read = QVReadInstallationContext(keychain);
  EXPECT_EQ(read.failure, "");
  ASSERT_TRUE(read.context.has_value());
  EXPECT_EQ(*read.context, json({{"access_credential", kCredential},
                                 {"credential_version", 1},
                                 {"installation_id", kInstallationID}}));
  EXPECT_TRUE(QVIsInstallationContext(*read.context));

  // Two reads with nothing changed in between compare equal; the final check of a
  // release check depends on it.
  const QVInstallationContextRead again = QVReadInstallationContext(keychain);
  ASSERT_TRUE(again.context.has_value());
  EXPECT_EQ(*again.context, *read.context);
}

TEST_F(InstallationContextTest, NothingStoredIsNeitherContextNorFailure) {
  const QVInstallationContextRead read = QVReadInstallationContext(keychain);
  EXPECT_FALSE(read.context.has_value());
  EXPECT_EQ(read.failure, "");
}

TEST_F(InstallationContextTest, AnotherAccountOfTheServiceIsNotTheContext) {
  ASSERT_EQ(keychain.add(kInstallationContextService, "installation-context-old", Bytes(Item())),
            KeychainStatus::kSuccess);
  ASSERT_EQ(keychain.add("com.qvtalvern.plugin.prod.local-auth.v1", kInstallationContextAccount, Bytes(Item())),
            KeychainStatus::kSuccess);
  const QVInstallationContextRead read = QVReadInstallationContext(keychain);
  EXPECT_FALSE(read.context.has_value());
  EXPECT_EQ(read.failure, "");
}

struct CorruptCase {
  const char* name;
  std::string bytes;
};

std::vector<CorruptCase> CorruptCases() {
  const std::string tail43 = kCredential.substr(6);
  return {
      {"empty", ""},
      {"not_json", "access_credential=x"},
      {"array", concat({"[", Item(), "]"})},
      {"string", concat({"\"", kCredential, "\""})},
      {"trailing_bytes", Item() + "x"},
      {"two_objects", Item() + Item()},
      {"invalid_utf8", R"({"access_credential":")" + kCredential + "\xff" + R"(","credential_version":1,"installation_id":")" + kInstallationID + R"("})"},
      {"extra_key", R"({"access_credential":")" + kCredential + R"(","credential_version":1,"installation_id":")" + kInstallationID + R"(","x":1})"},
      {"no_credential", R"({"credential_version":1,"installation_id":")" + kInstallationID + R"("})"},
      {"no_installation", R"({"access_credential":")" + kCredential + R"(","credential_version":1})"},
      {"no_version", R"({"access_credential":")" + kCredential + R"(","installation_id":")" + kInstallationID + R"("})"},
      {"renamed_key", R"({"accessCredential":")" + kCredential + R"(","credential_version":1,"installation_id":")" + kInstallationID + R"("})"},
      {"version_2", R"({"access_credential":")" + kCredential + R"(","credential_version":2,"installation_id":")" + kInstallationID + R"("})"},
      {"version_text", R"({"access_credential":")" + kCredential + R"(","credential_version":"1","installation_id":")" + kInstallationID + R"("})"},
      {"version_true", R"({"access_credential":")" + kCredential + R"(","credential_version":true,"installation_id":")" + kInstallationID + R"("})"},
      {"credential_number", R"({"access_credential":1,"credential_version":1,"installation_id":")" + kInstallationID + R"("})"},
      {"credential_other_prefix", Item("qvtax_" + tail43)},
      {"credential_upper_prefix", Item("QVTAK_" + tail43)},
      {"credential_short", Item(kCredential.substr(0, 48))},
      {"credential_long", Item(kCredential + "A")},
      {"credential_plus", Item(kCredential.substr(0, 48) + "+")},
      {"credential_padding", Item(kCredential.substr(0, 48) + "=")},
      {"credential_prefix_only", Item("qvtak_")},
      {"installation_upper", Item(kCredential, "0123456789ABCDEF0123456789abcdef")},
      {"installation_short", Item(kCredential, kInstallationID.substr(1))},
      {"installation_long", Item(kCredential, kInstallationID + "0")},
      {"installation_not_hex", Item(kCredential, "0123456789abcdef0123456789abcdeg")},
      {"installation_null", R"({"access_credential":")" + kCredential + R"(","credential_version":1,"installation_id":null})"},
      {"oversized", Item() + std::string(5000, ' ')},
  };
}

class CorruptContextTest : public InstallationContextTest,
                           public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CorruptContextTest, IsCorrupt) {
  Store(GetParam().bytes);
  const QVInstallationContextRead read = QVReadInstallationContext(keychain);
  EXPECT_FALSE(read.context.has_value());
  EXPECT_EQ(read.failure, "SECURE_STORE_CORRUPT");
}

INSTANTIATE_TEST_SUITE_P(Items, CorruptContextTest, ::testing::ValuesIn(CorruptCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallationContextTest, WhiteSpaceAroundValidJsonIsStillTheContext) {
  // The item is JSON; its layout is not part of what makes it valid.
  Store("{ \"installation_id\" : \"" + kInstallationID + "\",\n \"credential_version\": 1, \"access_credential\": \"" +
        kCredential + "\" }\n");
  const QVInstallationContextRead read = QVReadInstallationContext(keychain);
  ASSERT_TRUE(read.context.has_value()) << read.failure;
  EXPECT_EQ(read.context->at("access_credential"), kCredential);
}

TEST_F(InstallationContextTest, LeavesNoCopyOfTheCredentialInReleasedMemory) {
  const struct {
    const char* name;
    std::string bytes;
    const char* failure;
  } cases[] = {
      {"stored", Item(), ""},
      {"laid_out", "{ \"installation_id\": \"" + kInstallationID + "\",\n \"access_credential\": \"" + kCredential +
                       "\", \"credential_version\": 1 }\n", ""},
      {"corrupt", Item(kCredential, kInstallationID.substr(1)), "SECURE_STORE_CORRUPT"},
  };
  Store(Item());
  for (const auto& c : cases) {
    ASSERT_EQ(keychain.update(kInstallationContextService, kInstallationContextAccount, Bytes(c.bytes)),
              KeychainStatus::kSuccess);
    qv::testing::HeapWatch watch(kCredential);
    {
      const QVInstallationContextRead read = QVReadInstallationContext(keychain);
      EXPECT_EQ(read.failure, c.failure) << c.name;
      EXPECT_EQ(read.context.has_value(), read.failure.empty()) << c.name;
    }
    EXPECT_EQ(watch.hits(), 0u) << c.name;
  }
}

TEST_F(InstallationContextTest, UnreadableStoreIsUnavailable) {
  Store(Item());
  for (const KeychainStatus status : {KeychainStatus::kIO, KeychainStatus::kNotAvailable, KeychainStatus::kDecode,
                                      KeychainStatus::kParam}) {
    hooks->beforeOperation = [status](KeychainOperation op) {
      return op == KeychainOperation::kCopyMatching ? status : KeychainStatus::kSuccess;
    };
    const QVInstallationContextRead read = QVReadInstallationContext(keychain);
    EXPECT_FALSE(read.context.has_value()) << qv::platform::Code(status);
    EXPECT_EQ(read.failure, "SECURE_STORE_UNAVAILABLE") << qv::platform::Code(status);
  }
}

TEST_F(InstallationContextTest, KeychainFolderOpenToOthersIsUnavailable) {
  Store(Item());
  ASSERT_EQ(chmod(home.folder().c_str(), 0777), 0);
  const QVInstallationContextRead read = QVReadInstallationContext(keychain);
  EXPECT_FALSE(read.context.has_value());
  EXPECT_EQ(read.failure, "SECURE_STORE_UNAVAILABLE");
}

TEST(InstallationContextFormTest, AcceptsOnlyTheStoredForm) {
  const json good = {{"access_credential", kCredential}, {"credential_version", 1}, {"installation_id", kInstallationID}};
  EXPECT_TRUE(QVIsInstallationContext(good));
  json withExtra = good;
  withExtra["device_hash"] = std::string(64, 'a');
  EXPECT_FALSE(QVIsInstallationContext(withExtra));
  json unsignedVersion = good;
  unsignedVersion["credential_version"] = 1u;
  EXPECT_TRUE(QVIsInstallationContext(unsignedVersion));
  EXPECT_FALSE(QVIsInstallationContext(json::array({good})));
  EXPECT_FALSE(QVIsInstallationContext(json()));
  json nullCredential = good;
  nullCredential["access_credential"] = nullptr;
  EXPECT_FALSE(QVIsInstallationContext(nullCredential));
}

// ---------------------------------------------------------------------------
// device digest

// HMAC-SHA-256(key = the 32 identity characters, message = "qv-talvern-device-digest/1"),
// computed with Python's hmac module for this identity.
const std::string kIdentity = "0123456789abcdef0123456789abcdef";
const std::string kIdentityDigest = "a09a1c1ee806a5cbd69a144c64ce5319e8a54a8e1e58cb3bbcfe9233cf9aabec";

class DeviceDigestTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }
  qv::testing::TempHome folder;
  std::string path = folder.path() + "/machine-id";
};

TEST_F(DeviceDigestTest, IdentityWithAndWithoutNewline) {
  EXPECT_EQ(QVDeviceDigest(Write(kIdentity + "\n")), kIdentityDigest);
  EXPECT_EQ(QVDeviceDigest(Write(kIdentity)), kIdentityDigest);
}

TEST_F(DeviceDigestTest, DigestIsLowerHexOfTheRightLengthAndNamesTheMachine) {
  const std::string other = "fedcba9876543210fedcba9876543210";
  const auto a = QVDeviceDigest(Write(kIdentity + "\n"));
  const auto b = QVDeviceDigest(Write(other + "\n"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& digest : {*a, *b}) {
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
    // The identity itself never leaves.
    EXPECT_EQ(digest.find(kIdentity), std::string::npos);
  }
}

struct IdentityCase {
  const char* name;
  std::string bytes;
};

class UnreadableIdentityTest : public DeviceDigestTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(UnreadableIdentityTest, GivesNoDigest) {
  EXPECT_EQ(QVDeviceDigest(Write(GetParam().bytes)), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UnreadableIdentityTest,
    ::testing::Values(IdentityCase{"empty", ""}, IdentityCase{"newline_only", "\n"},
                      IdentityCase{"uninitialized", "uninitialized\n"},
                      IdentityCase{"upper_case", "0123456789ABCDEF0123456789ABCDEF\n"},
                      IdentityCase{"short", kIdentity.substr(1) + "\n"},
                      IdentityCase{"long", kIdentity + "0\n"},
                      IdentityCase{"crlf", kIdentity + "\r\n"},
                      IdentityCase{"two_newlines", kIdentity + "\n\n"},
                      IdentityCase{"leading_space", " " + kIdentity + "\n"},
                      IdentityCase{"not_hex", "0123456789abcdef0123456789abcdeg\n"},
                      IdentityCase{"with_dashes", "01234567-89ab-cdef-0123-456789abcdef\n"},
                      IdentityCase{"two_identities", kIdentity + "\n" + kIdentity + "\n"},
                      IdentityCase{"nul_inside", kIdentity.substr(0, 16) + std::string(1, '\0') + kIdentity.substr(17) + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceDigestTest, MissingFileDirectoryAndLinkGiveNoDigest) {
  EXPECT_EQ(QVDeviceDigest(path), std::nullopt);
  EXPECT_EQ(QVDeviceDigest(folder.path()), std::nullopt);
  // A link is not followed, even to a good identity.
  const std::string real = folder.path() + "/real-id";
  std::ofstream(real) << kIdentity << "\n";
  ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
  EXPECT_EQ(QVDeviceDigest(path), std::nullopt);
  EXPECT_EQ(QVDeviceDigest(real), kIdentityDigest);
}

}  // namespace
