/*
 * Drives the helper's per-connection handler through a scripted Panel over a socket pair: the
 * WebSocket upgrade, the HELLO handshake, envelope checks on the first and later requests,
 * frame-level failures, the 64-frame limit, and whether a provisioned secret stays in freed
 * memory. Most tests build a fresh Panel for each case, because many errors close the connection
 * and a closed panel can't be reused. Error replies are compared whole against ErrorReply, and the
 * raw text must also be the compact dump. Errors that close are confirmed with Closed. For errors
 * that keep the connection open, two further NOOP requests at the expected sequence must still be
 * answered.
 */
#include "helper/server/envelope.h"
#include "platform/random/random.h"
#include "tests/helper/exchange/heap_watch.h"
#include "tests/helper/server/panel_peer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv::test::ClientFrame;
using qv::test::ErrorReply;
using qv::test::HelloPayload;
using qv::test::HelloRequest;
using qv::test::JSON;
using qv::test::Panel;
using qv::test::RequestID;

// The next reply is exactly this error, written as compact JSON.
::testing::AssertionResult NextIsError(Panel& panel, const std::string& code,
                                       const std::optional<std::string>& id) {
  auto reply = panel.Next();
  if (!reply) return ::testing::AssertionFailure() << "no reply frame";
  const JSON expected = ErrorReply(code, id);
  // nlohmann compares numbers by value, so 2.0 would equal 2 here; the integer check below catches
  // that case.
  if (reply->json != expected) {
    return ::testing::AssertionFailure() << "got " << reply->raw << " want " << expected.dump();
  }
  if (!reply->json["protocol_version"].is_number_integer()) {
    return ::testing::AssertionFailure() << "protocol_version not an integer: " << reply->raw;
  }
  // dump emits keys in sorted order with no spaces, so this check also fixes the key order and the
  // spacing of the reply.
  if (reply->raw != reply->json.dump()) {
    return ::testing::AssertionFailure() << "not compact: " << reply->raw;
  }
  return ::testing::AssertionSuccess();
}

// The connection is still served: a well-formed unknown command at the given
// sequence is refused as not allowed and the connection stays.
::testing::AssertionResult StillServes(Panel& panel, int sequence, int idNumber) {
  const std::string id = RequestID(idNumber);
  // NOOP is no known command, so a well-formed NOOP at the right sequence is answered with
  // COMMAND_NOT_ALLOWED and does not close the connection.
  if (!panel.Send(panel.Request(id, sequence, "NOOP"))) {
    return ::testing::AssertionFailure() << "send failed";
  }
  return NextIsError(panel, "COMMAND_NOT_ALLOWED", id);
}

class SessionTest : public ::testing::Test {
 protected:
  Panel panel;
};

TEST_F(SessionTest, HelloReplyHasExactlyTheResultKeysAndValues) {
  ASSERT_TRUE(panel.Upgrade());
  const std::string id = RequestID(1);
  ASSERT_TRUE(panel.Send(HelloRequest(id)));
  auto reply = panel.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->raw, reply->json.dump()) << "compact JSON";
  const JSON& r = reply->json;
  ASSERT_TRUE(r.is_object());
  // The four keys are protocol_version, request_id, ok and result.
  EXPECT_EQ(r.size(), 4u);
  EXPECT_TRUE(r["protocol_version"].is_number_integer());
  EXPECT_EQ(r["protocol_version"], 2);
  EXPECT_EQ(r["request_id"], id);
  EXPECT_EQ(r["ok"], true);
  const JSON& result = r["result"];
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result.size(), 6u);
  EXPECT_EQ(result["client_nonce"], qv::test::ClientNonce());
  EXPECT_EQ(result["helper_version"], "1.1.97");
  EXPECT_EQ(result["platform"], "macos");
  EXPECT_EQ(result["capabilities"], JSON::array({"installer_download_v1"}));
  // An unpadded base64url encoding of 32 bytes is 43 characters: 256 bits need 43 six-bit
  // characters, with the last carrying two spare bits.
  auto is43 = [](const std::string& v) {
    return v.size() == 43 &&
           v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
               std::string::npos;
  };
  for (const char* key : {"helper_nonce", "session_id"}) {
    ASSERT_TRUE(result[key].is_string()) << key;
    const std::string value = result[key].get<std::string>();
    EXPECT_TRUE(is43(value)) << key << ": " << value;
    // Decoding with an expected length of 32 also rejects a final character whose spare bits are
    // set.
    EXPECT_TRUE(QVD4D2DecodeBase64URL(value, 32).has_value()) << key << " canonical";
  }
  EXPECT_NE(result["helper_nonce"], result["session_id"]);
  EXPECT_NE(result["helper_nonce"], result["client_nonce"]);
}

