#include "spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

Text make_spool_dir(const char* program) {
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
  if (chmod(dir.get(), SPOOL_DIR_MODE) != 0) {
    client_log(MSG_ERR, "Failed to chmod temp dir: %s", strerror(errno));
    return nullptr;
  }
  struct stat st{};
  if (lstat(dir.get(), &st) != 0) {
    client_log(MSG_ERR, "%s: Error while trying lstat(%s): %s", program, dir.get(), strerror(errno));
    return nullptr;
  }
  return dir;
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
bool spool_message(const char* path) {
  Text buffer(static_cast<char*>(malloc(COPY_BUFFER_SIZE)));
  if (buffer == nullptr) {
    client_log(MSG_ERR, "Failed to allocate memory for read buffer: %s", strerror(errno));
    return false;
  }
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, SPOOL_FILE_MODE);
  FILE* spool = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (spool == nullptr) {
    int open_error = errno;
    if (fd >= 0) close(fd);
    client_log(MSG_ERR, "failed to open a_tmp_file: %s", strerror(open_error));
    return false;
  }
  // Whole buffers go straight to the file: no second copy, no split writes.
  setvbuf(spool, nullptr, _IONBF, 0);

  long long size = 0;
  CopyFailure failure = CopyFailure::NONE;
  int error = 0;
  if (!copy_message(stdin, spool, buffer.get(), &size, &failure, &error)) {
    fclose(spool);
    if (failure == CopyFailure::READ)
      client_log(MSG_ERR, "failed to read message: %s", strerror(error));
    else
      client_log(MSG_ERR, "failed to write a_tmp_file: %s", strerror(error));
    return false;
  }
  if (fclose(spool) != 0) {
    client_log(MSG_ERR, "failed to close a_tmp_file: %s", strerror(errno));
    return false;
  }
  client_log(MSG_INFO, "size=%lld", size);
  return true;
}

bool copy_message(FILE* in, FILE* out, char* buffer, long long* size, CopyFailure* failure, int* error) {
  *failure = CopyFailure::NONE;
  while (!feof(in)) {
    size_t got = fread(buffer, 1, COPY_BUFFER_SIZE, in);
    int read_errno = errno;
    bool read_failed = ferror(in) != 0;
    *size += static_cast<long long>(got);
    if (got > 0 && fwrite(buffer, 1, got, out) != got) {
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

int reopen_spool_file(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) client_log(MSG_ERR, "error opening fdin '%s': %s", path, strerror(errno));
  return fd;
}

void remove_spool(int fdin, const char* path, const char* spool_dir) {
  if (fdin >= 0) close(fdin);
  unlink(path);
  rmdir(spool_dir);
}
