// Building small trees of directories and links for the pathfold tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace pathfold_test {

/// The path as the system resolves it (links followed); empty when it can't be resolved.
inline std::string resolved(const std::string& path) {
  char out[PATH_MAX];
  return realpath(path.c_str(), out) ? std::string(out) : std::string();
}

/// Creates `path` and every missing directory above it; false on the first failure.
[[nodiscard]] inline bool make_dirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string part = path.substr(0, i);
    struct stat st {};
    if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (mkdir(part.c_str(), 0755) != 0) return false;
  }
  return true;
}

/// Creates the symbolic link `path` holding `target`.
[[nodiscard]] inline bool make_link(const std::string& target, const std::string& path) {
  return symlink(target.c_str(), path.c_str()) == 0;
}

/// A relative name of exactly `length` bytes that names `leaf` in the same directory.
inline std::string padded_name(size_t length, const std::string& leaf) {
  size_t pad = length - leaf.size();
  std::string name = pad % 2 ? ".//" : "";
  while (name.size() < pad) name += "./";
  return name + leaf;
}

/// Creates directories under the existing directory `base` until the resolved directory is
/// exactly `length` bytes long; returns that directory, or an empty text on failure.
inline std::string dir_of_length(const std::string& base, size_t length) {
  std::string dir = resolved(base);
  if (dir.empty() || dir.size() + 2 > length) return {};
  while (dir.size() < length) {
    size_t left = length - dir.size() - 1;
    size_t part = left > 200 ? (left - 200 == 1 ? 150 : 200) : left;
    dir += "/" + std::string(part, 'd');
  }
  return make_dirs(dir) ? dir : std::string();
}

}  // namespace pathfold_test
