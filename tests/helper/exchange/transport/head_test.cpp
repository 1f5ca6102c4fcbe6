/*
 * Tests the pieces the transport uses to read a reply and judge a failure, each called directly
 * with no network. ResponseHead takes raw header lines one at a time through addLine and then
 * answers lookups by name, lists of values and the MIME type. ClassifyTransferError turns a
 * libcurl code, plus whether a head had already arrived, into a failure code and a retry flag.
 * IsAccessCredential checks that a credential has exactly the expected prefix, length and
 * alphabet.
 */
#include "helper/exchange/transport/broker_transport.h"
#include "helper/exchange/transport/curl_errors.h"
#include "helper/exchange/transport/http_head.h"
#include "helper/exchange/transport/vendor.h"

#include <gtest/gtest.h>

namespace qv::exchange {
namespace {

// Names match without regard to case, but only as whole names, so "Authenticate" finds nothing.
// Values come back in arrival order with the surrounding spaces trimmed, so " identity " is read
// as "identity".
TEST(ResponseHead, NamesMatchWithoutRegardToCase) {
  ResponseHead head;
  head.addLine("www-AUTHENTICATE: Bearer\r\n");
  head.addLine("Content-Encoding: gzip\r\n");
  head.addLine("content-encoding:  identity \r\n");
  EXPECT_TRUE(head.has("WWW-Authenticate"));
  EXPECT_TRUE(head.has("Www-Authenticate"));
  EXPECT_FALSE(head.has("Authenticate"));
  EXPECT_EQ(head.values("CONTENT-ENCODING"), (std::vector<std::string>{"gzip", "identity"}));
}

// A line that starts with whitespace continues the field before it and is joined with a single
// space: "one" plus "  two" gives "one two". The line without a colon neither joins nor alters the
// field.
TEST(ResponseHead, ContinuationLinesExtendTheField) {
  ResponseHead head;
  head.addLine("X-Long: one\r\n");
  head.addLine("  two\r\n");
  head.addLine("no colon here\r\n");
  EXPECT_EQ(head.values("x-long"), (std::vector<std::string>{"one two"}));
}

// Each case checks one rule: parameters after ';' are dropped, a space before ';' is trimmed, the
// result is lower-cased, and the last Content-Type wins over earlier ones. A suffix such as "-seq"
// stays part of the type, and a head with no Content-Type gives an empty string.
TEST(ResponseHead, MimeTypeIsTheLastContentTypeWithoutParametersLowerCased) {
  struct Case {
    std::vector<std::string> lines;
    std::string mime;
  };
  const Case cases[] = {
      {{"Content-Type: application/json\r\n"}, "application/json"},
      {{"Content-Type: APPLICATION/JSON\r\n"}, "application/json"},
      {{"content-type: application/json; charset=utf-8\r\n"}, "application/json"},
      {{"Content-Type: application/json ;charset=UTF-8\r\n"}, "application/json"},
      {{"Content-Type: text/json\r\n"}, "text/json"},
      {{"Content-Type: text/html\r\n", "Content-Type: application/json\r\n"}, "application/json"},
      {{"Content-Type: application/json-seq\r\n"}, "application/json-seq"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    ResponseHead head;
    for (const auto& line : c.lines) head.addLine(line);
    // The message names the last line fed in, so a failing case can be found in the table.
    EXPECT_EQ(head.mimeType(), c.mime) << (c.lines.empty() ? "" : c.lines.back());
  }
}

// Each code is classified twice, once as if no head had arrived and once after one. Time-outs, TLS
// codes and internal codes keep the same failure code either way. Every other code is
// NETWORK_UNAVAILABLE and retryable before the head, but INVALID_SERVER_RESPONSE after it.
TEST(TransferErrors, EveryLibcurlCodeMapsToItsFailure) {
  struct Case {
    CURLcode error;
    const char* beforeHead;
    const char* afterHead;
    bool retryableBefore;
  };
  const Case cases[] = {
      {CURLE_OPERATION_TIMEDOUT, "NETWORK_TIMEOUT", "NETWORK_TIMEOUT", true},
      {CURLE_SSL_CONNECT_ERROR, "TLS_ERROR", "TLS_ERROR", false},
      {CURLE_PEER_FAILED_VERIFICATION, "TLS_ERROR", "TLS_ERROR", false},
      {CURLE_SSL_CERTPROBLEM, "TLS_ERROR", "TLS_ERROR", false},
      {CURLE_SSL_CIPHER, "TLS_ERROR", "TLS_ERROR", false},
      {CURLE_SSL_CACERT_BADFILE, "TLS_ERROR", "TLS_ERROR", false},
      {CURLE_SSL_CRL_BADFILE, "TLS_ERROR", "TLS_ERROR", false},
      {CURLE_SSL_ISSUER_ERROR, "TLS_ERROR", "TLS_ERROR", false},
      {CURLE_SSL_INVALIDCERTSTATUS, "TLS_ERROR", "TLS_ERROR", false},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, "TLS_ERROR", "TLS_ERROR", false},
      {CURLE_SSL_CLIENTCERT, "TLS_ERROR", "TLS_ERROR", false},
      {CURLE_SSL_SHUTDOWN_FAILED, "TLS_ERROR", "TLS_ERROR", false},
      {CURLE_SSL_ENGINE_NOTFOUND, "TLS_ERROR", "TLS_ERROR", false},
      {CURLE_SSL_ENGINE_SETFAILED, "TLS_ERROR", "TLS_ERROR", false},
      {CURLE_SSL_ENGINE_INITFAILED, "TLS_ERROR", "TLS_ERROR", false},
      {CURLE_ABORTED_BY_CALLBACK, "INTERNAL_TRANSPORT_ERROR", "INTERNAL_TRANSPORT_ERROR", false},
      {CURLE_WRITE_ERROR, "INTERNAL_TRANSPORT_ERROR", "INTERNAL_TRANSPORT_ERROR", false},
      {CURLE_RECURSIVE_API_CALL, "INTERNAL_TRANSPORT_ERROR", "INTERNAL_TRANSPORT_ERROR", false},
      {CURLE_COULDNT_RESOLVE_HOST, "NETWORK_UNAVAILABLE", "INVALID_SERVER_RESPONSE", true},
      {CURLE_COULDNT_CONNECT, "NETWORK_UNAVAILABLE", "INVALID_SERVER_RESPONSE", true},
      {CURLE_GOT_NOTHING, "NETWORK_UNAVAILABLE", "INVALID_SERVER_RESPONSE", true},
      {CURLE_SEND_ERROR, "NETWORK_UNAVAILABLE", "INVALID_SERVER_RESPONSE", true},
      {CURLE_RECV_ERROR, "NETWORK_UNAVAILABLE", "INVALID_SERVER_RESPONSE", true},
      {CURLE_PARTIAL_FILE, "NETWORK_UNAVAILABLE", "INVALID_SERVER_RESPONSE", true},
      {CURLE_WEIRD_SERVER_REPLY, "NETWORK_UNAVAILABLE", "INVALID_SERVER_RESPONSE", true},
      {CURLE_UNSUPPORTED_PROTOCOL, "NETWORK_UNAVAILABLE", "INVALID_SERVER_RESPONSE", true},
      {CURLE_OUT_OF_MEMORY, "NETWORK_UNAVAILABLE", "INVALID_SERVER_RESPONSE", true},
      {CURLE_HTTP2, "NETWORK_UNAVAILABLE", "INVALID_SERVER_RESPONSE", true},
      {CURLE_BAD_CONTENT_ENCODING, "NETWORK_UNAVAILABLE", "INVALID_SERVER_RESPONSE", true},
  };
  for (const Case& c : cases) {
    const TransferFailure before = ClassifyTransferError(c.error, false);
    const TransferFailure after = ClassifyTransferError(c.error, true);
    EXPECT_EQ(before.code, c.beforeHead) << curl_easy_strerror(c.error);
    EXPECT_EQ(after.code, c.afterHead) << curl_easy_strerror(c.error);
    EXPECT_EQ(before.retryable, c.retryableBefore) << curl_easy_strerror(c.error);
    // After a head only a time-out is worth repeating.
    EXPECT_EQ(after.retryable, c.error == CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(c.error);
  }
}

TEST(AccessCredential, FormIsExact) {
  // The tail uses letters, digits, '_' and '-'. Going by the length comments below, the prefix is
  // 6 characters long, so a valid credential has 49 characters and both 48 and 50 are refused.
  const std::string tail = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-abcde";  // 43
  ASSERT_EQ(tail.size(), 43u);
  const std::string prefix(kAccessCredentialPrefix);
  EXPECT_TRUE(IsAccessCredential(prefix + tail));
  EXPECT_FALSE(IsAccessCredential(prefix + tail.substr(1)));           // 48
  EXPECT_FALSE(IsAccessCredential(prefix + tail + "a"));               // 50
  EXPECT_FALSE(IsAccessCredential("xxxxxx" + tail));                   // other prefix
  // Changes only the sixth prefix character, so a prefix that is close but wrong is refused.
  EXPECT_FALSE(IsAccessCredential(prefix.substr(0, 5) + "X" + tail));  // prefix off by one letter
  // The length 7 keeps the embedded NUL as the last test character, which a plain C-string literal
  // would cut off. Index 20 lies inside the tail, so each case tests the alphabet and not the
  // prefix.
  for (const char bad : std::string("+/= .\n\0", 7)) {
    std::string credential = prefix + tail;
    credential[20] = bad;
    EXPECT_FALSE(IsAccessCredential(credential)) << static_cast<int>(bad);
  }
  // Empty input is refused rather than read as a zero-length tail.
  EXPECT_FALSE(IsAccessCredential(""));
}

}  // namespace
}  // namespace qv::exchange