TEST(Session, EachConnectionGetsItsOwnSession) {
  Panel a, b;
  ASSERT_TRUE(a.Upgrade());
  ASSERT_TRUE(b.Upgrade());
  const std::string sa = a.Hello(RequestID(1));
  // Both connections use the same request identifier, so identifiers are tracked per connection
  // and not across them.
  const std::string sb = b.Hello(RequestID(1));
  ASSERT_FALSE(sa.empty());
  ASSERT_FALSE(sb.empty());
  EXPECT_NE(sa, sb);
}

struct FirstRequestCase {
  const char* name;
  std::string text;
  const char* code;
  // nullopt means the reply must carry a null request_id, because the identifier was absent or
  // invalid.
  std::optional<std::string> id;  // in the reply
};

std::vector<FirstRequestCase> FirstRequestCases() {
  // Length limits are counted in bytes of UTF-8, not in characters. e is two bytes, so 63 H plus e
  // is 64 characters but 65 bytes. A command within the limit that isn't HELLO, including
  // lower-case hello, gets HELLO_REQUIRED. When protocol_version and request_id are both bad, the
  // protocol error wins but the identifier is still reported as null.
  const std::string id = RequestID(7);
  auto with = [&](const char* key, JSON value) {
    JSON request = HelloRequest(id);
    request[key] = std::move(value);
    return request.dump();
  };
  auto without = [&](const char* key) {
    JSON request = HelloRequest(id);
    request.erase(key);
    return request.dump();
  };
  const std::string e = "\xC3\xA9";  // two bytes, one character
  return {
      {"array", "[]", "REQUEST_INVALID", std::nullopt},
      {"string", "\"HELLO\"", "REQUEST_INVALID", std::nullopt},
      {"number", "2", "REQUEST_INVALID", std::nullopt},
      {"not JSON", "{protocol_version: 2}", "REQUEST_INVALID", std::nullopt},
      {"empty text", "", "REQUEST_INVALID", std::nullopt},
      {"trailing garbage", HelloRequest(id).dump() + "x", "REQUEST_INVALID", std::nullopt},
      {"protocol \"2\"", with("protocol_version", "2"), "PROTOCOL_UNSUPPORTED", id},
      {"protocol true", with("protocol_version", true), "PROTOCOL_UNSUPPORTED", id},
      {"protocol null", with("protocol_version", nullptr), "PROTOCOL_UNSUPPORTED", id},
      {"protocol 2.5", with("protocol_version", 2.5), "PROTOCOL_UNSUPPORTED", id},
      {"protocol 1", with("protocol_version", 1), "PROTOCOL_UNSUPPORTED", id},
      {"protocol 3", with("protocol_version", 3), "PROTOCOL_UNSUPPORTED", id},
      {"protocol [2]", with("protocol_version", JSON::array({2})), "PROTOCOL_UNSUPPORTED", id},
      {"protocol absent", without("protocol_version"), "REQUEST_INVALID", id},
      {"protocol bad, request_id bad",
       [&] { JSON r = HelloRequest("short"); r["protocol_version"] = "2"; return r.dump(); }(),
       "PROTOCOL_UNSUPPORTED", std::nullopt},
      {"request_id absent", without("request_id"), "REQUEST_INVALID", std::nullopt},
      {"request_id 21 chars", with("request_id", std::string(21, 'a')), "REQUEST_INVALID", std::nullopt},
      {"request_id 23 chars", with("request_id", std::string(23, 'a')), "REQUEST_INVALID", std::nullopt},
      {"request_id with +", with("request_id", std::string(21, 'a') + "+"), "REQUEST_INVALID",
       std::nullopt},
      {"request_id with newline", with("request_id", std::string(22, 'a') + "\n"), "REQUEST_INVALID",
       std::nullopt},
      {"request_id number", with("request_id", 1234567890123456789), "REQUEST_INVALID", std::nullopt},
      {"request_id null", with("request_id", nullptr), "REQUEST_INVALID", std::nullopt},
      {"command absent", without("command"), "REQUEST_INVALID", id},
      {"command number", with("command", 1), "REQUEST_INVALID", id},
      {"command 65 bytes", with("command", std::string(65, 'H')), "REQUEST_INVALID", id},
      {"command 64 chars, 65 bytes", with("command", std::string(63, 'H') + e), "REQUEST_INVALID", id},
      {"command 64 bytes", with("command", std::string(64, 'H')), "HELLO_REQUIRED", id},
      {"command 63 chars, 64 bytes", with("command", std::string(62, 'H') + e), "HELLO_REQUIRED", id},
      {"command before HELLO", with("command", "CHECK_RELEASE_SET"), "HELLO_REQUIRED", id},
      {"command in lower case", with("command", "hello"), "HELLO_REQUIRED", id},
  };
}

