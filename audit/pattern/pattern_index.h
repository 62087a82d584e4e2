// A table of shell patterns tried in table order, with an index that leaves
// out the patterns which can only give 0 for a path: literal patterns that
// differ from it, those whose literal beginning the path doesn't begin with,
// and well-formed ones whose literal end it doesn't end with. The first
// pattern with a non-zero result, and the message it gives, are those of a
// plain scan of the whole table.
//
// The pattern texts lie one after another in one block, and the index refers
// to them by position: a table of a whole system's file lists, hundreds of
// thousands of literal paths, costs little more than its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "huge_pages.h"
#include "shell_match.h"

constexpr size_t NO_PATTERN = static_cast<size_t>(-1);
constexpr uint32_t NO_LITERAL = UINT32_MAX;

/// Keys sorted, each with the longest other key that begins it, and the
/// members filed under it.
struct prefix_group {
  size_t key = 0;  ///< where the key begins in prefix_set::keys
  size_t key_length = 0;
  size_t parent = NO_PATTERN;
  size_t first = 0;  ///< members[first, first + count), in table order
  size_t count = 0;
};

struct prefix_set {
  std::string keys;
  std::vector<prefix_group> groups;  ///< sorted by key
  std::vector<size_t> members;
};

enum class pattern_shape : unsigned char {
  literal,  ///< no "*", "?" or "[": matches only the same text
  subtree,  ///< a literal text ending in "/" and then "**": matches what begins so
  general,  ///< anything else: decided by shell_match
};

/// The patterns other than literal ones that share one literal beginning.
struct beginning_bucket {
  size_t first_unkeyed = 0;  ///< pattern_index::unkeyed[first_unkeyed, + unkeyed_count): always tried
  size_t unkeyed_count = 0;
  size_t ends = NO_PATTERN;  ///< pattern_index::ends entry keyed by their literal ends, reversed
};

/// A literal pattern filed under the hash of its text; the first of equal ones.
struct literal_slot {
  uint32_t pattern = NO_LITERAL;  ///< its table position
  uint32_t tag = 0;               ///< the high half of the hash of its text
};

/// Bytes in one block that grows with realloc, which can extend it where it lies.
struct text_block {
  char* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;

  text_block() = default;
  ~text_block() { free(data); }
  text_block(const text_block&) = delete;
  text_block& operator=(const text_block&) = delete;
};

struct pattern_index {
  text_block text;                    ///< every pattern, zero-terminated, in table order
  std::vector<size_t, huge_page_allocator<size_t>> starts;  ///< where each pattern begins in `text`
  std::vector<pattern_shape> shapes;  ///< one per pattern
  std::vector<literal_slot, huge_page_allocator<literal_slot>> literals;  ///< open addressing, a power of two in size, or empty
  prefix_set beginnings;              ///< literal beginnings of the others; group k is bucket k
  std::vector<beginning_bucket> buckets;
  std::vector<size_t> unkeyed;
  std::vector<prefix_set> ends;
  std::vector<size_t> candidates;  ///< scratch for one lookup
  std::vector<size_t> found;       ///< scratch for one lookup
  std::vector<size_t> found_ends;  ///< scratch for one lookup
  std::string reversed;            ///< scratch for one lookup
};

/// Appends the pattern of `length` bytes at `text` (no zero byte among them)
/// to the table; index_patterns must run again before the next lookup. Returns
/// false, the table unchanged and errno ENOMEM, when there is no room for it
/// (memory, or a table of 2^32 - 1 patterns).
[[nodiscard]] bool add_pattern(pattern_index* index, const char* text, size_t length);

/// Makes room for `bytes` more bytes of pattern text (each pattern takes its length plus one),
/// so that adding them moves nothing. False, nothing changed, when there is no memory for it.
bool reserve_pattern_text(pattern_index* index, size_t bytes);

/// Number of patterns in the table.
inline size_t pattern_count(const pattern_index& index) { return index.starts.size(); }

/// The zero-terminated text of pattern `k`.
inline const char* pattern_text(const pattern_index& index, size_t k) { return index.text.data + index.starts[k]; }

/// Builds the index over the patterns added so far. Returns false, errno
/// ENOMEM, when there is no memory for it; the table must not be looked up then.
[[nodiscard]] bool index_patterns(pattern_index* index);

/// Returns the table position of the first pattern that gives a non-zero
/// result for `path` (path[length] is its terminating zero byte), or
/// NO_PATTERN; *fault is the malformed element that pattern met, if any.
[[nodiscard]] size_t first_covering_pattern(pattern_index* index, const char* path, size_t length,
                                            shell_fault* fault);
