/*
 * Checks the pkg writer and the xar table reader from two sides. Packages built through the shared
 * World fixture are opened with libarchive, which verifies their checksums, and the Payload and
 * Scripts archives inside them are opened again the same way. Small xar archives are then
 * assembled by hand: a big-endian header, a zlib-compressed XML table, the table's SHA-1, then the
 * heap. These are fed to ReadXarToc one defect at a time, and each must throw PkgError.
 */
#include "platform/pkg/xar.h"

#include "tests/platform/pkg/pkg_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <sstream>

namespace qv::pkg {
namespace {

using test::World;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry of an archive that libarchive reads with its checks on, with its data;
// nothing when libarchive reports an error.
std::optional<std::map<std::string, std::string>> LibarchiveRead(const std::string& bytes) {
  archive* a = archive_read_new();
  // Only xar, cpio and gzip are enabled. That covers the outer package and, through a second call
  // on an entry's bytes, the gzipped cpio archives stored inside it.
  archive_read_support_format_xar(a);
  archive_read_support_format_cpio(a);
  archive_read_support_filter_gzip(a);
  std::optional<std::map<std::string, std::string>> entries;
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
    entries.emplace();
    archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
      std::string data;
      char buffer[65536];
      la_ssize_t n;
      while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
      // A failed data read is recorded as ARCHIVE_FATAL so the header loop stops and the check
      // below drops every entry. When a path repeats, the later entry overwrites the earlier one's
      // data in the map.
      if (n < 0) {
        r = ARCHIVE_FATAL;
        break;
      }
      (*entries)[archive_entry_pathname(entry)] = data;
    }
    if (r != ARCHIVE_EOF) entries.reset();
  }
  archive_read_free(a);
  return entries;
}

TEST(PkgXar, LibarchiveReadsAndChecksEveryVariantWeWrite) {
  const World& w = World::Get();
  PackageContent content;
  content.files = {{"Library", 0755, "", true, "", 0, 0}, {"Library/hello.txt", 0600, "hello\n", false, "", 0, 0}};
  content.preinstall = "#!/bin/sh\nexit 0\n";
  for (const std::string& name : VariantNames()) {
    const Variant variant = *VariantNamed(name);
    const auto entries = LibarchiveRead(Slurp(w.Build("read-" + name + ".pkg", variant, content)));
    // Tampered variants must be refused by libarchive's own checks, and every other variant must
    // open completely.
    const bool tampered = variant == Variant::Tampered || variant == Variant::TamperedTable;
    ASSERT_EQ(entries.has_value(), !tampered) << name;
    if (tampered) continue;
    for (const char* path : {"Distribution", "qv-talvern.pkg/Bom", "qv-talvern.pkg/PackageInfo",
                             "qv-talvern.pkg/Payload", "qv-talvern.pkg/Scripts"})
      EXPECT_EQ(entries->count(path), 1u) << name << " " << path;
    const auto payload = LibarchiveRead(entries->at("qv-talvern.pkg/Payload"));
    ASSERT_TRUE(payload) << name;
    EXPECT_EQ(payload->at("./Library/hello.txt"), "hello\n");
    const auto scripts = LibarchiveRead(entries->at("qv-talvern.pkg/Scripts"));
    ASSERT_TRUE(scripts) << name;
    EXPECT_EQ(scripts->at("./preinstall"), content.preinstall);
    // The Bom line has these tab-separated fields: path, type f, octal mode, uid/gid, size and
    // SHA-256 in hex. The size is 6 because "hello" plus its newline is six bytes.
    EXPECT_NE(entries->at("qv-talvern.pkg/Bom").find("./Library/hello.txt\tf\t0600\t0/0\t6\t" +
                                                     Hex(Sha256("hello\n"))),
              std::string::npos);
  }
}