TEST(SessionEnvelope, FirstRequestFailuresCloseTheConnection) {
  // Every first-request failure closes the connection, so each case gets its own Panel.
  for (const FirstRequestCase& c : FirstRequestCases()) {
    SCOPED_TRACE(c.name);
    Panel panel;
    ASSERT_TRUE(panel.Upgrade());
    ASSERT_TRUE(panel.SendText(c.text));
    EXPECT_TRUE(NextIsError(panel, c.code, c.id));
    EXPECT_TRUE(panel.Closed());
  }
}

struct HelloCase {
  const char* name;
  std::function<void(JSON& request)> change;
};

std::vector<HelloCase> BadHelloCases() {
  // The lambda copies value, so each case keeps its own JSON after BadHelloCases returns.
  auto payload = [](const char* key, JSON value) {
    return [key, value](JSON& r) { r["payload"][key] = value; };
  };
  JSON nine = JSON::array();
  for (int i = 0; i < 9; ++i) nine.push_back("installer_download_v1");
  // These cases encode the payload rules. host_app must match exactly, case included. Capabilities
  // must be an array of 1 to 8 distinct known strings. client_nonce must be 43 canonical
  // characters: 42 A's followed by B sets the spare low bits of the last character. plugin_id may
  // be at most 128 bytes, and the two versions at most 64 bytes. Both the payload and the envelope
  // must have exactly the expected key set.
  return {
      {"host_app ps", payload("host_app", "ps")},
      {"host_app PS with a space", payload("host_app", "PS ")},
      {"host_app other", payload("host_app", "AI")},
      {"host_app number", payload("host_app", 1)},
      {"capabilities empty", payload("requested_capabilities", JSON::array())},
      {"capabilities 9 entries", payload("requested_capabilities", nine)},
      {"capabilities duplicate",
       payload("requested_capabilities", {"installer_download_v1", "installer_download_v1"})},
      {"capabilities unknown", payload("requested_capabilities", {"installer_download_v2"})},
      {"capabilities known and unknown",
       payload("requested_capabilities", {"installer_download_v1", "x"})},
      {"capabilities non-string", payload("requested_capabilities", {1})},
      {"capabilities a string", payload("requested_capabilities", "installer_download_v1")},
      {"client_nonce 42 chars", payload("client_nonce", std::string(42, 'A'))},
      {"client_nonce 44 chars", payload("client_nonce", std::string(44, 'A'))},
      {"client_nonce non-canonical", payload("client_nonce", std::string(42, 'A') + "B")},
      {"client_nonce standard alphabet", payload("client_nonce", std::string(42, 'A') + "+")},
      {"client_nonce padded", payload("client_nonce", std::string(43, 'A') + "=")},
      {"client_nonce number", payload("client_nonce", 42)},
      {"plugin_id 129 bytes", payload("plugin_id", std::string(129, 'p'))},
      {"plugin_id number", payload("plugin_id", 1)},
      {"plugin_version 65 bytes", payload("plugin_version", std::string(65, 'v'))},
      {"plugin_version null", payload("plugin_version", nullptr)},
      {"host_version 65 bytes", payload("host_version", std::string(63, 'v') + "\xC3\xA9")},
      {"extra payload key", payload("extra", true)},
      {"missing payload key", [](JSON& r) { r["payload"].erase("host_version"); }},
      {"payload an array", [](JSON& r) { r["payload"] = JSON::array(); }},
      {"payload null", [](JSON& r) { r["payload"] = nullptr; }},
      {"payload absent", [](JSON& r) { r.erase("payload"); }},
      {"extra envelope key", [](JSON& r) { r["sequence"] = 1; }},
      {"after-HELLO keys", [](JSON& r) {
         r["sequence"] = 1;
         r["session_id"] = std::string(43, 'A');
       }},
  };
}

