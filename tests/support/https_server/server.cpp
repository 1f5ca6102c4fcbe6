/*
 * Runs an HTTP/1.1-over-TLS test server. One thread accepts connections and starts a worker thread
 * for each, and each worker answers one request with a scripted Reply. A Reply is a list of steps:
 * send bytes, send them one byte at a time, pause, wait for an external release, or stall until
 * stop. The constructor loads the certificate and key, binds, and starts the acceptor. serve
 * completes the handshake, reads one request, records it, copies the current reply, runs its steps
 * and closes. mutex_ guards requests_, reply_, releases_, stopping_, open_ and workers_. changed_
 * wakes both test-side waiters and workers blocked in a step. stop must finish before the
 * descriptors and context are freed, and the destructor ensures this.
 */
#include "tests/support/https_server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qv::test_support {
namespace {

// Limits on what serve buffers from one client. A head over 64 KiB without a blank line, or a
// Content-Length above 1 MiB, drops the connection.
constexpr std::size_t kLargestRequestHead = 64 * 1024;
constexpr std::size_t kLargestRequestBody = 1024 * 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII case-insensitive comparison, because HTTP field names are case-insensitive:
// "content-length" matches "Content-Length".
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Also strips a trailing '\r', which guards against a value that still carries the line end.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Unlisted codes get the placeholder phrase "Status", e.g. "HTTP/1.1 418 Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

SSL_CTX* ctx(void* context) { return static_cast<SSL_CTX*>(context); }

// Parses "METHOD target HTTP/1.1\r\nName: value\r\n...\r\n\r\n".
bool parseHead(std::string_view head, ReceivedRequest& request) {
  // The request line is split at its first and last space, so a target containing spaces stays
  // whole. "GET /a b HTTP/1.1" gives target "/a b".
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const std::size_t first = line.find(' ');
  const std::size_t second = line.rfind(' ');
  if (first == std::string_view::npos || second == first) return false;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  request.version = line.substr(second + 1);
  // serve passes the head including its final "\r\n", so each field line ends in CRLF and the loop
  // stops at the end of the text or at an empty line.
  std::size_t at = lineEnd + 2;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view field = head.substr(at, end - at);
    at = end == std::string_view::npos ? head.size() : end + 2;
    if (field.empty()) break;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(std::string(trim(field.substr(0, colon))), std::string(trim(field.substr(colon + 1))));
  }
  return true;
}

}  // namespace

// Returns the first matching field's value, or an empty string when absent. Use hasHeader to tell
// absent from empty.
std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (sameName(field, name)) return value;
  }
  return {};
}

bool ReceivedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& field) { return sameName(field.first, name); });
}

// Builder steps append in call order and return *this, so Reply().send(a).stall() runs send then
// stall.
Reply& Reply::send(std::string bytes) {
  steps.push_back({Step::Kind::kSend, std::move(bytes), {}});
  return *this;
}
Reply& Reply::drip(std::string bytes, std::chrono::milliseconds interval) {
  steps.push_back({Step::Kind::kDrip, std::move(bytes), interval});
  return *this;
}
Reply& Reply::pause(std::chrono::milliseconds interval) {
  steps.push_back({Step::Kind::kPause, {}, interval});
  return *this;
}
Reply& Reply::hold() {
  steps.push_back({Step::Kind::kHold, {}, {}});
  return *this;
}
Reply& Reply::stall() {
  steps.push_back({Step::Kind::kStall, {}, {}});
  return *this;
}

std::string Reply::Head(int status, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [name, value] : fields) head += name + ": " + value + "\r\n";
  return head + "\r\n";
}

// Size line is hexadecimal: a 1000-byte chunk is "3e8\r\n" + data + "\r\n".
std::string Reply::Chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

std::string Reply::LastChunk() { return "0\r\n\r\n"; }

