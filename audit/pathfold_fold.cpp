#include "pathfold_fold.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

// Buffer growth. `buffer`, `dir`, `leaf` and `cwd` share one capacity, `size`; whenever one of
// them needs more room all four are doubled together and they never shrink, so a long line
// leaves the larger capacity to every later line. `size` is doubled only after all four have
// grown, so it never exceeds the capacity of any buffer, even when a growth fails half way.
//
// A line is read with one fgets per buffer-full. While the text fills the buffer and has not
// reached a newline, the buffers are doubled and the rest is read right behind the text into
// room of the old capacity plus one byte, which ends exactly at the end of the doubled buffer.
// `pch` is the position of the last character read; it is taken anew after every growth, as
// the buffer may have moved. The last byte of the room is marked before each fgets: fgets
// overwrites it with the terminating zero exactly when it used the whole room, which tells a
// read cut by the room from one ended by a newline or by the end of input, even when a zero
// byte in the line hides the length from strlen.
//
// A link's target is read into `leaf` with room for `size` - 1 bytes; a result that fills the
// room may have been cut, so the buffers are doubled and the link read again. Every other
// result, ENAMETOOLONG included, is final: a path the system refuses as too long stays so at
// any capacity.
//
// A line is looked at from inside its directory: the directory part is entered first and the
// last component is read as a link relative to it, which walks the directory's path once instead
// of twice. The result is the same as reading the whole line as a link and then entering the
// directory: both need the same directory to be reachable, and a line the system refuses as too
// long is no link. Where the directory can't be entered, the line takes the plain way (read
// the whole line, then enter what it names), so every failure is the system's own.
//
// A path list from find comes in runs of lines in one directory. What a directory text resolves
// to depends on nothing but the file system, so while the working directory is the one entered
// for an absolute text (`here`), a line naming the same text is looked at where the process
// already is, and the directory printed for it (`cwd`, while `cwd_current`) is written again.
// Entering anywhere else, or writing anything else into `cwd`, forgets what no longer holds.

fold_buffers::~fold_buffers() {
  free(buffer);
  free(dir);
  free(leaf);
  free(cwd);
  free(here);
}

bool open_buffers(fold_buffers* b, size_t start) {
  b->buffer = static_cast<char*>(b->alloc(nullptr, start));
  b->dir = static_cast<char*>(b->alloc(nullptr, start));
  b->leaf = static_cast<char*>(b->alloc(nullptr, start));
  b->cwd = static_cast<char*>(b->alloc(nullptr, start));
  if (!b->buffer || !b->dir || !b->leaf || !b->cwd) {
    free(b->buffer);
    free(b->dir);
    free(b->leaf);
    free(b->cwd);
    b->buffer = b->dir = b->leaf = b->cwd = nullptr;
    return false;
  }
  b->size = start;
  b->buffer[0] = b->dir[0] = b->leaf[0] = b->cwd[0] = '\0';
  return true;
}

int grow_buffers(size_t size, char** buffer, char** cwd, char** leaf, char** dir, fold_realloc_fn alloc) {
  char** order[] = {buffer, cwd, leaf, dir};
  for (char** p : order) {
    char* grown = static_cast<char*>(alloc(*p, 2 * size));
    if (!grown) return 0;
    *p = grown;
  }
  return 1;
}

