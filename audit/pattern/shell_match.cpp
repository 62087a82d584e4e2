#include "shell_match.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t INLINE_CHOICES = 32;
constexpr size_t INLINE_FAILED = 16;
constexpr size_t FIRST_TABLE_SIZE = 64;
constexpr size_t NO_POSITION = SIZE_MAX;

enum class choice_kind : uint8_t { star, globstar };

// A point where the match may go on in a second way: a star that may swallow
// the path byte at `path`, or a "/**/" that may start its rest at a later "/".
struct choice {
  size_t path;
  size_t pattern;
  choice_kind kind;
  size_t reached = NO_POSITION;  ///< first star element met while this was the latest choice
};

class choice_stack {
 public:
  bool empty() const { return size_ == 0; }
  void push(const choice& c) {
    if (size_ < INLINE_CHOICES)
      inline_[size_] = c;
    else
      spill_.push_back(c);
    ++size_;
  }
  choice& top() { return size_ <= INLINE_CHOICES ? inline_[size_ - 1] : spill_.back(); }
  choice pop() {
    --size_;
    if (size_ < INLINE_CHOICES) return inline_[size_];
    choice c = spill_.back();
    spill_.pop_back();
    return c;
  }

 private:
  choice inline_[INLINE_CHOICES];
  std::vector<choice> spill_;
  size_t size_ = 0;
};

// The (path position, pattern position) states known to fail, as bit masks
// over blocks of 64 path positions: a few blocks searched in place, then an
// open-addressing table that doubles when half full.
class state_set {
 public:
  bool contains(size_t path, size_t pattern) {
    const block* b = find(path / BLOCK_BITS, pattern);
    return b && (b->bits >> (path % BLOCK_BITS) & 1u);
  }
  void insert(size_t path, size_t pattern) {
    const size_t start = path / BLOCK_BITS;
    block* b = find(start, pattern);
    if (!b) b = add(start, pattern);
    b->bits |= uint64_t{1} << (path % BLOCK_BITS);
  }

 private:
  static constexpr size_t BLOCK_BITS = 64;
  struct block {
    size_t start;
    size_t pattern;
    uint64_t bits;
  };

  block* find(size_t start, size_t pattern) {
    if (table_.empty()) {
      for (size_t k = 0; k < few_count_; ++k)
        if (few_[k].start == start && few_[k].pattern == pattern) return &few_[k];
      return nullptr;
    }
    for (size_t slot = home(start, pattern);; slot = (slot + 1) & (table_.size() - 1)) {
      block& b = table_[slot];
      if (b.start == NO_POSITION) return nullptr;
      if (b.start == start && b.pattern == pattern) return &b;
    }
  }
  block* add(size_t start, size_t pattern) {
    if (table_.empty()) {
      if (few_count_ < INLINE_FAILED) {
        few_[few_count_] = {start, pattern, 0};
        return &few_[few_count_++];
      }
      rehash(FIRST_TABLE_SIZE);
      for (size_t k = 0; k < few_count_; ++k) place(few_[k]);
    }
    if (2 * (used_ + 1) > table_.size()) rehash(2 * table_.size());
    return place({start, pattern, 0});
  }
  size_t home(size_t start, size_t pattern) const {
    uint64_t h = (static_cast<uint64_t>(start) * 0x9E3779B97F4A7C15ull) ^
                 (static_cast<uint64_t>(pattern) * 0xC2B2AE3D27D4EB4Full);
    return static_cast<size_t>(h ^ (h >> 29)) & (table_.size() - 1);
  }
  block* place(const block& b) {
    size_t slot = home(b.start, b.pattern);
    while (table_[slot].start != NO_POSITION) slot = (slot + 1) & (table_.size() - 1);
    table_[slot] = b;
    ++used_;
    return &table_[slot];
  }
  void rehash(size_t size) {
    std::vector<block> old(size, block{NO_POSITION, 0, 0});
    old.swap(table_);
    used_ = 0;
    for (const block& b : old)
      if (b.start != NO_POSITION) place(b);
  }

