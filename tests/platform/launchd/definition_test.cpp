/*
 * Tests for reading a launchd job definition from property-list bytes and for reading a launchd
 * target string. Each definition test builds an XML plist, or a binary one converted from XML with
 * libplist, and hands it to ParseDefinition. That call returns a variant holding either a
 * Definition or an error string, so each test first checks which alternative came back and only
 * then reads fields. The target table feeds strings to ParseTarget, which returns an optional, and
 * compares the uid, the optional label and the domain rebuilt as "gui/<uid>".
 */
#include "platform/launchd/definition.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <string>

namespace qv::launchd {
namespace {

// Wraps dict entries in a full XML plist with a dict root, so tests write only key/value pairs;
// for example, Plist(label) is a dict holding nothing but a Label.
std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
         "</dict></plist>\n";
}

// Shared ProgramArguments entry, an array of two strings that should come back as argv
// {"/usr/bin/sleep", "9"}.
const std::string kArgs = "<key>ProgramArguments</key><array><string>/usr/bin/sleep</string><string>9</string></array>";

TEST(LaunchdDefinition, ReadsEveryKeyItUses) {
  // Both Program and ProgramArguments are given here, and the checks expect executable() to come
  // from Program while argv() still comes from ProgramArguments.
  auto parsed = ParseDefinition(Plist(
      "<key>Label</key><string>com.example.job</string>" + kArgs +
      "<key>Program</key><string>/bin/true</string>"
      "<key>RunAtLoad</key><true/><key>KeepAlive</key><false/>"
      "<key>StandardOutPath</key><string>/tmp/o</string><key>StandardErrorPath</key><string>/tmp/e</string>"
      "<key>EnvironmentVariables</key><dict><key>A</key><string>1</string><key>B</key><string></string></dict>"
      "<key>WorkingDirectory</key><string>/w</string><key>ExitTimeOut</key><integer>7</integer>"
      "<key>ThrottleInterval</key><integer>0</integer><key>AbandonProcessGroup</key><true/>"
      "<key>LimitLoadToSessionType</key><string>Aqua</string><key>ProcessType</key><string>Background</string>"));
  // The streamed message is evaluated only when the assertion fails, so std::get<std::string> runs
  // only when the error alternative is held; on failure the test stops before std::get<Definition>
  // below.
  ASSERT_TRUE(std::holds_alternative<Definition>(parsed)) << std::get<std::string>(parsed);
  const auto& d = std::get<Definition>(parsed);
  EXPECT_EQ(d.label, "com.example.job");
  EXPECT_EQ(d.executable(), "/bin/true");
  EXPECT_EQ(d.argv(), (std::vector<std::string>{"/usr/bin/sleep", "9"}));
  EXPECT_TRUE(d.runAtLoad);
  EXPECT_FALSE(d.keepAlive);
  EXPECT_EQ(d.standardOutPath, "/tmp/o");
  EXPECT_EQ(d.standardErrorPath, "/tmp/e");
  // An empty string value is kept as an entry, so B maps to "" rather than being dropped.
  EXPECT_EQ(d.environmentVariables, (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}}));
  EXPECT_EQ(d.workingDirectory, "/w");
  EXPECT_EQ(d.exitTimeOut, 7);
  // A ThrottleInterval of 0 is kept as given, not replaced by kDefaultThrottleInterval.
  EXPECT_EQ(d.throttleInterval, 0);
  EXPECT_TRUE(d.abandonProcessGroup);
  // A single string for LimitLoadToSessionType is read as a list of one element.
  EXPECT_EQ(d.limitLoadToSessionType, std::vector<std::string>{"Aqua"});
  EXPECT_EQ(d.processType, "Background");
}

