// Move-only owner of one file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

namespace qv::platform {

class ScopedFD {
 public:
  ScopedFD() = default;
  explicit ScopedFD(int fd) : fd_(fd) {}
  ScopedFD(ScopedFD&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFD& operator=(ScopedFD&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ScopedFD(const ScopedFD&) = delete;
  ScopedFD& operator=(const ScopedFD&) = delete;
  ~ScopedFD() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);  // the descriptor is gone even when close reports EINTR
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace qv::platform