// Files given to go beside the scripts are in Scripts only: not in the payload, not
// in the Bom. Links are refused there.
TEST(PkgXar, FilesBesideTheScriptsGoIntoScriptsOnly) {
  const World& w = World::Get();
  PackageContent content;
  content.files = {{"Library/hello.txt", 0644, "hello\n", false, "", 0, 0}};
  content.postinstall = "#!/bin/sh\nexit 0\n";
  content.scriptFiles = {{"uxp", 0755, "", true, "", 0, 0},
                         {"uxp/page.html", 0644, "<p>page</p>\n", false, "", 0, 0},
                         {"plan.json", 0644, "{}\n", false, "", 0, 0}};
  const auto entries = LibarchiveRead(Slurp(w.Build("beside-scripts.pkg", Variant::Good, content)));
  ASSERT_TRUE(entries);
  const auto scripts = LibarchiveRead(entries->at("qv-talvern.pkg/Scripts"));
  ASSERT_TRUE(scripts);
  EXPECT_EQ(scripts->at("./postinstall"), content.postinstall);
  EXPECT_EQ(scripts->at("./uxp/page.html"), "<p>page</p>\n");
  EXPECT_EQ(scripts->at("./plan.json"), "{}\n");
  EXPECT_EQ(scripts->count("./uxp"), 1u);
  const auto payload = LibarchiveRead(entries->at("qv-talvern.pkg/Payload"));
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->size(), 2u);  // "." and the one file
  EXPECT_EQ(payload->count("./Library/hello.txt"), 1u);
  // Neither script file's name may appear anywhere in the Bom text, not only as a listed path.
  EXPECT_EQ(entries->at("qv-talvern.pkg/Bom").find("plan.json"), std::string::npos);
  EXPECT_EQ(entries->at("qv-talvern.pkg/Bom").find("uxp"), std::string::npos);

  // The same content built without error just above, so this throw can only come from the added
  // link entry.
  content.scriptFiles.push_back({"current", 0755, "", false, "plan.json", 0, 0});
  EXPECT_THROW(w.Build("beside-scripts-link.pkg", Variant::Good, content), PkgError);
}

TEST(PkgXar, ExactSizesAreMet) {
  const World& w = World::Get();
  // For each target size the builder must reach the exact byte count and libarchive must still
  // accept the file. A target of 1000 bytes must throw instead.
  for (std::uint64_t size : {std::uint64_t{20000}, std::uint64_t{300001}}) {
    const std::string path = w.Build("sized.pkg", Variant::Good, {}, size);
    EXPECT_EQ(std::filesystem::file_size(path), size);
    EXPECT_TRUE(LibarchiveRead(Slurp(path)));
  }
  EXPECT_THROW(w.Build("small.pkg", Variant::Good, {}, 1000), PkgError);
}

// ---- the reader, over archives made by hand ----

