// An HTTPS/1.1 server for tests. It answers every request with a scripted reply, which
// can misbehave on purpose (stall, drip, cut off, redirect, demand authentication, ...),
// and records what it received. One request per connection; the connection is closed
// when the script ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qv::test_support {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // Value of the first field of that name (any letter case), empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool hasHeader(std::string_view name) const;
};

struct Step {
  enum class Kind {
    kSend,   // write `bytes`
    kDrip,   // write `bytes` one at a time, `interval` apart
    kPause,  // wait `interval`
    kHold,   // wait for a release() (or stop); each hold takes one
    kStall,  // wait until the server stops
  };
  Kind kind;
  std::string bytes;
  std::chrono::milliseconds interval{0};
};

enum class Framing { kLength, kChunked, kClose };

struct Reply {
  std::vector<Step> steps;

  Reply& send(std::string bytes);
  Reply& drip(std::string bytes, std::chrono::milliseconds interval);
  Reply& pause(std::chrono::milliseconds interval);
  Reply& hold();
  Reply& stall();

  // A complete response. Framing: Content-Length, chunked, or ended by closing.
  static Reply Response(int status, const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::string& body, Framing framing = Framing::kLength);
  static Reply Json(int status, const std::string& body, Framing framing = Framing::kLength);
  // The head of a response only (status line, fields, blank line).
  static std::string Head(int status, const std::vector<std::pair<std::string, std::string>>& fields);
  // A chunk of a chunked body, and the last chunk.
  static std::string Chunk(std::string_view data);
  static std::string LastChunk();
};

// A JSON text of exactly `size` bytes ({"pad":"xxx..."}); size >= 10.
std::string JsonBodyOfSize(std::size_t size);

// Canned misbehaviours.
Reply StallBeforeHead();                      // reads the request, never answers
Reply StallMidBody(const std::string& body);  // head and half the body, then nothing
Reply DripBody(const std::string& body, std::chrono::milliseconds interval);  // JSON, byte by byte
Reply Redirect(int status, const std::string& location);
Reply Unauthorized();                         // 401 with WWW-Authenticate
Reply GzipBody();                             // Content-Encoding: gzip, a real gzip stream
Reply CloseWithoutReply();                    // reads the request, closes
Reply NotHTTP();                              // answers with bytes that are no HTTP response
std::string InvalidUTF8Json();                // {"title":"<0xFF byte>"}

class TestHttpsServer {
 public:
  struct Options {
    std::string certFile;
    std::string keyFile;
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::string clientCAFile;  // non-empty: a client certificate is asked for and required
    bool clientCertificateOptional = false;  // with clientCAFile: a connection without one is served
    // With clientCAFile, under TLS 1.3: asked for only once the request has been read
    // (post-handshake authentication); no answer follows.
    bool clientCertificateAfterRequest = false;
    bool tls12Only = false;    // refuse TLS 1.3
    // Called on a connection thread for every request, after it was recorded.
    std::function<void(const ReceivedRequest&)> onRequest;
  };

  // Starts listening and serving. Throws std::runtime_error.
  explicit TestHttpsServer(Options options);
  ~TestHttpsServer();
  TestHttpsServer(const TestHttpsServer&) = delete;
  TestHttpsServer& operator=(const TestHttpsServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // The reply to every later request (default: 200 with {"ok":true}).
  void setReply(Reply reply);
  // Lets one kHold step (current or later, of any connection) go on.
  void release();
  // Closes every connection and ends every script; the destructor does this too.
  void stop();

  [[nodiscard]] std::vector<ReceivedRequest> requests() const;
  [[nodiscard]] std::size_t connections() const;
  // Waits until at least `count` requests were recorded; false when `limit` passed.
  [[nodiscard]] bool waitForRequests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void acceptLoop();
  void serve(int fd);
  bool wait(std::chrono::milliseconds interval);  // false when stopping
  bool waitForRelease();
  bool waitForStop();
  void lingerUntilClientCloses(int fd);

  Options options_;
  void* context_ = nullptr;  // SSL_CTX
  int listenFD_ = -1;
  int stopFD_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t releases_ = 0;
  Reply reply_;
  std::vector<ReceivedRequest> requests_;
  std::size_t connections_ = 0;
  std::set<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace qv::test_support
