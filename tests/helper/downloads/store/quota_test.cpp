/*
 * Tests how the store makes room for a new package. quota only decides whether a package of a
 * given size may be staged, and reclaim then retires whole release sets (a record together with
 * its .pkg or .part) and removes leftovers until the package fits. Both calls take the same Lock
 * from store_->lock(), in that order, as a download does. The fixture plants records in the
 * store's own JSON form with chosen modification times, unreadable records and sparse packages. It
 * then judges the outcome by the failure code and by sorted listings of the directory.
 */
#include "helper/downloads/store/store.h"

#include "store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace qv::downloads {
namespace {

using namespace qv::downloads::testing;
using nlohmann::json;

// kGiB is 2^30 bytes and kHalf is 2^29. The tests treat them as the limit on all store files plus
// the new package, and as the limit on a single package.
constexpr std::uint64_t kGiB = 1073741824;
constexpr std::uint64_t kHalf = 536870912;
// kBinding is the binding every quota call passes. Records bound to kOtherBinding count as another
// binding's, and RetirementOrder shows those are retired first.
const std::string kBinding(64, 'b');
const std::string kOtherBinding(64, '0');

// One fill character ties a record to its package: the record is named by 64 copies plus .json,
// and the package by 32 copies plus .pkg or .part. These are the record and package shapes that
// KindOf recognises in StoreNames.KindOf.
std::string RecordName(char fill) { return std::string(64, fill) + ".json"; }
std::string ReceiptOf(char fill) { return std::string(32, fill); }

class QuotaTest : public StoreTest {
 protected:
  // Each test starts with a fresh store over the fixture's empty root_.
  void SetUp() override {
    StoreTest::SetUp();
    store_ = Make();
  }

  // A record file of the store's own form, with a chosen age.
  void PutRecord(char fill, const std::string& state, const std::string& binding, time_t modified,
                 bool package = true) {
    // releaseSetId is "set-" plus the fill character, so the retired callback in
    // QuotaTest.QuotaOnlyDecides reports "set-1" for the record planted with fill '1'.
    const json record = {{"schema", 1},
                         {"releaseSetId", std::string("set-") + fill},
                         {"receiptId", ReceiptOf(fill)},
                         {"binding", binding},
                         {"installer", {{"size", 1}}},
                         {"state", state}};
    WriteFile(at(RecordName(fill)), JSON(record));
    // Both access and modification times are set to `modified`.
    // EighthReadableRecordGivesWayToANewOne shows that the record with the smallest value is
    // retired first.
    const struct timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(RecordName(fill)).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    // Verified and verifying records get a finished .pkg, and every other state gets a .part.
    // Passing package=false lets a test create its own sparse package of a chosen size.
    if (package) WriteFile(at(ReceiptOf(fill) + (state == "VERIFIED" || state == "VERIFYING" ? ".pkg" : ".part")), "p");
  }
  // A record file that load refuses.
  void PutUnreadable(char fill) { WriteFile(at(RecordName(fill)), "[]"); }

