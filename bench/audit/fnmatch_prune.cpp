// The loop a user would write: every path against every pattern with glibc's
// fnmatch(FNM_PATHNAME), writing the paths that none matches.
//   fnmatch_prune PATTERN-FILE < paths
//   fnmatch_prune --floor < paths     only reads the lines (the floor)
#include <fnmatch.h>
#include <stdio_ext.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Each line is cut at its first "#" and trailing whitespace, including the newline, is removed;
// empty results are skipped. The program exits with status 1 if the file cannot be opened.
static std::vector<std::string> load(const char* name) {
  std::vector<std::string> patterns;
  FILE* f = fopen(name, "r");
  if (!f) {
    perror(name);
    exit(1);
  }
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t got;
  while ((got = getline(&line, &capacity, f)) >= 0) {
    std::string p(line, static_cast<size_t>(got));
    p = p.substr(0, p.find('#'));
    while (!p.empty() && isspace(static_cast<unsigned char>(p.back()))) p.pop_back();
    if (!p.empty()) patterns.push_back(p);
  }
  free(line);
  fclose(f);
  return patterns;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: fnmatch_prune PATTERN-FILE | --floor\n", stderr);
    return 2;
  }
  // The program is single-threaded, so stdio skips locking on every call.
  __fsetlocking(stdin, FSETLOCKING_BYCALLER);
  __fsetlocking(stdout, FSETLOCKING_BYCALLER);
  // Floor mode only counts input lines and prints the count, which measures the cost of reading
  // alone.
  const bool floor = strcmp(argv[1], "--floor") == 0;
  const std::vector<std::string> patterns = floor ? std::vector<std::string>() : load(argv[1]);
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t got;
  long lines = 0;
  while ((got = getline(&line, &capacity, stdin)) >= 0) {
    ++lines;
    if (floor) continue;
    // The last line may lack a newline.
    if (got > 0 && line[got - 1] == '\n') line[got - 1] = '\0';
    bool matched = false;
    for (const std::string& p : patterns)
      if (fnmatch(p.c_str(), line, FNM_PATHNAME) == 0) {
        matched = true;
        break;
      }
    if (!matched) printf("%s\n", line);
  }
  free(line);
  if (floor) printf("%ld\n", lines);
  if (fflush(stdout) != 0) {
    perror("stdout");
    return 1;
  }
  return 0;
}
