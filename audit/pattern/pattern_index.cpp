/*
 * Builds and queries the index over a table of shell patterns. add_pattern appends each text and
 * its start to one growing block, and index_patterns must run before lookups. It files literal
 * patterns in an open-addressing hash table and the rest by literal beginning in a prefix set.
 * Inside each beginning's bucket, well-formed general patterns are filed again by their reversed
 * literal end. first_covering_pattern gathers a path's candidates from these sets, puts them in
 * table order and tries them up to the first equal literal.
 */
#include "pattern_index.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

namespace {

using keyed = std::pair<std::string_view, size_t>;

// Each pattern is followed by its zero byte, so its length is the distance to the next start (or
// to the end of the text) less one.
size_t pattern_length(const pattern_index& index, size_t k) {
  const size_t end = k + 1 < index.starts.size() ? index.starts[k + 1] : index.text.size;
  return end - index.starts[k] - 1;
}

pattern_shape shape_of(std::string_view pattern, size_t prefix) {
  if (prefix == pattern.size()) return pattern_shape::literal;
  if (prefix > 0 && pattern[prefix - 1] == '/' && pattern.size() == prefix + 2 && pattern.substr(prefix) == "**")
    return pattern_shape::subtree;
  return pattern_shape::general;
}

size_t common_prefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t k = 0;
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

std::string_view key_of(const prefix_set& set, const prefix_group& group) {
  return std::string_view(set.keys).substr(group.key, group.key_length);
}

// Files each member under its key; members with equal keys keep the order
// in which they come.
void build_prefix_set(prefix_set* set, std::vector<keyed>* entries) {
  std::stable_sort(entries->begin(), entries->end(),
                   [](const keyed& a, const keyed& b) { return a.first < b.first; });
  std::vector<size_t> open;  // groups whose keys begin the current one, longest last
  for (const auto& [key, member] : *entries) {
    if (set->groups.empty() || key_of(*set, set->groups.back()) != key) {
      while (!open.empty() && !key.starts_with(key_of(*set, set->groups[open.back()]))) open.pop_back();
      prefix_group group;
      group.key = set->keys.size();
      group.key_length = key.size();
      group.parent = open.empty() ? NO_PATTERN : open.back();
      group.first = set->members.size();
      set->keys.append(key);
      set->groups.push_back(group);
      open.push_back(set->groups.size() - 1);
    }
    set->members.push_back(member);
    ++set->groups.back().count;
  }
}

// Appends every group whose key begins `text`. Those groups all lie on the
// parent chain of the last group not above `text` in sorted order: a string
// that sorts between a beginning of `text` and `text` itself begins the same way.
void find_prefixes(const prefix_set& set, std::string_view text, std::vector<size_t>* out) {
  const std::vector<prefix_group>& groups = set.groups;
  auto above = std::upper_bound(groups.begin(), groups.end(), text, [&set](std::string_view t, const prefix_group& g) {
    return t < key_of(set, g);
  });
  if (above == groups.begin()) return;
  // Groups "/a", "/a/b", "/ab" and text "/a/c" give "/a/b" here with shared 3, so "/a/b" is passed
  // over and its parent "/a" is appended.
  size_t at = static_cast<size_t>(above - groups.begin()) - 1;
  const size_t shared = common_prefix(key_of(set, groups[at]), text);
  // The chain holds beginnings of groups[at]'s key, so those no longer than the part it shares
  // with `text` begin `text` as well; they come out longest first.
  for (; at != NO_PATTERN; at = groups[at].parent)
    if (groups[at].key_length <= shared) out->push_back(at);
}

void append_members(const prefix_set& set, const prefix_group& group, std::vector<size_t>* out) {
  out->insert(out->end(), set.members.begin() + static_cast<long>(group.first),
              set.members.begin() + static_cast<long>(group.first + group.count));
}

size_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

// The slot comes from the low bits of the hash, the tag from its highest 32
// bits: the high half of a 64-bit hash, the whole of a 32-bit one.
uint32_t tag_of(size_t hash) { return static_cast<uint32_t>(hash >> (8 * sizeof(size_t) - 32)); }

// Lengths first: a pattern shorter than `length` may end where the text block
// ends, and comparing `length + 1` bytes would read past it.
bool same_literal(const pattern_index& index, size_t k, const char* text, size_t length) {
  return pattern_length(index, k) == length && memcmp(pattern_text(index, k), text, length) == 0;
}

// Linear probing. An equal literal already filed ends the insert, so the slot keeps the one
// inserted first. The load stays at most three quarters, so a probe always meets an empty slot.
void insert_literal(pattern_index* index, size_t k, size_t hash) {
  const size_t mask = index->literals.size() - 1;
  const std::string_view text(pattern_text(*index, k), pattern_length(*index, k));
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    literal_slot& slot = index->literals[at];
    if (slot.pattern == NO_LITERAL) {
      slot = {static_cast<uint32_t>(k), tag_of(hash)};
      return;
    }
    if (slot.tag == tag_of(hash) && same_literal(*index, slot.pattern, text.data(), text.size())) return;
  }
}

