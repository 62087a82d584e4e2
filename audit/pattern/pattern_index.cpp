#include "pattern_index.h"

#include <algorithm>

namespace {

pattern_shape shape_of(const std::string& pattern, size_t prefix) {
  if (prefix == pattern.size()) return pattern_shape::literal;
  if (prefix > 0 && pattern[prefix - 1] == '/' && pattern.size() == prefix + 2 &&
      pattern.compare(prefix, 2, "**") == 0)
    return pattern_shape::subtree;
  return pattern_shape::general;
}

size_t common_prefix(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t k = 0;
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

}  // namespace

void index_patterns(pattern_index* index) {
  const std::vector<std::string>& patterns = index->patterns;
  index->shapes.clear();
  index->groups.clear();
  std::vector<std::pair<std::string_view, size_t>> order;
  order.reserve(patterns.size());
  for (size_t k = 0; k < patterns.size(); ++k) {
    size_t prefix = shell_literal_prefix(patterns[k].c_str());
    index->shapes.push_back(shape_of(patterns[k], prefix));
    order.emplace_back(std::string_view(patterns[k]).substr(0, prefix), k);
  }
  std::sort(order.begin(), order.end());
  std::vector<size_t> open;  // groups whose prefixes begin the current one, longest last
  for (const auto& [prefix, k] : order) {
    if (index->groups.empty() || index->groups.back().prefix != prefix) {
      while (!open.empty() && !prefix.starts_with(index->groups[open.back()].prefix)) open.pop_back();
      prefix_group group;
      group.prefix = prefix;
      group.parent = open.empty() ? NO_PATTERN : open.back();
      index->groups.push_back(std::move(group));
      open.push_back(index->groups.size() - 1);
    }
    index->groups.back().members.push_back(k);
  }
}

// Every group whose prefix begins the path lies on the parent chain of the
// last group not above the path in sorted order: a string that sorts between
// a prefix of the path and the path itself begins with that prefix.
size_t first_covering_pattern(pattern_index* index, const char* path, size_t length,
                              shell_fault* fault) {
  *fault = shell_fault::none;
  const std::string_view text(path, length);
  const std::vector<prefix_group>& groups = index->groups;
  auto above = std::upper_bound(groups.begin(), groups.end(), text,
                                [](std::string_view t, const prefix_group& g) { return t < g.prefix; });
  if (above == groups.begin()) return NO_PATTERN;
  size_t at = static_cast<size_t>(above - groups.begin()) - 1;
  const size_t shared = common_prefix(groups[at].prefix, text);

  std::vector<size_t>& candidates = index->candidates;
  candidates.clear();
  size_t chained = 0;
  for (; at != NO_PATTERN; at = groups[at].parent) {
    const prefix_group& group = groups[at];
    if (group.prefix.size() > shared) continue;
    candidates.insert(candidates.end(), group.members.begin(), group.members.end());
    ++chained;
  }
  if (chained > 1) std::sort(candidates.begin(), candidates.end());

  for (size_t k : candidates) {
    switch (index->shapes[k]) {
      case pattern_shape::literal:
        if (index->patterns[k].size() == length) return k;
        break;
      case pattern_shape::subtree:
        return k;
      case pattern_shape::general:
        if (shell_match_quiet(path, index->patterns[k].c_str(), fault) != 0) return k;
        break;
    }
  }
  return NO_PATTERN;
}