TEST(LaunchdDefinition, DefaultsAndProgramOnly) {
  // With only Program, argv() is the one-element list {Program}, keys that are absent take their
  // named defaults, and keepAliveSuccessfulExit stays empty.
  auto parsed = ParseDefinition(Plist("<key>Label</key><string>x</string><key>Program</key><string>/bin/true</string>"));
  ASSERT_TRUE(std::holds_alternative<Definition>(parsed));
  const auto& d = std::get<Definition>(parsed);
  EXPECT_EQ(d.argv(), std::vector<std::string>{"/bin/true"});
  EXPECT_FALSE(d.runAtLoad);
  EXPECT_EQ(d.exitTimeOut, kDefaultExitTimeOut);
  EXPECT_EQ(d.throttleInterval, kDefaultThrottleInterval);
  EXPECT_FALSE(d.abandonProcessGroup);
  EXPECT_FALSE(d.keepAliveSuccessfulExit.has_value());
}

TEST(LaunchdDefinition, ReadsBinaryPropertyLists) {
  std::string xml = Plist("<key>Label</key><string>bin</string>" + kArgs + "<key>RunAtLoad</key><true/>");
  plist_t root = nullptr;
  // root starts as null, so the check below catches XML that libplist could not turn into a tree.
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
  ASSERT_NE(root, nullptr);
  char* bin = nullptr;
  uint32_t length = 0;
  // plist_to_bin allocates the output buffer; it is copied into a string and then released with
  // plist_to_bin_free.
  plist_to_bin(root, &bin, &length);
  plist_free(root);
  ASSERT_NE(bin, nullptr);
  std::string bytes(bin, length);
  plist_to_bin_free(bin);
  // Binary plists begin with the "bplist" marker, which shows the parser is really handed the
  // binary form and not XML.
  ASSERT_EQ(bytes.substr(0, 6), "bplist");
  auto parsed = ParseDefinition(bytes);
  ASSERT_TRUE(std::holds_alternative<Definition>(parsed));
  EXPECT_EQ(std::get<Definition>(parsed).label, "bin");
  EXPECT_TRUE(std::get<Definition>(parsed).runAtLoad);
}

// KeepAlive may be a boolean or a dict. A boolean sets keepAlive and leaves
// keepAliveSuccessfulExit empty, while a dict with SuccessfulExit sets keepAlive to false and the
// optional to that value.
TEST(LaunchdDefinition, KeepAliveForms) {
  struct Case {
    std::string value;
    bool keepAlive;
    std::optional<bool> successfulExit;
  } cases[] = {
      {"<true/>", true, std::nullopt},
      {"<false/>", false, std::nullopt},
      {"<dict><key>SuccessfulExit</key><false/></dict>", false, false},
      {"<dict><key>SuccessfulExit</key><true/></dict>", false, true},
  };
  for (const auto& c : cases) {
    auto parsed = ParseDefinition(Plist("<key>Label</key><string>x</string>" + kArgs + "<key>KeepAlive</key>" + c.value));
    ASSERT_TRUE(std::holds_alternative<Definition>(parsed)) << c.value;
    EXPECT_EQ(std::get<Definition>(parsed).keepAlive, c.keepAlive) << c.value;
    EXPECT_EQ(std::get<Definition>(parsed).keepAliveSuccessfulExit, c.successfulExit) << c.value;
  }
}

