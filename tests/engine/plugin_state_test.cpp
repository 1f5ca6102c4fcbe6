// The user's plug-in state over real folders and registries in a user's home, read
// by root and by the user, and the restore of the plug-in folder in both modes.
#include "engine/plugin_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "engine/files.h"
#include "tests/engine/support.h"

namespace qv::engine {
namespace {

using test::FreshRoot;
using test::kUser;
using test::MakeDir;
using test::MakeFile;
using test::Reason;

#ifdef QV_ENGINE_PAYLOAD

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs as the user (effective ids only, so that the test gets root back).
class AsUser {
 public:
  // The group is changed before the user because a process whose effective user is no longer root
  // may not set its effective group. The destructor undoes them in reverse order so that root can
  // set the group back to 0.
  AsUser() {
    EXPECT_EQ(setegid(kUser), 0);
    EXPECT_EQ(seteuid(kUser), 0);
  }
  ~AsUser() {
    EXPECT_EQ(seteuid(0), 0);
    EXPECT_EQ(setegid(0), 0);
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
};

// Each test gets a fresh root holding a user-owned home, the folder chain down to the plug-in
// folders, and a root-owned packaged copy under assets_. It also gets a plan naming the plug-in id
// and the packaged file listing.
class PluginState : public ::testing::Test {
 protected:
  // The order matters: the passwd entry must exist before any call that looks up kUser's home. The
  // plan must be filled before MakeAssets, because CopyPlugin iterates its listing.
  void SetUp() override {
    root_ = FreshRoot();
    MakeDir(root_ + "/Users", 0755);
    home_ = root_ + "/Users/tester";
    MakeDir(home_, 0755, kUser, kUser);
    // The user's password entry, in this test's mount namespace only.
    const std::string passwd = root_ + "/passwd";
    // The host's entries are kept and one more is appended: user tester, whose home field is
    // home_, so a lookup of that user gives this test's home.
    MakeFile(passwd, ReadAll("/etc/passwd") + "tester:x:2100:2100::" + home_ + ":/bin/sh\n");
    // A bind mount over /etc/passwd, undone in TearDown, so that the code under test reads the
    // appended entry through the ordinary path.
    ASSERT_EQ(mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    plan_ = {{"plugin_id", "Test-9wq2kd"},
             {"packaged_files", nlohmann::json::parse(ReadAll(QV_ENGINE_PAYLOAD_LISTING))}};
    // The listing must have the exact size the payload ships. The case tables below then act on a
    // known set of files.
    ASSERT_EQ(plan_["packaged_files"].size(), 34u);
    // Each ancestor is listed before its children because MakeDir makes one level at a time. Every
    // level is user-owned with mode 0755, the state the tests later break on purpose, for example
    // by making External 0777.
    for (const char* folder : {"/Library", "/Library/Application Support", "/Library/Application Support/Adobe",
                               "/Library/Application Support/Adobe/UXP",
                               "/Library/Application Support/Adobe/UXP/PluginsInfo",
                               "/Library/Application Support/Adobe/UXP/PluginsInfo/v1",
                               "/Library/Application Support/Adobe/UXP/Plugins",
                               "/Library/Application Support/Adobe/UXP/Plugins/External"}) {
      MakeDir(home_ + folder, 0755, kUser, kUser);
    }
    MakeAssets();
  }
  // The observers, the authority descriptor and the deadline are globals. Resetting them here
  // keeps one test's hooks, socket or expired deadline from reaching the next test.
  void TearDown() override {
    QVSetRestoreObserverForTesting(nullptr);
    QVSetIntactObserverForTesting(nullptr);
    QVAuthorityFD = -1;
    QVEnd = 0;
    umount("/etc/passwd");
  }

  // <assets>/uxp: the packaged files, root-owned as in a package.
  void MakeAssets() {
    assets_ = root_ + "/assets";
    MakeDir(assets_, 0755);
    CopyPlugin(assets_ + "/uxp", 0);
  }

  // For each key of the packaged listing (the digest value is not used here), the missing parent
  // folders are made one level at a time with the given owner, and then the file is copied from
  // QV_ENGINE_PLUGIN_FILES. For example, a key "icons/a.png" creates to + "/icons" once and then
  // writes the file, both with mode 0644 or 0755 as shown.
  void CopyPlugin(const std::string& to, uid_t owner) {
    MakeDir(to, 0755, owner, owner);
    for (const auto& [relative, digest] : plan_["packaged_files"].items()) {
      const std::filesystem::path target = to + "/" + relative;
      std::string folder = to;
      for (const auto& part : std::filesystem::path(relative).parent_path()) {
        folder.push_back('/');
        folder.append(part.string());
        if (!std::filesystem::exists(folder)) MakeDir(folder, 0755, owner, owner);
      }
      MakeFile(target, ReadAll(std::string(QV_ENGINE_PLUGIN_FILES) + "/" + relative), 0644, owner, owner);
    }
  }

  std::string Target() const { return QVUXPTarget(home_); }
  // Puts a user-owned copy of the packaged files at the target. Together with a matching enabled
  // record, this is the setup that reads as current-intact.
  void InstallFolder() { CopyPlugin(Target(), kUser); }

  // Builds one registry record for this plug-in. An empty path becomes the default folder of the
  // given version text. For example, "1.0.96" gives "$localPlugins/External/Test-9wq2kd_1.0.96". A
  // padded version such as "01.0.096" therefore gets a path spelled with the padding unless one is
  // passed.
  static nlohmann::json Record(const std::string& version, const std::string& path = "",
                               const std::string& status = "enabled", const std::string& type = "uxp") {
    return {{"pluginId", "Test-9wq2kd"},
            {"versionString", version},
            {"path", path.empty() ? "$localPlugins/External/Test-9wq2kd_" + version : path},
            {"type", type},
            {"status", status}};
  }
  // Written user-owned and 0644. RegistryAndContextFailures shows that a registry writable by
  // others is refused.
  void WriteRegistry(const nlohmann::json& registry) {
    MakeFile(QVUXPRegistry(home_), registry.dump(), 0644, kUser, kUser);
  }
  // A brace list of one record is that record, not an array of it.
  void WriteRecords(const nlohmann::json& records) {
    WriteRegistry({{"plugins", records.is_object() ? nlohmann::json::array({records}) : records}});
  }

  // The state as root reads it and as the user reads it; both must agree.
  std::string StateOf(std::string* version = nullptr) {
    std::string asRoot;
    std::string asUser;
    nlohmann::json rootState;
    // Reason runs the call and gives the failure's reason, or "(none)" when nothing is raised.
    // That is why a failure and a state can be returned as one string below.
    const std::string rootReason = Reason([&] { rootState = QVAdobeStateForUser(plan_, home_, kUser); });
    {
      // The scope ends before the return, so root's effective ids come back even when the
      // comparison fails.
      AsUser user;
      nlohmann::json userState;
      const std::string userReason = Reason([&] { userState = QVAdobeState(plan_, home_); });
      EXPECT_EQ(rootReason, userReason);
      EXPECT_EQ(rootState, userState);
    }
    // A failure short-circuits, so the version is left untouched. The intact flag is only checked
    // on states.
    if (rootReason != "(none)") return rootReason;
    if (version != nullptr) *version = rootState.value("version", "");
    const bool intact = rootState["intact"].get<bool>();
    const std::string state = rootState["state"].get<std::string>();
    // The intact flag must be true for exactly the two intact states and false for every other
    // state.
    EXPECT_EQ(intact, state == "current-intact" || state == "orphan-intact") << state;
    return state;
  }

  std::string root_;
  std::string home_;
  std::string assets_;
  nlohmann::json plan_;
};

// Each case sets up a registry (or none) and a folder variant, then expects both the state and the
// reported version. The version is empty except where a current or previous record is chosen.
TEST_F(PluginState, StatesFromRegistryAndFolder) {
  const std::string uxpRoot = "/Library/Application Support/Adobe/UXP";
  struct Case {
    const char* name;
    nlohmann::json records;  // null: no registry file
    enum { kNone, kIntact, kExtraFile, kMissingFile, kChangedFile } folder;
    const char* state;
    const char* version;
  };
  // A spelling of the target path with "/." and "//" in it. The "current-intact" outcome shows
  // that a record path is matched after such parts are dropped.
  const std::string absolute = home_ + "/." + uxpRoot + "//Plugins/./External/Test-9wq2kd_1.0.96";
  const Case cases[] = {
      {"nothing", nullptr, Case::kNone, "absent", ""},
      {"orphan intact", nullptr, Case::kIntact, "orphan-intact", ""},
      {"orphan extra file", nullptr, Case::kExtraFile, "orphan-unknown", ""},
      {"empty registry, folder missing a file", nlohmann::json::array(), Case::kMissingFile, "orphan-unknown", ""},
      {"current intact", {Record("1.0.96")}, Case::kIntact, "current-intact", "1.0.96"},
      {"current changed file", {Record("1.0.96")}, Case::kChangedFile, "current-code-repair", "1.0.96"},
      {"current without folder", {Record("1.0.96")}, Case::kNone, "current-code-repair", "1.0.96"},
      {"current disabled", {Record("1.0.96", "", "disabled")}, Case::kIntact, "registration-required", ""},
      {"previous", {Record("1.0.90"), Record("1.0.95")}, Case::kIntact, "previous", "1.0.95"},
      {"newer", {Record("1.0.97")}, Case::kIntact, "newer-Adobe-plugin", ""},
      {"newer and current", {Record("1.0.97"), Record("1.0.96")}, Case::kIntact, "current-intact", "1.0.96"},
      {"newer and current, damaged", {Record("1.0.96"), Record("1.0.97")}, Case::kExtraFile, "current-code-repair",
       "1.0.96"},
      {"two-part version", {Record("1.0")}, Case::kIntact, "registration-required", ""},
      {"non-digit version", {Record("1.0.9a")}, Case::kIntact, "registration-required", ""},
      {"eight-digit part", {Record("12345678.0.96")}, Case::kIntact, "registration-required", ""},
      {"padded version", {Record("01.0.096", "$localPlugins/External/Test-9wq2kd_1.0.96")}, Case::kIntact,
       "current-intact", "1.0.96"},
      {"path of the padded text", {Record("01.0.096")}, Case::kIntact, "registration-required", ""},
      {"absolute path with /./ and //", {Record("1.0.96", absolute)}, Case::kIntact, "current-intact", "1.0.96"},
      {"absolute path of another folder", {Record("1.0.96", home_ + uxpRoot + "/Plugins/External/Other_1.0.96")},
       Case::kIntact, "registration-required", ""},
      {"relative path", {Record("1.0.96", "Plugins/External/Test-9wq2kd_1.0.96")}, Case::kIntact,
       "registration-required", ""},
      {"type not uxp", {Record("1.0.96", "", "enabled", "cep")}, Case::kIntact,
       "registration-required", ""},
      {"other plug-ins only", {{{"pluginId", "other"}, {"versionString", "1.0.96"}}, 7, "text"}, Case::kIntact,
       "orphan-intact", ""},
  };
  // The registry and the folder are removed at the start of each case so that nothing from the
  // previous case is left over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Target());
    std::filesystem::remove(QVUXPRegistry(home_));
    if (!c.records.is_null()) WriteRecords(c.records);
    if (c.folder != Case::kNone) InstallFolder();
    // An unlisted file in a subfolder turns an otherwise complete copy into extra content:
    // orphan-unknown without a record, current-code-repair with one.
    if (c.folder == Case::kExtraFile) MakeFile(Target() + "/icons/.extra", "x", 0644, kUser, kUser);
    // A listed file is removed, so the folder is short by one file.
    if (c.folder == Case::kMissingFile) std::filesystem::remove(Target() + "/README.txt");
    // Same name, owner and mode but different bytes, so only the content differs.
    if (c.folder == Case::kChangedFile) MakeFile(Target() + "/README.txt", "changed", 0644, kUser, kUser);
    std::string version;
    EXPECT_EQ(StateOf(&version), c.state);
    EXPECT_EQ(version, c.version);
  }
}

TEST_F(PluginState, FolderFaultsEndTheRead) {
  WriteRecords({Record("1.0.96")});
  InstallFolder();
  // A relative link inside a subfolder. Any link ends the read with uxp-symlink rather than being
  // followed or counted as a file.
  ASSERT_EQ(symlink("README.txt", (Target() + "/icons/link").c_str()), 0);
  EXPECT_EQ(StateOf(), "uxp-symlink");
  std::filesystem::remove(Target() + "/icons/link");
  EXPECT_EQ(StateOf(), "current-intact");

  // A file of the right content but another owner is no file of the user's.
  ASSERT_EQ(chown((Target() + "/README.txt").c_str(), 0, 0), 0);
  EXPECT_EQ(StateOf(), "file-permissions");
  ASSERT_EQ(chown((Target() + "/README.txt").c_str(), kUser, kUser), 0);

  // A FIFO among the files is neither a folder nor a file: not intact, and no stall.
  ASSERT_EQ(mkfifo((Target() + "/icons/fifo").c_str(), 0644), 0);
  // The FIFO is given the user's ownership, so that only its file type, and not its owner, is what
  // differs.
  ASSERT_EQ(lchown((Target() + "/icons/fifo").c_str(), kUser, kUser), 0);
  EXPECT_EQ(StateOf(), "current-code-repair");
  std::filesystem::remove(Target() + "/icons/fifo");

  // A folder that others may write to.
  ASSERT_EQ(chmod(QVUXPExternal(home_).c_str(), 0777), 0);
  EXPECT_EQ(StateOf(), "uxp-root-permissions");
  ASSERT_EQ(chmod(QVUXPExternal(home_).c_str(), 0755), 0);

  // The walk stops at the run's deadline.
  QVEnd = QVNow() - 1;
  EXPECT_EQ(Reason([&] { (void)QVAdobeStateForUser(plan_, home_, kUser); }), "command-deadline");
}

// A link anywhere in the folder ends the read, whatever else differs and wherever
// it sorts.
TEST_F(PluginState, LinkAnywhereWhateverElseDiffers) {
  WriteRecords({Record("1.0.96")});
  const struct {
    const char* name;
    std::function<void(const std::string& target)> damage;
  } cases[] = {
      {"unlisted file sorting first", [](const std::string& t) { MakeFile(t + "/!first", "x", 0644, kUser, kUser); }},
      {"changed file", [](const std::string& t) { MakeFile(t + "/README.txt", "changed", 0644, kUser, kUser); }},
      {"missing file", [](const std::string& t) { std::filesystem::remove(t + "/README.txt"); }},
      {"a FIFO sorting first", [](const std::string& t) {
         ASSERT_EQ(mkfifo((t + "/!fifo").c_str(), 0644), 0);
         ASSERT_EQ(lchown((t + "/!fifo").c_str(), kUser, kUser), 0);
       }},
  };
  // Each kind of damage is checked alone first, to prove that it yields current-code-repair. A
  // link is then added under "zz", which sorts after the other names, so the link must still win
  // when the walk meets it last.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Target());
    InstallFolder();
    c.damage(Target());
    EXPECT_EQ(StateOf(), "current-code-repair") << "the damage alone";
    MakeDir(Target() + "/zz", 0755, kUser, kUser);
    ASSERT_EQ(symlink("../README.txt", (Target() + "/zz/link").c_str()), 0);
    // The link is owned by the user, so that ownership cannot be the reason for the refusal.
    ASSERT_EQ(lchown((Target() + "/zz/link").c_str(), kUser, kUser), 0);
    EXPECT_EQ(StateOf(), "uxp-symlink");
  }
}

// A folder swapped for a link while the tree is read is not followed: the folders
// below it are opened from the descriptor of the folder that was judged.
TEST_F(PluginState, FolderSwappedForALinkDuringTheRead) {
  WriteRecords({Record("1.0.96")});
  InstallFolder();
  // Empty unlisted folders: the expected current-intact shows that they do not count as extra
  // content.
  MakeDir(Target() + "/a", 0755, kUser, kUser);
  MakeDir(Target() + "/a/b", 0755, kUser, kUser);
  // A root-only copy of the same shape, whose "b" holds a link to "/". If root ever followed the
  // swapped link, it would open private/b.
  MakeDir(root_ + "/private", 0700);
  MakeDir(root_ + "/private/b", 0700);
  ASSERT_EQ(symlink("/", (root_ + "/private/b/root-link").c_str()), 0);
  int swaps = 0;
  // The observer is told each relative folder as it is judged. On the first report of "a" only, it
  // moves the real folder away and puts a link to the private folder in its place.
  QVSetIntactObserverForTesting([&](const std::string& relative) {
    if (relative != "a" || swaps++ != 0) return;
    ASSERT_EQ(rename((Target() + "/a").c_str(), (root_ + "/a-moved").c_str()), 0);
    ASSERT_EQ(symlink((root_ + "/private").c_str(), (Target() + "/a").c_str()), 0);
  });
  // Counts opens of private/b, so the test can check that root never listed it.
  test::OpenWatch watch(root_ + "/private/b");
  nlohmann::json state;
  const std::string reason = Reason([&] { state = QVAdobeStateForUser(plan_, home_, kUser); });
  QVSetIntactObserverForTesting(nullptr);
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(watch.Opens(), 0) << "root listed a folder outside the user's tree";
  EXPECT_EQ(reason, "(none)") << "the tree as it was judged holds no link";
  EXPECT_EQ(state.value("state", ""), "current-intact");
}

// The user exchanges her External folder with her link to a root-only folder, again
// and again, while root reads her state: root never opens that folder, whichever
// side of an exchange each read meets.
TEST_F(PluginState, AncestorExchangedWithALinkWhileRootReads) {
  WriteRecords({Record("1.0.96")});
  InstallFolder();
  const std::string hidden = root_ + "/private";
  // The hidden folder holds a folder named like the target, so a walk through the link would reach
  // a same-named folder that root alone may read.
  const std::string hiddenTarget = hidden + "/" + std::filesystem::path(Target()).filename().string();
  MakeDir(hidden, 0700);
  MakeDir(hiddenTarget, 0700);
  const std::string external = QVUXPExternal(home_);
  const std::string link = external + "-link";
  // The link sits beside External and is owned by the user, as a user could make it.
  ASSERT_EQ(symlink(hidden.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), kUser, kUser), 0);

