// A table of shell patterns tried in table order, with an index that leaves
// out the patterns which can only give 0 for a path: those whose literal
// beginning the path doesn't begin with, and well-formed ones whose literal end
// it doesn't end with. The first pattern with a non-zero result, and the
// message it gives, are those of a plain scan of the whole table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shell_match.h"

constexpr size_t NO_PATTERN = static_cast<size_t>(-1);

/// Strings sorted, each with the longest other one that begins it, and the
/// patterns filed under it.
struct prefix_group {
  std::string key;
  size_t parent = NO_PATTERN;
  std::vector<size_t> members;  ///< in table order
};

struct prefix_set {
  std::vector<prefix_group> groups;  ///< sorted by key
};

enum class pattern_shape : unsigned char {
  literal,  ///< no "*", "?" or "[": matches only the same text
  subtree,  ///< a literal text ending in "/" and then "**": matches what begins so
  general,  ///< anything else: decided by shell_match
};

/// The patterns that share one literal beginning.
struct beginning_bucket {
  std::vector<size_t> unkeyed;  ///< without a usable literal end: always tried
  prefix_set ends;              ///< keyed by their literal end, reversed
};

struct pattern_index {
  std::vector<std::string> patterns;     ///< in table order
  std::vector<pattern_shape> shapes;     ///< one per pattern
  std::vector<size_t> skips;             ///< shell_literal_skip of each pattern
  prefix_set beginnings;                 ///< literal beginnings; members are buckets
  std::vector<beginning_bucket> buckets;
  std::vector<size_t> candidates;        ///< scratch for one lookup
  std::vector<size_t> found;             ///< scratch for one lookup
  std::string reversed;                  ///< scratch for one lookup
};

/// Builds the index over index->patterns; call again after changing them.
void index_patterns(pattern_index* index);

/// Returns the table position of the first pattern that gives a non-zero
/// result for `path` (path[length] is its terminating zero byte), or
/// NO_PATTERN; *fault is the malformed element that pattern met, if any.
[[nodiscard]] size_t first_covering_pattern(pattern_index* index, const char* path, size_t length,
                                            shell_fault* fault);