TEST(SessionHello, PayloadRuleFailuresAreRequestInvalidAndClose) {
  const std::string id = RequestID(3);
  for (const HelloCase& c : BadHelloCases()) {
    SCOPED_TRACE(c.name);
    JSON request = HelloRequest(id);
    c.change(request);
    Panel panel;
    ASSERT_TRUE(panel.Upgrade());
    ASSERT_TRUE(panel.Send(request));
    // Every payload fault is REQUEST_INVALID with the identifier echoed, since the envelope itself
    // was readable.
    EXPECT_TRUE(NextIsError(panel, "REQUEST_INVALID", id));
    EXPECT_TRUE(panel.Closed());
  }
}

TEST(SessionHello, AcceptedVariants) {
  const std::string id = RequestID(4);
  const HelloCase cases[] = {
      {"protocol 2.0", [](JSON& r) { r["protocol_version"] = 2.0; }},
      {"limits reached exactly",
       [](JSON& r) {
         r["payload"]["plugin_id"] = std::string(128, 'p');
         // 62 ASCII bytes plus the two-byte e give 64 bytes, the upper bound for the version
         // strings.
         r["payload"]["plugin_version"] = std::string(62, 'v') + "\xC3\xA9";
         r["payload"]["host_version"] = std::string(64, 'h');
       }},
      {"empty strings", [](JSON& r) {
         r["payload"]["plugin_id"] = "";
         r["payload"]["plugin_version"] = "";
         r["payload"]["host_version"] = "";
       }},
  };
  for (const HelloCase& c : cases) {
    SCOPED_TRACE(c.name);
    JSON request = HelloRequest(id);
    c.change(request);
    Panel panel;
    ASSERT_TRUE(panel.Upgrade());
    ASSERT_TRUE(panel.Send(request));
    auto reply = panel.Next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->json["ok"], true) << reply->raw;
    EXPECT_EQ(reply->json["request_id"], id);
    EXPECT_EQ(reply->json["result"]["capabilities"], JSON::array({"installer_download_v1"}));
  }
}

// A request after HELLO, built from the valid one by a change.
struct AfterHelloCase {
  const char* name;
  std::function<void(JSON& request, const std::string& helloID)> change;
  const char* code;
  // False only where request_id has been removed, so the reply's identifier is null.
  bool idInReply;
  bool closes;
  // 2 when the refused request used up sequence 1, 1 when it did not, and unused (0) for closing
  // cases.
  int nextSequence;  // when the connection stays: the sequence the next request must carry
};