  // The user's exchanges and root's reads on processors of their own where there
  // are two or more, so that the two really run side by side on a busy machine.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t userCPU;
  cpu_set_t rootCPUs = allowed;
  CPU_ZERO(&userCPU);
  const bool split = CPU_COUNT(&allowed) >= 2;
  // The first allowed processor goes to the user's thread and is taken out of root's set. With a
  // single processor, both keep the full set.
  for (int cpu = 0; split && cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &userCPU);
      CPU_CLR(cpu, &rootCPUs);
      break;
    }
  }
  if (split) {
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof rootCPUs, &rootCPUs), 0);
  }

  test::OpenWatch watch(hiddenTarget);
  std::atomic<long> exchanges{0};
  // A jthread: whatever ends the test, the exchanges stop and the thread is joined.
  std::jthread user([&](const std::stop_token& stop) {
    if (split) {
      EXPECT_EQ(pthread_setaffinity_np(pthread_self(), sizeof userCPU, &userCPU), 0);
    }
    while (!stop.stop_requested()) {
      if (syscall(SYS_renameat2, AT_FDCWD, external.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) {
        ++exchanges;
      }
    }
  });
  // Enough reads that both sides of the exchange were met many times, within a
  // bound; the outcomes show that they were: a read whose walk met the link is
  // refused at the folder, and one whose walk passed but met the link later, in
  // the walk of one of the files, is refused there. The moment between a walk and
  // the folder's open is short: on a busy machine one read in a few hundred met
  // an exchange there when the folder was opened by its path.
  std::map<std::string, int> outcomes;
  int reads = 0;
  // Both refusals must have been met at least 25 times each before the loop may stop early.
  const auto metBoth = [&] {
    return outcomes["uxp-root-permissions"] >= 25 && outcomes["unsafe-owned-path"] >= 25;
  };
  // At least 4000 reads and at most 20000. Past 4000, the loop stops once both refusals have been
  // met enough.
  while (reads < 20000 && (reads < 4000 || !metBoth())) {
    ++reads;
    ++outcomes[Reason([&] { (void)QVAdobeStateForUser(plan_, home_, kUser); })];
  }
  user.request_stop();
  user.join();
  // Root's thread gets back every processor it was allowed at the start.
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
  // An odd count of exchanges leaves External and the link swapped. One more exchange puts them
  // back before the final state is read.
  if (exchanges.load() % 2 != 0) {
    ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, external.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  }
  std::string seen;
  for (const auto& [reason, count] : outcomes) seen += reason + ": " + std::to_string(count) + "; ";
  EXPECT_GT(outcomes["uxp-root-permissions"], 0) << seen;
  EXPECT_GT(outcomes["unsafe-owned-path"], 0) << seen;
  EXPECT_EQ(watch.Opens(), 0) << "root opened a folder outside the user's tree; " << reads << " reads, " << seen;
  // With the exchanges over, the tree reads as it was set up.
  EXPECT_EQ(StateOf(), "current-intact");
}