// Slots are fetched a few patterns before they are filled, so that the table's cache misses
// overlap instead of coming one after another; the patterns still go in in table order.
void index_literals(pattern_index* index, size_t count) {
  index->literals.clear();
  if (count == 0) return;
  size_t size = 8;
  while (size / 4 * 3 < count) size *= 2;
  index->literals.assign(size, literal_slot{});
  const size_t mask = size - 1;
  constexpr size_t AHEAD = 16;
  std::pair<size_t, size_t> waiting[AHEAD];  // (pattern, hash), a ring
  size_t queued = 0;
  for (size_t k = 0; k < pattern_count(*index); ++k) {
    if (index->shapes[k] != pattern_shape::literal) continue;
    const size_t hash = hash_text(std::string_view(pattern_text(*index, k), pattern_length(*index, k)));
    __builtin_prefetch(&index->literals[hash & mask], 1);
    // waiting[queued % AHEAD] holds the pattern queued AHEAD steps ago, whose slot has had that
    // long to arrive; it goes in before it is overwritten.
    if (queued >= AHEAD) insert_literal(index, waiting[queued % AHEAD].first, waiting[queued % AHEAD].second);
    waiting[queued++ % AHEAD] = {k, hash};
  }
  for (size_t q = queued > AHEAD ? queued - AHEAD : 0; q < queued; ++q)
    insert_literal(index, waiting[q % AHEAD].first, waiting[q % AHEAD].second);
}

// The literal table is large and looked up once per path: the lookup begins
// with fetching the path's first slot, and ends after the other lookups.
size_t start_literal_lookup(const pattern_index& index, const char* path, size_t length) {
  if (index.literals.empty()) return 0;
  const size_t hash = hash_text(std::string_view(path, length));
  __builtin_prefetch(&index.literals[hash & (index.literals.size() - 1)]);
  return hash;
}

size_t find_literal(const pattern_index& index, size_t hash, const char* path, size_t length) {
  if (index.literals.empty()) return NO_PATTERN;
  const size_t mask = index.literals.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const literal_slot& slot = index.literals[at];
    // Nothing is ever removed, so an equal literal would have been placed before the first empty
    // slot.
    if (slot.pattern == NO_LITERAL) return NO_PATTERN;
    if (slot.tag == tag_of(hash) && same_literal(index, slot.pattern, path, length)) return slot.pattern;
  }
}

void build_index(pattern_index* index);

}  // namespace

