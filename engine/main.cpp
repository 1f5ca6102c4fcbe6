// The engine program: the package's pre- and post-install run it as root; the
// post-install starts a second copy as the console user with "--worker".
#include <sys/prctl.h>

#include <csignal>
#include <string>
#include <string_view>

#include "engine/channel.h"
#include "engine/commands.h"
#include "engine/failure.h"
#include "engine/identity.h"
#include "engine/stage.h"
#include "engine/text.h"
#include "engine/worker.h"

int main(int argc, char** argv) {
  using namespace qv::engine;
  // Before anything else: no other process of the same user may attach to this one,
  // read its memory or take its descriptors (its channel to root above all).
  // PR_SET_DUMPABLE with 0 fails only for an unknown option or value.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The root stages log to the installer's pipe, which may close under them: a write
  // that fails is ignored rather than ending the transaction.
  std::signal(SIGPIPE, SIG_IGN);
  return QVFailureScope([&] {
    // A copy that is not the signed engine does nothing at all, whatever it was asked.
    QVCheckCode(QVSelf(), QVEngineID, kEngineTeam);
    // The argument is taken as UTF-8 text, so that every line of the log can name it.
    const std::string argument = argc == 3 ? QVUTF8Text(argv[2]) : std::string();
    if (argc == 3 && std::string_view(argv[1]) == "--worker") {
      // A user's process may not read root's executable: the daemon says who root is.
      QVSetPeerQuery([](int fd, std::string* error) { return qv::launchd::QueryPeerIdentity(fd, error); });
      QVWorkerConnect(argument, QVWorker);
      return;
    }
    if (argc == 3 && std::string_view(argv[1]) == "--preinstall") {
      (void)QVStage("preinstall", argument);
      return;
    }
    if (argc == 3 && std::string_view(argv[1]) == "--postinstall") {
      (void)QVStage("postinstall", argument);
      return;
    }
    QVFail("usage");
  });
}
