// A table of shell patterns tried in table order, with an index over their
// literal beginnings so that patterns which can only give 0 for a path are
// never tried. The first pattern with a non-zero result, and the message it
// gives, are those of a plain scan of the whole table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shell_match.h"

constexpr size_t NO_PATTERN = static_cast<size_t>(-1);

enum class pattern_shape : unsigned char {
  literal,  ///< no "*", "?" or "[": matches only the same text
  subtree,  ///< a literal text ending in "/" and then "**": matches what begins so
  general,  ///< anything else: decided by shell_match
};

struct prefix_group {
  std::string_view prefix;      ///< a literal beginning shared by `members`
  size_t parent = NO_PATTERN;   ///< the longest other group whose prefix begins this one
  std::vector<size_t> members;  ///< patterns with exactly this literal beginning, in table order
};

struct pattern_index {
  std::vector<std::string> patterns;   ///< in table order; fixed once indexed
  std::vector<pattern_shape> shapes;   ///< one per pattern
  std::vector<prefix_group> groups;    ///< sorted by prefix
  std::vector<size_t> candidates;      ///< scratch for one lookup
};

/// Builds the index over index->patterns; call once, after the last pattern is added.
void index_patterns(pattern_index* index);

/// Returns the table position of the first pattern that gives a non-zero
/// result for `path` (path[length] is its terminating zero byte), or
/// NO_PATTERN; *fault is the malformed element that pattern met, if any.
[[nodiscard]] size_t first_covering_pattern(pattern_index* index, const char* path, size_t length,
                                            shell_fault* fault);
