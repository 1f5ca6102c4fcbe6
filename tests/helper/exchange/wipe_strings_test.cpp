/*
 * Checks that WipeStrings overwrites every string value in a JSON tree with zero bytes in place,
 * while leaving keys, numbers, booleans and null as they are. It also checks that WipeStrings
 * copes with nesting far deeper than a recursive walk should reach.
 */
#include "helper/exchange/contract/wipe_strings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace {

TEST(WipeStrings, OverwritesEveryStringValueAndNothingElse) {
  const std::string secret = "Kx9_secretsecretsecretsecretsecretsecret-zz";
  nlohmann::json request = nlohmann::json::parse(
      R"({"command":"PROVISION_LOCAL_SECRET","payload":{"local_auth_secret":")" + secret +
      R"(","list":["ab",{"deep":"cd"}],"n":7,"b":true,"z":null}})");
  // The buffer address is taken before the call, so comparing it afterwards shows the bytes were
  // overwritten in the same storage rather than the value being replaced by a new string.
  const char* secretBytes = request["payload"]["local_auth_secret"].get_ref<const std::string&>().data();
  WipeStrings(request);

  // Same buffer, same length, every byte overwritten.
  const std::string& wiped = request["payload"]["local_auth_secret"].get_ref<const std::string&>();
  EXPECT_EQ(wiped.data(), secretBytes);
  EXPECT_EQ(wiped, std::string(secret.size(), '\0'));
  // Lengths are kept, so the 22-character command becomes 22 zero bytes.
  EXPECT_EQ(request["command"], std::string(22, '\0'));
  EXPECT_EQ(request["payload"]["list"][0], std::string(2, '\0'));
  EXPECT_EQ(request["payload"]["list"][1]["deep"], std::string(2, '\0'));
  EXPECT_EQ(request["payload"]["n"], 7);
  EXPECT_EQ(request["payload"]["b"], true);
  EXPECT_TRUE(request["payload"]["z"].is_null());
  EXPECT_TRUE(request["payload"].contains("local_auth_secret"));
}

TEST(WipeStrings, HandlesTheDeepestNestingAFrameCanCarry) {
  const std::size_t depth = 4000;  // far deeper than a recursive walk should go
  std::string text = R"({"a":)" + std::string(depth, '[') + R"("x")" + std::string(depth, ']') + "}";
  nlohmann::json value = nlohmann::json::parse(text);
  WipeStrings(value);
  const nlohmann::json* item = &value["a"];
  // The single string sits under 4000 arrays, and indexing 0 at every level reaches it, which
  // shows the walk got to the bottom.
  for (std::size_t i = 0; i < depth; ++i) item = &(*item)[0];
  EXPECT_EQ(*item, std::string(1, '\0'));
}

}  // namespace
