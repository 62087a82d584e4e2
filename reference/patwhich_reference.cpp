/*
 * Lists a directory and, for each entry that opens as a file, reads it line by line and tries
 * every line against each given path with the quiet shell matcher, reporting every hit.
 */
#include "patwhich_reference.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "audit_closers.h"
#include "lines.h"
#include "pattern/shell_match.h"

int plain_patwhich(const char* dir, int count, const char* const* paths, FILE* out, FILE* err) {
  unique_dir listing(opendir(dir));
  if (!listing) {
    fprintf(err, "%s: %s\n", dir, strerror(errno));
    return 1;
  }
  while (const dirent* entry = readdir(listing.get())) {
    // Entries that can't be opened are skipped without a message.
    unique_file file(fopen((std::string(dir) + "/" + entry->d_name).c_str(), "r"));
    if (!file) continue;
    line_reader reader;
    reader.file = file.get();
    char* line = nullptr;
    size_t length = 0;
    while (read_line(&reader, &line, &length)) {
      for (int k = 0; k < count; ++k) {
        shell_fault fault = shell_fault::none;
        if (shell_match_quiet(paths[k], line, &fault) == 0) continue;
        fputs(shell_fault_message(fault), err);
        fprintf(out, "%s: %s\n", entry->d_name, paths[k]);
      }
    }
  }
  return 0;
}
