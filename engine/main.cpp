// The engine program: the package's pre- and post-install run it as root; the
// post-install starts a second copy as the console user with "--worker".
#include <optional>
#include <string>
#include <string_view>

#include "engine/channel.h"
#include "engine/commands.h"
#include "engine/failure.h"
#include "engine/identity.h"
#include "engine/worker.h"

int main(int argc, char** argv) {
  using namespace qv::engine;
  std::optional<std::string> reason;
  Facts facts = Facts::object();
  try {
    // A copy that is not the signed engine does nothing at all, whatever it was asked.
    QVCheckCode(QVSelf(), QVEngineID, kEngineTeam);
    if (argc == 3 && std::string_view(argv[1]) == "--worker") {
      // A user's process may not read root's executable: the daemon says who root is.
      QVSetPeerQuery([](int fd, std::string* error) { return qv::launchd::QueryPeerIdentity(fd, error); });
      QVWorkerConnect(argv[2], QVWorker);
      return 0;
    }
    // The root stages ("--preinstall", "--postinstall") come with the staged
    // installation; until then every other command line is a usage error.
    QVFail("usage");
  } catch (const QVStageFailure& failure) {
    reason = failure.reason();
    facts = failure.facts();
  } catch (...) {
  }
  QVLog("terminal-error", Facts{{"code", reason.value_or("native-exception")},
                                {"facts", facts},
                                {"user_action", QVUserAction(reason)}});
  return 1;
}
