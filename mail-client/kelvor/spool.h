// The message spool: a private directory per run under the spool base, holding
// the message as "email.txt", removed at the end of the run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "log.h"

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

/// Creates a fresh directory from SPOOL_BASE and SPOOL_TEMPLATE with mode
/// SPOOL_DIR_MODE and returns its path; null after logging on any failure, when
/// a directory already created stays on the disk. `program` names the client
/// in the message of a failing lstat.
Text make_spool_dir(const char* program);

/// Returns the path of the spool file in `spool_dir`; null after logging when
/// it can't be allocated.
Text name_spool_file(const char* spool_dir);

/// Creates the spool file at `path` (exclusively, mode SPOOL_FILE_MODE) and
/// copies standard input into it through a COPY_BUFFER_SIZE buffer. Returns
/// false after logging on any failure; a file already created stays.
[[nodiscard]] bool spool_message(const char* path);

/// Copies `in` to its end into `out` through `buffer` (COPY_BUFFER_SIZE bytes),
/// adding the bytes read to *size. Returns false on a read error or a short
/// write, with the side in *failure and the error number in *error.
[[nodiscard]] bool copy_message(FILE* in, FILE* out, char* buffer, long long* size, CopyFailure* failure,
                                int* error);

/// Opens the spool file at `path` read-only; returns the descriptor, or -1
/// after logging.
int reopen_spool_file(const char* path);

/// Closes `fdin` when it is open, then removes the file `path` and the
/// directory `spool_dir`, in that order; failures are ignored, so a directory
/// that holds anything else stays.
void remove_spool(int fdin, const char* path, const char* spool_dir);
