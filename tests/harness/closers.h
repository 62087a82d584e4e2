// Owners that release what the tests open: a descriptor, a C stream, a directory stream.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

namespace sporn::test {

/// A file descriptor closed with its owner; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

/// Calls `close` on what its owner holds.
template <auto close>
struct Closer {
  template <typename T>
  void operator()(T* p) const { close(p); }
};
/// A C stream closed with its owner.
using File = std::unique_ptr<FILE, Closer<fclose>>;
/// A directory stream closed with its owner.
using Dir = std::unique_ptr<DIR, Closer<closedir>>;

}  // namespace sporn::test
