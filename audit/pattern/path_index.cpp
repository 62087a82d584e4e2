/*
 * Finds the paths one pattern covers. index_paths keeps the paths and their positions sorted by
 * text. paths_covered binary-searches that order for the pattern's literal beginning, drops paths
 * without its literal end, and hands the rest to shell_match_quiet. The paths must be indexed
 * before any lookup.
 */
#include "path_index.h"

#include <algorithm>

void index_paths(path_index* index, const char* const* paths, size_t count) {
  index->paths.assign(paths, paths + count);
  index->sorted.resize(count);
  for (size_t k = 0; k < count; ++k) index->sorted[k] = k;
  std::stable_sort(index->sorted.begin(), index->sorted.end(),
                   [index](size_t a, size_t b) { return index->paths[a] < index->paths[b]; });
}

void paths_covered(path_index* index, const char* pattern, std::vector<covered_path>* covered) {
  covered->clear();
  const std::vector<std::string_view>& paths = index->paths;
  const std::string_view pattern_text(pattern);
  const size_t prefix = shell_literal_prefix(pattern);
  const std::string_view beginning = pattern_text.substr(0, prefix);
  // With no "*", "?" or "[", the pattern can only match a path equal to it.
  const bool literal = prefix == pattern_text.size();

  // The paths that begin with `beginning` follow one another in sorted order,
  // those equal to it first.
  auto first = std::lower_bound(index->sorted.begin(), index->sorted.end(), beginning,
                                [&paths](size_t k, std::string_view text) { return paths[k] < text; });
  auto last = std::partition_point(first, index->sorted.end(), [&](size_t k) {
    return literal ? paths[k] == beginning : paths[k].starts_with(beginning);
  });
  if (literal) {
    for (auto at = first; at != last; ++at) covered->push_back({*at, shell_fault::none});
    std::sort(covered->begin(), covered->end(),
              [](const covered_path& a, const covered_path& b) { return a.path < b.path; });
    return;
  }

  size_t suffix = 0;
  const std::string_view ending =
      shell_literal_suffix(pattern, &suffix) ? pattern_text.substr(pattern_text.size() - suffix) : std::string_view();
  std::vector<size_t>& candidates = index->candidates;
  candidates.clear();
  // A range that holds every path, as for "*.so" with no literal beginning, is walked in the given
  // order, so it needs no sort.
  if (static_cast<size_t>(last - first) == paths.size()) {
    for (size_t k = 0; k < paths.size(); ++k)
      if (paths[k].ends_with(ending)) candidates.push_back(k);
  } else {
    for (auto at = first; at != last; ++at)
      if (paths[*at].ends_with(ending)) candidates.push_back(*at);
    std::sort(candidates.begin(), candidates.end());
  }
  const size_t skip = shell_literal_skip(pattern);
  for (size_t k : candidates) {
    shell_fault fault = shell_fault::none;
    if (shell_match_quiet(paths[k].data(), pattern, &fault, skip) != 0) covered->push_back({k, fault});
  }
}
