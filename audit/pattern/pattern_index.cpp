#include "pattern_index.h"

#include <algorithm>
#include <utility>

namespace {

pattern_shape shape_of(const std::string& pattern, size_t prefix) {
  if (prefix == pattern.size()) return pattern_shape::literal;
  if (prefix > 0 && pattern[prefix - 1] == '/' && pattern.size() == prefix + 2 &&
      pattern.compare(prefix, 2, "**") == 0)
    return pattern_shape::subtree;
  return pattern_shape::general;
}

size_t common_prefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t k = 0;
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

void build_prefix_set(prefix_set* set, std::vector<std::pair<std::string, size_t>> entries) {
  set->groups.clear();
  std::sort(entries.begin(), entries.end());
  std::vector<size_t> open;  // groups whose keys begin the current one, longest last
  for (auto& [key, member] : entries) {
    if (set->groups.empty() || set->groups.back().key != key) {
      while (!open.empty() && !key.starts_with(set->groups[open.back()].key)) open.pop_back();
      prefix_group group;
      group.key = std::move(key);
      group.parent = open.empty() ? NO_PATTERN : open.back();
      set->groups.push_back(std::move(group));
      open.push_back(set->groups.size() - 1);
    }
    set->groups.back().members.push_back(member);
  }
}

// Appends the members of every group whose key begins `text`; returns how
// many groups gave some. Those groups all lie on the parent chain of the last
// group not above `text` in sorted order: a string that sorts between a
// beginning of `text` and `text` itself begins the same way.
size_t find_prefixes(const prefix_set& set, std::string_view text, std::vector<size_t>* out) {
  const std::vector<prefix_group>& groups = set.groups;
  auto above = std::upper_bound(groups.begin(), groups.end(), text,
                                [](std::string_view t, const prefix_group& g) { return t < g.key; });
  if (above == groups.begin()) return 0;
  size_t at = static_cast<size_t>(above - groups.begin()) - 1;
  const size_t shared = common_prefix(groups[at].key, text);
  size_t lists = 0;
  for (; at != NO_PATTERN; at = groups[at].parent) {
    if (groups[at].key.size() > shared) continue;
    out->insert(out->end(), groups[at].members.begin(), groups[at].members.end());
    ++lists;
  }
  return lists;
}

}  // namespace

void index_patterns(pattern_index* index) {
  const std::vector<std::string>& patterns = index->patterns;
  index->shapes.clear();
  index->skips.clear();
  std::vector<std::pair<std::string, size_t>> beginnings;
  beginnings.reserve(patterns.size());
  for (size_t k = 0; k < patterns.size(); ++k) {
    const size_t prefix = shell_literal_prefix(patterns[k].c_str());
    index->shapes.push_back(shape_of(patterns[k], prefix));
    index->skips.push_back(shell_literal_skip(patterns[k].c_str()));
    beginnings.emplace_back(patterns[k].substr(0, prefix), k);
  }
  build_prefix_set(&index->beginnings, std::move(beginnings));

  index->buckets.assign(index->beginnings.groups.size(), beginning_bucket{});
  for (size_t g = 0; g < index->beginnings.groups.size(); ++g) {
    beginning_bucket& bucket = index->buckets[g];
    std::vector<std::pair<std::string, size_t>> ends;
    for (size_t k : index->beginnings.groups[g].members) {
      size_t suffix = 0;
      if (index->shapes[k] == pattern_shape::general && shell_literal_suffix(patterns[k].c_str(), &suffix) &&
          suffix > 0)
        ends.emplace_back(std::string(patterns[k].rbegin(), patterns[k].rbegin() + static_cast<long>(suffix)), k);
      else
        bucket.unkeyed.push_back(k);
    }
    build_prefix_set(&bucket.ends, std::move(ends));
    index->beginnings.groups[g].members.assign(1, g);
  }
}

size_t first_covering_pattern(pattern_index* index, const char* path, size_t length, shell_fault* fault) {
  *fault = shell_fault::none;
  const std::string_view text(path, length);
  std::vector<size_t>& found = index->found;
  found.clear();
  find_prefixes(index->beginnings, text, &found);

  std::vector<size_t>& candidates = index->candidates;
  candidates.clear();
  size_t lists = 0;
  bool reversed = false;
  for (size_t g : found) {
    const beginning_bucket& bucket = index->buckets[g];
    if (!bucket.unkeyed.empty()) {
      candidates.insert(candidates.end(), bucket.unkeyed.begin(), bucket.unkeyed.end());
      ++lists;
    }
    if (bucket.ends.groups.empty()) continue;
    if (!reversed) {
      index->reversed.assign(text.rbegin(), text.rend());
      reversed = true;
    }
    lists += find_prefixes(bucket.ends, index->reversed, &candidates);
  }
  if (lists > 1) std::sort(candidates.begin(), candidates.end());

  for (size_t k : candidates) {
    switch (index->shapes[k]) {
      case pattern_shape::literal:
        if (index->patterns[k].size() == length) return k;
        break;
      case pattern_shape::subtree:
        return k;
      case pattern_shape::general:
        if (shell_match_quiet(path, index->patterns[k].c_str(), fault, index->skips[k]) != 0) return k;
        break;
    }
  }
  return NO_PATTERN;
}
