#include "spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Room for "/proc/self/fd/" and any descriptor number.
constexpr size_t FD_PATH_SIZE = 32;

// The read-only reopening goes through the descriptor's own link in /proc, so
// it reaches the file written, whatever name now stands in the directory.
constexpr char FD_PATH_FORMAT[] = "/proc/self/fd/%d";

[[nodiscard]] bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

Text make_spool_dir(const char* program, int* dir_fd) {
  *dir_fd = -1;
  Text dir(static_cast<char*>(malloc(SPOOL_DIR_SIZE)));
  if (dir == nullptr) {
    client_log(MSG_ERR, "Failed to allocate memory for temp dir name: %s", strerror(errno));
    return dir;
  }
  memcpy(dir.get(), SPOOL_BASE, sizeof SPOOL_BASE);
  strcat(dir.get(), SPOOL_TEMPLATE);
  if (mkdtemp(dir.get()) == nullptr) {
    client_log(MSG_ERR, "Failed to create temp dir: %s", strerror(errno));
    return nullptr;
  }
  int fd = open(dir.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A caller may have closed a standard descriptor; the directory must not
  // stand in for the message on descriptor 0.
  if (fd >= 0 && fd <= STDERR_FILENO) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    fd = moved;
  }
  if (fd < 0) {
    client_log(MSG_ERR, "Failed to open temp dir: %s", strerror(errno));
    return nullptr;
  }
  // A group member may have put a directory of its own in the name's place.
  struct stat st{};
  int error = fstat(fd, &st) != 0 ? errno : st.st_uid != geteuid() ? EPERM : 0;
  if (error != 0) {
    client_log(MSG_ERR, "%s: Error while trying lstat(%s): %s", program, dir.get(), strerror(error));
    close(fd);
    return nullptr;
  }
  *dir_fd = fd;
  return dir;
}

bool open_spool_to_group(int dir_fd) {
  if (fchmod(dir_fd, SPOOL_DIR_MODE) != 0) {
    client_log(MSG_ERR, "Failed to chmod temp dir: %s", strerror(errno));
    return false;
  }
  return true;
}

Text name_spool_file(const char* spool_dir) {
  size_t size = strlen(spool_dir) + SPOOL_FILE_SUFFIX_SIZE;
  Text path(static_cast<char*>(malloc(size)));
  if (path == nullptr) {
    client_log(MSG_ERR, "Failed to allocate memory for temp file name: %s", strerror(errno));
    return path;
  }
  snprintf(path.get(), size, SPOOL_FILE_FORMAT, spool_dir);
  return path;
}

// A message that was not spooled whole is never handed on: any read, write or
// close error fails the run.
Spooled spool_message(int dir_fd, const char* path, int* fdin) {
  *fdin = -1;
  Text buffer(static_cast<char*>(malloc(COPY_BUFFER_SIZE)));
  if (buffer == nullptr) {
    client_log(MSG_ERR, "Failed to allocate memory for read buffer: %s", strerror(errno));
    return Spooled::NOT_CREATED;
  }
  int fd = openat(dir_fd, SPOOL_FILE_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, SPOOL_FILE_MODE);
  if (fd < 0) {
    client_log(MSG_ERR, "failed to open a_tmp_file: %s", strerror(errno));
    return Spooled::NOT_CREATED;
  }

  long long size = 0;
  CopyFailure failure = CopyFailure::NONE;
  int error = 0;
  bool copied = copy_message(stdin, fd, buffer.get(), &size, &failure, &error);
  buffer.reset();
  if (!copied) {
    close(fd);
    if (failure == CopyFailure::READ)
      client_log(MSG_ERR, "failed to read message: %s", strerror(error));
    else
      client_log(MSG_ERR, "failed to write a_tmp_file: %s", strerror(error));
    return Spooled::NOT_COPIED;
  }
  int reopened = reopen_spool_file(fd, path);
  if (close(fd) != 0) {
    client_log(MSG_ERR, "failed to close a_tmp_file: %s", strerror(errno));
    if (reopened >= 0) close(reopened);
    return Spooled::NOT_COPIED;
  }
  client_log(MSG_INFO, "size=%lld", size);
  *fdin = reopened;
  return Spooled::WHOLE;
}

bool copy_message(FILE* in, int out, char* buffer, long long* size, CopyFailure* failure, int* error) {
  *failure = CopyFailure::NONE;
  while (!feof(in)) {
    size_t got = fread(buffer, 1, COPY_BUFFER_SIZE, in);
    int read_errno = errno;
    bool read_failed = ferror(in) != 0;
    *size += static_cast<long long>(got);
    if (got > 0 && !write_all(out, buffer, got)) {
      *failure = CopyFailure::WRITE;
      *error = errno;
      return false;
    }
    if (read_failed) {
      *failure = CopyFailure::READ;
      *error = read_errno;
      return false;
    }
  }
  return true;
}

int reopen_spool_file(int fd, const char* path) {
  char fd_path[FD_PATH_SIZE];
  snprintf(fd_path, sizeof fd_path, FD_PATH_FORMAT, fd);
  int reopened = open(fd_path, O_RDONLY | O_CLOEXEC);
  if (reopened < 0) client_log(MSG_ERR, "error opening fdin '%s': %s", path, strerror(errno));
  return reopened;
}

bool make_spool(const char* program, Spool* spool) {
  spool->dir = make_spool_dir(program, &spool->dir_fd);
  if (spool->dir == nullptr) return false;
  spool->file = name_spool_file(spool->dir.get());
  if (spool->file == nullptr) return false;
  Spooled spooled = spool_message(spool->dir_fd, spool->file.get(), &spool->fdin);
  if (spooled == Spooled::NOT_CREATED) return false;
  if (spooled == Spooled::NOT_COPIED || !open_spool_to_group(spool->dir_fd)) {
    remove_spool(spool);
    return false;
  }
  return true;
}

// Shut to the group first: no member can add a file between the unlink and
// the rmdir and so keep the directory.
void remove_spool(Spool* spool) {
  if (spool->dir_fd >= 0) fchmod(spool->dir_fd, SPOOL_PRIVATE_MODE);
  if (spool->fdin >= 0) close(spool->fdin);
  spool->fdin = -1;
  unlinkat(spool->dir_fd, SPOOL_FILE_NAME, 0);
  close(spool->dir_fd);
  spool->dir_fd = -1;
  rmdir(spool->dir.get());
}
