#include "helper/downloads/store/store.h"

#include "store_fixture.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <thread>

namespace qv::downloads {
namespace {

using namespace qv::downloads::testing;

// Changes the file as soon as HashFD has started reading it: the kernel reports the
// first read through inotify, and the file is large enough that the change lands
// long before the last block is read.
class HashChangeTest : public StoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HashChangeTest, ChangeWhileReadingIsFileChanged) {
  const bool grow = GetParam();
  auto store = Make();
  const std::string path = at("changing.pkg");
  SparseFile(path, 256 << 20);
  ScopedFD notify(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(notify.valid());
  ASSERT_GE(::inotify_add_watch(notify.get(), path.c_str(), IN_ACCESS), 0);
  ScopedFD reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ScopedFD writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(reader.valid() && writer.valid());
  struct stat before {};
  ASSERT_EQ(::fstat(writer.get(), &before), 0);

  std::thread change([&] {
    alignas(inotify_event) char events[4096];
    if (::read(notify.get(), events, sizeof events) <= 0) return;
    if (grow) {
      (void)!::pwrite(writer.get(), "more", 4, before.st_size);
    } else {
      // Same size, new bytes, a new modification time.
      (void)!::pwrite(writer.get(), "new!", 4, 0);
      const struct timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 1, before.st_mtim.tv_nsec}};
      (void)!::futimens(writer.get(), times);
    }
  });
  const std::string code = CodeOf([&] { (void)HashFD(reader.get()); });
  change.join();
  EXPECT_EQ(code, "FILE_CHANGED");
  struct stat after {};
  ASSERT_EQ(::fstat(writer.get(), &after), 0);
  EXPECT_EQ(after.st_size == before.st_size, !grow);
}

INSTANTIATE_TEST_SUITE_P(Store, HashChangeTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Grows" : "RewrittenInPlace"; });

}  // namespace
}  // namespace qv::downloads