TEST_F(PluginState, RegistryAndContextFailures) {
  const struct {
    const char* name;
    std::string registry;
    const char* reason;
  } cases[] = {
      {"plugins not an array", R"({"plugins": {}})", "adobe-registry-shape"},
      {"no plugins", R"({})", "adobe-registry-shape"},
      {"not JSON", "{", "invalid-json"},
      {"not an object", "[]", "invalid-json"},
  };
  // Each malformed registry is a user-owned file, so the shape or syntax alone decides the reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeFile(QVUXPRegistry(home_), c.registry, 0644, kUser, kUser);
    EXPECT_EQ(StateOf(), c.reason);
  }
  WriteRecords(nlohmann::json::array());
  // The registry is writable by others, and the expected outcome is unsafe-owned-path.
  ASSERT_EQ(chmod(QVUXPRegistry(home_).c_str(), 0666), 0);
  EXPECT_EQ(StateOf(), "unsafe-owned-path");

  // Root for root, a home that is not the user's, another user's state, an unknown user.
  EXPECT_EQ(Reason([&] { (void)QVAdobeStateForUser(plan_, home_, 0); }), "Adobe-user-context-required");
  // The home with a trailing slash is refused, even though it names the same folder.
  EXPECT_EQ(Reason([&] { (void)QVAdobeStateForUser(plan_, home_ + "/", kUser); }), "Adobe-user-context-required");
  EXPECT_EQ(Reason([&] { (void)QVAdobeStateForUser(plan_, home_, test::kOtherUser); }),
            "Adobe-user-context-required");
  // The user-facing call made as root, with no AsUser scope, is refused.
  EXPECT_EQ(Reason([&] { (void)QVAdobeState(plan_, home_); }), "Adobe-user-context-required");
  // The group is set before the user and restored after it, for the reason given at AsUser.
  ASSERT_EQ(setegid(test::kOtherUser), 0);
  ASSERT_EQ(seteuid(test::kOtherUser), 0);
  // The result is stored before root's ids are restored and compared only afterwards, so that a
  // failed assertion cannot return while still running as the other user.
  const std::string foreign = Reason([&] { (void)QVAdobeStateForUser(plan_, home_, kUser); });
  ASSERT_EQ(seteuid(0), 0);
  ASSERT_EQ(setegid(0), 0);
  EXPECT_EQ(foreign, "Adobe-user-context-required");
}

