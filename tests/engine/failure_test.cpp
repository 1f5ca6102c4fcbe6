/*
 * Tests the engine's failure and logging layer. It covers the advice text chosen for each failure
 * code and the one-line JSON encoding of log records, with sorted keys and escaped slashes. It
 * covers the exception raised by QVRequire and QVFail, and QVFailureScope, which turns anything
 * thrown out of a mode into one terminal-error line and an exit status. It also checks how
 * QVAuthorityAlive judges the shared QVAuthorityFD channel, and that QVNow does not go backwards.
 * Every test that sets QVAuthorityFD puts it back to -1, so later tests start with no channel.
 */
#include "engine/failure.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/posix/scoped_fd.h"

namespace qv::engine {
namespace {

// Codes map to advice by exact match, and several codes share one text. An unknown, empty or
// absent code falls back to kGeneralAdvice. The loop checks only how each text starts; the last
// checks compare two full texts.
TEST(UserAction, AdviceTable) {
  struct Case {
    std::optional<std::string> code;
    std::string_view starts;
  };
  const Case cases[] = {
      {"close-Photoshop-or-UDT-normally", "Guarda tu trabajo y cierra Photoshop"},
      {"interactive-session-required", "Mant\u00e9n iniciada la sesi\u00f3n"},
      {"console-user-account", "Mant\u00e9n iniciada la sesi\u00f3n"},
      {"worker-user", "Mant\u00e9n iniciada la sesi\u00f3n"},
      {"postinstall-context-changed", "Mant\u00e9n iniciada la sesi\u00f3n"},
      {"no-eligible-verified-host", "Comprueba que Photoshop compatible"},
      {"no-compatible-trusted-UPIA", "Comprueba que Photoshop compatible"},
      {"Aqua-worker-launch", "No se pudo completar la tarea"},
      {"worker-exited-before-connect", "No se pudo completar la tarea"},
      {"worker-connect-timeout", "No se pudo completar la tarea"},
      {"newer-Adobe-plugin", "Usa una actualizaci\u00f3n compatible"},
      {"newer-installed-product", "Usa una actualizaci\u00f3n compatible"},
      {"plan-identity", kGeneralAdvice},
      {"", kGeneralAdvice},
      {std::nullopt, kGeneralAdvice},
      // Compared exactly: another case or a trailing space is another code.
      {"Worker-user", kGeneralAdvice},
      {"worker-user ", kGeneralAdvice},
  };
  for (const Case& c : cases) {
    // The streamed value names the failing row, with "(none)" for the absent code.
    EXPECT_TRUE(std::string_view(QVUserAction(c.code)).starts_with(c.starts)) << c.code.value_or("(none)");
  }
  // STREQ compares characters, so codes that share advice are shown to give the same words.
  EXPECT_STREQ(QVUserAction(std::string("worker-user")), QVUserAction(std::string("postinstall-context-changed")));
  EXPECT_STREQ(QVUserAction(std::string("newer-installed-product")), QVUserAction(std::string("newer-Adobe-plugin")));
  EXPECT_STREQ(QVUserAction(std::string("close-Photoshop-or-UDT-normally")),
               "Guarda tu trabajo y cierra Photoshop y UXP Developer Tool normalmente antes de instalar.");
  EXPECT_STREQ(QVUserAction(std::string("newer-Adobe-plugin")),
               "Usa una actualizaci\u00f3n compatible con la versi\u00f3n de QV TALVERN que ya tienes; se ha "
               "conservado la existente.");
}

// The line is made between two QVNow readings, so its monotonic time can be bounded on both sides.
TEST(Log, LineLayout) {
  const double before = QVNow();
  const std::optional<std::string> line =
      QVLogLine("stage-complete", Facts{{"path", "/a/b"}, {"text", "one\ntwo"}, {"n", 3}});
  const double after = QVNow();
  ASSERT_TRUE(line.has_value());
  // No raw newline or space may appear: the newline inside "text" is escaped, and the encoder puts
  // no spaces between tokens.
  EXPECT_EQ(line->find('\n'), std::string::npos);
  EXPECT_EQ(line->find(' '), std::string::npos);
  // The keys in byte order, and every slash escaped.
  const std::string expected_prefix = R"({"facts":{"n":3,"path":"\/a\/b","text":"one\ntwo"},"monotonic":)";
  EXPECT_EQ(line->substr(0, expected_prefix.size()), expected_prefix);
  // In byte order, pid, schema, stage and uid come after monotonic and close the line. pid and uid
  // are those of the running process, and uid is the effective one.
  const std::string tail = ",\"pid\":" + std::to_string(getpid()) + ",\"schema\":1,\"stage\":\"stage-complete\",\"uid\":" +
                           std::to_string(geteuid()) + "}";
  ASSERT_GE(line->size(), tail.size());
  EXPECT_EQ(line->substr(line->size() - tail.size()), tail);
  // Parsing the line back shows that the escapes undo: "\/" reads as "/" and "\n" as a newline.
  const nlohmann::json parsed = nlohmann::json::parse(*line);
  EXPECT_EQ(parsed["facts"]["path"], "/a/b");
  EXPECT_EQ(parsed["facts"]["text"], "one\ntwo");
  EXPECT_GE(parsed["monotonic"].get<double>(), before);
  EXPECT_LE(parsed["monotonic"].get<double>(), after);
}

// QVEncodeJSON answers nullopt instead of throwing. Nested objects are sorted too, null and true
// keep their literal form, and tab, quote and backslash get their standard JSON escapes.
TEST(Log, Encoding) {
  struct Case {
    nlohmann::json value;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {nlohmann::json::object(), "{}"},
      {nlohmann::json{{"b", 1}, {"a", {{"z", "//"}, {"y", nullptr}}}}, R"({"a":{"y":null,"z":"\/\/"},"b":1})"},
      {nlohmann::json{{"k/ey", nlohmann::json::array({"x/", 1.5, true})}}, R"({"k\/ey":["x\/",1.5,true]})"},
      {nlohmann::json{{"t", "tab\there \"q\" \\ back"}}, R"({"t":"tab\there \"q\" \\ back"})"},
      // A text that is not UTF-8 cannot be encoded: nothing, not a damaged line.
      {nlohmann::json{{"bad", std::string("\xff\xfe")}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(QVEncodeJSON(c.value), c.text) << c.value.dump();
  // A truncated byte sequence is refused as well, and QVLogLine passes the encoder's refusal on as
  // an empty result.
  EXPECT_FALSE(QVLogLine("x", Facts{{"bad", std::string("\xc3")}}).has_value());
  EXPECT_EQ(QVLogLine("x", Facts())->find(R"({"facts":{},)"), 0u) << "a missing facts object is logged as {}";
}

// QVLog writes each record it can encode to standard error as one line and drops one it cannot
// encode. Two calls therefore give exactly one newline.
TEST(Log, WritesOneLineToStandardError) {
  testing::internal::CaptureStderr();
  QVLog("native-command", Facts{{"tool", "/usr/sbin/lsof"}});
  QVLog("dropped", Facts{{"bad", std::string("\xff")}});
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find(R"({"facts":{"tool":"\/usr\/sbin\/lsof"},)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("stage":"native-command")"), std::string::npos);
}

// QVRequire throws only when its condition is false, carrying its reason and empty facts. The
// what() of a QVStageFailure is its reason.
TEST(Failure, RequireAndFail) {
  EXPECT_NO_THROW(QVRequire(true, "never"));
  try {
    QVRequire(false, "plan-identity");
    FAIL() << "no failure raised";
  } catch (const QVStageFailure& failure) {
    EXPECT_EQ(failure.reason(), "plan-identity");
    EXPECT_EQ(failure.facts(), Facts::object());
  }
  try {
    QVFail("file-open", Facts{{"errno", 2}});
  } catch (const QVStageFailure& failure) {
    EXPECT_STREQ(failure.what(), "file-open");
    EXPECT_EQ(failure.facts(), (Facts{{"errno", 2}}));
  }
}

// A failure's facts may name what a user chose; bytes that are not UTF-8 become
// U+FFFD, one per byte, so the failure's line is written. Other log lines stay
// strict (above).
TEST(Failure, FactsThatAreNotUTF8AreReportable) {
  // U+FFFD takes three bytes in UTF-8, so each stray byte grows from one byte to three in the
  // shown form.
  const std::string bad = "dir\xfe/bad\xff";
  const std::string shown = "dir\xEF\xBF\xBD/bad\xEF\xBF\xBD";
  // The failure is caught by value and returned, so it outlives the try block. nullopt would mean
  // QVFail returned without throwing.
  const std::optional<QVStageFailure> failure = [&]() -> std::optional<QVStageFailure> {
    try {
      QVFail("uxp-symlink", Facts{{"path", bad},
                                  {"deep", {{"list", nlohmann::json::array({std::string("\xc3"), 1, "ok\xc3\xa9"})}}},
                                  {std::string("key\x80"), true}});
    } catch (const QVStageFailure& raised) {
      return raised;
    }
    return std::nullopt;
  }();
  ASSERT_TRUE(failure.has_value());
  // Replacement reaches into nested arrays and into object keys, while valid multibyte text is
  // kept as it was.
  EXPECT_EQ(failure->facts(),
            (Facts{{"path", shown},
                   {"deep", {{"list", nlohmann::json::array({"\xEF\xBF\xBD", 1, "ok\xc3\xa9"})}}},
                   {"key\xEF\xBF\xBD", true}}));
  // Once the facts are valid UTF-8, the terminal-error line can be encoded, and its slash is still
  // escaped.
  const std::optional<std::string> line =
      QVLogLine("terminal-error", Facts{{"code", failure->reason()}, {"facts", failure->facts()}});
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("\"path\":\"dir\xEF\xBF\xBD\\/bad\xEF\xBF\xBD\""), std::string::npos) << *line;
}

// Whatever leaves a mode ends the program with one "terminal-error" line; a failure
// that is not the engine's own carries "native-exception", facts {} and the
// general advice.
TEST(Failure, ScopeOfTheProgram) {
  const struct {
    const char* name;
    std::function<void()> mode;
    int status;
    std::optional<std::string> code;
    Facts facts;
  } cases[] = {
      {"returns", [] {}, 0, std::nullopt, {}},
      {"engine failure", [] { QVFail("usage"); }, 1, "usage", Facts::object()},
      {"engine failure with facts", [] { QVFail("file-open", Facts{{"errno", 2}}); }, 1, "file-open",
       Facts{{"errno", 2}}},
      {"a parsed value of an unexpected type",
       [] { (void)nlohmann::json::parse("{\"home\":5}")["home"].get<std::string>(); }, 1, "native-exception",
       Facts::object()},
      {"a standard exception", [] { throw std::runtime_error("x"); }, 1, "native-exception", Facts::object()},
      {"something that is no exception", [] { throw 7; }, 1, "native-exception", Facts::object()},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    // QVFailureScope runs the mode. It returns 0 when the mode returns and 1 when anything at all
    // is thrown, and only in that case writes a line to standard error.
    const int status = QVFailureScope(c.mode);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.name;
    // A mode that returns normally leaves standard error empty.
    if (!c.code) {
      EXPECT_EQ(out, "") << c.name;
      continue;
    }
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name << ": " << out;
    const nlohmann::json line = nlohmann::json::parse(out);
    EXPECT_EQ(line["stage"], "terminal-error") << c.name;
    // The terminal facts hold the code, the failure's own facts, and the advice QVUserAction gives
    // for that code.
    EXPECT_EQ(line["facts"], (Facts{{"code", *c.code}, {"facts", c.facts}, {"user_action", QVUserAction(c.code)}}))
        << c.name;
    if (*c.code == "native-exception") {
      EXPECT_EQ(line["facts"]["user_action"], QVUserAction(std::nullopt)) << c.name << ": the general advice";
    }
  }
}

// With QVAuthorityFD at -1 there is no channel, and that counts as alive. With a channel, only a
// socket that has nothing to read and an open peer counts as alive. A waiting byte, end of file or
// a number that is no descriptor each count as lost.
TEST(Authority, PeekDecides) {
  EXPECT_EQ(QVAuthorityFD, -1);
  EXPECT_TRUE(QVAuthorityAlive()) << "the root stages hold no channel";
  enum class Then { kNothing, kByteWaiting, kPeerClosed };
  struct Case {
    Then then;
    bool alive;
  };
  for (const Case c : {Case{Then::kNothing, true}, Case{Then::kByteWaiting, false}, Case{Then::kPeerClosed, false}}) {
    int pair[2];
    // Each row gets a fresh socket pair. ScopedFD closes both ends when the iteration ends, after
    // QVAuthorityFD has been reset.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    platform::ScopedFD mine(pair[0]);
    platform::ScopedFD root(pair[1]);
    if (c.then == Then::kByteWaiting) {
      ASSERT_EQ(write(root.get(), "x", 1), 1);
    }
    // Closing root's end makes a peek on mine see end of file.
    if (c.then == Then::kPeerClosed) root.reset();
    QVAuthorityFD = mine.get();
    EXPECT_EQ(QVAuthorityAlive(), c.alive) << static_cast<int>(c.then);
    QVAuthorityFD = -1;
  }
  QVAuthorityFD = 12345;  // not a descriptor: root's end cannot be reached
  EXPECT_FALSE(QVAuthorityAlive());
  QVAuthorityFD = -1;
}

// QVPath hands back an absolute literal path unchanged. QVNow is positive and does not decrease
// between two calls.
TEST(Clock, PathAndNow) {
  EXPECT_EQ(QVPath("/Library/LaunchAgents/x.plist"), "/Library/LaunchAgents/x.plist");
  const double a = QVNow();
  const double b = QVNow();
  EXPECT_GT(a, 0);
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace qv::engine