namespace {

constexpr char ROOM_MARK = 1;
constexpr char CURRENT_DIR[] = "./";

// fgets takes its room as an int, and the rest of a line is read into room of the old
// capacity plus one.
[[nodiscard]] bool grow_all(fold_buffers* b) {
  if (b->size > static_cast<size_t>(INT_MAX) / 2) return false;
  if (!grow_buffers(b->size, &b->buffer, &b->cwd, &b->leaf, &b->dir, b->alloc)) return false;
  b->size *= 2;
  return true;
}

// Grows the buffers until `need` bytes fit; false when they can't grow that far.
[[nodiscard]] bool make_room(fold_buffers* b, size_t need) {
  while (need > b->size)
    if (!grow_all(b)) return false;
  return true;
}

[[nodiscard]] bool skip_rest_of_line(FILE* in) {
  int c;
  while ((c = getc(in)) != EOF)
    if (c == '\n') return true;
  return !ferror(in);
}

enum class line_read { line, end, failed };

// Reads one line into `buffer`, reassembling it across buffer-fulls; `*length` is the length of
// its text. A line whose text ends in a zero byte before the room is used up has the rest of
// its physical line skipped, so that it stays one line.
line_read read_line(fold_buffers* b, FILE* in, size_t* length) {
  b->buffer[b->size - 1] = ROOM_MARK;
  if (!fgets(b->buffer, static_cast<int>(b->size), in)) return ferror(in) ? line_read::failed : line_read::end;
  size_t len = strlen(b->buffer);
  bool room_used = b->buffer[b->size - 1] == '\0';
  if (len > 0) {
    const char* pch = b->buffer + len - 1;
    while (*pch != '\n' && len == b->size - 1) {
      size_t old = b->size;
      if (!grow_all(b)) break;
      b->buffer[b->size - 1] = ROOM_MARK;
      if (!fgets(b->buffer + len, static_cast<int>(old + 1), in)) {
        if (ferror(in)) return line_read::failed;
        room_used = false;
        break;
      }
      len += strlen(b->buffer + len);
      pch = b->buffer + len - 1;
      room_used = b->buffer[b->size - 1] == '\0';
    }
  }
  if (room_used && len < b->size - 1 && b->buffer[b->size - 2] != '\n' && !skip_rest_of_line(in))
    return line_read::failed;
  *length = len;
  return line_read::line;
}

enum class link_read { link, no_link, out_of_memory };

// Reads the text of `buffer` from `from` on as a link, relative to the working directory where
// it doesn't begin with "/"; on success `buffer` holds the target.
link_read read_link(fold_buffers* b, size_t from) {
  for (;;) {
    ssize_t n = readlink(b->buffer + from, b->leaf, b->size - 1);
    if (n < 0) return link_read::no_link;
    if (static_cast<size_t>(n) < b->size - 1) {
      b->leaf[n] = '\0';
      strcpy(b->buffer, b->leaf);
      return link_read::link;
    }
    if (!grow_all(b)) return link_read::out_of_memory;
  }
}

// Splits the path in `buffer`: the last component into `leaf`, the directory part with its
// closing "/" left in `buffer` ("./" for a bare name).
void split_path(fold_buffers* b) {
  char* slash = strrchr(b->buffer, '/');
  if (slash) {
    strcpy(b->leaf, slash + 1);
    slash[1] = '\0';
  } else {
    strcpy(b->leaf, b->buffer);
    strcpy(b->buffer, CURRENT_DIR);
  }
}

// The working directory into `cwd`, growing the buffers while it doesn't fit.
[[nodiscard]] bool current_directory(fold_buffers* b) {
  while (!getcwd(b->cwd, b->size))
    if (errno != ERANGE || !grow_all(b)) return false;
  return true;
}

[[nodiscard]] bool ends_in_slash(const char* text) {
  size_t n = strlen(text);
  return n > 0 && text[n - 1] == '/';
}

// Writes head, tail, a "/" unless they already end in one, leaf and a newline.
[[nodiscard]] bool put_folded(FILE* out, const char* head, const char* tail, const char* leaf) {
  bool slash = *tail ? ends_in_slash(tail) : ends_in_slash(head);
  return fputs(head, out) != EOF && fputs(tail, out) != EOF && (slash || putc('/', out) != EOF) &&
         fputs(leaf, out) != EOF && putc('\n', out) != EOF;
}

// Remembers `text`, an absolute directory text that the working directory now resolves; the
// printed form is not known yet. Without room for the text nothing is remembered, which costs
// only time.
void remember_here(fold_buffers* b, const char* text) {
  b->here_valid = false;
  b->cwd_current = false;
  size_t need = strlen(text) + 1;
  if (need > b->here_size) {
    char* grown = static_cast<char*>(b->alloc(b->here, need));
    if (!grown) return;
    b->here = grown;
    b->here_size = need;
  }
  memcpy(b->here, text, need);
  b->here_valid = true;
}

[[nodiscard]] bool is_here(const fold_buffers* b, const char* text) {
  return b->here_valid && strcmp(b->here, text) == 0;
}

// Enters the line's directory, in `dir`, unless the process is there already; false when it
// can't be entered.
[[nodiscard]] bool enter_line_directory(fold_buffers* b) {
  if (is_here(b, b->dir)) return true;
  if (chdir(b->dir) != 0) return false;
  remember_here(b, b->dir);
  return true;
}

// Ends the text in `cwd` with a "/"; false when `cwd` can't grow for it.
[[nodiscard]] bool close_with_slash(fold_buffers* b) {
  size_t n = strlen(b->cwd);
  if (n > 0 && b->cwd[n - 1] == '/') return true;
  if (!make_room(b, n + 2)) return false;
  strcat(b->cwd, "/");
  return true;
}

// Writes the path with the working directory as its directory part, from `cwd` when it holds
// its printed form already. False when the working directory can't be had, with nothing written.
[[nodiscard]] bool put_from_here(fold_buffers* b, FILE* out, bool* written) {
  if (!b->cwd_current) {
    if (!current_directory(b)) return false;
    if (!close_with_slash(b)) {
      *written = put_folded(out, b->cwd, "/", b->leaf);
      return true;
    }
    b->cwd_current = b->here_valid;
  }
  *written = put_folded(out, b->cwd, "", b->leaf);
  return true;
}

// Prints the path whose directory part is in `buffer` and last component in `leaf`: the
// directory as the system resolves it where it can be entered, else as text. When `cwd` can't
// grow to hold the text, the same text is written from its pieces.
[[nodiscard]] bool print_resolved(fold_buffers* b, bool entered, FILE* out) {
  bool absolute = b->buffer[0] == '/';
  bool written = false;
  if (absolute && is_here(b, b->buffer)) {
    if (put_from_here(b, out, &written)) return written;
  } else if ((absolute || entered) && chdir(b->buffer) == 0) {
    if (absolute) {
      remember_here(b, b->buffer);
    } else {
      b->here_valid = false;
      b->cwd_current = false;
    }
    if (put_from_here(b, out, &written)) return written;
  }
  b->cwd_current = false;
  size_t need = (absolute ? 0 : strlen(b->dir)) + strlen(b->buffer) + 1;
  if (!make_room(b, need)) return put_folded(out, absolute ? "" : b->dir, b->buffer, b->leaf);
  strcpy(b->cwd, absolute ? "" : b->dir);
  strcat(b->cwd, b->buffer);
  if (!close_with_slash(b)) return put_folded(out, b->cwd, "/", b->leaf);
  return put_folded(out, b->cwd, "", b->leaf);
}

}  // namespace

