/*
 * Tests the property list Document. It covers parsing both XML and binary forms, converting XML to
 * binary and back, and typed lookups that answer nothing for missing keys or wrong types. It also
 * covers writing escaped XML that reads back, and the limits ReadInfoPlist puts on the file it
 * reads inside a bundle's Contents folder. The bounded-read test builds one bundle per case under
 * a fresh temporary directory and removes the directory at the end.
 */
#include "platform/plist/plist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

namespace qv::platform::plist {
namespace {

constexpr const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key>
  <string>com.adobe.Photoshop</string>
  <key>Count</key>
  <integer>7</integer>
  <key>Flag</key>
  <true/>
</dict>
</plist>
)";

TEST(Plist, ReadsXmlAndBinary) {
  const std::optional<Document> xml = Document::Parse(kInfo);
  ASSERT_TRUE(xml.has_value());
  const std::optional<std::string> binary = xml->ToBinary();
  ASSERT_TRUE(binary.has_value());
  // Binary output must begin with the eight-byte bplist00 magic.
  ASSERT_EQ(binary->substr(0, 8), "bplist00");
  const std::optional<Document> fromBinary = Document::Parse(*binary);
  ASSERT_TRUE(fromBinary.has_value());
  // Both documents must give the same answers, so nothing is lost converting to binary and parsing
  // again.
  for (const Document* doc : {&*xml, &*fromBinary}) {
    EXPECT_EQ(doc->String("CFBundleIdentifier"), "com.adobe.Photoshop");
    EXPECT_EQ(doc->Integer("Count"), 7u);
    EXPECT_EQ(doc->Boolean("Flag"), true);
    // Wrong types and missing keys answer nothing.
    EXPECT_EQ(doc->String("Count"), std::nullopt);
    EXPECT_EQ(doc->Integer("CFBundleIdentifier"), std::nullopt);
    EXPECT_EQ(doc->String("Missing"), std::nullopt);
  }
}

TEST(Plist, RefusesWhatIsNoList) {
  const std::string truncatedBinary = Document::Parse(kInfo)->ToBinary()->substr(0, 20);
  // The first 20 bytes of a valid binary list keep the magic but lose the rest. The magic followed
  // by 40 bytes of 0xFF is a plausible header over garbage. Both must be refused.
  for (const std::string& bytes : {std::string(), std::string("not a plist at all"), std::string("<plist><dict>"),
                                   truncatedBinary, std::string("bplist00") + std::string(40, '\xff')}) {
    EXPECT_FALSE(Document::Parse(bytes).has_value()) << bytes;
  }
  // A list whose top level is no dictionary parses, but has no keys.
  const std::optional<Document> array = Document::Parse(
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>");
  ASSERT_TRUE(array.has_value());
  EXPECT_FALSE(array->IsDictionary());
  EXPECT_EQ(array->String("CFBundleIdentifier"), std::nullopt);
}

TEST(Plist, WritesXmlThatReadsBack) {
  Document doc = Document::Dictionary();
  doc.SetString("Label", "com.qvtalvern.plugin.helper");
  doc.SetString("Text", "a <b> & \"c\"");
  doc.SetInteger("Port", 48731);
  doc.SetBoolean("RunAtLoad", true);
  const std::optional<std::string> xml = doc.ToXML();
  ASSERT_TRUE(xml.has_value());
  EXPECT_NE(xml->find("<key>Label</key>"), std::string::npos);
  // Special characters in a string value must appear escaped in the written XML, not raw.
  EXPECT_NE(xml->find("a &lt;b&gt; &amp;"), std::string::npos) << *xml;
  const std::optional<Document> back = Document::Parse(*xml);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->String("Label"), "com.qvtalvern.plugin.helper");
  EXPECT_EQ(back->String("Text"), "a <b> & \"c\"");
  EXPECT_EQ(back->Integer("Port"), 48731u);
  EXPECT_EQ(back->Boolean("RunAtLoad"), true);
}

// A bundle's Info.plist is read only when it is a regular file (links followed) of at
// most 1 MiB holding a dictionary; a FIFO answers nothing at once.
TEST(Plist, ReadInfoPlistBounded) {
  namespace fs = std::filesystem;
  char templ[] = "/tmp/qv-plist-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string root = templ;
  const auto write = [](const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  };
  const std::string binary = Document::Parse(kInfo)->ToBinary().value();
  // Inserting kMaxInfoPlist spaces before the dict keeps the XML valid but pushes the file past
  // the limit by kInfo's own length, so only the size bound can refuse it.
  const std::string padded = std::string(kInfo).insert(std::string(kInfo).find("<dict>"), kMaxInfoPlist, ' ');
  struct Case {
    std::string name;
    std::function<void(const std::string& contents)> make;
    bool readable;
  };
  const Case cases[] = {
      {"xml", [&](const std::string& c) { write(c + "/Info.plist", kInfo); }, true},
      {"binary", [&](const std::string& c) { write(c + "/Info.plist", binary); }, true},
      {"link to a list", [&](const std::string& c) {
         write(c + "/real.plist", kInfo);
         // The link target is relative, so it resolves inside the same Contents folder.
         fs::create_symlink("real.plist", c + "/Info.plist");
       }, true},
      {"array", [&](const std::string& c) { write(c + "/Info.plist", "<plist version=\"1.0\"><array/></plist>"); },
       false},
      {"not a list", [&](const std::string& c) { write(c + "/Info.plist", "hello, this is text"); }, false},
      {"over 1 MiB", [&](const std::string& c) { write(c + "/Info.plist", padded); }, false},
      {"missing", [&](const std::string& c) { fs::create_directories(c); }, false},
      {"folder", [&](const std::string& c) { fs::create_directories(c + "/Info.plist"); }, false},
      {"fifo", [&](const std::string& c) {
         fs::create_directories(c);
         // A failing ASSERT here only returns from this lambda, and the loop still goes on to the
         // next case.
         ASSERT_EQ(mkfifo((c + "/Info.plist").c_str(), 0644), 0);
       }, false},
  };
  for (const Case& c : cases) {
    const std::string bundle = root + "/" + c.name + ".app";
    // Each case fills bundle/Contents, while ReadInfoPlist is given the bundle path itself.
    c.make(bundle + "/Contents");
    const std::optional<Document> info = ReadInfoPlist(bundle);
    EXPECT_EQ(info.has_value(), c.readable) << c.name;
    if (info) {
      EXPECT_EQ(info->String("CFBundleIdentifier"), "com.adobe.Photoshop") << c.name;
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace qv::platform::plist
