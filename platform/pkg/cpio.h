// The payload and scripts archives of a component: odc cpio streams, gzip'd, written
// straight to a file so that a payload of hundreds of MiB never sits in memory.
#pragma once

#include "platform/pkg/xar.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::pkg {

class GzipCpioWriter {
 public:
  // level 0 stores the data (fast, and sizes grow predictably); 9 packs it.
  GzipCpioWriter(const std::string& path, int level);
  ~GzipCpioWriter();
  GzipCpioWriter(const GzipCpioWriter&) = delete;
  GzipCpioWriter& operator=(const GzipCpioWriter&) = delete;

  // `mode` includes the type bits (S_IFREG, S_IFDIR). Paths are relative ("./a/b").
  void add(std::string_view path, unsigned mode, unsigned uid, unsigned gid, std::string_view data);
  // A regular file of `size` zero bytes, streamed.
  void addZeros(std::string_view path, unsigned mode, std::uint64_t size);
  // Writes the trailer and the gzip end; returns the compressed size.
  std::uint64_t finish();

 private:
  void header(std::string_view path, unsigned mode, unsigned uid, unsigned gid, std::uint64_t size);
  void put(std::string_view bytes, int flush = Z_NO_FLUSH);

  Fd fd_;
  z_stream z_{};
  bool open_ = false;
  std::uint64_t written_ = 0;
  unsigned inode_ = 1;
};

}  // namespace qv::pkg