TEST_F(PluginState, CountersAreLogged) {
  // Six entries, of which four carry this plug-in's id, matching own_records. A bare number and a
  // record of another plug-in sit among them.
  WriteRecords({Record("1.0.96"), Record("1.0.97"), Record("1.0.95"), Record("1.0"), 3,
                {{"pluginId", "other"}, {"versionString", "1.0.96"}}});
  InstallFolder();
  testing::internal::CaptureStderr();
  const nlohmann::json state = QVAdobeStateForUser(plan_, home_, kUser);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(state["state"], "current-intact");
  // Only the first line written to stderr is parsed as JSON, the registry stage's log entry.
  const nlohmann::json line = nlohmann::json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(line["stage"], "adobe-target-registry");
  EXPECT_EQ(line["facts"], (nlohmann::json{{"own_records", 4},
                                           {"valid_current_records", 1},
                                           {"ignored_non_target_or_unusable_records", 2},
                                           {"newer_records", 1}}));
}

// Lists the entries of External whose names begin with ".qv-code-"; rfind at position 0 is a
// prefix test. These are the restore's staging folders.
std::vector<std::string> StagingFolders(const std::string& external) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(external)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".qv-code-", 0) == 0) names.push_back(entry.path().string());
  }
  return names;
}

// Gives an empty list when the backup folder does not exist yet, so tests can check that no backup
// was made.
std::vector<std::string> Backups(const std::string& home) {
  std::vector<std::string> names;
  const std::string folder = home + "/Library/Logs/QV TALVERN Installer/CodeBackups";
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().string());
  return names;
}

