// qv-test-https-server: the test HTTPS server as a program, for process-level tests.
//
//   qv-test-https-server --make-certs DIR
//       writes a fresh test CA and server certificates into DIR and exits.
//   qv-test-https-server --certs DIR [options]
//       serves until SIGTERM or SIGINT; prints "listening on ADDRESS:PORT" once ready.
//       Each SIGUSR1 lets one held answer go on (see --hold) and is acknowledged with a
//       line "released".
//
// Options:
//   --certificate good|untrusted|expired|wrong-name   which server certificate (good)
//   --address A        listen address (127.0.0.1)
//   --port N           listen port (0: any free port)
//   --port-file F      also write the port to F once listening
//   --record F         append every request to F as one JSON line
//                      {"method","target","version","headers":[[name,value],...],"body"}
//   --mode M           reply | stall-before-head | stall-mid-body | drip | redirect |
//                      unauthorized | gzip | size | invalid-utf8 | close | not-http  (reply)
//   --status N         status of --mode reply (200)
//   --content-type T   content type of --mode reply (application/json)
//   --body-file F      body of --mode reply, stall-mid-body and drip ({"ok":true})
//   --location URL     Location of --mode redirect (status from --status, else 302)
//   --size N           body size of --mode size
//   --framing F        length | chunked | close, for --mode reply and size (length)
//   --interval-ms N    byte interval of --mode drip (100)
//   --hold SIGUSR1     after reading each request, hold the answer until a SIGUSR1
//   --client-certificate optional|required|after-request
//                      ask for a client certificate issued by the test CA: in the
//                      handshake, optional or required, or (TLS 1.3) required only once
//                      the request has been read
//   --tls 1.2          refuse TLS 1.3
#include "tests/support/https_server/certificates.h"
#include "tests/support/https_server/server.h"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>

using namespace qv::test_support;

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "qv-test-https-server: " << why << "\n";
  std::exit(2);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int number(const std::map<std::string, std::string>& flags, const std::string& name, int fallback) {
  const auto found = flags.find(name);
  if (found == flags.end()) return fallback;
  try {
    return std::stoi(found->second);
  } catch (const std::exception&) {
    usage("--" + name + " needs a number");
  }
}

std::string text(const std::map<std::string, std::string>& flags, const std::string& name, std::string fallback) {
  const auto found = flags.find(name);
  return found == flags.end() ? fallback : found->second;
}

Framing framing(const std::string& name) {
  if (name == "length") return Framing::kLength;
  if (name == "chunked") return Framing::kChunked;
  if (name == "close") return Framing::kClose;
  usage("unknown framing " + name);
}

Reply replyFor(const std::map<std::string, std::string>& flags) {
  const std::string mode = text(flags, "mode", "reply");
  const std::string body = flags.count("body-file") != 0 ? readFile(flags.at("body-file")) : R"({"ok":true})";
  const Framing frame = framing(text(flags, "framing", "length"));
  if (mode == "reply") {
    return Reply::Response(number(flags, "status", 200),
                           {{"Content-Type", text(flags, "content-type", "application/json")}}, body, frame);
  }
  if (mode == "stall-before-head") return StallBeforeHead();
  if (mode == "stall-mid-body") return StallMidBody(body);
  if (mode == "drip") return DripBody(body, std::chrono::milliseconds(number(flags, "interval-ms", 100)));
  if (mode == "redirect") return Redirect(number(flags, "status", 302), text(flags, "location", "https://example.invalid/"));
  if (mode == "unauthorized") return Unauthorized();
  if (mode == "gzip") return GzipBody();
  if (mode == "size") return Reply::Json(200, JsonBodyOfSize(static_cast<std::size_t>(number(flags, "size", 8192))), frame);
  if (mode == "invalid-utf8") return Reply::Json(200, InvalidUTF8Json());
  if (mode == "close") return CloseWithoutReply();
  if (mode == "not-http") return NotHTTP();
  usage("unknown mode " + mode);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || i + 1 >= argc) usage("expected --name value pairs, got " + arg);
    flags[arg.substr(2)] = argv[++i];
  }

  if (flags.count("make-certs") != 0) {
    try {
      MakeTestCertificates(flags.at("make-certs"));
    } catch (const std::exception& error) {
      usage(error.what());
    }
    return 0;
  }
  if (flags.count("certs") == 0) usage("--certs DIR or --make-certs DIR is needed");

  const TestCertificates certificates = TestCertificatesIn(flags.at("certs"));
  const std::string which = text(flags, "certificate", "good");
  TestHttpsServer::Options options;
  if (which == "good") {
    options.certFile = certificates.serverCert, options.keyFile = certificates.serverKey;
  } else if (which == "untrusted") {
    options.certFile = certificates.untrustedCert, options.keyFile = certificates.untrustedKey;
  } else if (which == "expired") {
    options.certFile = certificates.expiredCert, options.keyFile = certificates.expiredKey;
  } else if (which == "wrong-name") {
    options.certFile = certificates.wrongNameCert, options.keyFile = certificates.wrongNameKey;
  } else {
    usage("unknown certificate " + which);
  }
  if (flags.count("client-certificate") != 0) {
    const std::string mode = flags.at("client-certificate");
    if (mode != "optional" && mode != "required" && mode != "after-request") {
      usage("unknown client certificate mode " + mode);
    }
    options.clientCAFile = certificates.caFile;
    options.clientCertificateOptional = mode == "optional";
    options.clientCertificateAfterRequest = mode == "after-request";
  }
  if (flags.count("tls") != 0) {
    if (flags.at("tls") != "1.2") usage("--tls takes 1.2");
    options.tls12Only = true;
  }
  options.address = text(flags, "address", "127.0.0.1");
  options.port = static_cast<std::uint16_t>(number(flags, "port", 0));

  std::mutex recordMutex;
  std::optional<std::ofstream> record;
  if (flags.count("record") != 0) {
    record.emplace(flags.at("record"), std::ios::app);
    if (!*record) usage("cannot write " + flags.at("record"));
    options.onRequest = [&](const ReceivedRequest& request) {
      nlohmann::json headers = nlohmann::json::array();
      for (const auto& [name, value] : request.headers) headers.push_back({name, value});
      const nlohmann::json line = {{"method", request.method}, {"target", request.target},
                                   {"version", request.version}, {"headers", headers},
                                   {"body", request.body}};
      std::lock_guard lock(recordMutex);
      *record << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n" << std::flush;
    };
  }

  Reply reply = replyFor(flags);
  if (flags.count("hold") != 0) {
    if (flags.at("hold") != "SIGUSR1") usage("--hold takes SIGUSR1");
    reply.steps.insert(reply.steps.begin(), Step{Step::Kind::kHold, {}, {}});
  }

  // Signals are taken synchronously below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    TestHttpsServer server(options);
    server.setReply(reply);
    if (flags.count("port-file") != 0) {
      // Written beside the target and renamed, so a reader never sees half a file.
      const std::string target = flags.at("port-file");
      std::ofstream(target + ".tmp") << server.port() << "\n";
      if (std::rename((target + ".tmp").c_str(), target.c_str()) != 0) usage("cannot write " + target);
    }
    std::cout << "listening on " << options.address << ":" << server.port() << std::endl;
    // Signals of one kind that arrive together merge into one, so the acknowledgement
    // lets a caller send the next release only after this one was counted.
    int received = 0;
    while (sigwait(&signals, &received) == 0 && received == SIGUSR1) {
      server.release();
      std::cout << "released" << std::endl;
    }
    server.stop();
  } catch (const std::exception& error) {
    usage(error.what());
  }
  return 0;
}
