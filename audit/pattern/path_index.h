// The paths a pattern is tried against, sorted so that a pattern is tried
// only against the paths that begin with its literal beginning (and, when it
// is well formed, end with its literal end); every path left out gives 0 and
// no message.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "shell_match.h"

/// A path that a pattern covers, and the malformed element met on it.
struct covered_path {
  size_t path;  ///< position among the paths given
  shell_fault fault;
};

struct path_index {
  std::vector<std::string_view> paths;  ///< in the order given
  std::vector<size_t> sorted;           ///< positions, sorted by the paths' text
  std::vector<size_t> candidates;       ///< scratch for one lookup
};

/// Indexes the `count` zero-terminated paths at `paths`, which must outlive it.
void index_paths(path_index* index, const char* const* paths, size_t count);

/// Sets *covered to every path for which shell_match(path, pattern) is not
/// 0, in the order the paths were given, each with the malformed element met.
void paths_covered(path_index* index, const char* pattern, std::vector<covered_path>* covered);
