// A scripted panel talking to HandleClient, which runs on a thread of its own
// over the other end of a socket pair.
#pragma once

#include "helper/auth/base64url.h"
#include "helper/auth/monotonic.h"
#include "helper/server/globals.h"
#include "helper/server/session.h"
#include "tests/helper/server/error_table.h"
#include "tests/helper/server/ws_peer.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

using JSON = nlohmann::json;

// A distinct, well-formed request identifier for each n.
inline std::string RequestID(int n) {
  // For n with up to 18 digits the result is always 22 characters; for example, 7 gives req-
  // followed by seventeen zeros and a 7. The envelope tests treat 21 and 23 characters as invalid.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "req-%018d", n);
  return buffer;
}

inline std::string ClientNonce() {
  // The bytes are fixed, so every HELLO carries the same nonce and a test can compare the echoed
  // client_nonce with a fresh call. i*29+7 wraps modulo 256; for example, i=9 gives 268, which is
  // stored as 12.
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 29 + 7);
  return QVD4D2EncodeBase64URL(bytes);
}

inline JSON HelloPayload() {
  return {{"client_nonce", ClientNonce()},
          {"plugin_id", "com.example.panel"},
          {"plugin_version", "2.4.0"},
          {"host_app", "PS"},
          {"host_version", "25.1.0"},
          {"requested_capabilities", {"installer_download_v1"}}};
}

// Carries neither session_id nor sequence, because the tests expect a HELLO with either key to be
// refused.
inline JSON HelloRequest(const std::string& id) {
  return {{"protocol_version", 2}, {"request_id", id}, {"command", "HELLO"}, {"payload", HelloPayload()}};
}

// raw keeps the frame text exactly as received, so tests can check that it equals the compact dump
// of json.
struct Reply {
  std::string raw;
  JSON json;
};

class Panel {
 public:
  Panel() : pair_(SocketPair::Make()) {
    QVCreateProcessObjects();
    // The descriptor is handed to HandleClient, which serves the server end on its own thread
    // while the test keeps the client end.
    const int fd = pair_.server.release();
    const std::uint64_t acceptTime = QVMonotonicMillis();
    // fd and acceptTime are captured by value, so the thread needs nothing from this object after
    // it starts.
    helper_ = std::thread([fd, acceptTime] { HandleClient(fd, acceptTime); });
  }
  ~Panel() {
    pair_.client.reset();  // ends the helper's read, so it returns
    // Join only after the client end is closed; joining first would wait on a helper still blocked
    // reading.
    helper_.join();
  }
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  int fd() const { return pair_.client.get(); }

  // Sends a valid upgrade and checks the 101 reply.
  bool Upgrade(const std::string& extraHeaders = "") {
    // The key and the expected accept value are fixed, so the reply head can be compared byte for
    // byte. extraHeaders must end in CRLF, since the blank line that ends the head follows it
    // directly.
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:48731\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n" + extraHeaders + "\r\n";
    if (!WriteAll(fd(), head)) return false;
    return ReadHead(fd()) ==
           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  }

  bool SendText(const std::string& text) { return WriteAll(fd(), ClientFrame(text)); }
  bool Send(const JSON& request) { return SendText(request.dump()); }
  bool SendBytes(const std::string& bytes) { return WriteAll(fd(), bytes); }

  // The next reply frame: a single unmasked text frame holding compact JSON.
  std::optional<Reply> Next() {
    auto frame = ReadServerFrame(fd());
    // 0x81 is a final text frame: the FIN bit is set and the opcode is 1. A missing frame or any
    // other first byte yields nullopt.
    if (!frame || frame->byte0 != 0x81) return std::nullopt;
    // Non-throwing parse: malformed text comes back as a discarded value instead of raising an
    // exception.
    JSON json = JSON::parse(frame->payload, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return Reply{frame->payload, std::move(json)};
  }

  bool Closed() { return AtEndOfStream(fd()); }

  // HELLO with the given identifier; the session identifier, or empty on failure.
  std::string Hello(const std::string& id) {
    if (!Send(HelloRequest(id))) return "";
    auto reply = Next();
    // An error reply has no result, so a refused HELLO also returns empty here.
    if (!reply || !reply->json.contains("result") || !reply->json["result"].contains("session_id")) {
      return "";
    }
    // Remembered so that Request fills session_id into every later envelope on this connection.
    session_ = reply->json["result"]["session_id"].get<std::string>();
    return session_;
  }

  JSON Request(const std::string& id, const JSON& sequence, const std::string& command,
               JSON payload = JSON::object()) const {
    // sequence is JSON rather than int so that tests can send floats, strings, booleans or null in
    // that field.
    return {{"protocol_version", 2}, {"request_id", id}, {"session_id", session_},
            {"sequence", sequence}, {"command", command}, {"payload", std::move(payload)}};
  }

 private:
  SocketPair pair_;
  std::thread helper_;
  std::string session_;
};

inline JSON ErrorReply(const std::string& code, const std::optional<std::string>& id) {
  // An absent identifier becomes JSON null, which is the form tests expect when the helper could
  // not read a valid request_id.
  return {{"protocol_version", 2}, {"request_id", id ? JSON(*id) : JSON(nullptr)}, {"ok", false},
          {"error", ExpectedErrorObject(code)}};
}

}  // namespace qv::test