std::vector<AfterHelloCase> AfterHelloCases() {
  auto set = [](const char* key, JSON value) {
    return [key, value](JSON& r, const std::string&) { r[key] = value; };
  };
  auto erase = [](const char* key) { return [key](JSON& r, const std::string&) { r.erase(key); }; };
  auto command = [](const std::string& name) {
    return [name](JSON& r, const std::string&) { r["command"] = name; };
  };
  // Among the staying errors, sequence 1.0 counts as 1 and advances the sequence. Wrong key sets
  // give REQUEST_INVALID and do not advance it. A reused identifier is detected before the key set
  // is checked. A session error is reported before a sequence error. The sequence must be exactly
  // the integer 1, and any other value closes the connection.
  std::vector<AfterHelloCase> cases = {
      {"unknown command", command("NOOP"), "COMMAND_NOT_ALLOWED", true, false, 2},
      {"sequence 1.0", set("sequence", 1.0), "COMMAND_NOT_ALLOWED", true, false, 2},
      {"command of 64 bytes with multi-byte chars", command(std::string(62, 'C') + "\xC3\xA9"),
       "COMMAND_NOT_ALLOWED", true, false, 2},
      {"second HELLO with after-HELLO keys", command("HELLO"), "COMMAND_NOT_ALLOWED", true, false, 2},
      {"second HELLO with HELLO keys",
       [](JSON& r, const std::string&) {
         // A full HELLO envelope lacks session_id and sequence, so after HELLO it fails on its key
         // set rather than on its command.
         r = HelloRequest(r["request_id"].get<std::string>());
       },
       "REQUEST_INVALID", true, false, 1},
      {"sequence missing", erase("sequence"), "REQUEST_INVALID", true, false, 1},
      {"session missing", erase("session_id"), "REQUEST_INVALID", true, false, 1},
      {"payload missing", erase("payload"), "REQUEST_INVALID", true, false, 1},
      {"extra key", set("extra", 1), "REQUEST_INVALID", true, false, 1},
      {"reuses the HELLO id",
       [](JSON& r, const std::string& helloID) { r["request_id"] = helloID; },
       "REQUEST_ID_DUPLICATE", true, true, 0},
      {"reuses the HELLO id with a wrong key set",
       [](JSON& r, const std::string& helloID) {
         r["request_id"] = helloID;
         r.erase("sequence");
       },
       "REQUEST_ID_DUPLICATE", true, true, 0},
      {"session of another connection", set("session_id", std::string(43, 'A')), "SESSION_INVALID",
       true, true, 0},
      {"session 42 chars", set("session_id", std::string(42, 'A')), "SESSION_INVALID", true, true, 0},
      {"session number", set("session_id", 1), "SESSION_INVALID", true, true, 0},
      {"session with trailing newline",
       [](JSON& r, const std::string&) { r["session_id"] = r["session_id"].get<std::string>() + "\n"; },
       "SESSION_INVALID", true, true, 0},
      {"wrong session and wrong sequence",
       [](JSON& r, const std::string&) {
         r["session_id"] = std::string(43, 'A');
         r["sequence"] = 9;
       },
       "SESSION_INVALID", true, true, 0},
      {"sequence 2 first", set("sequence", 2), "SEQUENCE_INVALID", true, true, 0},
      {"sequence 0", set("sequence", 0), "SEQUENCE_INVALID", true, true, 0},
      {"sequence -1", set("sequence", -1), "SEQUENCE_INVALID", true, true, 0},
      {"sequence 1.5", set("sequence", 1.5), "SEQUENCE_INVALID", true, true, 0},
      {"sequence \"1\"", set("sequence", "1"), "SEQUENCE_INVALID", true, true, 0},
      {"sequence true", set("sequence", true), "SEQUENCE_INVALID", true, true, 0},
      {"sequence null", set("sequence", nullptr), "SEQUENCE_INVALID", true, true, 0},
      {"protocol 3", set("protocol_version", 3), "PROTOCOL_UNSUPPORTED", true, true, 0},
      {"protocol absent with a wrong key set", erase("protocol_version"), "REQUEST_INVALID", true,
       true, 0},
      {"request_id absent", erase("request_id"), "REQUEST_INVALID", false, true, 0},
      {"command 65 bytes", command(std::string(65, 'C')), "REQUEST_INVALID", true, true, 0},
      {"command number", set("command", 5), "REQUEST_INVALID", true, true, 0},
  };
  // Each known download command without local auth is refused, but it still uses up sequence 1 and
  // keeps the connection open.
  for (const char* name : {"CHECK_RELEASE_SET", "BEGIN_INSTALLER_DOWNLOAD", "GET_INSTALLER_DOWNLOAD",
                           "RECONCILE_INSTALLER_DOWNLOAD", "REVEAL_INSTALLER_DOWNLOAD"}) {
    cases.push_back({name, command(name), "LOCAL_AUTH_REQUIRED", true, false, 2});
  }
  return cases;
}

TEST(SessionEnvelope, AfterHelloChecks) {
  const std::string helloID = RequestID(1);
  const std::string id = RequestID(2);
  for (const AfterHelloCase& c : AfterHelloCases()) {
    SCOPED_TRACE(c.name);
    Panel panel;
    ASSERT_TRUE(panel.Upgrade());
    ASSERT_FALSE(panel.Hello(helloID).empty());
    JSON request = panel.Request(id, 1, "NOOP");
    c.change(request, helloID);
    ASSERT_TRUE(panel.Send(request));
    const std::optional<std::string> replyID =
        c.idInReply ? std::optional<std::string>(request["request_id"].get<std::string>()) : std::nullopt;
    EXPECT_TRUE(NextIsError(panel, c.code, replyID));
    if (c.closes) {
      EXPECT_TRUE(panel.Closed());
    } else {
      // Identifiers 100 and 101 differ from 1 and 2, so these checks never trigger
      // REQUEST_ID_DUPLICATE.
      EXPECT_TRUE(StillServes(panel, c.nextSequence, 100));
      EXPECT_TRUE(StillServes(panel, c.nextSequence + 1, 101));
    }
  }
}

