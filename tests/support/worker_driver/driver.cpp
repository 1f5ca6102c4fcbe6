// The root side of a worker exchange, for tests in the simulated system: makes the
// session folder and its route as the post-install does, runs the exchange under a
// short deadline and prints its outcome as one JSON line on standard output.
//
//   qv_worker_driver exchange <uid> <assets> <seconds> [<route nonce> [<context changes>]]
//
// A route nonce of "-" is the job's own; the context changes are a JSON object whose
// members replace the context's.
//
// Installed as <assets>/engine, the same program plays a worker that misbehaves on
// the wire (signed as the engine, it passes root's peer check):
//
//   <assets>/engine --worker <session>
//
// reads its part from /Library/qv-worker-part.json ({"part": ...}): "hello-nonce"
// (a hello with another nonce), "frame-0" and "frame-65536" (a frame announcing that
// many bytes), "ok-2" (an answer whose ok is 2), "result" (a well-formed answer).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/channel.h"
#include "engine/commands.h"
#include "engine/failure.h"
#include "engine/files.h"
#include "platform/posix/scoped_fd.h"

namespace {

using namespace qv::engine;

std::string UpperUUID() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string text;
  std::getline(in, text);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

int Exchange(int argc, char** argv) {
  const uid_t uid = static_cast<uid_t>(std::stoul(argv[2]));
  const std::string assets = argv[3];
  QVEnd = QVNow() + std::stod(argv[4]);
  struct passwd* entry = ::getpwuid(uid);
  if (entry == nullptr) return 2;
  std::string session = "/private/tmp/qv-native-XXXXXXXX";
  if (::mkdtemp(session.data()) == nullptr || ::chmod(session.c_str(), 0711) != 0) return 2;
  const std::string nonce = UpperUUID();
  Facts out{{"session", session}};
  try {
    QVWriteJSON(session + "/route.json", Facts{{"deadline", QVEnd},
                                               {"phase", "postinstall"},
                                               {"nonce", argc > 5 && std::string(argv[5]) != "-" ? std::string(argv[5]) : nonce},
                                               {"root_executable", QVSelf()}});
    if (::chmod((session + "/route.json").c_str(), 0644) != 0) return 2;
    Facts context{{"phase", "postinstall"},
                        {"uid", uid},
                        {"gid", entry->pw_gid},
                        {"home", entry->pw_dir},
                        {"nonce", nonce},
                        {"allow_owned_orphan_recovery", false},
                        {"allow_registered_code_repair", false}};
    if (argc > 6) context.update(Facts::parse(argv[6]));
    out["result"] = QVExchange(context, assets, session);
    out["ok"] = true;
  } catch (const QVStageFailure& failure) {
    out["ok"] = false;
    out["code"] = failure.reason();
    out["facts"] = failure.facts();
  }
  std::cout << out.dump() << std::endl;
  return out["ok"] == true ? 0 : 1;
}

int PlayWorker(const std::string& session) {
  std::ifstream in("/Library/qv-worker-part.json");
  const Facts part = Facts::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  const std::string name = part.is_object() && part.contains("part") ? part["part"].get<std::string>() : "";
  const Facts route = QVJSON(session + "/route.json", 0, true);
  QVEnd = route["deadline"].get<double>();
  qv::platform::ScopedFD fd(endpoint(session, false));
  if (name == "frame-0" || name == "frame-65536") {
    std::array<char, 4> header{0, 0, 0, 0};
    if (name == "frame-65536") header[1] = 1;
    io(fd.get(), header.data(), header.size(), true);
    // Hold the connection until root closes it.
    char byte = 0;
    try {
      io(fd.get(), &byte, 1, false);
    } catch (const QVStageFailure&) {
    }
    return 0;
  }
  sendRow(fd.get(), Facts{{"nonce", name == "hello-nonce" ? Facts("00000000-0000-0000-0000-000000000000")
                                                           : route["nonce"]},
                          {"phase", route["phase"]}});
  const Facts job = receiveRow(fd.get());
  Facts answer{{"nonce", route["nonce"]}, {"phase", route["phase"]}, {"ok", true},
               {"result", {{"assets", job["assets"]}, {"uid", job["context"]["uid"]}}}};
  if (name == "ok-2") answer["ok"] = 2;
  sendRow(fd.get(), answer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "exchange") return Exchange(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "--worker") {
    try {
      return PlayWorker(argv[2]);
    } catch (const QVStageFailure& failure) {
      QVLog("terminal-error", Facts{{"code", failure.reason()}, {"facts", failure.facts()}});
      return 1;
    }
  }
  std::fprintf(stderr, "usage: %s exchange <uid> <assets> <seconds> [<route nonce>] | --worker <session>\n", argv[0]);
  return 2;
}