// Every framing adds Connection: close, because serve answers one request and then closes. With
// kClose there is no length at all, so the body ends only at the close.
Reply Reply::Response(int status, const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& body, Framing framing) {
  std::vector<std::pair<std::string, std::string>> all = fields;
  switch (framing) {
    case Framing::kLength:
      all.emplace_back("Content-Length", std::to_string(body.size()));
      all.emplace_back("Connection", "close");
      return Reply().send(Head(status, all) + body);
    case Framing::kChunked: {
      all.emplace_back("Transfer-Encoding", "chunked");
      all.emplace_back("Connection", "close");
      std::string out = Head(status, all);
      // Several chunks, so that the client sees the body in several reads.
      for (std::size_t at = 0; at < body.size(); at += 1000) out += Chunk(std::string_view(body).substr(at, 1000));
      return Reply().send(out + LastChunk());
    }
    case Framing::kClose:
      all.emplace_back("Connection", "close");
      return Reply().send(Head(status, all) + body);
  }
  // Reached only for a Framing value outside the three cases; yields a Reply with no steps.
  return {};
}

Reply Reply::Json(int status, const std::string& body, Framing framing) {
  return Response(status, {{"Content-Type", "application/json"}}, body, framing);
}

// The result is exactly size bytes. For size 8192 the 10-byte frame {"pad":""} is filled with 8182
// 'x'. Sizes under 10 throw.
std::string JsonBodyOfSize(std::size_t size) {
  const std::string frame = R"({"pad":""})";
  if (size < frame.size()) throw std::invalid_argument("JsonBodyOfSize");
  return R"({"pad":")" + std::string(size - frame.size(), 'x') + R"("})";
}

Reply StallBeforeHead() { return Reply().stall(); }

// Content-Length announces the full body but only the first half is sent before stalling. For a
// 12-byte body, 6 bytes go out.
Reply StallMidBody(const std::string& body) {
  const std::string head = Reply::Head(200, {{"Content-Type", "application/json"},
                                             {"Content-Length", std::to_string(body.size())}});
  return Reply().send(head + body.substr(0, body.size() / 2)).stall();
}

Reply DripBody(const std::string& body, std::chrono::milliseconds interval) {
  const std::string head = Reply::Head(200, {{"Content-Type", "application/json"},
                                             {"Content-Length", std::to_string(body.size())}});
  return Reply().send(head).drip(body, interval);
}

Reply Redirect(int status, const std::string& location) {
  return Reply::Response(status, {{"Location", location}, {"Content-Type", "application/json"}}, "{}");
}

Reply Unauthorized() {
  return Reply::Response(401, {{"WWW-Authenticate", R"(Bearer realm="updates")"}, {"Content-Type", "application/json"}},
                         R"({"error":"unauthorized"})");
}

Reply GzipBody() {
  static const unsigned char gzip[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xab,
                                       0x56, 0xca, 0xcf, 0x56, 0xb2, 0x2a, 0x29, 0x2a, 0x4d, 0xad, 0x05,
                                       0x00, 0x90, 0x5f, 0xd4, 0xa7, 0x0b, 0x00, 0x00, 0x00};  // {"ok":true}
  return Reply::Response(200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}},
                         std::string(reinterpret_cast<const char*>(gzip), sizeof gzip));
}

// No steps, so serve reads the request and closes without writing anything.
Reply CloseWithoutReply() { return Reply(); }

Reply NotHTTP() { return Reply().send("SSH-2.0-not-a-web-server\r\n\r\n"); }

std::string InvalidUTF8Json() { return "{\"title\":\"\xff\"}"; }

