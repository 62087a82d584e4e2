// The message spool: a private directory per run under the spool base, holding
// the message as "email.txt".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

constexpr char SPOOL_BASE[] = KELVOR_SPOOL_BASE;
constexpr char SPOOL_TEMPLATE[] = "/kelvor-client-XXXXXXXX";
constexpr char SPOOL_FILE_FORMAT[] = "%s/email.txt";
constexpr size_t SPOOL_DIR_SIZE = sizeof SPOOL_BASE - 1 + sizeof SPOOL_TEMPLATE;
// The file's path is the directory's plus "/email.txt" and a terminator.
constexpr size_t SPOOL_FILE_SUFFIX_SIZE = sizeof SPOOL_FILE_FORMAT - 2;
constexpr mode_t SPOOL_UMASK = 007;
constexpr mode_t SPOOL_DIR_MODE = 0770;
constexpr mode_t SPOOL_FILE_MODE = 0640;
constexpr size_t COPY_BUFFER_SIZE = 8192;

enum class CopyFailure { NONE, READ, WRITE };

/// Copies `in` to its end into `out` through `buffer` (COPY_BUFFER_SIZE bytes),
/// adding the bytes read to *size. Returns false on a read error or a short
/// write, with the side in *failure and the error number in *error.
[[nodiscard]] bool copy_message(FILE* in, FILE* out, char* buffer, long long* size, CopyFailure* failure,
                                int* error);
