// How the engine reports: one failure type that carries a code and facts, one JSON
// log line per event on standard error, the advice shown to the person installing,
// the run's clock and deadline, and the test of whether the root side still holds
// the worker's channel.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::engine {

using Facts = nlohmann::json;

inline constexpr const char* QVBase = "/Library/Application Support/QV TALVERN/Installers/PROD";
inline constexpr const char* QVHelper =
    "/Library/Application Support/QV TALVERN/PluginHelper/PROD/qv-talvern-plugin-helper";
inline constexpr const char* QVAgent = "/Library/LaunchAgents/com.qvtalvern.plugin.helper.plist";
inline constexpr const char* QVLabel = "com.qvtalvern.plugin.helper";
inline constexpr const char* QVVersion = "1.2.0";
inline constexpr const char* QVPlugin = "1.0.96";
inline constexpr const char* QVEngineID = "com.qvtalvern.installers.native.stage";

// The run's deadline in monotonic seconds; 0 means none.
extern double QVEnd;
// The worker's channel to the root stage while its job runs; -1 otherwise.
extern int QVAuthorityFD;

// The one failure the engine raises. The reason is a hyphenated code; facts is a
// JSON object (never null: {} when the check had nothing to add) whose texts are
// always UTF-8: a byte that is not becomes U+FFFD, so a failure can always be
// reported.
class QVStageFailure : public std::exception {
 public:
  QVStageFailure(std::string reason, Facts facts);
  const char* what() const noexcept override { return reason_.c_str(); }
  const std::string& reason() const { return reason_; }
  const Facts& facts() const { return facts_; }
  Facts& facts() { return facts_; }

 private:
  std::string reason_;
  Facts facts_;
};

[[noreturn]] void QVFail(const std::string& code, Facts facts = Facts::object());

// The program's failure scope: runs `mode` and answers 0 when it returns; any
// exception that leaves it, the engine's own or any other, is logged as one
// "terminal-error" line {code, facts, user_action} (code "native-exception" and
// facts {} for one that is not a QVStageFailure) and answers 1.
[[nodiscard]] int QVFailureScope(const std::function<void()>& mode);
void QVRequire(bool condition, const std::string& code);

// Compact JSON with sorted keys and every "/" written as "\/", the form of the log
// lines and of every JSON file the engine writes. Nothing when the value cannot be
// encoded (for instance a text that is not UTF-8).
[[nodiscard]] std::optional<std::string> QVEncodeJSON(const nlohmann::json& value);

// The log line itself, without its line feed; exposed so that its layout can be
// checked without capturing standard error.
[[nodiscard]] std::optional<std::string> QVLogLine(std::string_view event, const Facts& facts);
// Writes one line to standard error and flushes it; never fails.
void QVLog(std::string_view event, const Facts& facts = Facts::object());

double QVNow();
bool QVAuthorityAlive();
std::string QVPath(std::string path);

// The advice for a failure code; nothing (a missing code) gives the general advice.
const char* QVUserAction(const std::optional<std::string>& code);
extern const char* const kGeneralAdvice;

}  // namespace qv::engine
