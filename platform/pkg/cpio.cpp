/*
 * Streams odc cpio entries through a gzip deflate stream into a file, counting the compressed
 * bytes written. Every entry is a 76-byte header, the NUL-terminated path and the data, each
 * pushed through put. The call order is the constructor, any number of add or addZeros calls, then
 * finish exactly once, which writes the trailer, ends the gzip stream and fsyncs.
 */
#include "platform/pkg/cpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qv::pkg {

GzipCpioWriter::GzipCpioWriter(const std::string& path, int level)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
  if (!fd_) throw PkgError("cannot create " + path);
  // Window bits 15 + 16 ask zlib for a gzip wrapper rather than raw zlib.
  if (deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw PkgError("zlib");
  open_ = true;
}

GzipCpioWriter::~GzipCpioWriter() {
  // open_ is cleared by finish, so deflateEnd runs once.
  if (open_) deflateEnd(&z_);
}

void GzipCpioWriter::put(std::string_view bytes, int flush) {
  unsigned char out[65536];
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z_.avail_in = static_cast<uInt>(bytes.size());
  for (;;) {
    z_.next_out = out;
    z_.avail_out = sizeof out;
    const int status = deflate(&z_, flush);
    if (status == Z_STREAM_ERROR) throw PkgError("zlib");
    const std::size_t have = sizeof out - z_.avail_out;
    for (std::size_t done = 0; done < have;) {
      const ssize_t n = ::write(fd_.get(), out + done, have - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw PkgError("payload write failed");
      done += static_cast<std::size_t>(n);
    }
    written_ += have;
    // With Z_FINISH the loop ends at stream end. Otherwise it ends once all input is consumed and
    // deflate left the output buffer not full, meaning nothing more is pending.
    if (flush == Z_FINISH ? status == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
  }
}

void GzipCpioWriter::header(std::string_view path, unsigned mode, unsigned uid, unsigned gid, std::uint64_t size) {
  // Eleven octal digits hold at most 8^11 - 1 bytes.
  if (size > 077777777777ull) throw PkgError("file too large for odc cpio");
  char h[80];
  // Six magic bytes, eight 6-digit fields and two 11-digit fields make 76 characters. The name
  // size counts the NUL, so "./a" gives 4.
  std::snprintf(h, sizeof h, "070707%06o%06o%06o%06o%06o%06o%06o%011llo%06o%011llo", 0u, inode_++ & 0777777u,
                mode & 0777777u, uid & 0777777u, gid & 0777777u, 1u, 0u, 0ull,
                static_cast<unsigned>(path.size() + 1), static_cast<unsigned long long>(size));
  put(std::string_view(h, 76));
  put(path);
  put(std::string_view("\0", 1));
}

void GzipCpioWriter::add(std::string_view path, unsigned mode, unsigned uid, unsigned gid, std::string_view data) {
  header(path, mode, uid, gid, data.size());
  put(data);
}

void GzipCpioWriter::addZeros(std::string_view path, unsigned mode, std::uint64_t size) {
  header(path, mode, 0, 0, size);
  // The zero data goes out in 64 KiB slices, so a huge file never needs a matching buffer.
  static const std::string zeros(65536, '\0');
  while (size > 0) {
    const std::size_t n = size < zeros.size() ? static_cast<std::size_t>(size) : zeros.size();
    put(std::string_view(zeros.data(), n));
    size -= n;
  }
}

std::uint64_t GzipCpioWriter::finish() {
  // The odc archive ends with an empty entry named TRAILER!!!.
  header("TRAILER!!!", 0, 0, 0, 0);
  put({}, Z_FINISH);
  deflateEnd(&z_);
  open_ = false;
  // The file is flushed to disk before its compressed size is returned.
  if (::fsync(fd_.get()) != 0) throw PkgError("payload flush failed");
  return written_;
}

}  // namespace qv::pkg
