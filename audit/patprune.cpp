// patprune: writes every path of standard input that no pattern of the named
// pattern files covers.
#include <stdio_ext.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "audit_closers.h"
#include "lines.h"
#include "pattern/pattern_index.h"
#include "status.h"

namespace {

// A pattern is its line up to the first "#", less trailing white space.
size_t pattern_length(const char* line, size_t length) {
  if (const void* hash = memchr(line, '#', length)) length = static_cast<size_t>(static_cast<const char*>(hash) - line);
  while (length > 0 && isspace(static_cast<unsigned char>(line[length - 1]))) --length;
  return length;
}

// An unreadable file is reported and skipped; a read error ends the file.
// Returns false, errno set, when the patterns don't fit in memory.
[[nodiscard]] bool load_pattern_file(const char* name, pattern_index* index) {
  unique_file file(fopen(name, "r"));
  if (!file) {
    perror(name);
    return true;
  }
  line_reader reader;
  reader.file = file.get();
  char* line = nullptr;
  size_t length = 0;
  while (read_line(&reader, &line, &length))
    if (!add_pattern(index, line, pattern_length(line, length))) return false;
  return true;
}

// Returns false when standard output could not be written.
[[nodiscard]] bool prune_paths(pattern_index* index) {
  line_reader reader;
  reader.file = stdin;
  char* path = nullptr;
  size_t length = 0;
  while (read_line(&reader, &path, &length)) {
    shell_fault fault = shell_fault::none;
    if (first_covering_pattern(index, path, length, &fault) != NO_PATTERN) {
      if (fault != shell_fault::none) fputs(shell_fault_message(fault), stderr);
      continue;
    }
    path[length] = '\n';
    if (fwrite(path, 1, length + 1, stdout) != length + 1) return false;
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  __fsetlocking(stdin, FSETLOCKING_BYCALLER);
  __fsetlocking(stdout, FSETLOCKING_BYCALLER);
  pattern_index index;
  // The files' sizes bound their text; the room is only a hint, so a file that can't be
  // looked at here is reported when it is read.
  size_t text_bytes = 0;
  for (int k = 1; k < argc; ++k) {
    struct stat st {};
    if (stat(argv[k], &st) == 0 && S_ISREG(st.st_mode)) text_bytes += static_cast<size_t>(st.st_size) + 1;
  }
  reserve_pattern_text(&index, text_bytes);
  for (int k = 1; k < argc; ++k) {
    if (!load_pattern_file(argv[k], &index)) {
      perror(argv[k]);
      return EXIT_FAILED;
    }
  }
  if (!index_patterns(&index)) {
    perror("patprune");
    return EXIT_FAILED;
  }
  if (!prune_paths(&index) || fclose(stdout) != 0) {
    perror("stdout");
    return EXIT_FAILED;
  }
  return EXIT_DONE;
}
