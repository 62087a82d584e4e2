// kelvor: spools a message, has the local content-scanner daemon judge it and
// turns the verdict into an exit status, optionally running a local delivery
// agent. Writes nothing on its standard streams; every diagnostic goes to the
// system log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvor/daemon.h"
#include "kelvor/lda.h"
#include "kelvor/log.h"
#include "kelvor/spool.h"

namespace {

constexpr int DROP_STATUS = 99;

char* spool_dir = nullptr;
char* a_tmp_file = nullptr;
char* lda_path = nullptr;

void free_spool_names() {
  free(spool_dir);
  free(a_tmp_file);
  free(lda_path);
}

[[nodiscard]] bool make_spool_dir(const char* program) {
  spool_dir = static_cast<char*>(malloc(SPOOL_DIR_SIZE));
  if (spool_dir == nullptr) {
    client_log(MSG_ERR, "Failed to allocate memory for temp dir name: %s", strerror(errno));
    return false;
  }
  memcpy(spool_dir, SPOOL_BASE, sizeof SPOOL_BASE);
  strcat(spool_dir, SPOOL_TEMPLATE);
  if (mkdtemp(spool_dir) == nullptr) {
    client_log(MSG_ERR, "Failed to create temp dir: %s", strerror(errno));
    return false;
  }
  if (chmod(spool_dir, SPOOL_DIR_MODE) != 0) {
    client_log(MSG_ERR, "Failed to chmod temp dir: %s", strerror(errno));
    return false;
  }
  struct stat st{};
  if (lstat(spool_dir, &st) != 0) {
    client_log(MSG_ERR, "%s: Error while trying lstat(%s): %s", program, spool_dir, strerror(errno));
    return false;
  }
  return true;
}

[[nodiscard]] bool name_spool_file() {
  size_t size = strlen(spool_dir) + SPOOL_FILE_SUFFIX_SIZE;
  a_tmp_file = static_cast<char*>(malloc(size));
  if (a_tmp_file == nullptr) {
    client_log(MSG_ERR, "Failed to allocate memory for temp file name: %s", strerror(errno));
    return false;
  }
  snprintf(a_tmp_file, size, SPOOL_FILE_FORMAT, spool_dir);
  return true;
}

[[nodiscard]] bool open_spool_file(FILE** spool, char** buffer) {
  *buffer = static_cast<char*>(malloc(COPY_BUFFER_SIZE));
  if (*buffer == nullptr) {
    client_log(MSG_ERR, "Failed to allocate memory for read buffer: %s", strerror(errno));
    return false;
  }
  int fd = open(a_tmp_file, O_WRONLY | O_CREAT | O_EXCL, SPOOL_FILE_MODE);
  *spool = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (*spool == nullptr) {
    client_log(MSG_ERR, "failed to open a_tmp_file: %s", strerror(errno));
    free(*buffer);
    *buffer = nullptr;
    return false;
  }
  // Whole buffers go straight to the file: no second copy, no split writes.
  setvbuf(*spool, nullptr, _IONBF, 0);
  return true;
}

// A message that was not spooled whole is never handed on: any read, write or
// close error fails the run.
[[nodiscard]] bool copy_into_spool(FILE* spool, char* buffer) {
  long long size = 0;
  CopyFailure failure = CopyFailure::NONE;
  int error = 0;
  bool copied = copy_message(stdin, spool, buffer, &size, &failure, &error);
  free(buffer);
  if (!copied) {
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

int reopen_spool_file() {
  int fd = open(a_tmp_file, O_RDONLY);
  if (fd < 0) client_log(MSG_ERR, "error opening fdin '%s': %s", a_tmp_file, strerror(errno));
  return fd;
}

void remove_spool(int fdin) {
  if (fdin >= 0) close(fdin);
  unlink(a_tmp_file);
  rmdir(spool_dir);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (atexit(free_spool_names) != 0) return EX_TEMPFAIL;
  open_client_log();
  if (argc < 3) {
    client_log(MSG_ERR, "Insufficient number of arguments, need sender recipient [recipient...]");
    exit(EX_TEMPFAIL);
  }
  umask(SPOOL_UMASK);
  if (!make_spool_dir(argv[0]) || !name_spool_file()) exit(EX_TEMPFAIL);
  FILE* spool = nullptr;
  char* buffer = nullptr;
  if (!open_spool_file(&spool, &buffer)) exit(EX_TEMPFAIL);
  if (!copy_into_spool(spool, buffer)) {
    remove_spool(-1);
    exit(EX_TEMPFAIL);
  }
  int fdin = reopen_spool_file();

  char status[STATUS_BUFFER_SIZE];
  int marker = -1;
  int code = EX_TEMPFAIL;
  if (converse(spool_dir, argc, argv, status, &marker)) {
    code = status_result_code(status);
    client_log(MSG_INFO, "retval is %d", code);
    if (code == DROP_STATUS && marker >= 0) {
      client_log(MSG_INFO, "DROP mail");
      code = 0;
    } else if (code == 0 && marker >= 0) {
      code = hand_off(fdin, argv, marker, &lda_path);
    }
  }

  remove_spool(fdin);
  exit(code);
}
