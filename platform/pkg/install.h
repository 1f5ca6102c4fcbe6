// Reading and laying the archives of a component: the gzip'd odc cpio streams of
// `Payload` and `Scripts`, read straight from the package's heap.
//
// A payload is checked whole before anything is laid: only folders, regular files
// and symbolic links; names relative ("./a/b" or "a/b") with no empty, "." or ".."
// component below the root entry "."; link targets relative and staying inside the
// install root; no entry below a link of the same payload. Laying never follows a
// link: every folder on the way is opened without following one. A file or link is
// written under a temporary name beside its final one, given the archive's owner and
// mode, flushed and renamed over the old entry, so that a reader sees the old or the
// new file and never a part of one.
#pragma once

#include "platform/pkg/xar.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv::pkg {

inline constexpr std::size_t kMaxCpioName = 1024;
inline constexpr std::size_t kMaxCpioLink = 1024;
inline constexpr std::size_t kMaxCpioEntries = 100000;

struct CpioEntry {
  std::string name;  // as stored
  unsigned mode = 0;  // type and permission bits
  unsigned uid = 0;
  unsigned gid = 0;
  std::uint64_t size = 0;
  std::string link;  // the target of a symbolic link
};

// Reads a gzip'd odc cpio stream of `size` bytes at `offset` of `fd`. For each entry
// (the trailer excluded) calls `visit` with the entry and a reader of its data (a
// regular file's bytes, in pieces); the visitor may read them or not. Throws PkgError
// for a damaged stream or an entry over the bounds.
using CpioData = std::function<bool(std::string_view piece)>;  // false: stop reading
using CpioVisitor = std::function<void(const CpioEntry& entry, const std::function<void(const CpioData&)>& read)>;
void ReadGzipCpio(int fd, std::uint64_t offset, std::uint64_t size, const CpioVisitor& visit);

// One checked payload entry.
struct LaidEntry {
  std::string path;  // relative, without "./"; empty for the root entry
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  std::string link;
};

// Checks a whole payload without writing anything; returns its entries in order.
// Throws PkgError naming the first refused entry.
std::vector<LaidEntry> CheckPayload(int fd, std::uint64_t offset, std::uint64_t size);

// Lays a payload that CheckPayload accepted under the folder `root` (an absolute
// path). With `rootOwned` every entry is root's (the scripts). Throws PkgError.
void LayPayload(int fd, std::uint64_t offset, std::uint64_t size, const std::string& root, bool rootOwned);

// The topmost application bundles ("*.app" folders not inside another) among the
// entries, as relative paths.
std::vector<std::string> ApplicationBundles(const std::vector<LaidEntry>& entries);

}  // namespace qv::pkg
