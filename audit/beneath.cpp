#include "beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

bool have_openat2 = true;

// openat2 beneath `root` with "/" and ".." kept inside it; -1 with errno
// ENOSYS when the kernel (or an emulator) has no such call.
int openat2_in_root(int root, std::string_view path, int flags) {
  std::string relative(path.substr(path.find_first_not_of('/') == std::string_view::npos
                                       ? path.size()
                                       : path.find_first_not_of('/')));
  if (relative.empty()) relative = ".";
  open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) have_openat2 = false;
  return static_cast<int>(fd);
}

void push_components(std::string_view path, std::vector<std::string>* todo) {
  // Pushed last first, so that the back of the stack is the next component.
  size_t end = path.size();
  while (end > 0) {
    size_t slash = path.rfind('/', end - 1);
    size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (end > begin) todo->emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// Where a path ends up: the directory holding its last component (an O_PATH
// descriptor, or the root itself when `holder` is empty) and that component's
// name, "." for the root.
struct place {
  unique_fd holder;
  int dir = -1;
  std::string name;
  std::string canonical;
};

// The walk without openat2: each component opened with O_NOFOLLOW beneath the
// one before, a link read and its text walked in its place, from the root
// when it is absolute. ".." at the root stays at the root.
bool walk_beneath(int root, std::string_view path, bool follow_last, place* out) {
  std::vector<std::string> todo;
  push_components(path, &todo);
  std::vector<unique_fd> dirs;
  std::vector<std::string> names;
  int links = 0;
  auto current = [&] { return dirs.empty() ? root : dirs.back().get(); };
  std::string last;
  while (!todo.empty()) {
    std::string component = std::move(todo.back());
    todo.pop_back();
    if (component == ".") continue;
    if (component == "..") {
      if (!dirs.empty()) {
        dirs.pop_back();
        names.pop_back();
      }
      continue;
    }
    struct stat st {};
    if (fstatat(current(), component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    bool is_last = todo.empty();
    if (S_ISLNK(st.st_mode) && (!is_last || follow_last)) {
      if (++links > MAX_LINKS) {
        errno = ELOOP;
        return false;
      }
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t got = readlinkat(current(), component.c_str(), target.data(), target.size());
      if (got < 0) return false;
      if (static_cast<size_t>(got) >= target.size() || got == 0) {
        errno = got == 0 ? ENOENT : ENAMETOOLONG;
        return false;
      }
      target.resize(static_cast<size_t>(got));
      if (target[0] == '/') {
        dirs.clear();
        names.clear();
      }
      push_components(target, &todo);
      continue;
    }
    if (is_last) {
      last = std::move(component);
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    int fd = openat(current(), component.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    dirs.emplace_back(fd);
    names.push_back(std::move(component));
  }
  if (last.empty()) {
    // The path ends in a directory reached by "..", ".", a link or the root.
    if (dirs.empty()) {
      out->dir = root;
      out->name = ".";
      out->canonical = "/";
      return true;
    }
    last = std::move(names.back());
    names.pop_back();
    dirs.pop_back();
  }
  out->canonical.clear();
  for (const std::string& n : names) out->canonical.append("/").append(n);
  out->canonical.append("/").append(last);
  out->name = std::move(last);
  if (dirs.empty()) {
    out->dir = root;
  } else {
    out->holder = std::move(dirs.back());
    out->dir = out->holder.get();
  }
  return true;
}

// Opens `path` beneath `root` with `flags` (no link followed at its end when
// O_NOFOLLOW is among them); fills *st. The descriptor, or -1 with errno.
int open_beneath(int root, std::string_view path, int flags, struct stat* st) {
  if (have_openat2) {
    int fd = openat2_in_root(root, path, flags);
    if (fd >= 0 || have_openat2) {
      if (fd >= 0 && fstat(fd, st) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
      }
      return fd;
    }
  }
  place where;
  if (!walk_beneath(root, path, (flags & O_NOFOLLOW) == 0, &where)) return -1;
  int fd = openat(where.dir, where.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, st) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool read_all(int fd, size_t cap, std::string* text) {
  text->clear();
  constexpr size_t CHUNK = 1 << 16;
  for (;;) {
    size_t at = text->size();
    text->resize(at + CHUNK);
    ssize_t got = read(fd, text->data() + at, CHUNK);
    if (got < 0) {
      if (errno == EINTR) {
        text->resize(at);
        continue;
      }
      return false;
    }
    text->resize(at + static_cast<size_t>(got));
    if (got == 0) return true;
    if (text->size() > cap) {
      errno = EFBIG;
      return false;
    }
  }
}

}  // namespace

const char* beneath_strerror(int error) {
  if (error == E_NOT_REGULAR) return "Not a regular file";
  return strerror(error);
}

void beneath_use_openat2(bool use) { have_openat2 = use; }

bool resolve_beneath(int root, std::string_view path, bool follow_last, std::string* canonical, struct stat* st) {
  place where;
  if (!walk_beneath(root, path, follow_last, &where)) return false;
  if (fstatat(where.dir, where.name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *canonical = std::move(where.canonical);
  return true;
}

int open_directory_beneath(int root, std::string_view path) {
  struct stat st {};
  return open_beneath(root, path, O_RDONLY | O_DIRECTORY, &st);
}

namespace {
// `path` opened with `flags`, beneath `root` or, with AT_FDCWD, on this
// system itself; *st is what was opened. -1 with errno set on failure.
int open_either(int root, std::string_view path, int flags, struct stat* st) {
  if (root != AT_FDCWD) return open_beneath(root, path, flags, st);
  std::string name(path);
  unique_fd fd(open(name.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0 || fstat(fd.get(), st) != 0) return -1;
  return fd.release();
}
}  // namespace

bool read_file_beneath(int root, std::string_view path, size_t cap, std::string* text) {
  // Looked at first without opening it for reading, so that a device is never
  // opened; the second open must then find the same regular file.
  struct stat first {};
  unique_fd look(open_either(root, path, O_PATH, &first));
  if (look.get() < 0) return false;
  if (!S_ISREG(first.st_mode)) {
    errno = E_NOT_REGULAR;
    return false;
  }
  if (static_cast<uint64_t>(first.st_size) > cap) {
    errno = EFBIG;
    return false;
  }
  constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  struct stat second {};
  unique_fd fd(open_either(root, path, READ_FLAGS, &second));
  if (fd.get() < 0) return false;
  if (second.st_dev != first.st_dev || second.st_ino != first.st_ino || !S_ISREG(second.st_mode)) {
    errno = E_NOT_REGULAR;
    return false;
  }
  return read_all(fd.get(), cap, text);
}
