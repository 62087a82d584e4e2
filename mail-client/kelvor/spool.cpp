#include "spool.h"

#include <cerrno>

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