TEST_F(PluginState, RestoreReplacesADamagedFolderAndKeepsTheOldOne) {
  WriteRecords({Record("1.0.96")});
  InstallFolder();
  MakeFile(Target() + "/README.txt", "changed", 0644, kUser, kUser);
  MakeFile(Target() + "/extra.txt", "extra", 0644, kUser, kUser);
  // Root may not run the restore itself; only the user may.
  EXPECT_EQ(Reason([&] { QVRepairCode(plan_, assets_, home_); }), "Adobe-user-context-required");
  {
    AsUser user;
    EXPECT_EQ(Reason([&] { QVRepairCode(plan_, assets_, home_); }), "(none)");
  }
  EXPECT_EQ(StateOf(), "current-intact");
  EXPECT_TRUE(StagingFolders(QVUXPExternal(home_)).empty());
  const std::vector<std::string> backups = Backups(home_);
  ASSERT_EQ(backups.size(), 1u);
  // The backup keeps the damaged folder as it was, including a file the listing does not name.
  EXPECT_EQ(ReadAll(backups[0] + "/registered-code/README.txt"), "changed");
  EXPECT_EQ(ReadAll(backups[0] + "/registered-code/extra.txt"), "extra");
  struct stat st {};
  ASSERT_EQ(stat((Target() + "/README.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  // The restored files are the user's, with mode 0600, not the packaged 0644.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The folder is current now: nothing more to restore.
  AsUser user;
  // Once the folder is current and intact, a further repair is refused rather than redone.
  EXPECT_EQ(Reason([&] { QVRepairCode(plan_, assets_, home_); }), "code-repair-registration-required");
}

// Each case sets a registry, and optionally a folder with LICENSE.txt removed. It then runs the
// restore as the user in plain or orphan mode and expects a reason and the state afterwards.
TEST_F(PluginState, RestoreModes) {
  const struct {
    const char* name;
    nlohmann::json records;
    bool folder;
    bool orphan;
    const char* reason;
    const char* after;
  } cases[] = {
      {"orphan folder, plain restore", nullptr, true, false, "code-repair-registration-required", "orphan-unknown"},
      {"orphan folder, orphan restore", nullptr, true, true, "(none)", "orphan-intact"},
      {"no folder, orphan restore", nullptr, false, true, "code-repair-registration-required", "absent"},
      {"missing folder, plain restore", {Record("1.0.96")}, false, false, "(none)", "current-intact"},
      {"missing folder, orphan restore", {Record("1.0.96")}, false, true, "(none)", "current-intact"},
      {"previous, orphan restore", {Record("1.0.95")}, true, true, "code-repair-registration-required",
       "previous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Target());
    std::filesystem::remove(QVUXPRegistry(home_));
    if (!c.records.is_null()) WriteRecords(c.records);
    if (c.folder) {
      InstallFolder();
      // Removing a listed file makes the folder not intact, so there is something to restore.
      std::filesystem::remove(Target() + "/LICENSE.txt");
    }
    {
      AsUser user;
      EXPECT_EQ(Reason([&] { restoreCode(plan_, assets_, home_, c.orphan); }), c.reason);
    }
    EXPECT_EQ(StateOf(), c.after);
  }
}

TEST_F(PluginState, RegistryRewrittenBetweenReadsRenamesNothing) {
  WriteRecords({Record("1.0.96")});
  InstallFolder();
  MakeFile(Target() + "/README.txt", "changed", 0644, kUser, kUser);
  // Between the restore's reads, the registry is rewritten to mark the record disabled. The second
  // read then disagrees with the first.
  QVSetRestoreObserverForTesting([&](QVRestorePoint point) {
    if (point == QVRestorePoint::kBetweenReads) WriteRecords({Record("1.0.96", "", "disabled")});
  });
  {
    AsUser user;
    EXPECT_EQ(Reason([&] { QVRepairCode(plan_, assets_, home_); }), "code-repair-state-changed");
  }
  // The damaged folder is untouched and no backup is made, so nothing was renamed.
  EXPECT_EQ(ReadAll(Target() + "/README.txt"), "changed");
  EXPECT_TRUE(Backups(home_).empty());
  // The staging folder stays behind, filled.
  EXPECT_EQ(StagingFolders(QVUXPExternal(home_)).size(), 1u);
}

// Publishing fails (the staging folder vanished): the old folder comes back while
// root still holds the channel, and stays in the backup once root is gone.
TEST_F(PluginState, FailedPublishReturnsTheOldFolderOnlyWhileRootHolds) {
  for (const bool rootGone : {false, true}) {
    SCOPED_TRACE(rootGone ? "root gone" : "root holds");
    std::filesystem::remove_all(root_ + "/elsewhere");
    std::filesystem::remove_all(home_ + "/Library/Logs");
    std::filesystem::remove_all(Target());
    WriteRecords({Record("1.0.96")});
    InstallFolder();
    MakeFile(Target() + "/README.txt", "changed", 0644, kUser, kUser);
    // The restore holds pair[0] as its channel to root. Closing pair[1] stands for root having
    // gone.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    QVAuthorityFD = pair[0];
    QVSetRestoreObserverForTesting([&](QVRestorePoint point) {
      if (point != QVRestorePoint::kBeforePublish) return;
      const std::vector<std::string> staging = StagingFolders(QVUXPExternal(home_));
      ASSERT_EQ(staging.size(), 1u);
      // Root moves it away: the user may not write to the test's folder.
      ASSERT_EQ(seteuid(0), 0);
      const int moved = rename(staging[0].c_str(), (root_ + "/elsewhere").c_str());
      ASSERT_EQ(seteuid(kUser), 0);
      ASSERT_EQ(moved, 0);
      if (rootGone) close(pair[1]);
    });
    {
      AsUser user;
      testing::internal::CaptureStderr();
      EXPECT_EQ(Reason([&] { QVRepairCode(plan_, assets_, home_); }), "code-publish");
      const std::string log = testing::internal::GetCapturedStderr();
      // The log reports the old folder as returned only when root still holds the channel.
      EXPECT_EQ(log.find("code-backup-returned") != std::string::npos, !rootGone) << log;
    }
    const std::vector<std::string> backups = Backups(home_);
    ASSERT_EQ(backups.size(), 1u);
    if (rootGone) {
      EXPECT_FALSE(std::filesystem::exists(Target()));
      EXPECT_EQ(ReadAll(backups[0] + "/registered-code/README.txt"), "changed");
    } else {
      EXPECT_EQ(ReadAll(Target() + "/README.txt"), "changed");
      // The old folder went back to the target, so the backup no longer holds registered-code.
      EXPECT_FALSE(std::filesystem::exists(backups[0] + "/registered-code"));
      close(pair[1]);
    }
    close(pair[0]);
    QVAuthorityFD = -1;
  }
}

TEST_F(PluginState, RestoreFailuresBeforeAnyRename) {
  WriteRecords({Record("1.0.96")});
  InstallFolder();
  MakeFile(Target() + "/README.txt", "changed", 0644, kUser, kUser);

  // Root already gone: not even the staging folder is made.
  int pair[2];
  // The peer is closed before the call, so the restore finds root already gone.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  close(pair[1]);
  QVAuthorityFD = pair[0];
  {
    AsUser user;
    EXPECT_EQ(Reason([&] { QVRepairCode(plan_, assets_, home_); }), "root-authority-disconnected");
  }
  close(pair[0]);
  QVAuthorityFD = -1;
  EXPECT_TRUE(StagingFolders(QVUXPExternal(home_)).empty());

  // The staging folder cannot be made in a folder the user may not write to.
  ASSERT_EQ(chmod(QVUXPExternal(home_).c_str(), 0555), 0);
  {
    AsUser user;
    EXPECT_EQ(Reason([&] { QVRepairCode(plan_, assets_, home_); }), "code-stage-create");
  }
  ASSERT_EQ(chmod(QVUXPExternal(home_).c_str(), 0755), 0);

  // A packaged file that is not what the plan lists.
  MakeFile(assets_ + "/uxp/README.txt", "tampered", 0644);
  {
    AsUser user;
    EXPECT_EQ(Reason([&] { QVRepairCode(plan_, assets_, home_); }), "code-repair-source");
  }
  // After each of these failures, the damaged file is unchanged and there are no backups.
  EXPECT_EQ(ReadAll(Target() + "/README.txt"), "changed");
  EXPECT_TRUE(Backups(home_).empty());
}

#endif  // QV_ENGINE_PAYLOAD

// The table includes texts that are not strings (1 and null) next to strings that are malformed in
// various ways.
TEST(PluginVersion, Parses) {
  const struct {
    nlohmann::json text;
    std::optional<QVVersionNumbers> numbers;
  } cases[] = {
      {"1.0.96", QVVersionNumbers{1, 0, 96}},
      {"01.0.096", QVVersionNumbers{1, 0, 96}},
      {"9999999.0.0", QVVersionNumbers{9999999, 0, 0}},
      {"12345678.0.0", std::nullopt},
      {"1.0", std::nullopt},
      {"1.0.96.1", std::nullopt},
      {"1..96", std::nullopt},
      {"1.0.9a", std::nullopt},
      {"+1.0.96", std::nullopt},
      {" 1.0.96", std::nullopt},
      {"", std::nullopt},
      {1, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.dump());
    std::optional<QVVersionNumbers> got;
    const std::string reason = test::Reason([&] { got = v(c.text); });
    EXPECT_EQ(got, c.numbers);
    // Every case with no expected numbers must fail with version-unknown, and every case with
    // numbers must raise nothing.
    EXPECT_EQ(reason, c.numbers ? "(none)" : "version-unknown");
  }
}

TEST(PluginDecisions, WorkerAndAgent) {
  const nlohmann::json ready = {{"was_running", true}, {"target_bytes", true}, {"listener_ready", true}};
  const nlohmann::json intact = {{"state", "current-intact"}, {"version", "1.0.96"}, {"intact", true}};
  EXPECT_FALSE(QVNeedsUserWorker(intact, ready));
  // Each continuity key is set both to false and to the number 1, and both need a worker. Only a
  // true boolean counts as ready.
  for (const char* key : {"was_running", "target_bytes", "listener_ready"}) {
    nlohmann::json continuity = ready;
    continuity[key] = false;
    EXPECT_TRUE(QVNeedsUserWorker(intact, continuity)) << key;
    continuity[key] = 1;
    EXPECT_TRUE(QVNeedsUserWorker(intact, continuity)) << key;
  }
  nlohmann::json notIntact = intact;
  notIntact["intact"] = false;
  EXPECT_TRUE(QVNeedsUserWorker(notIntact, ready));
  const struct {
    const char* state;
    bool upia;
  } states[] = {{"current-intact", false}, {"current-code-repair", false}, {"previous", true},
                {"registration-required", true}, {"orphan-intact", true}, {"orphan-unknown", true},
                {"absent", true}};
  for (const auto& s : states) {
    EXPECT_EQ(QVAdobeNeedsUPIA({{"state", s.state}}), s.upia) << s.state;
    // With ready continuity, every state listed here other than current-intact is expected to need
    // a worker.
    EXPECT_TRUE(QVNeedsUserWorker({{"state", s.state}, {"intact", s.upia}}, ready) ||
                std::string(s.state) == "current-intact");
  }
}

// The cases show that ".." is applied after the links before it are resolved, that both an
// absolute and a relative link are resolved, and that a "/private" prefix is dropped only when the
// rest of the path exists. They also show that "~" expands to /root, so the test expects to run as
// root, and that an unknown user's tilde is kept as written.
TEST(StandardizedPath, Table) {
  const std::string root = test::FreshRoot();
  std::filesystem::create_directories(root + "/real/deep");
  ASSERT_EQ(symlink((root + "/real/deep").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink("real/deep", (root + "/relative").c_str()), 0);
  const struct {
    std::string path;
    std::string standardized;
  } cases[] = {
      {"/a//b/./c/", "/a/b/c"},
      {"/", "/"},
      {"//", "/"},
      {"a/./b/../c", "a/b/../c"},
      {root + "/real/deep/../x", root + "/real/x"},
      {root + "/link/../x", root + "/real/x"},
      {root + "/relative/../x", root + "/real/x"},
      {root + "/link/x", root + "/link/x"},
      {"/private" + root + "/real", root + "/real"},
      {"/private/qv-nowhere/x", "/private/qv-nowhere/x"},
      {"/privately/x", "/privately/x"},
      {"~", "/root"},
      {"~/x//y", "/root/x/y"},
      {"~root/x", "/root/x"},
      {"~qv-no-such-user/x", "~qv-no-such-user/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringByStandardizingPath(c.path), c.standardized) << c.path;
}

}  // namespace
}  // namespace qv::engine
