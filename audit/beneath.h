// Reading another system's tree beneath its root directory: every path is
// resolved as that system would resolve it, with "/" its root, so that no
// link leads out of the tree; files are taken only when they are regular
// files of a bounded size, so that a FIFO or a device never blocks or floods
// the reader.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>

/// A descriptor that closes itself.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

/// errno value of a path that names something other than a regular file.
constexpr int E_NOT_REGULAR = 0x10001;

/// Text for an errno value, E_NOT_REGULAR included.
const char* beneath_strerror(int error);

/// Links followed while one path is resolved before it fails with ELOOP.
constexpr int MAX_LINKS = 40;

/// Uses openat2 where the kernel has it (the default), or always the walk
/// component by component, as on a kernel or emulator without it.
void beneath_use_openat2(bool use);

/// Resolves the absolute `path` beneath the directory `root`, links included
/// (the last component's only when `follow_last`), "/" and ".." never leaving
/// the root. Sets *canonical to the path it names ("/" for the root itself)
/// and *st to what that is, and returns true; false, errno set, when a
/// component is missing, unreadable or not a directory, or after MAX_LINKS links.
[[nodiscard]] bool resolve_beneath(int root, std::string_view path, bool follow_last, std::string* canonical,
                                   struct stat* st);

/// Opens the directory `path` beneath `root` for reading, links followed within
/// the root. Returns the descriptor, or -1 with errno set.
int open_directory_beneath(int root, std::string_view path);

/// Reads the regular file `path` beneath `root` whole into *text. Returns false,
/// errno set, when it can't be opened or read, when it is not a regular file
/// (E_NOT_REGULAR; nothing else is opened), or when it holds more than `cap`
/// bytes (EFBIG). With root AT_FDCWD the path is this system's own.
[[nodiscard]] bool read_file_beneath(int root, std::string_view path, size_t cap, std::string* text);