void PutBE(std::string& out, std::uint64_t v, int bytes) {
  // Appends the low `bytes` bytes of v, most significant first. For example, v = 28 with bytes = 2
  // appends 0x00 then 0x1C.
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The header fields, in order, are: magic, header length 28 (4+2+2+8+8+4 bytes), version 1,
// compressed table length, inflated table length, and checksum algorithm. The heap opens with the
// 20-byte SHA-1 of the compressed table, so file data starts at heap offset 20. goodChecksum =
// false flips one bit of that checksum. The algorithm argument lets a test write a value the
// reader must refuse.
std::string Archive(const std::string& xml, const std::string& data, bool goodChecksum = true,
                    std::uint32_t algorithm = 1) {
  // compressBound leaves room for the worst case. compress2 at level 9 writes the real length back
  // into bound, which then trims stored.
  uLongf bound = compressBound(static_cast<uLong>(xml.size()));
  std::string stored(bound, '\0');
  compress2(reinterpret_cast<Bytef*>(stored.data()), &bound, reinterpret_cast<const Bytef*>(xml.data()),
            static_cast<uLong>(xml.size()), 9);
  stored.resize(bound);
  std::string out;
  PutBE(out, kXarMagic, 4);
  PutBE(out, 28, 2);
  PutBE(out, 1, 2);
  PutBE(out, stored.size(), 8);
  PutBE(out, xml.size(), 8);
  PutBE(out, algorithm, 4);
  std::string checksum = Sha1(stored);
  if (!goodChecksum) checksum[0] = static_cast<char>(checksum[0] ^ 1);
  return out + stored + checksum + data;
}

// The table places its checksum at heap offset 0 with length 20, which is where Archive writes the
// SHA-1. checksumStyle lets a test name a style the reader must refuse.
std::string Toc(const std::string& files, const std::string& checksumStyle = "sha1") {
  return "<?xml version=\"1.0\"?><xar><toc><checksum style=\"" + checksumStyle +
         "\"><offset>0</offset><size>20</size></checksum>" + files + "</toc></xar>";
}

// Only type "file" gets a data element. Its length and size both equal the data length, and both
// checksums are the SHA-1 of data because the encoding is uncompressed. With the defaults the area
// is heap bytes 20 to 22, just after the table checksum, which is where Archive's "abc" lands.
// inner nests child elements inside this one.
std::string File(const std::string& name, const std::string& type, const std::string& data = "abc",
                 std::uint64_t offset = 20, const std::string& inner = "") {
  const std::string sum = Hex(Sha1(data));
  const std::string n = std::to_string(data.size());
  return "<file id=\"1\"><name>" + name + "</name><type>" + type + "</type><mode>0644</mode>" +
         (type == "file" ? "<data><length>" + n + "</length><offset>" + std::to_string(offset) + "</offset><size>" + n +
                               "</size><encoding style=\"application/octet-stream\"/><extracted-checksum style=\"sha1\">" +
                               sum + "</extracted-checksum><archived-checksum style=\"sha1\">" + sum +
                               "</archived-checksum></data>"
                         : "") +
         inner + "</file>";
}

TEST(PkgXar, ReaderAcceptsAPlainArchive) {
  const XarToc toc = ReadXarToc(Archive(Toc(File("dir", "directory", "", 20, File("a", "file"))), "abc"));
  // The directory comes first and the child's path joins with "/". The heap ends 23 bytes in: 20
  // for the checksum plus 3 for "abc".
  ASSERT_EQ(toc.files.size(), 2u);
  EXPECT_EQ(toc.files[1].path, "dir/a");
  EXPECT_EQ(toc.heapEnd, toc.heapStart + 23);
  EXPECT_FALSE(toc.signature);
}

TEST(PkgXar, ReaderRefusesLinksOddFilesAndBrokenTables) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Twenty directories wrapped around one file give 21 levels of nesting.
  std::string deep = File("a", "file");
  for (int i = 0; i < 20; ++i) deep = File("d", "directory", "", 20, deep);
  const std::string good = Archive(Toc(File("a", "file")), "abc");
  // On the 23-byte heap, offset 21 ends at 24, past the end. Offset 19 overlaps the checksum,
  // which spans 0 to 19. Two files at offset 20 share the same bytes. The truncated case keeps the
  // 28-byte header and only 12 bytes of the compressed table.
  const Case cases[] = {
      {"symbolic link", Archive(Toc(File("a", "symlink")), "abc")},
      {"hard link", Archive(Toc(File("a", "hardlink")), "abc")},
      {"device", Archive(Toc(File("a", "character special")), "abc")},
      {"dot-dot", Archive(Toc(File("..", "file")), "abc")},
      {"slash in a name", Archive(Toc(File("a/b", "file")), "abc")},
      {"empty name", Archive(Toc(File("", "file")), "abc")},
      {"duplicate", Archive(Toc(File("a", "file") + File("a", "file")), "abc")},
      {"area past the end", Archive(Toc(File("a", "file", "abc", 21)), "abc")},
      {"two files on the same bytes", Archive(Toc(File("a", "file") + File("b", "file")), "abc")},
      {"a file over the checksum", Archive(Toc(File("a", "file", "abc", 19)), "abc")},
      {"nested too deep", Archive(Toc(deep), "abc")},
      {"file with children", Archive(Toc(File("a", "file", "abc", 20, File("b", "file"))), "abc")},
      {"table checksum", Archive(Toc(File("a", "file")), "abc", false)},
      {"table checksum style", Archive(Toc(File("a", "file"), "md5"), "abc")},
      {"header checksum algorithm", Archive(Toc(File("a", "file")), "abc", true, 0)},
      {"not a table", Archive("<xar><nottoc/></xar>", "abc")},
      {"not XML", Archive("<xar><toc>", "abc")},
      {"bad magic", "XAR!" + good.substr(4)},
      {"truncated", good.substr(0, 40)},
      {"empty", ""},
  };
  for (const Case& c : cases) EXPECT_THROW(ReadXarToc(c.bytes), PkgError) << c.what;
  // The unaltered archive must pass, so each refusal above comes from its single defect.
  EXPECT_NO_THROW(ReadXarToc(good));
}

TEST(PkgXar, ReaderChecksTheStatedTableSize) {
  // The table checksum covers only the compressed bytes, so raising the stated inflated size
  // leaves that checksum valid. Only a comparison with the real inflated length can catch it.
  std::string bytes = Archive(Toc(File("a", "file")), "abc");
  bytes[23] = static_cast<char>(bytes[23] + 1);  // the low byte of the inflated size
  EXPECT_THROW(ReadXarToc(bytes), PkgError);
}

}  // namespace
}  // namespace qv::pkg
