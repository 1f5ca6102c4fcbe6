// The parts of a bundle that its signature covers, read through descriptors without
// following links: <bundle>/Contents (a folder), Contents/Info.plist (a regular file of
// at most 1 MiB naming the main executable in CFBundleExecutable), the main executable
// Contents/MacOS/<name> (a regular file, which carries the block) and every other
// entry under Contents, which the seal lists.
#pragma once

#include "platform/codesign/format.h"
#include "platform/posix/scoped_fd.h"

#include <string>
#include <vector>

namespace qv::codesign {

inline constexpr std::size_t kMaxInfoPlist = 1u << 20;
inline constexpr int kMaxBundleDepth = 32;

struct BundleParts {
  platform::ScopedFD contents;
  std::string infoPlist;        // its bytes
  std::string executableName;
  platform::ScopedFD executable;
  std::uint64_t executableSize = 0;
};

// kStatusBadBundle when a part is missing, of the wrong kind, or the name is not a
// plain file name; kStatusIO when reading fails. `writable` opens the executable for
// writing (the signer's case). Nothing but "Contents" may stand in the bundle folder
// (kStatusResourceAdded).
[[nodiscard]] OSStatus OpenBundle(int bundleFd, bool writable, BundleParts& out);

// Every entry under Contents except Info.plist and the main executable, sorted by path.
// An entry that is neither file, link nor folder, a path the seal cannot hold, or more
// entries or levels than its limits give kStatusResourceAdded; reading faults kStatusIO.
[[nodiscard]] OSStatus ScanContents(const BundleParts& bundle, std::vector<SealEntry>& out);

// SHA-256 of the first `limit` bytes of a descriptor; false when reading fails.
bool DigestOf(int fd, std::uint64_t limit, Digest& out);

}  // namespace qv::codesign