fold_status fold_line(fold_buffers* b, FILE* in, FILE* out) {
  size_t len = 0;
  switch (read_line(b, in, &len)) {
    case line_read::end: return fold_status::end_of_input;
    case line_read::failed: return fold_status::read_failed;
    case line_read::line: break;
  }
  if (len > 0 && b->buffer[len - 1] == '\n') b->buffer[--len] = '\0';
  if (b->buffer[0] != '/') {
    if (fputs(b->buffer, out) == EOF || putc('\n', out) == EOF) return fold_status::write_failed;
    return fold_status::line_done;
  }
  size_t dir_len = static_cast<size_t>(strrchr(b->buffer, '/') - b->buffer) + 1;
  memcpy(b->dir, b->buffer, dir_len);
  b->dir[dir_len] = '\0';
  bool entered = true;
  link_read link;
  if (enter_line_directory(b)) {
    // A line ending in "/" names no link, nor does a line too long for the system.
    link = b->buffer[dir_len] == '\0' || len >= PATH_MAX ? link_read::no_link : read_link(b, dir_len);
  } else {
    b->here_valid = b->cwd_current = false;
    link = read_link(b, 0);
    if (link == link_read::link && b->buffer[0] != '/') entered = chdir(b->dir) == 0;
  }
  if (link == link_read::out_of_memory) return fold_status::out_of_memory;
  split_path(b);
  return print_resolved(b, entered, out) ? fold_status::line_done : fold_status::write_failed;
}

fold_status fold_lines(fold_buffers* b, FILE* in, FILE* out) {
  fold_status status;
  while ((status = fold_line(b, in, out)) == fold_status::line_done) {
  }
  return status;
}
