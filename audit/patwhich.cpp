// patwhich: names the filter files whose lines cover the paths given as
// arguments.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "audit_closers.h"
#include "lines.h"
#include "pattern/path_index.h"
#include "status.h"

namespace {

constexpr const char FILTER_DIR[] = PATWHICH_FILTER_DIR;

// The filter directory as it is named in messages and changed into.
std::string filter_dir_name() {
  std::string name(FILTER_DIR);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

// Writes "<filter>: <path>" for every line of the filter file and every path
// that the line covers, with the message of a malformed line before its
// output line. An unreadable file gives nothing. Returns false when standard
// output could not be written.
[[nodiscard]] bool report_filter(const char* filter, path_index* paths, std::vector<covered_path>* covered) {
  unique_file file(fopen(filter, "r"));
  if (!file) return true;
  line_reader reader;
  reader.file = file.get();
  char* line = nullptr;
  size_t length = 0;
  while (read_line(&reader, &line, &length)) {
    paths_covered(paths, line, covered);
    for (const covered_path& c : *covered) {
      if (c.fault != shell_fault::none) fputs(shell_fault_message(c.fault), stderr);
      if (printf("%s: %s\n", filter, paths->paths[c.path].data()) < 0) return false;
    }
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  const std::string name = filter_dir_name();
  unique_dir dir(opendir(FILTER_DIR));
  if (!dir) {
    perror(name.c_str());
    return EXIT_FAILED;
  }
  if (chdir(name.c_str()) != 0) {
    perror(name.c_str());
    return EXIT_FAILED;
  }
  path_index paths;
  index_paths(&paths, argv + 1, static_cast<size_t>(argc - 1));
  std::vector<covered_path> covered;
  bool written = true;
  while (written) {
    const dirent* entry = readdir(dir.get());
    if (!entry) break;
    written = report_filter(entry->d_name, &paths, &covered);
  }
  if (!written || fclose(stdout) != 0) {
    perror("stdout");
    return EXIT_FAILED;
  }
  return EXIT_DONE;
}
