// The channel between the root stage and the worker that runs as the console user:
// a Unix socket in a root-owned session folder, a transient launchd agent that
// starts the worker, proof of who sits at each end, and at most three framed JSON
// rows (hello, job, answer).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/commands.h"
#include "engine/failure.h"
#include "platform/launchd/identity.h"
#include "platform/posix/scoped_fd.h"

namespace qv::engine {

inline constexpr const char* kEngineTeam = "Q7TZ3KX2WM";
inline constexpr const char* kWorkerLabelPrefix = "com.qvtalvern.installers.native.";
inline constexpr const char* kSessionParent = "/private/tmp";
inline constexpr const char* kSessionPrefix = "qv-native-";
inline constexpr const char* kLaunchctl = "/bin/launchctl";

inline constexpr int kAcceptSliceMs = 250;
inline constexpr int kChannelSliceMs = 1000;
inline constexpr double kBootstrapLimit = 15;
inline constexpr double kPrintLimit = 2;
inline constexpr double kBootoutLimit = 5;
inline constexpr double kRouteAhead = 190;
inline constexpr std::size_t kSocketPathLimit = 104;
inline constexpr std::size_t kFrameMax = 65535;
inline constexpr std::size_t kStateTextLimit = 64;

// The socket of <directory>/channel: bound and listening, or connected; close-on-exec
// and non-blocking either way.
[[nodiscard]] int endpoint(const std::string& directory, bool listen);

// The process that launchd started for the worker's job, as root's own definition
// of the job names it, pinned by a pidfd; pid 0 and `refusal` when launchd names
// no such process.
struct QVPeerJob {
  pid_t pid = 0;
  platform::ScopedFD pidfd;
  std::string refusal;
};

// What launchctl's print of the transient job says of it: the pid of its process
// when the job was loaded from `definition` and runs exactly [engine, "--worker",
// session]; nothing otherwise, *refusal saying why.
[[nodiscard]] std::optional<pid_t> QVParseWorkerJob(const QVCommandResult& print, const std::string& definition,
                                                    const std::string& engine, const std::string& session,
                                                    std::string* refusal);

// Asks launchd for the transient job `target` and pins its process.
[[nodiscard]] QVPeerJob QVWorkerJobProcess(const std::string& target, const std::string& definition,
                                           const std::string& engine, const std::string& session);

// Returns when the process at the other end of `fd` runs as expectedUID (effective
// and real) from expectedPath and is signed as the engine; logs
// "peer-authenticated". Root reads the peer in /proc; a user process asks the
// launchd daemon's identity service, as it may not read root's executable.
// With `job`, the peer must be that very process, and root refuses a peer whose
// environment asks the program loader for more code (LD_ variables). Without
// `peerPidfd` the connection's own pidfd is not asked for (as on kernels before
// 6.5, which lack SO_PEERPIDFD); the job's pidfd still proves that what was read
// under the pid was that process.
void peer(int fd, uid_t expectedUID, const std::string& expectedPath, const QVPeerJob* job = nullptr,
          bool peerPidfd = true);

// How a process that is not root learns who holds the other end of a socket: the
// launchd daemon's identity service. The program installs it at start; without one
// a user's peer check fails.
using QVPeerQuery = std::function<std::optional<launchd::PeerIdentity>(int fd, std::string* error)>;
void QVSetPeerQuery(QVPeerQuery query);

// Moves exactly `length` bytes under the run's deadline.
void io(int fd, char* buffer, std::size_t length, bool sending);
void sendRow(int fd, const Facts& row);
[[nodiscard]] Facts receiveRow(int fd);

// launchctl's print of the transient job, read for diagnosis only: {state, runs,
// pid, exit_code, exited, query_status, unrecognized_fields, diagnostic_only}.
// A status of nothing stands for a run result that carried none.
[[nodiscard]] Facts QVParseTransientJob(std::optional<long long> status, std::string_view output);
[[nodiscard]] Facts QVParseTransientJob(const QVCommandResult& run);

// The transient agent's definition (an XML property list).
[[nodiscard]] std::string QVWorkerDefinition(const std::string& label, const std::string& engine,
                                             const std::string& session);

// Root's checks of the worker's rows: the hello, and the answer, whose result comes
// back (an error row is raised with the worker's own code).
void QVCheckHello(const Facts& hello, const Facts& context);
[[nodiscard]] Facts QVCheckAnswer(const Facts& answer, const Facts& context);

// Root: starts the worker for the context's user through launchd, proves it, hands it
// the job and returns the worker's result; the transient agent is always removed.
[[nodiscard]] Facts QVExchange(const Facts& context, const std::string& assets, const std::string& session);

// The worker's side. `job` runs while the root authority is held; the program passes
// the user worker, tests a job of their own.
using QVWorkerJob = std::function<Facts(const Facts& context, const std::string& assets)>;
void QVWorkerConnect(const std::string& session, const QVWorkerJob& job);

}  // namespace qv::engine