TEST(SessionEnvelope, NonObjectAfterHelloClosesWithNullID) {
  Panel panel;
  ASSERT_TRUE(panel.Upgrade());
  ASSERT_FALSE(panel.Hello(RequestID(1)).empty());
  ASSERT_TRUE(panel.SendText("[1]"));
  EXPECT_TRUE(NextIsError(panel, "REQUEST_INVALID", std::nullopt));
  EXPECT_TRUE(panel.Closed());
}

TEST(SessionEnvelope, RefusedRequestKeepsItsIDSoReusingItCloses) {
  Panel panel;
  ASSERT_TRUE(panel.Upgrade());
  ASSERT_FALSE(panel.Hello(RequestID(1)).empty());
  JSON bad = panel.Request(RequestID(2), 1, "NOOP");
  bad.erase("sequence");
  ASSERT_TRUE(panel.Send(bad));
  EXPECT_TRUE(NextIsError(panel, "REQUEST_INVALID", RequestID(2)));
  // The sequence did not advance, but the identifier was taken.
  ASSERT_TRUE(panel.Send(panel.Request(RequestID(2), 1, "NOOP")));
  EXPECT_TRUE(NextIsError(panel, "REQUEST_ID_DUPLICATE", RequestID(2)));
  EXPECT_TRUE(panel.Closed());
}

TEST(SessionEnvelope, IdentifiersOfAnsweredRequestsCannotBeReused) {
  Panel panel;
  ASSERT_TRUE(panel.Upgrade());
  ASSERT_FALSE(panel.Hello(RequestID(1)).empty());
  // StillServes sends identifier 2 at sequence 1; the resend at the correct next sequence 2 fails
  // only as a duplicate.
  ASSERT_TRUE(StillServes(panel, 1, 2));
  ASSERT_TRUE(panel.Send(panel.Request(RequestID(2), 2, "NOOP")));
  EXPECT_TRUE(NextIsError(panel, "REQUEST_ID_DUPLICATE", RequestID(2)));
  EXPECT_TRUE(panel.Closed());
}

struct FrameFailureCase {
  const char* name;
  bool afterHello;
  std::string bytes;
  const char* code;  // nothing: closed without a reply
};

TEST(SessionFrames, FrameFailuresAnswerWithNullIDAndClose) {
  const std::string hello = HelloRequest(RequestID(1)).dump();
  const FrameFailureCase cases[] = {
      {"8193 bytes before HELLO", false, ClientFrame(std::string(8193, ' ')), "PAYLOAD_TOO_LARGE"},
      {"8193 bytes after HELLO", true, ClientFrame(std::string(8193, ' ')), "PAYLOAD_TOO_LARGE"},
      {"unmasked", false, ClientFrame(hello, {.masked = false}), "REQUEST_INVALID"},
      {"binary", true, ClientFrame(hello, {.opcode = 2}), "REQUEST_INVALID"},
      {"ping", true, ClientFrame("", {.opcode = 9}), "REQUEST_INVALID"},
      {"FIN 0", false, ClientFrame(hello, {.fin = false}), "REQUEST_INVALID"},
      {"invalid UTF-8", true, ClientFrame("{\"a\":\"\xED\xA0\x80\"}"), "REQUEST_INVALID"},
      {"close frame before HELLO", false, ClientFrame("", {.opcode = 8}), nullptr},
      {"close frame after HELLO", true, ClientFrame("", {.opcode = 8}), nullptr},
  };
  for (const FrameFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Panel panel;
    ASSERT_TRUE(panel.Upgrade());
    if (c.afterHello) {
      ASSERT_FALSE(panel.Hello(RequestID(1)).empty());
    }
    ASSERT_TRUE(panel.SendBytes(c.bytes));
    if (c.code != nullptr) {
      EXPECT_TRUE(NextIsError(panel, c.code, std::nullopt));
    }
    EXPECT_TRUE(panel.Closed());
  }
}

