// The floor of the pathfold benchmark: the system calls that resolving a path list line by line
// costs when every change of directory is resolved anew, and nothing else. It reads the whole
// list first and writes nothing: each line enters its directory unless the previous line named
// the same absolute text, reads its last component as a link, enters a link target's directory,
// and asks for the working directory whenever it entered one.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

int main() {
  std::vector<char> text;
  char chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, stdin)) > 0) text.insert(text.end(), chunk, chunk + n);
  text.push_back('\n');
  static char here[PATH_MAX + 1], dir[PATH_MAX + 1], target[PATH_MAX + 1], cwd[PATH_MAX + 1];
  for (char *line = text.data(), *end = text.data() + text.size(); line < end;) {
    char* nl = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    *nl = '\0';
    char* leaf = strrchr(line, '/');
    bool wanted = line[0] == '/' && static_cast<size_t>(nl - line) <= PATH_MAX;
    char* next = nl + 1;
    if (!wanted) {
      line = next;
      continue;
    }
    ++leaf;
    memcpy(dir, line, static_cast<size_t>(leaf - line));
    dir[leaf - line] = '\0';
    line = next;
    bool entered = strcmp(dir, here) == 0;
    if (!entered) {
      here[0] = '\0';
      if (chdir(dir) != 0) continue;
      strcpy(here, dir);
    }
    ssize_t t = *leaf ? readlink(leaf, target, PATH_MAX) : -1;
    if (t > 0) {
      target[t] = '\0';
      char* slash = strrchr(target, '/');
      if (slash) {
        slash[1] = '\0';
        if (chdir(target) == 0) {
          strcpy(here, target[0] == '/' ? target : "");
          entered = false;
        }
      }
    }
    if (!entered && !getcwd(cwd, sizeof cwd)) return 1;
  }
  return 0;
}