TEST(LaunchdDefinition, RefusesWhatCannotBeRun) {
  // Every entry below must yield the error alternative: non-plist bytes, a non-dict root, a Label
  // that is missing, empty, not a string or holds a slash, nothing to run or an empty program or
  // argument, wrong types for known keys, ExitTimeOut of -1 or 100000, negative ThrottleInterval,
  // and environment entries with a non-string value or an '=' in the name.
  const std::string label = "<key>Label</key><string>x</string>";
  const std::string refused[] = {
      "",
      "not a plist at all",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
      Plist(kArgs),                                             // no Label
      Plist("<key>Label</key><string></string>" + kArgs),      // empty Label
      Plist("<key>Label</key><string>a/b</string>" + kArgs),   // a slash would split targets
      Plist("<key>Label</key><integer>3</integer>" + kArgs),
      Plist(label),                                             // nothing to run
      Plist(label + "<key>ProgramArguments</key><array/>"),
      Plist(label + "<key>ProgramArguments</key><string>/bin/true</string>"),
      Plist(label + "<key>ProgramArguments</key><array><integer>1</integer></array>"),
      Plist(label + "<key>ProgramArguments</key><array><string></string></array>"),
      Plist(label + "<key>Program</key><string></string>"),
      Plist(label + kArgs + "<key>RunAtLoad</key><string>yes</string>"),
      Plist(label + kArgs + "<key>KeepAlive</key><string>yes</string>"),
      Plist(label + kArgs + "<key>ExitTimeOut</key><string>5</string>"),
      Plist(label + kArgs + "<key>ExitTimeOut</key><integer>-1</integer>"),
      Plist(label + kArgs + "<key>ExitTimeOut</key><integer>100000</integer>"),
      Plist(label + kArgs + "<key>ThrottleInterval</key><integer>-5</integer>"),
      Plist(label + kArgs + "<key>ThrottleInterval</key><true/>"),
      Plist(label + kArgs + "<key>AbandonProcessGroup</key><integer>1</integer>"),
      Plist(label + kArgs + "<key>EnvironmentVariables</key><array/>"),
      Plist(label + kArgs + "<key>EnvironmentVariables</key><dict><key>A</key><integer>1</integer></dict>"),
      Plist(label + kArgs + "<key>EnvironmentVariables</key><dict><key>A=B</key><string>1</string></dict>"),
      Plist(label + kArgs + "<key>StandardOutPath</key><true/>"),
      Plist(label + kArgs + "<key>WorkingDirectory</key><array/>"),
  };
  for (const auto& bytes : refused)
    EXPECT_TRUE(std::holds_alternative<std::string>(ParseDefinition(bytes))) << bytes;
}

TEST(LaunchdDefinition, RefusesGiantInputBeforeParsing) {
  // The pad string alone is kMaxDefinitionBytes long, so the whole input is over the limit by the
  // size of the surrounding XML, while the rest of it matches definitions accepted above.
  std::string giant = Plist("<key>Label</key><string>x</string>" + kArgs +
                            "<key>Pad</key><string>" + std::string(kMaxDefinitionBytes, 'a') + "</string>");
  EXPECT_TRUE(std::holds_alternative<std::string>(ParseDefinition(giant)));
}

// Only "gui/<uid>" and "gui/<uid>/<label>" are accepted. The uid must be plain decimal with no
// sign or leading zero and must fit, and 4294967295 is refused even though it fits in 32 bits; an
// empty label, a label with a slash, and other domains are refused.
TEST(LaunchdTarget, Table) {
  struct Case {
    const char* text;
    bool ok;
    uid_t uid;
    std::optional<std::string> label;
  } cases[] = {
      {"gui/61001", true, 61001, std::nullopt},
      {"gui/61001/com.example.job", true, 61001, "com.example.job"},
      {"gui/0", true, 0, std::nullopt},
      {"gui/", false, 0, std::nullopt},
      {"gui/61001/", false, 0, std::nullopt},
      {"gui/61001/a/b", false, 0, std::nullopt},
      {"gui/061001", false, 0, std::nullopt},
      {"gui/-1", false, 0, std::nullopt},
      {"gui/+5", false, 0, std::nullopt},
      {"gui/4294967295", false, 0, std::nullopt},
      {"gui/99999999999", false, 0, std::nullopt},
      {"gui/12x", false, 0, std::nullopt},
      {"system/com.example.job", false, 0, std::nullopt},
      {"user/61001", false, 0, std::nullopt},
      {"", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(t->uid, c.uid) << c.text;
    EXPECT_EQ(t->label, c.label) << c.text;
    // The domain is rebuilt from the parsed uid, so "gui/0" compares equal to "gui/" + "0".
    EXPECT_EQ(t->domain, "gui/" + std::to_string(c.uid)) << c.text;
  }
}

}  // namespace
}  // namespace qv::launchd
