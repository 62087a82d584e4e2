// The message spool: a private directory per run under the spool base, holding
// the message as "email.txt", removed at the end of the run. The directory is
// open to the scanner's group only while the file in it is complete, and
// sticky then, so that no member of the group can rename or remove what kelvor
// made; after its creation it is only ever used through its own descriptor
// and the file through the one kelvor wrote.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>

#include "log.h"

constexpr char SPOOL_BASE[] = KELVOR_SPOOL_BASE;
constexpr char SPOOL_TEMPLATE[] = "/kelvor-client-XXXXXXXX";
constexpr char SPOOL_FILE_NAME[] = "email.txt";
constexpr char SPOOL_FILE_FORMAT[] = "%s/email.txt";
constexpr size_t SPOOL_DIR_SIZE = sizeof SPOOL_BASE - 1 + sizeof SPOOL_TEMPLATE;
// The file's path is the directory's plus "/email.txt" and a terminator.
constexpr size_t SPOOL_FILE_SUFFIX_SIZE = sizeof SPOOL_FILE_FORMAT - 2;
constexpr mode_t SPOOL_UMASK = 007;
// mkdtemp makes the directory owner-only; it is that again before anything
// in it is removed.
constexpr mode_t SPOOL_PRIVATE_MODE = 0700;
constexpr mode_t SPOOL_DIR_MODE = 01770;
constexpr mode_t SPOOL_FILE_MODE = 0640;
constexpr size_t COPY_BUFFER_SIZE = 8192;

enum class CopyFailure { NONE, READ, WRITE };

/// One run's spool: the directory's path and descriptor, the file's path (for
/// messages) and the descriptor open read-only on the file written.
struct Spool {
  Text dir;
  int dir_fd = -1;
  Text file;
  int fdin = -1;
};

/// Makes the directory (make_spool_dir), spools standard input into it
/// (spool_message) and opens it to the group (open_spool_to_group). False
/// after logging on any failure; a directory that holds nothing yet, or no
/// file name, stays as it is, anything else is removed with remove_spool.
[[nodiscard]] bool make_spool(const char* program, Spool* spool);

/// Gives the directory SPOOL_PRIVATE_MODE, closes the read-only descriptor
/// when it is open, removes SPOOL_FILE_NAME from the directory, closes it and
/// removes it by its path, in that order; failures are ignored, so a
/// directory that holds anything else stays.
void remove_spool(Spool* spool);

enum class Spooled {
  WHOLE,        ///< the message lies in the file; *fdin is open on it or -1
  NOT_CREATED,  ///< the copy buffer or the file could not be had; the directory stays
  NOT_COPIED,   ///< the message could not be read or written whole
};

/// Creates a fresh directory from SPOOL_BASE and SPOOL_TEMPLATE (mode
/// SPOOL_PRIVATE_MODE), opens it without following a link into *dir_fd and
/// checks through that descriptor that it is a directory of this user's. Returns
/// its path; null after logging on any failure, when a directory already
/// created stays on the disk. `program` names the client in the message of a
/// failing status check.
Text make_spool_dir(const char* program, int* dir_fd);

/// Gives the directory `dir_fd` SPOOL_DIR_MODE, once the message lies whole
/// in it. False after logging.
[[nodiscard]] bool open_spool_to_group(int dir_fd);

/// Returns the path of the spool file in `spool_dir`; null after logging when
/// it can't be allocated.
Text name_spool_file(const char* spool_dir);

/// Creates SPOOL_FILE_NAME in `dir_fd` (exclusively, never through a link,
/// mode SPOOL_FILE_MODE), copies standard input into it through a
/// COPY_BUFFER_SIZE buffer, and opens *fdin read-only on the file written
/// (never by its name, which the group may have replaced meanwhile). `path`
/// names the file in messages. Logs every failure; an *fdin that can't be
/// opened is logged and left -1, and counts as WHOLE.
[[nodiscard]] Spooled spool_message(int dir_fd, const char* path, int* fdin);

/// Copies `in` to its end into the descriptor `out` through `buffer`
/// (COPY_BUFFER_SIZE bytes), adding the bytes read to *size. Returns false on
/// a read error or a failed write, with the side in *failure and the error
/// number in *error.
[[nodiscard]] bool copy_message(FILE* in, int out, char* buffer, long long* size, CopyFailure* failure, int* error);

/// Opens the file behind the descriptor `fd` anew, read-only, at its start;
/// returns the descriptor, or -1 after logging with `path`.
int reopen_spool_file(int fd, const char* path);
