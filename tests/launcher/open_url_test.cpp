// openURL against a private desktop: its own data and configuration folders
// (set before GIO first reads them), holding one application, the recorder,
// which writes the path it was started with into a named pipe.
#include "platform/workspace/open_url.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kXarMagic[] = "xar!\x00\x1c\x00\x01";

class Desktop : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/qv-open-url-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    fs::create_directories(root / "data/applications");
    fs::create_directories(root / "config");
    fs::create_directories(root / "files");
    // Only the system's MIME database is shared; its applications are not.
    fs::create_directories(root / "system");
    fs::create_directory_symlink("/usr/share/mime", root / "system/mime");
    pipe = root / "record";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);

    const fs::path recorder = root / "recorder.sh";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << pipe.string() << "'\n";
    fs::permissions(recorder, fs::perms::owner_all);
    std::ofstream(root / "data/applications/qv-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
        << " %f\nMimeType=application/x-xar;\n";
    std::ofstream(root / "config/mimeapps.list")
        << "[Default Applications]\napplication/x-xar=qv-recorder.desktop\n";

    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "config").c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "", 1);
    // Opened now, without waiting, so that the recorder's write never blocks.
    reader = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // A writer of our own keeps the pipe from reporting a hang-up between
    // one recorder's close and the next recorder's write.
    keep_open = open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(keep_open, 0);
  }
  void TearDown() override {
    if (keep_open >= 0) close(keep_open);
    if (reader >= 0) close(reader);
    fs::remove_all(root);
  }

  // The line the recorder wrote, waiting for it at most `ms`.
  std::string Recorded(int ms) {
    pollfd p{reader, POLLIN, 0};
    if (poll(&p, 1, ms) != 1 || (p.revents & POLLIN) == 0) return {};
    std::string line;
    char c = 0;
    // The recorder writes one short line at once.
    while (read(reader, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  fs::path File(const std::string& name, const std::string& content) {
    const fs::path path = root / "files" / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path root;
  fs::path pipe;
  int reader = -1;
  int keep_open = -1;
};

Desktop* g_desktop = static_cast<Desktop*>(::testing::AddGlobalTestEnvironment(new Desktop));

const std::string kPackage = std::string(kXarMagic, sizeof kXarMagic - 1) + std::string(64, '\0');

TEST(OpenURL, PackageGoesToTheDefaultApplication) {
  for (const char* name : {"installer.pkg", "INSTALLER.PKG", "with space.pkg"}) {
    const fs::path file = g_desktop->File(name, kPackage);
    ASSERT_TRUE(openURL("file://" + file.string())) << name;
    EXPECT_EQ(g_desktop->Recorded(20000), file.string()) << name;
  }
}

TEST(OpenURL, PercentEncodedURL) {
  const fs::path file = g_desktop->File("a b.pkg", kPackage);
  const std::string url = "file://" + (g_desktop->root / "files").string() + "/a%20b.pkg";
  ASSERT_TRUE(openURL(url));
  EXPECT_EQ(g_desktop->Recorded(20000), file.string());
}

TEST(OpenURL, RefusedWithoutStartingAnything) {
  const fs::path text = g_desktop->File("notes.txt", "just some words\n");
  const struct {
    const char* what;
    std::string url;
  } cases[] = {
      {"type without an application", "file://" + text.string()},
      {"missing file", "file://" + (g_desktop->root / "files/missing.pkg").string()},
      {"web URL", "https://example.com/installer.pkg"},
      {"not a URL", "installer.pkg"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(openURL(c.url)) << c.what;
  // Nothing was started: the recorder never wrote. The refusals above are
  // synchronous, so a recorder started by one of them would already be on
  // its way; a package opened now must be the only line that arrives.
  const fs::path package = g_desktop->File("after.pkg", kPackage);
  ASSERT_TRUE(openURL("file://" + package.string()));
  EXPECT_EQ(g_desktop->Recorded(20000), package.string());
}

}  // namespace
}  // namespace qv::platform