TEST(SessionFrames, FrameOf8192BytesIsAccepted) {
  Panel panel;
  ASSERT_TRUE(panel.Upgrade());
  ASSERT_FALSE(panel.Hello(RequestID(1)).empty());
  // The payload is a string here, which gives base the size of the envelope with an empty string
  // in that field.
  JSON request = panel.Request(RequestID(2), 1, "NOOP", "");
  const std::size_t base = request.dump().size();
  // 'p' needs no escaping, so the size grows by one per character. If base were 150, 8042
  // characters would bring the dump to exactly 8192.
  request["payload"] = std::string(8192 - base, 'p');
  ASSERT_EQ(request.dump().size(), 8192u);
  ASSERT_TRUE(panel.Send(request));
  EXPECT_TRUE(NextIsError(panel, "COMMAND_NOT_ALLOWED", RequestID(2)));
}

TEST(SessionUpgrade, FailedUpgradeClosesWithoutAByte) {
  for (const char* extra : {"Origin: https://evil.example\r\n", "Origin: HTTP://evil.example\r\n"}) {
    SCOPED_TRACE(extra);
    Panel panel;
    // Web origins are refused whatever the case of their scheme, and no reply head is written for
    // them.
    const std::string head = std::string("GET / HTTP/1.1\r\nSec-WebSocket-Key: x\r\n") + extra + "\r\n";
    ASSERT_TRUE(panel.SendBytes(head));
    EXPECT_TRUE(panel.Closed()) << "closed, nothing written";
  }
  Panel lowerCase;
  // The method is matched case-sensitively, so get is refused.
  ASSERT_TRUE(lowerCase.SendBytes("get / HTTP/1.1\r\nSec-WebSocket-Key: x\r\n\r\n"));
  EXPECT_TRUE(lowerCase.Closed());
}

TEST(SessionUpgrade, GeneratorFailureAfterTheUpgradeClosesWithoutAFrame) {
  // Declared before the Panel so that it is destroyed after the destructor joins the helper; the
  // failure therefore covers the whole connection.
  qv::platform::ScopedRandomFailureForTesting failing;
  Panel panel;
  ASSERT_TRUE(panel.Upgrade());
  (void)panel.Send(HelloRequest(RequestID(1)));  // may already meet a closed socket
  EXPECT_TRUE(panel.Closed()) << "no connection identifier, so no session and no reply";
}

TEST(SessionUpgrade, NonWebOriginsAreServed) {
  for (const char* extra : {"Origin: null\r\n", "Origin: file://\r\n", "Origin: uxp://x\r\n"}) {
    SCOPED_TRACE(extra);
    Panel panel;
    ASSERT_TRUE(panel.Upgrade(extra));
    // These origins aren't web pages, so the upgrade and HELLO both succeed.
    EXPECT_FALSE(panel.Hello(RequestID(1)).empty());
  }
}

// HELLO, then requests until `frames` frames have been read in all; the last
// one is `last`.
void SendUpTo(Panel& panel, int frames) {
  ASSERT_FALSE(panel.Hello(RequestID(1)).empty());
  // HELLO is frame 1, and frame n is a NOOP at sequence n-1. For frames = 64 this reads 63 frames,
  // so the caller's next request is the 64th, at sequence 63.
  for (int n = 2; n < frames; ++n) ASSERT_TRUE(StillServes(panel, n - 1, n)) << "frame " << n;
}

TEST(SessionFrames, SixtyFourthFrameIsAnsweredThenRateLimited) {
  Panel panel;
  ASSERT_TRUE(panel.Upgrade());
  SendUpTo(panel, 64);
  ASSERT_TRUE(panel.Send(panel.Request(RequestID(64), 63, "NOOP")));
  EXPECT_TRUE(NextIsError(panel, "COMMAND_NOT_ALLOWED", RequestID(64)));
  // RATE_LIMITED follows without a 65th frame being sent: the helper answers the 64th frame, then
  // reports the limit with a null identifier and closes.
  EXPECT_TRUE(NextIsError(panel, "RATE_LIMITED", std::nullopt));
  EXPECT_TRUE(panel.Closed());
}

TEST(SessionFrames, ClosingErrorOnTheSixtyFourthFrameIsAlsoFollowedByRateLimited) {
  Panel panel;
  ASSERT_TRUE(panel.Upgrade());
  SendUpTo(panel, 64);
  ASSERT_TRUE(panel.Send(panel.Request(RequestID(64), 99, "NOOP")));
  EXPECT_TRUE(NextIsError(panel, "SEQUENCE_INVALID", RequestID(64)));
  EXPECT_TRUE(NextIsError(panel, "RATE_LIMITED", std::nullopt));
  EXPECT_TRUE(panel.Closed());
}

