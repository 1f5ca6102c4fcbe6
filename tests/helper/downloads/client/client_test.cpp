// The download client against the download test server, over real TLS on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "helper/downloads/client/curl_installer_http.h"
#include "helper/downloads/failure.h"
#include "platform/posix/scoped_fd.h"
#include "tests/support/download_server/server_process.h"
#include "tests/support/https_server/certificates.h"

namespace qv::downloads {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support = qv::test_support::DownloadServerProcess;

// Sent verbatim as the Authorization value, and compared verbatim with what the server recorded.
const char kCredential[] = "Bearer qvtak_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

RequestHeaders Headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
  RequestHeaders headers;
  for (const auto& [name, value] : fields) headers.emplace(name, HeaderValue(value));
  return headers;
}

// Copies the secret's bytes into an ordinary string so the test can compare or parse them.
std::string Text(const foundation::Secret& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The span points into text's storage; a temporary such as Bytes("ignored") stays alive until the
// end of the full expression, which covers the request call.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The value of a recorded request's field, matched without regard to case.
std::optional<std::string> FieldOf(const json& request, std::string_view name) {
  // The server records headers as [name, value] arrays in order; the first name that matches wins.
  for (const auto& field : request["headers"]) {
    const std::string n = field[0];
    // tolower takes unsigned char values, so bytes above 127 do not reach it as negative numbers.
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return field[1].get<std::string>();
    }
  }
  return std::nullopt;
}

// The code of the Failure that `call` raises, or "" when it returns.
template <typename Call>
std::string FailureOf(Call&& call) {
  // Only Failure is caught; any other exception propagates and fails the test.
  try {
    call();
  } catch (const Failure& failure) {
    return failure.code();
  }
  return "";
}

// A sink that keeps what it is given.
struct Collected {
  std::string data;
  int calls = 0;
  DownloadSink sink() {
    // The sink captures this, so the Collected object must outlive the transfer; returning true
    // asks for more chunks.
    return [this](std::span<const std::uint8_t> chunk) {
      data.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      ++calls;
      return true;
    };
  }
};

// A list of [name, value] pairs for the server; a plain initializer list of pairs would
// become a JSON object and lose repeats.
json Pairs(std::initializer_list<std::pair<std::string, std::string>> fields) {
  // An array keeps order and repeated names, which the Set-Cookie case needs.
  json out = json::array();
  for (const auto& [name, value] : fields) out.push_back(json::array({name, value}));
  return out;
}

// Never cancels; an empty callback instead makes the request fail before sending, as a test below
// shows.
const CancelledCallback kNever = [] { return false; };

class DownloadClientTest : public ::testing::Test {
 protected:
  // The certificates are made once for the whole suite in a fresh mkdtemp folder and removed in
  // TearDownTestSuite.
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-download-certs-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    certificates_ = new std::string(pattern);
    qv::test_support::MakeTestCertificates(*certificates_);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*certificates_);
    delete certificates_;
  }

  void start(const json& paths, const std::string& certificate = "server") {
    // Assigning server_ destroys any previous server process, so a test can restart with other
    // replies or another certificate.
    server_ = std::make_unique<support>(*certificates_, json{{"paths", paths}}, certificate);
  }

  CurlInstallerHTTPOptions options() const {
    CurlInstallerHTTPOptions o;
    // connectTo sends the connection to the local server, while the request still names the host
    // the server checks in Host.
    o.connectTo = server_->connectTo();
    // Only the test CA is trusted; clearing caFile falls back to the system's store, which lacks
    // it.
    o.caFile = *certificates_ + "/ca.pem";
    // Every limit is long, so only the one a test shortens can end a transfer.
    o.connectTimeout = 10s;
    o.streamedTimeout = 30s;
    o.bufferedTimeout = 30s;
    o.lowSpeedTime = 30s;
    return o;
  }

  DownloadResponse get(const DownloadSink& sink = {}, const RequestHeaders& headers = {}) {
    QVCurlInstallerHTTP client(options());
    return client.request("GET", headers, std::nullopt, sink, kNever);
  }

  // A file of `size` random bytes in the server's folder.
  std::string packageFile(std::size_t size) const {
    const std::string path = server_->folder() + "/package.pkg";
    std::string bytes(size, '\0');
    // A fixed seed gives the same bytes on every run.
    std::mt19937 random(7);
    for (auto& byte : bytes) byte = static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string* certificates_;
  std::unique_ptr<support> server_;
};
std::string* DownloadClientTest::certificates_ = nullptr;