bool add_pattern(pattern_index* index, const char* text, size_t length) {
  // Positions must fit a literal_slot's 32 bits, with NO_LITERAL left over to mark an empty slot.
  if (pattern_count(*index) >= NO_LITERAL) {
    errno = ENOMEM;
    return false;
  }
  // Room is made first, so that when `starts` can't grow, the text is as it was.
  if (!reserve_pattern_text(index, length + 1)) return false;
  text_block& block = index->text;
  try {
    index->starts.push_back(block.size);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  memcpy(block.data + block.size, text, length);
  block.size += length;
  block.data[block.size++] = '\0';
  return true;
}

bool reserve_pattern_text(pattern_index* index, size_t bytes) {
  text_block& block = index->text;
  if (block.capacity - block.size >= bytes) return true;
  // Keeping capacities at most SIZE_MAX / 2 keeps both `2 * capacity` and `size + bytes` from
  // overflowing.
  constexpr size_t LARGEST = SIZE_MAX / 2;
  if (bytes > LARGEST - block.size) {
    errno = ENOMEM;
    return false;
  }
  const size_t doubled = block.capacity < LARGEST / 2 ? 2 * block.capacity : LARGEST;
  // With capacity 4096, size 4000 and 200 more bytes, doubling gives 8192, which beats the 4200
  // needed.
  const size_t capacity = std::max({block.size + bytes, doubled, size_t{4096}});
  char* grown = static_cast<char*>(realloc(block.data, capacity));
  if (!grown) return false;
  block.data = grown;
  block.capacity = capacity;
  // The room behind the text is not touched yet. Growing beyond it copies the text to a block
  // of small pages.
  if (capacity >= huge_page_allocator<char>::HUGE_BLOCK) prefer_huge_pages(block.data + block.size, capacity - block.size);
  return true;
}

bool index_patterns(pattern_index* index) {
  try {
    // Vectors throw bad_alloc as they grow and may leave a half-built index behind, which is why a
    // false result forbids lookups.
    build_index(index);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

namespace {

void build_index(pattern_index* index) {
  const size_t count = pattern_count(*index);
  index->shapes.clear();
  index->shapes.reserve(count);
  std::vector<keyed> beginnings;
  size_t literal_count = 0;
  for (size_t k = 0; k < count; ++k) {
    const std::string_view text(pattern_text(*index, k), pattern_length(*index, k));
    const size_t prefix = shell_literal_prefix(text.data());
    index->shapes.push_back(shape_of(text, prefix));
    if (index->shapes.back() == pattern_shape::literal)
      ++literal_count;
    else
      beginnings.emplace_back(text.substr(0, prefix), k);
  }
  index_literals(index, literal_count);
  index->beginnings = prefix_set{};
  build_prefix_set(&index->beginnings, &beginnings);
  beginnings = {};

  const prefix_set& groups = index->beginnings;
  index->buckets.assign(groups.groups.size(), beginning_bucket{});
  index->unkeyed.clear();
  index->ends.clear();
  std::string reversed;
  std::vector<keyed> ends;
  for (size_t g = 0; g < groups.groups.size(); ++g) {
    beginning_bucket& bucket = index->buckets[g];
    bucket.first_unkeyed = index->unkeyed.size();
    reversed.clear();
    std::vector<std::pair<size_t, size_t>> spans;  // (where in `reversed`, pattern)
    const prefix_group& group = groups.groups[g];
    for (size_t m = group.first; m < group.first + group.count; ++m) {
      const size_t k = groups.members[m];
      const char* text = pattern_text(*index, k);
      size_t suffix = 0;
      // Only general patterns with a well-formed, non-empty literal end are keyed by it. A
      // malformed one may give a message whatever the path's end, an empty end would key every
      // path, and a subtree matches on its beginning alone.
      if (index->shapes[k] == pattern_shape::general && shell_literal_suffix(text, &suffix) && suffix > 0) {
        spans.emplace_back(reversed.size(), k);
        const char* end = text + pattern_length(*index, k);
        // Storing the end reversed turns "ends with" into "begins with" for the reversed path:
        // ".so" is stored as "os.".
        reversed.append(std::reverse_iterator<const char*>(end), std::reverse_iterator<const char*>(end - suffix));
      } else {
        index->unkeyed.push_back(k);
      }
    }
    bucket.unkeyed_count = index->unkeyed.size() - bucket.first_unkeyed;
    if (spans.empty()) continue;
    ends.clear();
    // Views into `reversed` are taken only after the group's last append, which may move its
    // bytes. build_prefix_set copies them into its own keys.
    for (size_t s = 0; s < spans.size(); ++s) {
      const size_t to = s + 1 < spans.size() ? spans[s + 1].first : reversed.size();
      ends.emplace_back(std::string_view(reversed).substr(spans[s].first, to - spans[s].first), spans[s].second);
    }
    bucket.ends = index->ends.size();
    index->ends.emplace_back();
    build_prefix_set(&index->ends.back(), &ends);
  }
}

}  // namespace

size_t first_covering_pattern(pattern_index* index, const char* path, size_t length, shell_fault* fault) {
  *fault = shell_fault::none;
  // Started first, so that the hash slot is fetched while the prefix sets are searched.
  const size_t hash = start_literal_lookup(*index, path, length);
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
    // Each pattern lies in one bucket and is either unkeyed or filed under one end, so the lists
    // gathered never repeat a pattern.
    if (bucket.unkeyed_count > 0) {
      const auto from = index->unkeyed.begin() + static_cast<long>(bucket.first_unkeyed);
      candidates.insert(candidates.end(), from, from + static_cast<long>(bucket.unkeyed_count));
      ++lists;
    }
    if (bucket.ends == NO_PATTERN) continue;
    if (!reversed) {
      index->reversed.assign(text.rbegin(), text.rend());
      reversed = true;
    }
    const prefix_set& ends = index->ends[bucket.ends];
    index->found_ends.clear();
    find_prefixes(ends, index->reversed, &index->found_ends);
    for (size_t e : index->found_ends) append_members(ends, ends.groups[e], &candidates);
    lists += index->found_ends.size();
  }
  // Each list comes in table order, so a single list needs no sort.
  if (lists > 1) std::sort(candidates.begin(), candidates.end());

  const size_t literal = find_literal(*index, hash, path, length);
  for (size_t k : candidates) {
    // An equal literal gives a non-zero result at its own position, so no later candidate can come
    // first. With no literal, NO_PATTERN lets every candidate be tried.
    if (k > literal) break;
    // A subtree covers every path that begins with its beginning, which the bucket lookup has
    // already shown.
    if (index->shapes[k] == pattern_shape::subtree) return k;
    const char* pattern = pattern_text(*index, k);
    // The path begins with the pattern's literal beginning, so the match starts after it.
    if (shell_match_quiet(path, pattern, fault, shell_literal_skip(pattern)) != 0) return k;
  }
  return literal;
}