  // The decision, then the room made, as a download does.
  std::string Quota(std::uint64_t size, const std::string& requested = RecordName('f')) {
    // If quota throws, reclaim is never reached, so a refusal leaves the directory untouched.
    // CodeOf reports "" when both calls succeed.
    return CodeOf([&] {
      Lock held = store_->lock();
      store_->quota(held, size, requested, kBinding);
      store_->reclaim(held, size, requested, kBinding);
    });
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    // Every entry is listed, including broker.lock and temporary files. The list is sorted so that
    // two listings compare equal whatever order the directory yields.
    for (const auto& entry : std::filesystem::directory_iterator(root_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::size_t Count(const std::string& suffix) const {
    const auto names = Names();
    return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [&](const std::string& n) {
      return n.ends_with(suffix);
    }));
  }

  std::unique_ptr<InstallerDownloads> store_;
};

// Seven readable records plus the requested one stay within the limit, so nothing is retired.
TEST_F(QuotaTest, RecordCountLimit) {
  const char fills[] = "1234567";
  for (char f : std::string(fills)) PutRecord(f, "VERIFIED", kBinding, 100);
  EXPECT_EQ(Quota(1), "");
  EXPECT_EQ(Count(".json"), 7u) << "seven records leave room for one more";

  // Eight records that cannot be retired: unreadable ones are counted and kept.
  for (char f : std::string(fills)) ASSERT_EQ(::unlink(at(RecordName(f)).c_str()), 0);
  // Unreadable records cannot be retired, yet they still count. Seven of them are allowed, but an
  // eighth leaves no record that could be removed to make room, so quota refuses.
  for (char f : std::string("abcdef0")) PutUnreadable(f);
  EXPECT_EQ(Quota(1), "");
  PutUnreadable('8');
  EXPECT_EQ(Quota(1), "DOWNLOAD_QUOTA");
  EXPECT_EQ(Count(".json"), 8u);
}

TEST_F(QuotaTest, EighthReadableRecordGivesWayToANewOne) {
  // Eight records with times 100 to 107 force one retirement. Record '1' has time 100, the oldest,
  // so it goes with its package while '2' stays.
  for (int i = 0; i < 8; ++i) PutRecord(static_cast<char>('1' + i), "VERIFIED", kBinding, 100 + i);
  EXPECT_EQ(Quota(1), "");
  EXPECT_EQ(Count(".json"), 7u);
  EXPECT_FALSE(Exists(at(RecordName('1'))));
  EXPECT_FALSE(Exists(at(ReceiptOf('1') + ".pkg")));
  EXPECT_TRUE(Exists(at(RecordName('2'))));
}

// The decision alone removes nothing, whether it allows the package or not; the
// room is made only by reclaim, which tells of each release set it retires.
TEST_F(QuotaTest, QuotaOnlyDecides) {
  for (int i = 0; i < 8; ++i) PutRecord(static_cast<char>('1' + i), "VERIFIED", kBinding, 100 + i);
  // A half-written temporary and an orphan package are leftovers reclaim would remove. They are
  // planted to show that quota alone leaves them in place.
  WriteFile(at("write-0F4B3C1D-2E5A-4B6C-8D7E-9F0A1B2C3D4E"), "{\"half\":");
  WriteFile(at(ReceiptOf('a') + ".pkg"), "orphan");
  (void)store_->lock();  // "broker.lock" exists before
  const std::vector<std::string> before = Names();
  // A size of 1 passes and kHalf + 1 exceeds the package limit. In both cases the listing stays
  // identical.
  for (const std::uint64_t size : {std::uint64_t{1}, kHalf + 1}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(CodeOf([&] {
                Lock held = store_->lock();
                store_->quota(held, size, RecordName('f'), kBinding);
              }),
              size == 1 ? "" : "DOWNLOAD_QUOTA");
    EXPECT_EQ(Names(), before);
  }
  std::vector<std::string> told;
  // A second store over the same root is built with a retired callback, to record which release
  // set ids reclaim reports.
  StoreSurroundings surroundings;
  surroundings.retired = [&told](const std::string& id) { told.push_back(id); };
  auto store = std::make_unique<InstallerDownloads>(
      root_, [this] { return snapshot_; }, [](const std::string&) { return std::optional<json>(); },
      [] { return false; }, StandInClient(), [](const std::string&, const json&) { return json::object(); },
      surroundings);
  // reclaim retires only set-1, the oldest. It also removes the orphan and the temporary because
  // every record reads. That leaves 8 - 1 = 7 records and 7 packages.
  EXPECT_EQ(CodeOf([&] { store->reclaim(store->lock(), 1, RecordName('f'), kBinding); }), "");
  EXPECT_EQ(told, std::vector<std::string>{"set-1"});
  EXPECT_EQ(Count(".json"), 7u);
  EXPECT_EQ(Count(".pkg"), 7u);
  EXPECT_FALSE(Exists(at("write-0F4B3C1D-2E5A-4B6C-8D7E-9F0A1B2C3D4E")));
}

TEST_F(QuotaTest, PackageSizeLimit) {
  EXPECT_EQ(Quota(kHalf), "");
  EXPECT_EQ(Quota(kHalf + 1), "DOWNLOAD_QUOTA");
  EXPECT_EQ(Quota(UINT64_MAX), "DOWNLOAD_QUOTA");
}

TEST_F(QuotaTest, TotalPlusSizeOfExactlyOneGiBFits) {
  // An unreadable record keeps everything in place, so only the arithmetic decides.
  PutUnreadable('9');
  const std::uint64_t record = 2;
  const std::uint64_t size = kHalf - 1;
  SparseFile(at(ReceiptOf('9') + ".pkg"), static_cast<off_t>(kGiB - size - record));
  EXPECT_EQ(Quota(size), "");  // broker.lock is empty; total + size == 1 GiB
  EXPECT_EQ(Quota(size + 1), "DOWNLOAD_QUOTA");
  EXPECT_TRUE(Exists(at(ReceiptOf('9') + ".pkg")));
}

TEST_F(QuotaTest, LeftoversOfFailedSavesAreRemoved) {
  // A temporary's name is "write-" followed by an upper-case UUID with hyphens. The KindOf table
  // shows that lower-case or misplaced hyphens make the name foreign.
  const std::string temporary = "write-0F4B3C1D-2E5A-4B6C-8D7E-9F0A1B2C3D4E";
  WriteFile(at(temporary), "{\"half\":");
  WriteFile(at("write-not-a-uuid"), "x", 0644);  // not the store's name: left alone
  PutUnreadable('9');
  EXPECT_EQ(Quota(1), "");
  EXPECT_FALSE(Exists(at(temporary)));
  EXPECT_TRUE(Exists(at("write-not-a-uuid")));
}

// Orphans survive while any record is unreadable, since that record's receipt id, and so the
// package it claims, is unknown. Once it is gone, every package and part that no record names is
// removed.
TEST_F(QuotaTest, UnclaimedPackagesAreRemovedOnlyWhenEveryRecordReads) {
  PutRecord('1', "VERIFIED", kBinding, 100);
  WriteFile(at(ReceiptOf('2') + ".pkg"), "orphan");
  WriteFile(at(ReceiptOf('3') + ".part"), "orphan");
  PutUnreadable('9');
  EXPECT_EQ(Quota(1), "");
  EXPECT_TRUE(Exists(at(ReceiptOf('2') + ".pkg")));
  EXPECT_TRUE(Exists(at(ReceiptOf('3') + ".part")));

  ASSERT_EQ(::unlink(at(RecordName('9')).c_str()), 0);
  EXPECT_EQ(Quota(1), "");
  EXPECT_FALSE(Exists(at(ReceiptOf('2') + ".pkg")));
  EXPECT_FALSE(Exists(at(ReceiptOf('3') + ".part")));
  EXPECT_TRUE(Exists(at(ReceiptOf('1') + ".pkg"))) << "a claimed package stays";
  EXPECT_TRUE(Exists(at(RecordName('1'))));
}

// Release sets are retired another binding's first, then unfinished, then staged,
// the oldest record first within each; the requested one never.
TEST_F(QuotaTest, RetirementOrder) {
  // This is the expected retirement order. First come the other binding's sets, '2' (time 100)
  // then '1' (time 500). Next come the unfinished '3' (50) and '4' (300), then the staged '5' (10)
  // and '6' (400). '7' is the requested set and is never retired, even though it is the oldest.
  const std::vector<char> order = {'2', '1', '3', '4', '5', '6'};
  // need is the number of retirements forced. When need reaches 7, only six sets can be retired,
  // so quota refuses and all records stay.
  for (std::size_t need = 1; need <= order.size() + 1; ++need) {
    SCOPED_TRACE(need);
    // The directory is emptied each round so that rounds do not see each other's files.
    for (const std::string& name : Names()) ASSERT_EQ(::unlink(at(name).c_str()), 0);
    PutRecord('1', "VERIFIED", kOtherBinding, 500);
    PutRecord('2', "PREPARED", kOtherBinding, 100);
    PutRecord('3', "STREAM_DISPATCHED", kBinding, 50);
    PutRecord('4', "HTTP_REJECTED", kBinding, 300);
    PutRecord('5', "VERIFIED", kBinding, 10);
    PutRecord('6', "VERIFYING", kBinding, 400);
    PutRecord('7', "PREPARED", kOtherBinding, 1);  // the requested release set, oldest of all
    // Seven records: each unreadable one added forces one more retirement.
    for (std::size_t i = 0; i < need; ++i) PutUnreadable("89abcde"[i]);
    const std::string code = Quota(1, RecordName('7'));
    EXPECT_EQ(code, need <= order.size() ? "" : "DOWNLOAD_QUOTA");
    for (std::size_t i = 0; i < order.size(); ++i) {
      // When even retiring all of them would not do, none is retired.
      const bool retired = need <= order.size() && i < need;
      EXPECT_EQ(Exists(at(RecordName(order[i]))), !retired) << order[i];
      // A retired set must lose its package or part along with its record.
      EXPECT_FALSE(retired && (Exists(at(ReceiptOf(order[i]) + ".pkg")) || Exists(at(ReceiptOf(order[i]) + ".part"))))
          << order[i];
    }
    EXPECT_TRUE(Exists(at(RecordName('7'))));
  }
}

TEST_F(QuotaTest, RetiresBySizeUntilThePackageFits) {
  // Only two records exist, so size alone decides. With 'a' at kHalf and 'b' at kHalf - 4096,
  // adding kHalf exceeds kGiB. Retiring the older 'a' frees kHalf, and the 4096 spare bytes cover
  // the remaining record, so 'b' stays.
  PutRecord('a', "VERIFIED", kBinding, 100, false);
  PutRecord('b', "VERIFIED", kBinding, 200, false);
  SparseFile(at(ReceiptOf('a') + ".pkg"), kHalf);
  SparseFile(at(ReceiptOf('b') + ".pkg"), kHalf - 4096);
  EXPECT_EQ(Quota(kHalf), "");
  EXPECT_FALSE(Exists(at(RecordName('a'))));
  EXPECT_FALSE(Exists(at(ReceiptOf('a') + ".pkg")));
  EXPECT_TRUE(Exists(at(RecordName('b'))));
  EXPECT_TRUE(Exists(at(ReceiptOf('b') + ".pkg")));
}

TEST_F(QuotaTest, StrayEntriesAreIgnored) {
  // None of these entries has a store kind: a dot file, a 1 GiB file that would break the limit if
  // counted, a folder, and links. The link with 63 characters before .json does not match a record
  // name. All of them are neither counted nor removed.
  WriteFile(at(".directory"), "[Dolphin]\n", 0644);
  SparseFile(at("huge.bin"), static_cast<off_t>(kGiB));
  ASSERT_EQ(::mkdir(at("Thumbs").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/etc/passwd", at("notes").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", at(std::string(63, 'a') + ".json").c_str()), 0);
  EXPECT_EQ(Quota(kHalf), "");
  for (const char* name : {".directory", "huge.bin", "Thumbs", "notes"}) EXPECT_TRUE(Exists(at(name))) << name;
}

// Pairs a test name with a function that plants one entry under the store root.
struct UnsafeCase {
  const char* name;
  void (*make)(const std::string& root);
};

class UnsafeOwnName : public QuotaTest, public ::testing::WithParamInterface<UnsafeCase> {};

// Each case plants an entry with a store-kind name that is not a plain file of its own. Examples
// are a link, a folder, a mode-0644 file, or a package with a second hard link. quota refuses the
// whole store with UNSAFE_STAGING.
TEST_P(UnsafeOwnName, Refuses) {
  GetParam().make(root_);
  EXPECT_EQ(Quota(1), "UNSAFE_STAGING");
}

INSTANTIATE_TEST_SUITE_P(
    Store, UnsafeOwnName,
    ::testing::Values(
        UnsafeCase{"LinkNamedLikeAPackage",
                   [](const std::string& root) {
                     ASSERT_EQ(::symlink("/etc/passwd", (root + "/" + ReceiptOf('a') + ".pkg").c_str()), 0);
                   }},
        UnsafeCase{"LinkNamedLikeAPartialPackage",
                   [](const std::string& root) {
                     ASSERT_EQ(::symlink("/etc/passwd", (root + "/" + ReceiptOf('a') + ".part").c_str()), 0);
                   }},
        UnsafeCase{"FolderNamedLikeARecord",
                   [](const std::string& root) { ASSERT_EQ(::mkdir((root + "/" + RecordName('a')).c_str(), 0700), 0); }},
        UnsafeCase{"OpenRecord", [](const std::string& root) { WriteFile(root + "/" + RecordName('a'), "{}", 0644); }},
        UnsafeCase{"OpenTemporary",
                   [](const std::string& root) {
                     WriteFile(root + "/write-0F4B3C1D-2E5A-4B6C-8D7E-9F0A1B2C3D4E", "", 0644);
                   }},
        UnsafeCase{"PackageWithTwoLinks",
                   [](const std::string& root) {
                     WriteFile(root + "/" + ReceiptOf('a') + ".pkg", "p");
                     ASSERT_EQ(::link((root + "/" + ReceiptOf('a') + ".pkg").c_str(), (root + "/other").c_str()), 0);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// PutRecord made the .part for HTTP_REJECTED, and the .pkg is added here, so retire must remove
// both along with the record.
TEST_F(QuotaTest, RetireRemovesAWholeReleaseSet) {
  PutRecord('a', "HTTP_REJECTED", kBinding, 100);
  WriteFile(at(ReceiptOf('a') + ".pkg"), "p");
  PutUnreadable('9');
  Lock held = store_->lock();
  store_->retire(held, RecordName('a'));
  EXPECT_FALSE(Exists(at(RecordName('a'))));
  EXPECT_FALSE(Exists(at(ReceiptOf('a') + ".part")));
  EXPECT_FALSE(Exists(at(ReceiptOf('a') + ".pkg")));
  // Retiring a record that no longer exists succeeds and does nothing. Retiring an unreadable
  // record fails and keeps the record.
  EXPECT_EQ(CodeOf([&] { store_->retire(held, RecordName('a')); }), "");
  EXPECT_EQ(CodeOf([&] { store_->retire(held, RecordName('9')); }), "INVALID_PRIVATE_STATE");
  EXPECT_TRUE(Exists(at(RecordName('9'))));
}

// Records need exactly 64 lower-case characters, and packages and parts exactly 32 characters. A
// name that is only a suffix, or has a wrong length or case, is foreign.
TEST(StoreNames, KindOf) {
  const struct {
    std::string name;
    EntryKind kind;
  } cases[] = {
      {"broker.lock", EntryKind::kLock},
      {std::string(64, 'a') + ".json", EntryKind::kRecord},
      {std::string(64, 'A') + ".json", EntryKind::kForeign},
      {std::string(63, 'a') + ".json", EntryKind::kForeign},
      {"write-0F4B3C1D-2E5A-4B6C-8D7E-9F0A1B2C3D4E", EntryKind::kTemporary},
      {"write-0f4b3c1d-2e5a-4b6c-8d7e-9f0a1b2c3d4e", EntryKind::kForeign},
      {"write-0F4B3C1D2E5A-4B6C-8D7E-9F0A1B2C3D4E0", EntryKind::kForeign},
      {std::string(32, '0') + ".part", EntryKind::kPartial},
      {std::string(32, '0') + ".pkg", EntryKind::kPackage},
      {std::string(33, '0') + ".pkg", EntryKind::kForeign},
      {".pkg", EntryKind::kForeign},
      {".DS_Store", EntryKind::kForeign},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(c.name), c.kind) << c.name;
}

}  // namespace
}  // namespace qv::downloads