TEST_F(DownloadClientTest, TicketPostCarriesBodyAndHeadersToTheTicketPath) {
  // Per path, the server takes a list of replies; an empty ticket object leaves the ticket's
  // fields to the server.
  start({{kTicketPath, {{{"status", 201}, {"ticket", json::object()}}}}});
  QVCurlInstallerHTTP client(options());
  const std::string body = R"({"installation_id":"0123456789abcdef0123456789abcdef","release_set_id":"r1"})";
  const auto response = client.request(
      "POST", Headers({{"Authorization", kCredential}, {"Content-Type", "application/json"}}), Bytes(body), {}, kNever);

  EXPECT_EQ(response.status, 201);
  const json ticket = json::parse(Text(response.body));
  EXPECT_EQ(ticket["token"].get<std::string>().size(), 43u);
  // The server makes expires_at when the request arrives: 300 s from then.
  std::tm when{};
  ASSERT_NE(strptime(ticket["expires_at"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%SZ", &when), nullptr);
  // timegm reads the parsed time as UTC, so ahead is seconds from now to expiry; 290 to 300 allows
  // up to 10 s between stamping and this check.
  const auto ahead = timegm(&when) - std::time(nullptr);
  EXPECT_GE(ahead, 290);
  EXPECT_LE(ahead, 300);
  // A buffered body is kept whole, so its size matches the announced length.
  EXPECT_EQ(response.headers.at("content-length"), std::to_string(response.body.size()));

  // The server records requests asynchronously; waiting first keeps requests() from being read too
  // early.
  ASSERT_TRUE(server_->waitForRequests(1));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& sent = requests[0];
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["target"], kTicketPath);
  EXPECT_EQ(sent["version"], "HTTP/1.1");
  EXPECT_EQ(sent["body"], body);
  EXPECT_EQ(FieldOf(sent, "Authorization"), kCredential);
  EXPECT_EQ(FieldOf(sent, "Content-Type"), "application/json");
  EXPECT_EQ(FieldOf(sent, "Host"), "updates.qv-talvern.example");
  // The client adds no Expect or Range field of its own.
  EXPECT_EQ(FieldOf(sent, "Expect"), std::nullopt);
  EXPECT_EQ(FieldOf(sent, "Range"), std::nullopt);
}

TEST_F(DownloadClientTest, PackageGetStreamsTheFileAndNeedsALiveToken) {
  // packageFile needs server_->folder(), which exists only after start, so the server starts with
  // a placeholder file and is reconfigured.
  start({{kTicketPath, {{{"status", 201}, {"ticket", json::object()}}}},
         {kPackagePath, {{{"status", 200}, {"require_token", true}, {"body_file", "/nonexistent"}}}}});
  // 1 MiB plus 123 bytes, so a size that is only rounded off would not match.
  const std::string file = packageFile(1024 * 1024 + 123);
  server_->configure({{"paths",
                       {{kTicketPath, {{{"status", 201}, {"ticket", json::object()}}}},
                        {kPackagePath, {{{"status", 200}, {"require_token", true}, {"body_file", file}}}}}}});
  QVCurlInstallerHTTP client(options());
  const std::string ticketBody = "{}";
  const auto ticketReply =
      client.request("POST", Headers({{"Authorization", kCredential}}), Bytes(ticketBody), {}, kNever);
  const std::string token = json::parse(Text(ticketReply.body))["token"];

  Collected good;
  const auto response = client.request("GET",
                                       Headers({{"Authorization", kCredential},
                                                {"X-Download-Token", token},
                                                {"X-Release-Set-Contract", "1"},
                                                {"X-Installation-ID", "0123456789abcdef0123456789abcdef"}}),
                                       Bytes("ignored"), good.sink(), kNever);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.at("content-length"), std::to_string(1024 * 1024 + 123));
  // With a sink the bytes go to the sink and response.body stays empty.
  EXPECT_EQ(response.body.size(), 0u) << "a streamed body is not kept";
  std::ifstream in(file, std::ios::binary);
  const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(good.data == expected);

  Collected refused;
  const auto forbidden =
      client.request("GET", Headers({{"Authorization", kCredential}, {"X-Download-Token", std::string(43, 'A')}}),
                     std::nullopt, refused.sink(), kNever);
  EXPECT_EQ(forbidden.status, 403) << "a status is returned, not raised";
  // An error reply's body goes to the sink like any other body.
  EXPECT_EQ(refused.data, "forbidden");

  // A token whose ticket has already expired is not live either.
  server_->configure({{"paths",
                       {{kTicketPath, {{{"status", 201}, {"ticket", {{"expires_in", 0}}}}}},
                        {kPackagePath, {{{"status", 200}, {"require_token", true}, {"body_file", file}}}}}}});
  const auto staleReply =
      client.request("POST", Headers({{"Authorization", kCredential}}), Bytes(ticketBody), {}, kNever);
  const std::string stale = json::parse(Text(staleReply.body))["token"];
  Collected late;
  EXPECT_EQ(client.request("GET", Headers({{"X-Download-Token", stale}}), std::nullopt, late.sink(), kNever).status,
            403);

  // Five requests in order: POST, GET, GET, POST, GET, so indices 1, 2 and 4 are the GETs.
  ASSERT_TRUE(server_->waitForRequests(5));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 5u);
  for (std::size_t i : {1, 2, 4}) {
    EXPECT_EQ(requests[i]["method"], "GET");
    EXPECT_EQ(requests[i]["target"], kPackagePath);
    EXPECT_EQ(requests[i]["body"], "") << "a GET sends no body";
  }
  for (const auto& request : requests) EXPECT_EQ(FieldOf(request, "Range"), std::nullopt) << "never a Range";
  EXPECT_EQ(FieldOf(requests[1], "X-Installation-ID"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(FieldOf(requests[1], "X-Release-Set-Contract"), "1");
  // The server side confirms it sent the whole file and finished the reply.
  EXPECT_EQ(requests[1]["bytes_sent"], 1024 * 1024 + 123);
  EXPECT_EQ(requests[1]["complete"], true);
}

// One server, one reply per case in order; the client's result for each.
struct ReplyCase {
  const char* name;
  json reply;
  bool sink;
  std::string failure;    // "" when the response comes back
  long status = 0;        // when it comes back
  // A JSON object of lowercase field names; the default null, like {}, has no items and checks
  // nothing.
  json fields = nullptr;  // expected subset of the returned fields; a null value: absent
  std::string body = "";  // expected body (the sink's bytes with a sink)
};

class DownloadClientReplies : public DownloadClientTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(DownloadClientReplies, ReturnsOrFailsAsTheReplyDeserves) {
  const ReplyCase& c = GetParam();
  start({{kPackagePath, {c.reply}}});
  Collected collected;
  DownloadResponse response;
  // response is assigned only when the request returns, and stays default when it raises.
  const std::string failure = FailureOf([&] { response = get(c.sink ? collected.sink() : DownloadSink{}); });
  ASSERT_EQ(failure, c.failure);
  if (!c.failure.empty()) return;
  EXPECT_EQ(response.status, c.status);
  for (const auto& [name, value] : c.fields.items()) {
    if (value.is_null()) {
      EXPECT_FALSE(response.headers.contains(name)) << name;
    } else {
      EXPECT_EQ(response.headers[name], value.get<std::string>()) << name;
    }
  }
  EXPECT_EQ(c.sink ? collected.data : Text(response.body), c.body);
  if (c.sink) {
    EXPECT_EQ(response.body.size(), 0u);
  }
  ASSERT_TRUE(server_->waitForRequests(1));
  // One request per case shows no redirect was followed and nothing was retried.
  EXPECT_EQ(server_->requests().size(), 1u) << "nothing is followed or retried";
}

const std::string kBody8192(8192, 'b');

// Worked limits from these cases: a head of 16384 bytes passes and 16385 fails; with a 25-byte
// interim head, padding of 16384-24 makes 16385 in all and fails, while 16384-25 makes exactly
// 16384 and passes. A buffered body of 8192 bytes passes and 8193 fails, while the same 8193 bytes
// through a sink pass. A Content-Length one above the body fails, and one below ends the body
// early with 4 of 5 bytes returned.
INSTANTIATE_TEST_SUITE_P(
    Replies, DownloadClientReplies,
    ::testing::Values(
        ReplyCase{"HeadOf16384BytesPasses", {{"head_padding", 16384}, {"body", "ok"}}, false, "", 200, {}, "ok"},
        ReplyCase{"HeadOf16385BytesFails", {{"head_padding", 16385}, {"body", "ok"}}, false, "DOWNLOAD_UNCONFIRMED"},
        // The interim head's 25 bytes count as well.
        ReplyCase{"InterimCountsTowardsTheLimit",
                  {{"interim", true}, {"head_padding", 16384 - 24}, {"body", "ok"}},
                  false,
                  "DOWNLOAD_UNCONFIRMED"},
        ReplyCase{"InterimAndFinalWithinTheLimit",
                  {{"interim", true}, {"head_padding", 16384 - 25}, {"body", "ok"}},
                  false,
                  "",
                  200,
                  {},
                  "ok"},
        ReplyCase{"RepeatedSetCookieFails",
                  {{"headers", Pairs({{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}})}, {"body", "x"}},
                  false,
                  "DOWNLOAD_UNCONFIRMED"},
        ReplyCase{"LengthTwiceInOtherCaseFails",
                  {{"headers", Pairs({{"content-length", "1"}})}, {"body", "x"}},
                  true,
                  "DOWNLOAD_UNCONFIRMED"},
        ReplyCase{"OnlyTheFinalHeadsFieldsAfterAnInterim",
                  {{"interim", Pairs({{"X-Interim", "1"}, {"X-Both", "early"}})},
                   {"headers", Pairs({{"X-Both", "late"}})},
                   {"body", "done"}},
                  false,
                  "",
                  200,
                  {{"x-interim", nullptr}, {"x-both", "late"}},
                  "done"},
        ReplyCase{"NamesLowerCasedValuesTrimmed",
                  {{"headers", Pairs({{"X-Spaced", "  a b  "}})}, {"body", std::string(123, 'c')}},
                  false,
                  "",
                  200,
                  {{"content-length", "123"}, {"x-spaced", "a b"}},
                  std::string(123, 'c')},
        ReplyCase{"BufferedBodyOf8192Passes", {{"body", kBody8192}}, false, "", 200, {}, kBody8192},
        ReplyCase{"BufferedBodyOf8193Fails", {{"body", kBody8192 + "b"}}, false, "DOWNLOAD_UNCONFIRMED"},
        ReplyCase{"StreamedBodyHasNoSuchLimit", {{"body", kBody8192 + "b"}}, true, "", 200, {}, kBody8192 + "b"},
        ReplyCase{"RedirectReturnedNotFollowed",
                  {{"status", 302}, {"headers", Pairs({{"Location", "https://updates.qv-talvern.example/elsewhere"}})}},
                  false,
                  "",
                  302,
                  {{"location", "https://updates.qv-talvern.example/elsewhere"}},
                  ""},
        ReplyCase{"NotFoundBodyReturned", {{"status", 404}, {"body", "missing"}}, false, "", 404, {}, "missing"},
        ReplyCase{"ServerErrorBodyReturned", {{"status", 500}, {"body", "broken"}}, false, "", 500, {}, "broken"},
        ReplyCase{"NotFoundBodyGoesToTheSink", {{"status", 404}, {"body", "missing"}}, true, "", 404, {}, "missing"},
        ReplyCase{"ServerErrorBodyGoesToTheSink", {{"status", 500}, {"body", "broken"}}, true, "", 500, {}, "broken"},
        ReplyCase{"CutShortFails", {{"body_size", 200000}, {"cut_after", 100000}}, true, "DOWNLOAD_UNCONFIRMED"},
        ReplyCase{"LengthOneTooLargeFails", {{"body", "12345"}, {"length_delta", 1}}, true, "DOWNLOAD_UNCONFIRMED"},
        // The announced length ends the body; the caller compares it with what it expects.
        ReplyCase{"LengthOneTooSmallEndsTheBody",
                  {{"body", "12345"}, {"length_delta", -1}},
                  true,
                  "",
                  200,
                  {{"content-length", "4"}},
                  "1234"},
        ReplyCase{"ChunkedBodyHasNoLength",
                  {{"body", "chunked body"}, {"framing", "chunked"}},
                  true,
                  "",
                  200,
                  {{"content-length", nullptr}, {"transfer-encoding", "chunked"}},
                  "chunked body"},
        ReplyCase{"TrailerCannotSupplyALength",
                  {{"body", "abc"}, {"framing", "chunked"}, {"trailers", Pairs({{"Content-Length", "3"}})}},
                  true,
                  "",
                  200,
                  {{"content-length", nullptr}},
                  "abc"},
        ReplyCase{
            "BodyEndedByClosing", {{"body", "until close"}, {"framing", "close"}}, true, "", 200, {}, "until close"}),
    [](const auto& info) { return std::string(info.param.name); });

struct TimeLimitCase {
  const char* name;
  json reply;
  bool sink;
  // streamed applies when a sink is given, buffered when none is, as the case names pair them.
  std::chrono::milliseconds streamed, buffered;
  std::chrono::seconds lowSpeedTime;
};

class DownloadClientTimeLimits : public DownloadClientTest, public ::testing::WithParamInterface<TimeLimitCase> {};

TEST_P(DownloadClientTimeLimits, SlowOrStalledTransfersFail) {
  const TimeLimitCase& c = GetParam();
  start({{kPackagePath, {c.reply}}});
  auto o = options();
  o.streamedTimeout = c.streamed;
  o.bufferedTimeout = c.buffered;
  o.lowSpeedTime = c.lowSpeedTime;
  QVCurlInstallerHTTP client(o);
  Collected collected;
  const auto began = std::chrono::steady_clock::now();
  // Each case shortens one limit and leaves the rest at 60 s; the cases build the client here
  // rather than through get().
  EXPECT_EQ(
      FailureOf([&] { client.request("GET", {}, std::nullopt, c.sink ? collected.sink() : DownloadSink{}, kNever); }),
      "DOWNLOAD_UNCONFIRMED");
  // The limit under test is short and every other one is a minute: ending well before
  // a minute shows which one ended the transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
}

// Worked rates: WholeTransferLimit drips 16384 bytes every 50 ms, about 320 KiB/s, so 8 MiB needs
// about 25 s and only the 1500 ms streamed limit can end it. LowSpeed drips 100 bytes every 250
// ms, 400 bytes/s, under the 1024 bytes/s floor the case names, so the 2 s low-speed time ends it.
INSTANTIATE_TEST_SUITE_P(
    Limits, DownloadClientTimeLimits,
    ::testing::Values(
        TimeLimitCase{"BufferedLimitWithoutSink", {{"stall", "after-head"}, {"body_size", 1000}}, false, 60s, 1s, 60s},
        TimeLimitCase{"StreamedLimitWithSink", {{"stall", "after-head"}, {"body_size", 1000}}, true, 1s, 60s, 60s},
        TimeLimitCase{"StalledBeforeHead", {{"stall", "before-head"}}, false, 60s, 1s, 60s},
        // 16 KiB every 50 ms is far above the low-speed floor, yet takes 25 s in all.
        TimeLimitCase{"WholeTransferLimit",
                      {{"body_size", 8 * 1024 * 1024}, {"drip", {{"bytes", 16384}, {"interval_ms", 50}}}},
                      true,
                      1500ms,
                      60s,
                      60s},
        // 100 bytes every 250 ms is under 1024 bytes per second.
        TimeLimitCase{
            "LowSpeed", {{"body_size", 100000}, {"drip", {{"bytes", 100}, {"interval_ms", 250}}}}, true, 60s, 60s, 2s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadClientTest, ConnectionLimitCoversTheHandshake) {
  // A listening socket that nobody accepts from: the TCP connection completes in the
  // kernel and the TLS handshake never does.
  start({{kPackagePath, {{{"body", "x"}}}}});
  // A second socket, apart from the server, whose connection is accepted by the kernel but never
  // read.
  const platform::ScopedFD socketFD(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socketFD.valid());
  const int listener = socketFD.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 in address lets the kernel choose one, which getsockname reads back.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto o = options();
  o.connectTo = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Only the connect limit is short; the others stay at 30 s or more, so ending under 20 s shows
  // that it covers the TLS handshake.
  o.connectTimeout = 1s;
  o.bufferedTimeout = 60s;
  o.lowSpeedTime = 60s;
  QVCurlInstallerHTTP client(o);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(FailureOf([&] { client.request("GET", {}, std::nullopt, {}, kNever); }), "DOWNLOAD_UNCONFIRMED");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "the connection limit, not a later one, ended it";
}

TEST_F(DownloadClientTest, TimeLimitsLeaveAFastTransferAlone) {
  // The same drip as the low-speed case but fast enough: it completes.
  start({{kPackagePath, {{{"body_size", 20000}, {"drip", {{"bytes", 2000}, {"interval_ms", 100}}}}}}});
  auto o = options();
  o.lowSpeedTime = 2s;
  QVCurlInstallerHTTP client(o);
  Collected collected;
  // 2000 bytes every 100 ms is 20000 bytes/s, well above the floor, and the 20000 bytes come in
  // about a second.
  EXPECT_EQ(client.request("GET", {}, std::nullopt, collected.sink(), kNever).status, 200);
  EXPECT_EQ(collected.data.size(), 20000u);
}

TEST_F(DownloadClientTest, HeaderWithALineBreakIsRefusedBeforeConnecting) {
  start({{kPackagePath, {{{"body", "fine"}}}}});
  QVCurlInstallerHTTP client(options());
  // Names and values holding line breaks and other control or separator bytes, a colon in a name,
  // or a NUL that the length-3 string keeps; each must be refused before connecting.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-Download-Token", "abc\r\nRange: bytes=0-"},
      {"X-Download-Token", "abc\n"},
      {"X-A", "a\vb"},
      {"X-A", "a\fb"},
      {"X-A", "a\xC2\x85"},
      {"X-A", "\xE2\x80\xA8"},
      {"X-A", "\xE2\x80\xA9"},
      {"X-A\r\nRange", "bytes=0-"},
      {"X-A\n", "v"},
      {"X-A:", "v"},
      {"X-A", std::string("a\0b", 3)},
  };
  for (const auto& [name, value] : bad) {
    RequestHeaders headers = Headers({{"Authorization", kCredential}});
    headers.emplace(name, HeaderValue(value));
    // Both methods are tried, and POST also carries a body.
    for (const char* method : {"GET", "POST"}) {
      Collected collected;
      EXPECT_EQ(FailureOf([&] { client.request(method, headers, Bytes("{}"), collected.sink(), kNever); }),
                "INVALID_PRIVATE_CONTEXT")
          << method << " " << name;
      // The refusal comes before any response, so the sink is never called.
      EXPECT_EQ(collected.calls, 0);
    }
  }
  // A good request afterwards is the server's first connection: none of the refused
  // ones reached it.
  Collected collected;
  EXPECT_EQ(client.request("GET", Headers({{"X-A", "fine"}}), std::nullopt, collected.sink(), kNever).status, 200);
  ASSERT_TRUE(server_->waitForRequests(1));
  int connections = 0;
  // The server records a connection event apart from each request; a count of 1 proves the refused
  // requests never connected.
  for (const auto& record : server_->records()) connections += record["event"] == "connection";
  EXPECT_EQ(connections, 1);
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(DownloadClientTest, CancellingMidTransferEndsIt) {
  // 3 * 65536 = 196608 bytes come through, and the server holds back the rest of the 4 MiB.
  constexpr int kHeld = 3 * 65536;
  start({{kPackagePath, {{{"body_size", 4 * 1024 * 1024}, {"hold_after", kHeld}}}}});
  QVCurlInstallerHTTP client(options());
  std::atomic<bool> cancel{false};
  std::promise<void> heldBytesArrived;
  std::size_t received = 0;
  const DownloadSink sink = [&](std::span<const std::uint8_t> chunk) {
    received += chunk.size();
    // The promise is set when the running total equals kHeld exactly.
    if (received == kHeld) heldBytesArrived.set_value();
    return true;
  };
  auto transfer = std::async(std::launch::async, [&] {
    return FailureOf([&] { client.request("GET", {}, std::nullopt, sink, [&] { return cancel.load(); }); });
  });
  // Cancelling only once the held bytes arrived shows the cancellation reaches a transfer waiting
  // on the network.
  ASSERT_EQ(heldBytesArrived.get_future().wait_for(20s), std::future_status::ready);
  // The server holds the rest back, so nothing but the cancellation can end the wait.
  const auto cancelledAt = std::chrono::steady_clock::now();
  cancel = true;
  ASSERT_EQ(transfer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(transfer.get(), "DOWNLOAD_UNCONFIRMED");
  // The transfer ends within 5 s of the flag being set, though the server would have held the rest
  // indefinitely.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 5s);
  EXPECT_EQ(received, static_cast<std::size_t>(kHeld));
  // Lets the held server reply go on, so its record is written and shows the reply did not
  // complete.
  server_->release();
  ASSERT_TRUE(server_->waitForRequests(1));
  EXPECT_EQ(server_->requests()[0]["complete"], false);
}

TEST_F(DownloadClientTest, CancelledBeforeTheBodyEndsAtTheFirstChunk) {
  start({{kPackagePath, {{{"body", "never delivered"}}}}});
  QVCurlInstallerHTTP client(options());
  Collected collected;
  // The callback reports cancellation from the start, so no chunk reaches the sink.
  EXPECT_EQ(FailureOf([&] { client.request("GET", {}, std::nullopt, collected.sink(), [] { return true; }); }),
            "DOWNLOAD_UNCONFIRMED");
  EXPECT_EQ(collected.calls, 0);
}

TEST_F(DownloadClientTest, WithoutACancellationCallbackNothingIsSent) {
  start({{kPackagePath, {{{"body", "x"}}}}});
  QVCurlInstallerHTTP client(options());
  // With an empty callback the request fails before connecting, so the later get() is the only
  // connection and request: two records.
  EXPECT_EQ(FailureOf([&] { client.request("GET", {}, std::nullopt, {}, CancelledCallback{}); }),
            "DOWNLOAD_UNCONFIRMED");
  EXPECT_EQ(get().status, 200);
  ASSERT_TRUE(server_->waitForRequests(1));
  EXPECT_EQ(server_->records().size(), 2u) << "one connection and one request only";
}

TEST_F(DownloadClientTest, RefusedChunkEndsTheTransfer) {
  start({{kPackagePath, {{{"body_size", 1024 * 1024}}}}});
  QVCurlInstallerHTTP client(options());
  int calls = 0;
  // True on the first call and false on the second, so the second chunk is the refused one.
  const DownloadSink refuseSecond = [&](std::span<const std::uint8_t>) { return ++calls < 2; };
  EXPECT_EQ(FailureOf([&] { client.request("GET", {}, std::nullopt, refuseSecond, kNever); }), "DOWNLOAD_UNCONFIRMED");
  EXPECT_EQ(calls, 2) << "no chunk after the refused one";
  const DownloadSink throwing = [](std::span<const std::uint8_t>) -> bool { throw std::runtime_error("sink"); };
  // An exception from the sink ends in the same failure code instead of escaping the request.
  EXPECT_EQ(FailureOf([&] { client.request("GET", {}, std::nullopt, throwing, kNever); }), "DOWNLOAD_UNCONFIRMED");
}

TEST_F(DownloadClientTest, RefusesServersItCannotTrust) {
  for (const char* certificate : {"untrusted", "expired", "wrong-name"}) {
    start({{kPackagePath, {{{"body", "x"}}}}}, certificate);
    EXPECT_EQ(FailureOf([&] { get(); }), "DOWNLOAD_UNCONFIRMED") << certificate;
    // Each bad certificate fails the TLS handshake, so no HTTP request is ever recorded.
    EXPECT_EQ(server_->requests().size(), 0u) << certificate;
  }
  // The good certificate, but a trust store without the test CA: the system's.
  start({{kPackagePath, {{{"body", "x"}}}}});
  auto o = options();
  // An empty caFile makes the client use the system trust store, which does not hold the test CA.
  o.caFile.clear();
  QVCurlInstallerHTTP client(o);
  EXPECT_EQ(FailureOf([&] { client.request("GET", {}, std::nullopt, {}, kNever); }), "DOWNLOAD_UNCONFIRMED");
}

TEST_F(DownloadClientTest, SpeaksNothingButHttps) {
  start({{kPackagePath, {{{"body", "x"}}}}});
  auto o = options();
  // An http base is refused before any connection: the later get() makes the server's first
  // connection.
  o.base = "http://updates.qv-talvern.example";
  QVCurlInstallerHTTP client(o);
  EXPECT_EQ(FailureOf([&] { client.request("GET", {}, std::nullopt, {}, kNever); }), "DOWNLOAD_UNCONFIRMED");
  // A request that does reach the server is its first connection.
  EXPECT_EQ(get().status, 200);
  ASSERT_TRUE(server_->waitForConnections(1));
  EXPECT_EQ(server_->records().front()["event"], "connection");
  EXPECT_EQ(server_->records().size(), 2u) << "one connection and one request only";
}

TEST_F(DownloadClientTest, IgnoresProxiesFromTheEnvironment) {
  start({{kPackagePath, {{{"body", "direct"}}}}});
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  // If the client honoured these variables, it would connect through this address instead of
  // reaching the server directly.
  for (const char* name : names) setenv(name, "http://127.0.0.1:9", 1);
  std::string failure;
  DownloadResponse response;
  failure = FailureOf([&] { response = get(); });
  // Unset before the assertion, so a failing request cannot leave them set for later tests.
  for (const char* name : names) unsetenv(name);
  ASSERT_EQ(failure, "");
  EXPECT_EQ(Text(response.body), "direct");
}

TEST_F(DownloadClientTest, ConnectionIsCloseOnExec) {
  start({{kPackagePath, {{{"body_size", 100000}}}}});
  const int port = server_->port();
  int connectionsSeen = 0;
  bool allCloseOnExec = true;
  bool inspected = false;
  const DownloadSink sink = [&](std::span<const std::uint8_t>) {
    // The connection is inspected once, on the first chunk, while it is surely open.
    if (inspected) return true;
    inspected = true;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      struct stat info {};
      if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      // Only IPv4 sockets whose peer port is the server's count.
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
      if (ntohs(peer.sin_port) != port) continue;
      ++connectionsSeen;
      // F_GETFD returns the descriptor flags; FD_CLOEXEC set means an exec'd child does not
      // inherit the connection.
      allCloseOnExec = allCloseOnExec && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    return true;
  };
  EXPECT_EQ(get(sink).status, 200);
  EXPECT_EQ(connectionsSeen, 1);
  EXPECT_TRUE(allCloseOnExec);
}


// The test server's connection threads leave SIGTERM, SIGHUP and SIGUSR1 to its main
// thread: Python runs their handlers there alone, so a signal taken by another thread
// would leave the main thread asleep in accept() and the server deaf to it.
TEST_F(DownloadClientTest, TestServerLeavesItsSignalsToItsMainThread) {
  start({{kPackagePath, {{{"body", "x"}}}}});
  // A plain TCP connection that never starts TLS keeps one server connection thread alive and
  // waiting.
  const platform::ScopedFD held(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(held.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &address.sin_addr), 1);
  ASSERT_EQ(connect(held.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(server_->waitForConnections(1));  // its thread now waits for the handshake
  const std::string tasks = "/proc/" + std::to_string(server_->pid()) + "/task";
  int threads = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    // The task whose id is the process id is the main thread, which must keep those signals
    // unblocked.
    if (task.path().filename() == std::to_string(server_->pid())) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    // Skips lines until SigBlk, the blocked-signal mask of that thread.
    while (std::getline(status, line) && line.rfind("SigBlk:", 0) != 0) {
    }
    ASSERT_EQ(line.rfind("SigBlk:", 0), 0u) << task.path();
    ++threads;
    // The mask is hexadecimal, with bit n-1 for signal n.
    const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
    for (const int signal : {SIGTERM, SIGHUP, SIGUSR1}) {
      EXPECT_NE(blocked & (1ULL << (signal - 1)), 0u) << task.path() << " takes signal " << signal;
    }
  }
  EXPECT_GE(threads, 1) << "no connection thread";
}

// A server that does not end on SIGTERM (here: a stopped one) is killed and reaped
// once its grace is over: tearing a test down never waits without bound.
TEST_F(DownloadClientTest, TestServerThatDoesNotEndIsKilled) {
  start({{kPackagePath, {{{"body", "x"}}}}});
  const pid_t pid = server_->pid();
  // A stopped process cannot act on SIGTERM, so only the kill after the grace can end it.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  // Destroying the server object is what must send the signals and reap the process.
  server_.reset();
  errno = 0;
  // ESRCH shows the process is gone and reaped; an unreaped zombie would still let kill(pid, 0)
  // succeed.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "the server is still there or was not reaped";
}

}  // namespace
}  // namespace qv::downloads
