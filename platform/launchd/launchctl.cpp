// /bin/launchctl: hands its arguments to the daemon and prints its answer.
// "asuser" is done here: it runs a command for a user's session and needs no
// daemon state.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/launchd/definition.h"
#include "platform/launchd/fd.h"
#include "platform/launchd/protocol.h"
#include "platform/world/switches.h"

namespace {

using namespace qv::launchd;

int Usage() {
  std::fputs(
      "Usage: launchctl <subcommand> ... | help [subcommand]\n"
      "\tbootstrap <domain-target> <path> ...\n"
      "\tbootout <service-target> | <domain-target> <path> ...\n"
      "\tkickstart [-k] [-p] <service-target>\n"
      "\tprint <domain-target> | <service-target>\n"
      "\tasuser <uid> <command> [args ...]\n",
      stderr);
  return 64;
}

int AsUser(int argc, char** argv) {
  if (argc < 4) return Usage();
  if (::geteuid() != 0) {
    std::fputs("This operation requires root privileges.\n", stderr);
    return 1;
  }
  unsigned long uid = 0;
  const char* text = argv[2];
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), uid);
  if (ec != std::errc() || *end != '\0' || uid >= UINT_MAX) {
    std::fprintf(stderr, "Could not parse uid: %s\n", text);
    return 1;
  }
  ::execvp(argv[3], argv + 3);
  std::fprintf(stderr, "Could not run %s: %s\n", argv[3], std::strerror(errno));
  return 1;
}

// The labels that a request acts on: a service target's, or those of the
// definitions named after a domain target.
std::vector<std::string> LabelsOf(const std::vector<std::string>& request) {
  std::vector<std::string> labels;
  if (request.size() < 2) return labels;
  if (auto target = ParseTarget(request[1]); target && target->label) labels.push_back(*target->label);
  for (std::size_t i = 2; i < request.size(); ++i) {
    std::ifstream in(request[i], std::ios::binary);
    std::string bytes(kMaxDefinitionBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxDefinitionBytes) continue;
    auto parsed = ParseDefinition(bytes);
    if (auto* d = std::get_if<Definition>(&parsed)) labels.push_back(d->label);
  }
  return labels;
}

// The world's "launchctl" switch: {"kill_caller_after": "bootstrap"|"bootout",
// "label": optional}. Right after such a request succeeded, the caller is killed
// with SIGKILL, as if it had died at that moment.
bool KillCallerAfter(const std::vector<std::string>& request) {
  const nlohmann::json s = qv::world::Switches("launchctl");
  const auto verb = s.find("kill_caller_after");
  if (verb == s.end() || !verb->is_string() || *verb != request[0]) return false;
  const auto label = s.find("label");
  if (label == s.end()) return true;
  if (!label->is_string()) return false;
  for (const std::string& l : LabelsOf(request))
    if (l == label->get<std::string>()) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string verb = argv[1];
  if (verb == "help") return Usage() == 64 ? 0 : 0;
  if (verb == "asuser") return AsUser(argc, argv);
  if (verb != "bootstrap" && verb != "bootout" && verb != "kickstart" && verb != "print") {
    std::fprintf(stderr, "Unrecognized subcommand: %s\n", argv[1]);
    return Usage();
  }
  std::vector<std::string> request(argv + 1, argv + argc);
  // The daemon has no working directory of the caller: paths go absolute.
  if ((verb == "bootstrap" || verb == "bootout") && request.size() > 2) {
    char cwd[PATH_MAX];
    for (std::size_t i = 2; i < request.size(); ++i) {
      if (!request[i].empty() && request[i][0] != '/') {
        if (::getcwd(cwd, sizeof cwd) == nullptr) return 1;
        request[i] = std::string(cwd) + "/" + request[i];
      }
    }
  }
  std::string bytes = EncodeRequest(request);
  if (bytes.size() - 4 > kMaxRequest) {
    std::fputs("Arguments too long\n", stderr);
    return 7;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocketPath);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !WriteAll(fd.get(), bytes.data(), bytes.size())) {
    std::fputs("Could not connect to launchd\n", stderr);
    return 3;
  }
  auto answer = ReadAnswer(fd.get());
  if (!answer) {
    std::fputs("launchd did not answer\n", stderr);
    return 3;
  }
  std::fwrite(answer->out.data(), 1, answer->out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(answer->err.data(), 1, answer->err.size(), stderr);
  if (answer->status == 0 && (verb == "bootstrap" || verb == "bootout") && KillCallerAfter(request)) {
    std::fflush(stderr);
    ::kill(::getppid(), SIGKILL);
  }
  return answer->status;
}