  block few_[INLINE_FAILED];
  size_t few_count_ = 0;
  std::vector<block> table_;
  size_t used_ = 0;
};

bool in_range(char low, char byte, char high) {
  return static_cast<signed char>(low) <= static_cast<signed char>(byte) &&
         static_cast<signed char>(byte) <= static_cast<signed char>(high);
}

// Reads the bracket expression at pattern[open]. Returns the position after
// its closing "]", or NO_POSITION when the pattern ends inside it; *member
// tells whether `byte` is in the set, negation applied.
size_t read_bracket(const char* pattern, size_t open, char byte, bool* member) {
  size_t p = open + 1;
  bool negated = pattern[p] == '!' || pattern[p] == '^';
  if (negated) ++p;
  bool found = false;
  if (pattern[p] == ']') {
    found = byte == ']';
    ++p;
  }
  while (pattern[p] != ']') {
    if (pattern[p] == '\0') return NO_POSITION;
    if (pattern[p + 1] == '-' && pattern[p + 2] != ']' && pattern[p + 2] != '\0') {
      found = found || in_range(pattern[p], byte, pattern[p + 2]);
      p += 3;
    } else {
      found = found || pattern[p] == byte;
      ++p;
    }
  }
  *member = found != negated;
  return p + 1;
}

// Whether the elements of pattern[from, to) (no stars among them) can only
// match bytes other than "/".
bool stays_in_component(const char* pattern, size_t from, size_t to) {
  for (size_t p = from; p < to;) {
    if (pattern[p] == '/') return false;
    if (pattern[p] != '[') {
      ++p;
      continue;
    }
    bool member = false;
    p = read_bracket(pattern, p, '/', &member);
    if (p == NO_POSITION || member) return false;
  }
  return true;
}

}  // namespace

const char* shell_fault_message(shell_fault fault) {
  switch (fault) {
    case shell_fault::bad_expression:
      return "Bad expression.\n";
    case shell_fault::bad_bracket:
      return "Bad shell expression\n";
    case shell_fault::none:
      break;
  }
  return "";
}

size_t shell_literal_prefix(const char* pattern) { return strcspn(pattern, "*?["); }

size_t shell_literal_skip(const char* pattern) {
  size_t prefix = shell_literal_prefix(pattern);
  if (prefix > 0 && pattern[prefix - 1] == '/' && pattern[prefix] == '*' && pattern[prefix + 1] == '*') --prefix;
  return prefix;
}

bool shell_literal_suffix(const char* pattern, size_t* length) {
  size_t j = 0;
  size_t literal_from = 0;
  while (pattern[j] != '\0') {
    if (pattern[j] == '/' && pattern[j + 1] == '*' && pattern[j + 2] == '*') {
      if (pattern[j + 3] != '/') return false;
      j += 3;
      literal_from = j;
    } else if (pattern[j] == '*' || pattern[j] == '?') {
      literal_from = ++j;
    } else if (pattern[j] == '[') {
      bool member = false;
      j = read_bracket(pattern, j, '\0', &member);
      if (j == NO_POSITION) return false;
      literal_from = j;
    } else {
      ++j;
    }
  }
  *length = j - literal_from;
  return true;
}