// Options are stored before use, and the acceptor thread starts last, after port_ is set.
TestHttpsServer::TestHttpsServer(Options options) : options_(std::move(options)) {
  // A client that goes away mid-write must not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  reply_ = Reply::Json(200, R"({"ok":true})");

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) throw std::runtime_error("test server: SSL_CTX_new");
  context_ = context;
  if (SSL_CTX_use_certificate_chain_file(context, options_.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, options_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(context);
    throw std::runtime_error("test server: cannot load " + options_.certFile);
  }
  if (options_.tls12Only) SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
  if (!options_.clientCAFile.empty()) {
    // Client certificates are checked against the given CA. Without FAIL_IF_NO_PEER_CERT a client
    // may send none. POST_HANDSHAKE lets a TLS 1.3 server ask later.
    SSL_CTX_load_verify_locations(context, options_.clientCAFile.c_str(), nullptr);
    int mode = SSL_VERIFY_PEER;
    if (!options_.clientCertificateOptional) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    if (options_.clientCertificateAfterRequest) mode |= SSL_VERIFY_POST_HANDSHAKE;
    SSL_CTX_set_verify(context, mode, nullptr);
  }

  listenFD_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stopFD_ = eventfd(0, EFD_CLOEXEC);
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  socklen_t length = sizeof address;
  // With port 0 the kernel picks a free port, and getsockname reads back which one into address.
  if (listenFD_ < 0 || stopFD_ < 0 || setsockopt(listenFD_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1 ||
      bind(listenFD_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listenFD_, 16) != 0 ||
      getsockname(listenFD_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is captured before close, which may overwrite it.
    const std::string why = std::strerror(errno);
    if (listenFD_ >= 0) close(listenFD_);
    if (stopFD_ >= 0) close(stopFD_);
    SSL_CTX_free(context);
    throw std::runtime_error("test server: cannot listen: " + why);
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// stop joins every thread first, so no worker still uses the descriptors or the context being
// freed.
TestHttpsServer::~TestHttpsServer() {
  stop();
  close(listenFD_);
  close(stopFD_);
  SSL_CTX_free(ctx(context_));
}

// Takes effect for requests read afterwards. Each worker copies reply_ once, just after reading
// its request.
void TestHttpsServer::setReply(Reply reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

// Releases are counted, not signalled: a release sent before any worker reaches its hold is kept
// and consumed later.
void TestHttpsServer::release() {
  std::lock_guard lock(mutex_);
  ++releases_;
  changed_.notify_all();
}

// A second call returns at once, so calling stop before the destructor is allowed. Setting
// stopping_ and notifying ends any waiting step. Shutting down open sockets makes blocked reads
// and writes fail. The eventfd write wakes the acceptor's poll.
void TestHttpsServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    changed_.notify_all();
    for (const int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(stopFD_, &one, sizeof one);
  // The acceptor is joined before workers_ is taken, so no worker can be added after the swap.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
}

std::vector<ReceivedRequest> TestHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t TestHttpsServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// True once count requests have been recorded, false if limit passes first.
bool TestHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// True when the interval passed without stop, false as soon as stop is called, which ends a pause
// or drip.
bool TestHttpsServer::wait(std::chrono::milliseconds interval) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, interval, [&] { return stopping_; });
}

// Each release lets exactly one held worker go on. Stop wins over any unused releases.
bool TestHttpsServer::waitForRelease() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || releases_ > 0; });
  if (stopping_) return false;
  --releases_;
  return true;
}

// Drains whatever the client still sends. It gives up after 5 s of silence, on stop, or when the
// client closes or a read fails.
void TestHttpsServer::lingerUntilClientCloses(int fd) {
  char sink[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFD_, POLLIN, 0}};
    if (poll(fds, 2, 5000) <= 0 || fds[1].revents != 0) return;
    if (read(fd, sink, sizeof sink) <= 0) return;
  }
}

// Always false, so a stall step always ends the reply once stop is called.
bool TestHttpsServer::waitForStop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_; });
  return false;
}

void TestHttpsServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFD_, POLLIN, 0}, {stopFD_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop eventfd takes precedence over a pending connection.
    if (fds[1].revents != 0) return;
    const int fd = accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // A connection accepted while stop was starting is closed here rather than given a worker that
    // stop would not join.
    if (stopping_) {
      close(fd);
      return;
    }
    ++connections_;
    open_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// finish runs on every exit path: it shuts TLS down if a session exists, then removes fd from
// open_ and closes it under the mutex, so stop never shuts down a descriptor number that is
// already reused.
void TestHttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx(context_));
  const auto finish = [&] {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    std::lock_guard lock(mutex_);
    open_.erase(fd);
    close(fd);
  };
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
    ERR_clear_error();
    // Close gently: a reset would throw away the alert that tells the client why.
    shutdown(fd, SHUT_WR);
    lingerUntilClientCloses(fd);
    // ssl is freed here and nulled, so finish skips SSL_shutdown on a session whose handshake
    // failed.
    SSL_free(ssl);
    ssl = nullptr;
    finish();
    return;
  }

  // Read the head, then as much body as Content-Length announces.
  std::string data;
  char chunk[4096];
  std::size_t headEnd = std::string::npos;
  ReceivedRequest request;
  std::size_t bodyLength = 0;
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        if (!parseHead(std::string_view(data).substr(0, headEnd + 2), request)) break;
        const std::string length = request.header("Content-Length");
        // Only plain digits up to 9 characters are accepted, so stoul cannot overflow. The 1 MiB
        // limit applies afterwards.
        if (!length.empty() && (length.find_first_not_of("0123456789") != std::string::npos || length.size() > 9)) break;
        bodyLength = length.empty() ? 0 : std::stoul(length);
        if (bodyLength > kLargestRequestBody) break;
      } else if (data.size() > kLargestRequestHead) {
        break;
      }
    }
    // The body starts 4 bytes past headEnd. With the blank line found at index 100, the body
    // begins at 104, and bytes beyond bodyLength are ignored.
    if (headEnd != std::string::npos && data.size() - (headEnd + 4) >= bodyLength) {
      request.body = data.substr(headEnd + 4, bodyLength);
      break;
    }
    const int got = SSL_read(ssl, chunk, sizeof chunk);
    if (got <= 0) break;
    data.append(chunk, static_cast<std::size_t>(got));
  }
  // Drops a connection that ended before a full head, or whose body fell short of Content-Length.
  // No request is recorded for it.
  if (headEnd == std::string::npos || request.method.empty() || request.body.size() != bodyLength) {
    ERR_clear_error();
    finish();
    return;
  }

  // The reply is copied under the lock, so setReply during this connection does not change it.
  // onRequest then runs outside the lock.
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    reply = reply_;
    changed_.notify_all();
  }
  if (options_.onRequest) options_.onRequest(request);
  if (!options_.clientCAFile.empty() && options_.clientCertificateAfterRequest) {
    // Sends the request for a certificate and reads the client's answer to it. A client
    // that refuses ends the connection here; one that answers gets no reply either.
    if (SSL_verify_client_post_handshake(ssl) == 1 && SSL_do_handshake(ssl) == 1) {
      (void)SSL_read(ssl, chunk, sizeof chunk);
    }
    ERR_clear_error();
    finish();
    return;
  }

  const auto write = [&](std::string_view bytes) {
    // A write counts only if every byte went out in one SSL_write. An empty send always succeeds.
    return bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  };
  bool going = true;
  for (const Step& step : reply.steps) {
    switch (step.kind) {
      case Step::Kind::kSend:
        going = write(step.bytes);
        break;
      case Step::Kind::kDrip:
        for (std::size_t i = 0; going && i < step.bytes.size(); ++i) {
          // Waits between bytes but not after the last. A failed write or a stop ends the drip
          // early.
          going = write(std::string_view(step.bytes).substr(i, 1)) && (i + 1 == step.bytes.size() || wait(step.interval));
        }
        break;
      case Step::Kind::kPause:
        going = wait(step.interval);
        break;
      case Step::Kind::kHold:
        going = waitForRelease();
        break;
      case Step::Kind::kStall:
        going = waitForStop();
        break;
    }
    // Any failed step abandons the remaining ones and goes straight to closing.
    if (!going) break;
  }
  ERR_clear_error();
  finish();
}

}  // namespace qv::test_support
