/*
 * Tests how BrokerConfiguration::resolveOperation turns an operation number, a payload and a
 * context into a route with a URL, method, response limit and operation name, or else refuses with
 * a code. The only accepted shape shown is operation 1001 with an object payload of exactly 11
 * entries and a context whose single entry is a 22-character request_id. The parameterised refusal
 * table steps off that shape one way at a time. Further tests pin the fixed vendor endpoint, the
 * route array layout and the exact request-identifier alphabet.
 */
#include "helper/exchange/transport/route.h"
#include "helper/exchange/transport/vendor.h"

#include <gtest/gtest.h>

namespace qv::exchange {
namespace {

using nlohmann::json;

// Builds an object with the entries "key0" through "key{n-1}", each holding its own index; only
// the entry count matters to the rule.
json PayloadOf(std::size_t entries) {
  json payload = json::object();
  for (std::size_t i = 0; i < entries; ++i) payload["key" + std::to_string(i)] = i;
  return payload;
}

// Uses only characters from the request-identifier alphabet, so that length alone decides the Id21
// and Id23 cases.
const std::string kGoodID = "abcdefghijklmnopqrstu_";  // 22 characters

TEST(RouteTable, ReleaseCheckResolvesToTheVendorPathWithThePortWritten) {
  // Preset so that the check below proves a successful resolve clears the error string.
  std::string error = "left over";
  const auto route = BrokerConfiguration::resolveOperation(1001, PayloadOf(11), {{"request_id", kGoodID}}, &error);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(error, "");
  // The port is written into the URL even though it is the https default.
  EXPECT_EQ(route->url, "https://" + std::string(kVendorHost) + ":443/pluginadmin/api/v1/updates/check.php");
  EXPECT_EQ(route->method, "POST");
  EXPECT_EQ(route->responseLimit, 8192u);
  EXPECT_EQ(route->operationName, "CHECK_RELEASE_SET");
}

TEST(RouteTable, EndpointAndRouteHaveTheirFixedShapes) {
  EXPECT_EQ(QVRuntimeBackendConfiguration(),
            (json{{"scheme", "https"}, {"port", 443}, {"host", std::string(kVendorHost)}}));
  // The route array holds name, path and number, followed by the scheme, port and host of the
  // endpoint above.
  const auto route = RuntimeBackendRoute("NAME", "/path", 77);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(*route, (json::array({"NAME", "/path", 77, "https", 443, std::string(kVendorHost)})));
}

struct Refusal {
  const char* name;
  std::int64_t operation;
  json payload;
  json context;
  const char* code;
};

class RouteRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RouteRefusal, IsReportedWithItsCodeAndNoConfiguration) {
  const Refusal& c = GetParam();
  // Preset so that a match with the expected code proves the code was written and not left over.
  std::string error = "left over";
  EXPECT_FALSE(BrokerConfiguration::resolveOperation(c.operation, c.payload, c.context, &error).has_value());
  EXPECT_EQ(error, c.code);
  // The code is optional.
  EXPECT_FALSE(BrokerConfiguration::resolveOperation(c.operation, c.payload, c.context).has_value());
}

const json kContext = {{"request_id", kGoodID}};

// The name function turns each Refusal::name into a test name, so names must be unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteRefusal,
    ::testing::Values(
        Refusal{"TenEntries", 1001, PayloadOf(10), kContext, "BROKER_REQUEST_INVALID"},
        Refusal{"TwelveEntries", 1001, PayloadOf(12), kContext, "BROKER_REQUEST_INVALID"},
        Refusal{"PayloadArray", 1001, json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), kContext, "BROKER_REQUEST_INVALID"},
        Refusal{"PayloadString", 1001, "eleven chars", kContext, "BROKER_REQUEST_INVALID"},
        Refusal{"PayloadNull", 1001, nullptr, kContext, "BROKER_REQUEST_INVALID"},
        // No other operation has a payload rule, so it never gets as far as the table.
        Refusal{"OtherOperation", 1002, PayloadOf(11), kContext, "BROKER_REQUEST_INVALID"},
        Refusal{"OperationZero", 0, PayloadOf(11), kContext, "BROKER_REQUEST_INVALID"},
        Refusal{"Id21", 1001, PayloadOf(11), {{"request_id", kGoodID.substr(1)}}, "BROKER_REQUEST_INVALID"},
        Refusal{"Id23", 1001, PayloadOf(11), {{"request_id", kGoodID + "a"}}, "BROKER_REQUEST_INVALID"},
        Refusal{"IdPlus", 1001, PayloadOf(11), {{"request_id", "abcdefghijklmnopqrstu+"}}, "BROKER_REQUEST_INVALID"},
        Refusal{"IdSlash", 1001, PayloadOf(11), {{"request_id", "abcdefghij/lmnopqrstuv"}}, "BROKER_REQUEST_INVALID"},
        Refusal{"IdTrailingNewline", 1001, PayloadOf(11), {{"request_id", kGoodID + "\n"}}, "BROKER_REQUEST_INVALID"},
        Refusal{"IdLineBreakInside", 1001, PayloadOf(11), {{"request_id", "abcdefghij\r\nmnopqrstuv"}}, "BROKER_REQUEST_INVALID"},
        Refusal{"IdNotString", 1001, PayloadOf(11), {{"request_id", 1234567890}}, "BROKER_REQUEST_INVALID"},
        Refusal{"SecondEntry", 1001, PayloadOf(11), {{"request_id", kGoodID}, {"x", 1}}, "BROKER_REQUEST_INVALID"},
        Refusal{"NoRequestId", 1001, PayloadOf(11), {{"id", kGoodID}}, "BROKER_REQUEST_INVALID"},
        Refusal{"ContextArray", 1001, PayloadOf(11), json::array({kGoodID}), "BROKER_REQUEST_INVALID"},
        Refusal{"ContextNull", 1001, PayloadOf(11), nullptr, "BROKER_REQUEST_INVALID"}),
    [](const auto& info) { return std::string(info.param.name); });

// Payload keys are not checked; any eleven keys pass.
TEST(RouteTable, ElevenEntriesWithAnyKeysPass) {
  json payload = PayloadOf(11);
  EXPECT_TRUE(BrokerConfiguration::resolveOperation(1001, payload, kContext).has_value());
}

TEST(RouteTable, RequestIdentifierAlphabetIsExact) {
  EXPECT_TRUE(IsRequestIdentifier("ABCDEFGHIJKLMNOPQRSTUV"));
  EXPECT_TRUE(IsRequestIdentifier("0123456789-_abcdefghij"));
  // The length 10 keeps the embedded NUL and '~'. Each bad character is appended to 21 valid ones,
  // so only that character can cause the refusal.
  for (const char bad : std::string("+/=. \t\n\0~", 10)) {
    std::string id = "abcdefghijklmnopqrstu";
    id.push_back(bad);
    EXPECT_FALSE(IsRequestIdentifier(id)) << static_cast<int>(bad);
  }
  // Length is counted in bytes: the two-byte letter turns 22 characters into 23 bytes, which fails
  // the length rule.
  EXPECT_FALSE(IsRequestIdentifier("abcdefghijklmnopqrstu\xc3\xa9"));  // 23 bytes, 22 characters
}

}  // namespace
}  // namespace qv::exchange
