// shell_match and the pattern index against plain transcriptions, on many
// generated patterns and paths.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pattern/pattern_index.h"
#include "pattern/shell_match.h"
#include "shell_match_reference.h"
#include "random_pieces.h"

namespace {

constexpr int MATCH_ROUNDS = 1000000;
constexpr int TABLE_ROUNDS = 3000;
constexpr int PATHS_PER_TABLE = 60;

const std::vector<std::string> PATTERN_PIECES = {
    "a", "b", "/", "/", "*", "*", "?", "[", "]", "!", "^", "-", "**", "/**", "/**/",
    "\x80", "\xff", "[a-c]", "[!/]", "[]-a]", "[\x80-a]", "\\"};
const std::vector<std::string> PATH_PIECES = {"a", "b", "c", "/", "/", "-", "]", "*", "\x80", "\xff", "!"};

std::string describe(const std::string& pattern, const std::string& path) {
  return "pattern '" + pattern + "' path '" + path + "'";
}

TEST(ShellMatchDifferential, AgreesWithThePlainDefinition) {
  std::mt19937 rng(20261208);
  for (int round = 0; round < MATCH_ROUNDS; ++round) {
    const std::string pattern = pick(&rng, PATTERN_PIECES, 7);
    const std::string path = pick(&rng, PATH_PIECES, 9);
    std::string expected_messages;
    const int expected = reference_shell_match(path.c_str(), pattern.c_str(), &expected_messages);
    shell_fault fault = shell_fault::none;
    const int got = shell_match_quiet(path.c_str(), pattern.c_str(), &fault);
    ASSERT_EQ(got, expected) << describe(pattern, path);
    ASSERT_EQ(shell_fault_message(fault), expected_messages) << describe(pattern, path);
  }
}

// Path-like patterns with shared beginnings, so that the index has groups
// nested several levels deep; malformed ones and all three shapes included.
const std::vector<std::string> TABLE_PIECES = {
    "/usr", "/lib", "/a", "/ab", "/b", "/", "*", "?", "[ab]", "[", "/**", "/**/", "x", ".c", "/**x", "b.c", "x.c"};
const std::vector<std::string> LOOKUP_PIECES = {"/usr", "/lib", "/a", "/ab", "/b", "/", "x", ".c", "b", "b.c"};

size_t plain_scan(const std::vector<std::string>& patterns, const std::string& path, shell_fault* fault) {
  for (size_t k = 0; k < patterns.size(); ++k)
    if (shell_match_quiet(path.c_str(), patterns[k].c_str(), fault) != 0) return k;
  *fault = shell_fault::none;
  return NO_PATTERN;
}

TEST(PatternIndex, FindsTheSameFirstPatternAsAPlainScan) {
  std::mt19937 rng(8122026);
  for (int round = 0; round < TABLE_ROUNDS; ++round) {
    pattern_index index;
    const int count = static_cast<int>(rng() % 40);
    std::vector<std::string> patterns;
    for (int k = 0; k < count; ++k) patterns.push_back(pick(&rng, TABLE_PIECES, 5));
    for (const std::string& p : patterns) ASSERT_TRUE(add_pattern(&index, p.data(), p.size()));
    ASSERT_TRUE(index_patterns(&index));
    for (int n = 0; n < PATHS_PER_TABLE; ++n) {
      const std::string path = pick(&rng, LOOKUP_PIECES, 6);
      shell_fault expected_fault = shell_fault::none;
      const size_t expected = plain_scan(patterns, path, &expected_fault);
      shell_fault fault = shell_fault::none;
      const size_t got = first_covering_pattern(&index, path.c_str(), path.size(), &fault);
      ASSERT_EQ(got, expected) << "path '" << path << "' among " << count << " patterns";
      ASSERT_EQ(fault, expected_fault) << "path '" << path << "'";
    }
  }
}

struct index_case {
  size_t first;
  const char* path;
};

TEST(PatternIndex, TriesPatternsInTableOrder) {
  pattern_index index;
  for (const char* p : {"/usr/share/doc/**", "/usr/lib/**x", "/usr/share/doc/a", "", "/usr/bin/*", "*", "/usr/bin/ls"})
    ASSERT_TRUE(add_pattern(&index, p, strlen(p)));
  ASSERT_TRUE(index_patterns(&index));
  const index_case cases[] = {
      {0, "/usr/share/doc/a"},  // the subtree comes first
      {1, "/usr/lib/a"},        // the malformed pattern before the star
      {NO_PATTERN, "/usr/lib"},
      {3, ""},
      {4, "/usr/bin/ls"},
      {5, "ls"},
      {NO_PATTERN, "/etc/passwd"},
      {NO_PATTERN, "/usr"},
  };
  for (const index_case& c : cases) {
    shell_fault fault = shell_fault::none;
    EXPECT_EQ(first_covering_pattern(&index, c.path, strlen(c.path), &fault), c.first) << c.path;
  }
  shell_fault fault = shell_fault::none;
  EXPECT_EQ(first_covering_pattern(&index, "/usr/lib/a", 10, &fault), 1u);
  EXPECT_EQ(fault, shell_fault::bad_expression);
}

// A table of a whole system's size lies in blocks mapped on their own, and its text outgrows the
// room reserved for it: every pattern keeps its text, and the first of equal ones still wins.
TEST(PatternIndex, TableBeyondItsReservedRoomKeepsEveryPatternInOrder) {
  pattern_index index;
  reserve_pattern_text(&index, size_t{5} << 20);
  constexpr size_t COUNT = 400000;  // about 12 MiB of text, a literal table of 16 MiB
  for (size_t k = 0; k < COUNT; ++k) {
    const std::string p = "/usr/share/doc/package-" + std::to_string(k % (COUNT / 2)) + "/changelog";
    ASSERT_TRUE(add_pattern(&index, p.data(), p.size()));
  }
  const std::string star = "/usr/share/doc/*/copyright";
  ASSERT_TRUE(add_pattern(&index, star.data(), star.size()));
  ASSERT_TRUE(index_patterns(&index));
  for (size_t k = 0; k < COUNT; k += 9973) {
    const std::string p = "/usr/share/doc/package-" + std::to_string(k % (COUNT / 2)) + "/changelog";
    ASSERT_STREQ(pattern_text(index, k), p.c_str());
    shell_fault fault = shell_fault::none;
    EXPECT_EQ(first_covering_pattern(&index, p.c_str(), p.size(), &fault), k % (COUNT / 2)) << p;
  }
  shell_fault fault = shell_fault::none;
  EXPECT_EQ(first_covering_pattern(&index, "/usr/share/doc/x/copyright", 26, &fault), COUNT);
  EXPECT_EQ(first_covering_pattern(&index, "/usr/share/doc/package-0/changelog.gz", 37, &fault), NO_PATTERN);
}

// The literal table compares a path only with patterns of its own length. The text block is
// moved to end at an unreadable page, after a short literal pattern: a comparison of the
// path's length from that pattern's beginning would run into it. Where size_t has 32 bits
// every slot of a probe chain is compared, so long paths reach the short pattern.
TEST(PatternIndex, LiteralLookupReadsNoFurtherThanThePattern) {
  pattern_index index;
  std::vector<std::string> patterns;
  for (int k = 0; k < 600; ++k) patterns.push_back("/srv/" + std::string(150, 'p') + "/" + std::to_string(k));
  patterns.push_back("/s");
  for (const std::string& p : patterns) ASSERT_TRUE(add_pattern(&index, p.data(), p.size()));
  ASSERT_TRUE(index_patterns(&index));

  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t used = (index.text.size + page - 1) / page * page;
  char* const mapped = static_cast<char*>(
      mmap(nullptr, used + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mapped, MAP_FAILED);
  ASSERT_EQ(mprotect(mapped + used, page, PROT_NONE), 0);
  char* const moved = mapped + used - index.text.size;
  memcpy(moved, index.text.data, index.text.size);
  char* const own = std::exchange(index.text.data, moved);

  size_t wrong = 0;
  for (int k = 0; k < 3000; ++k) {
    const std::string path = "/s/" + std::string(200, 'q') + "/" + std::to_string(k);
    shell_fault fault = shell_fault::none;
    if (first_covering_pattern(&index, path.c_str(), path.size(), &fault) != NO_PATTERN) ++wrong;
  }
  shell_fault fault = shell_fault::none;
  EXPECT_EQ(first_covering_pattern(&index, "/s", 2, &fault), patterns.size() - 1);
  EXPECT_EQ(first_covering_pattern(&index, patterns[7].c_str(), patterns[7].size(), &fault), 7u);
  EXPECT_EQ(wrong, 0u);

  index.text.data = own;
  ASSERT_EQ(munmap(mapped, used + page), 0);
}

TEST(PatternIndex, EmptyTableCoversNothing) {
  pattern_index index;
  ASSERT_TRUE(index_patterns(&index));
  shell_fault fault = shell_fault::none;
  EXPECT_EQ(first_covering_pattern(&index, "", 0, &fault), NO_PATTERN);
  EXPECT_EQ(first_covering_pattern(&index, "/a", 2, &fault), NO_PATTERN);
}

}  // namespace