// Backtracking without recursion or repeated work.
//
// The matcher is a depth-first search over states (i, j): path position i,
// pattern position j. Literal bytes, "/", "?" and brackets lead from a state
// to at most one next state; only two elements offer a second way on, and
// they are tried in this order:
//   - a star at a path byte other than "/" and the end: first the state after
//     the star (it matches nothing), then the same star one path byte further;
//   - "/**/" at a "/" of the path: first the rest R (from the second "/") at
//     this "/", then the same "/**/" at the next "/" of the path.
// Each such point pushes its second way on an explicit stack before it takes
// the first; a dead end pops the latest one. The search ends at the first
// accepting state, at the first malformed element met (1, or -1 while nothing
// had been pushed and no byte matched: no sub-match had begun), or when the
// stack runs dry (0). This is exactly the order of the plain recursive
// definition, so results and messages are the same.
//
// Every step moves i or j forward, so a state is never reached from itself,
// and whether a state leads to acceptance (or to a malformed element) does
// not depend on how it was reached. A choice state whose second way has been
// popped has thus failed for good (a success or a fault would have ended the
// search) and is remembered; meeting it again is a dead end. Each choice
// state is then explored once and costs at most the pattern bytes up to the
// next choice element, which bounds a call by O(path length * pattern length).
// States at the first pattern position where a choice is pushed are reached
// only along that element's own chain, so they need no memory. A run of
// stars is taken as its last star: the states after the run are first met in
// the same order, and every later visit would be a known failure.
//
// One more cut keeps stars in one component linear. Let star S1 swallow up to
// path position k, let the elements after it (up to the next star S2) match
// only bytes other than "/", and let them lead to S2 at x, from which every
// way failed. Those ways were S2 swallowing up to the end of x's component.
// Letting S1 swallow more only brings S2 to later positions of that same
// component, from which fewer ways remain; so S1 has failed as a whole and
// its remaining ways are dropped without trying them.
int shell_match_quiet(const char* path, const char* pattern, shell_fault* fault, size_t skip) {
  *fault = shell_fault::none;
  size_t i = skip;
  size_t j = skip;
  bool begun = skip > 0;
  size_t unremembered = NO_POSITION;
  choice_stack choices;
  state_set failed;

  auto fault_at = [&](shell_fault f) {
    *fault = f;
    return begun ? 1 : -1;
  };
  auto take = [&](choice_kind kind) {
    if (unremembered == NO_POSITION) unremembered = j;
    else if (j != unremembered && failed.contains(i, j)) return false;
    choices.push({i, j, kind});
    begun = true;
    return true;
  };

  for (;;) {
    const char p = pattern[j];
    const char c = path[i];
    bool alive = false;
    if (p == '\0') {
      if (c == '\0') return 1;
    } else if (p == '/' && pattern[j + 1] == '*' && pattern[j + 2] == '*') {
      if (c == '/') {
        if (pattern[j + 3] == '\0') return 1;
        if (pattern[j + 3] != '/') return fault_at(shell_fault::bad_expression);
        if (take(choice_kind::globstar)) {
          j += 3;
          alive = true;
        }
      }
    } else if (p == '*') {
      if (!choices.empty() && choices.top().kind == choice_kind::star && choices.top().reached == NO_POSITION)
        choices.top().reached = j;
      while (pattern[j + 1] == '*') ++j;
      alive = true;
      if (c == '/') {
        ++j;
      } else if (c == '\0') {
        begun = true;
        ++j;
      } else if (take(choice_kind::star)) {
        ++j;
      } else {
        alive = false;
      }
    } else if (p == '?') {
      if (c != '\0' && c != '/') {
        ++i;
        ++j;
        alive = true;
      }
    } else if (p == '[') {
      if (c != '\0') {
        bool member = false;
        size_t after = read_bracket(pattern, j, c, &member);
        if (after == NO_POSITION) return fault_at(shell_fault::bad_bracket);
        if (member) {
          begun = true;
          ++i;
          j = after;
          alive = true;
        }
      }
    } else if (p == c) {
      begun = true;
      ++i;
      ++j;
      alive = true;
    }
    if (alive) continue;

    for (;;) {
      if (choices.empty()) return 0;
      const choice back = choices.pop();
      if (back.pattern != unremembered) failed.insert(back.path, back.pattern);
      if (back.kind == choice_kind::star) {
        if (back.reached != NO_POSITION && stays_in_component(pattern, back.pattern + 1, back.reached)) continue;
        i = back.path + 1;
        j = back.pattern;
        break;
      }
      const char* next = strchr(path + back.path + 1, '/');
      if (next) {
        i = static_cast<size_t>(next - path);
        j = back.pattern;
        break;
      }
    }
  }
}

int shell_match(const char* path, const char* pattern) {
  shell_fault fault = shell_fault::none;
  int result = shell_match_quiet(path, pattern, &fault);
  if (fault != shell_fault::none) fputs(shell_fault_message(fault), stderr);
  return result;
}