TEST(SessionFrames, ClosingErrorBeforeTheLimitIsNotFollowedByRateLimited) {
  Panel panel;
  ASSERT_TRUE(panel.Upgrade());
  SendUpTo(panel, 63);
  // The 63rd frame closes the connection before the limit is reached, so no RATE_LIMITED reply
  // follows.
  ASSERT_TRUE(panel.Send(panel.Request(RequestID(63), 99, "NOOP")));
  EXPECT_TRUE(NextIsError(panel, "SEQUENCE_INVALID", RequestID(63)));
  EXPECT_TRUE(panel.Closed());
}

TEST(SessionFrames, StayingErrorsCountAsFrames) {
  Panel panel;
  ASSERT_TRUE(panel.Upgrade());
  ASSERT_FALSE(panel.Hello(RequestID(1)).empty());
  // A missing payload is a key-set error, which keeps sequence 1 valid. HELLO plus these 63
  // refusals make 64 frames.
  for (int n = 2; n <= 64; ++n) {
    JSON bad = panel.Request(RequestID(n), 1, "NOOP");
    bad.erase("payload");
    ASSERT_TRUE(panel.Send(bad));
    ASSERT_TRUE(NextIsError(panel, "REQUEST_INVALID", RequestID(n))) << "frame " << n;
  }
  EXPECT_TRUE(NextIsError(panel, "RATE_LIMITED", std::nullopt));
  EXPECT_TRUE(panel.Closed());
}

TEST(SessionFrames, PeerLeavingEndsTheConnection) {
  // The fixture's destructor joins HandleClient: it must return once the peer is gone.
  Panel panel;
  ASSERT_TRUE(panel.Upgrade());
  ASSERT_FALSE(panel.Hello(RequestID(1)).empty());
  // Only the first 10 bytes of a frame are sent, then the write side is shut, so the helper meets
  // end of stream in the middle of a frame.
  ASSERT_TRUE(panel.SendBytes(ClientFrame(panel.Request(RequestID(2), 1, "NOOP").dump()).substr(0, 10)));
  shutdown(panel.fd(), SHUT_WR);
  EXPECT_TRUE(panel.Closed());
}

// The local-auth secret a panel provisions is in no block the helper frees
// unerased: not as the frame's text, not in the parser's buffers, not decoded.
TEST(SessionSecrets, ProvisionedSecretLeavesNoCopyInFreedMemory) {
  std::vector<std::uint8_t> raw(32);
  // A fixed pattern of 32 bytes. Each pass looks for one form of the secret: its base64url text,
  // then the raw decoded bytes.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::string secret = QVD4D2EncodeBase64URL(raw);
  const std::string decoded(raw.begin(), raw.end());
  const std::string clientID = QVD4D2EncodeBase64URL(std::vector<std::uint8_t>(16, 0x5c));
  for (const std::string* pattern : {&secret, &decoded}) {
    // Pointer comparison picks the label, since the two strings are compared by identity, not by
    // content.
    SCOPED_TRACE(pattern == &secret ? "text" : "decoded");
    std::string frame;
    std::optional<qv::testing::HeapWatch> watch;
    {
      Panel panel;
      ASSERT_TRUE(panel.Upgrade());
      const std::string session = panel.Hello(RequestID(1));
      ASSERT_FALSE(session.empty());
      const std::string id = RequestID(2);
      // In the panel's own key order, the secret last: no later token overwrites the
      // parser's buffers. Built before watching, since the panel's copies are not the helper's.
      frame = ClientFrame(nlohmann::ordered_json{
          {"protocol_version", 2},
          {"request_id", id},
          {"session_id", session},
          {"sequence", 1},
          {"command", "PROVISION_LOCAL_SECRET"},
          {"payload", {{"client_id", clientID}, {"local_auth_secret", secret}}}}
                              .dump());
      // Watching begins only now, so the frame built above by the test isn't counted as a copy.
      watch.emplace(*pattern);
      ASSERT_TRUE(panel.SendBytes(frame));
      // The helper refuses the pairing, but by this point it has already parsed and handled the
      // secret.
      EXPECT_TRUE(NextIsError(panel, "LOCAL_PAIRING_FAILED", id));
    }  // the helper's thread has ended: everything it held is freed
    // Checked after the Panel is destroyed, once its destructor has joined the helper and every
    // block the helper held has been freed.
    EXPECT_EQ(watch->hits(), 0u);
  }
}

}  // namespace
