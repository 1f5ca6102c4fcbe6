#include "engine/failure.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "engine/text.h"

namespace qv::engine {

double QVEnd = 0;
int QVAuthorityFD = -1;

const char* const kGeneralAdvice =
    "Conserva el registro completo de Apple Installer y ponte en contacto con el soporte de "
    "QV TALVERN.";

namespace {

// A failure's facts are there to be reported, and they often carry names that any
// user chose (a file in her plug-in folder): a text that is not UTF-8 must not
// make the failure's log line or error row unencodable, and with it lose the
// failure. Each byte that starts no valid sequence becomes U+FFFD, in keys and
// values at every depth.
Facts Reportable(Facts facts) {
  if (facts.is_string()) {
    const std::string& text = facts.get_ref<const std::string&>();
    if (!QVValidUTF8(text)) return QVUTF8Text(text);
    return facts;
  }
  if (facts.is_array()) {
    for (Facts& element : facts) element = Reportable(std::move(element));
    return facts;
  }
  if (facts.is_object()) {
    Facts out = Facts::object();
    for (auto& [key, value] : facts.items()) out[QVUTF8Text(key)] = Reportable(std::move(value));
    return out;
  }
  return facts;
}

}  // namespace

QVStageFailure::QVStageFailure(std::string reason, Facts facts)
    : reason_(std::move(reason)), facts_(facts.is_object() ? Reportable(std::move(facts)) : Facts::object()) {}

void QVFail(const std::string& code, Facts facts) { throw QVStageFailure(code, std::move(facts)); }

int QVFailureScope(const std::function<void()>& mode) {
  std::optional<std::string> reason;
  Facts facts = Facts::object();
  try {
    mode();
    return 0;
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

void QVRequire(bool condition, const std::string& code) {
  if (!condition) QVFail(code);
}

std::optional<std::string> QVEncodeJSON(const nlohmann::json& value) {
  std::string text;
  try {
    // Object keys are kept sorted by the library; strict UTF-8 refuses bad texts.
    text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // A slash can only stand inside a string of the encoded text, so escaping every
  // one of them leaves the structure alone.
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

std::optional<std::string> QVLogLine(std::string_view event, const Facts& facts) {
  nlohmann::json line = nlohmann::json::object();
  try {
    line["schema"] = 1;
    line["stage"] = std::string(event);
    line["monotonic"] = QVNow();
    line["pid"] = static_cast<long long>(::getpid());
    line["uid"] = static_cast<unsigned long long>(::geteuid());
    line["facts"] = facts.is_null() ? Facts::object() : facts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return QVEncodeJSON(line);
}

void QVLog(std::string_view event, const Facts& facts) {
  std::optional<std::string> line = QVLogLine(event, facts);
  if (!line) return;
  line->push_back('\n');
  // One write for the whole line, so lines of several processes never interleave
  // inside a line; errors on standard error are ignored by design.
  std::fflush(stderr);
  const char* p = line->data();
  std::size_t left = line->size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

double QVNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool QVAuthorityAlive() {
  if (QVAuthorityFD == -1) return true;
  char byte = 0;
  const ssize_t got = ::recv(QVAuthorityFD, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Root never writes unasked, so a waiting byte means the protocol broke; the end
  // of stream or any other error means root's end is gone.
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

std::string QVPath(std::string path) { return path; }

const char* QVUserAction(const std::optional<std::string>& code) {
  if (!code) return kGeneralAdvice;
  struct Row {
    std::string_view code;
    const char* advice;
  };
  static constexpr const char* kClose =
      "Guarda tu trabajo y cierra Photoshop y UXP Developer Tool normalmente antes de instalar.";
  static constexpr const char* kSession =
      "Mant\u00e9n iniciada la sesi\u00f3n de la persona que usar\u00e1 Photoshop. La contrase\u00f1a de "
      "otro administrador s\u00f3lo autoriza la instalaci\u00f3n.";
  static constexpr const char* kHost =
      "Comprueba que Photoshop compatible y los componentes oficiales de Adobe est\u00e9n disponibles. "
      "Conserva el registro completo antes de repetir.";
  static constexpr const char* kWorker =
      "No se pudo completar la tarea en tu sesi\u00f3n. Guarda el registro completo de Apple Installer; "
      "no limpies ni cambies permisos o pol\u00edticas de seguridad.";
  static constexpr const char* kNewer =
      "Usa una actualizaci\u00f3n compatible con la versi\u00f3n de QV TALVERN que ya tienes; se ha "
      "conservado la existente.";
  static constexpr Row kRows[] = {
      {"close-Photoshop-or-UDT-normally", kClose},
      {"interactive-session-required", kSession},
      {"console-user-account", kSession},
      {"worker-user", kSession},
      {"postinstall-context-changed", kSession},
      {"no-eligible-verified-host", kHost},
      {"no-compatible-trusted-UPIA", kHost},
      {"Aqua-worker-launch", kWorker},
      {"worker-exited-before-connect", kWorker},
      {"worker-connect-timeout", kWorker},
      {"newer-Adobe-plugin", kNewer},
      {"newer-installed-product", kNewer},
  };
  for (const Row& row : kRows) {
    if (row.code == *code) return row.advice;
  }
  return kGeneralAdvice;
}

}  // namespace qv::engine
