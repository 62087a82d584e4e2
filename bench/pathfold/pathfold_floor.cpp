// The floor of the pathfold benchmark: the system calls that resolving a path list line by line
// costs when every change of directory is resolved anew, and nothing else. It reads the list into
// one reused line and writes nothing: each line enters its directory unless the previous line
// named the same absolute text, reads its last component as a link, enters a link target's
// directory, and asks for the working directory whenever it entered one.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  static char here[PATH_MAX + 1], dir[PATH_MAX + 1], target[PATH_MAX + 1], cwd[PATH_MAX + 1];
  char* line = nullptr;
  size_t room = 0;
  ssize_t length;
  while ((length = getline(&line, &room, stdin)) > 0) {
    if (line[length - 1] == '\n') line[--length] = '\0';
    if (line[0] != '/' || length > PATH_MAX) continue;
    char* leaf = strrchr(line, '/') + 1;
    memcpy(dir, line, static_cast<size_t>(leaf - line));
    dir[leaf - line] = '\0';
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
  free(line);
  return 0;
}
