// pathfold: writes each path of a list with its directory part resolved through the file
// system and one level of symbolic link on its last component followed.
#include <cstdio>

#include "pathfold_fold.h"
#include "status.h"

namespace {

constexpr char MSG_NOMEM[] = "Error. Out of memory.";

}  // namespace

int main() {
  fold_buffers b;
  if (!open_buffers(&b)) return EXIT_FAILED;
  switch (fold_lines(&b, stdin, stdout)) {
    case fold_status::out_of_memory:
      fputs(MSG_NOMEM, stderr);
      return EXIT_FAILED;
    case fold_status::read_failed:
      perror("stdin");
      return EXIT_FAILED;
    case fold_status::write_failed:
      perror("stdout");
      return EXIT_FAILED;
    case fold_status::line_done:
    case fold_status::end_of_input:
      break;
  }
  if (fclose(stdout) != 0) {
    perror("stdout");
    return EXIT_FAILED;
  }
  return EXIT_DONE;
}
