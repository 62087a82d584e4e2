/*
 * Checks shell_match and shell_match_quiet against fixed tables of pattern and path pairs: each
 * case gives the result (1, 0 or -1) and the exact text, possibly none, that standard error should
 * receive. The loud function writes its fault message, while the quiet one only stores a
 * shell_fault that shell_fault_message turns into the same text. Further tests cover the helpers
 * that split a pattern into a literal beginning and a literal end, and matching that resumes after
 * a known prefix. The last test runs megabyte-long inputs and near misses, so a matcher that
 * recursed per byte or backtracked without bound would crash or exceed the time limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "pattern/shell_match.h"

namespace {

// These texts, trailing newline included, are compared byte for byte with captured standard error,
// and with shell_fault_message in the quiet test below.
constexpr const char* BAD_EXPRESSION = "Bad expression.\n";
constexpr const char* BAD_BRACKET = "Bad shell expression\n";

// An empty message means nothing at all may reach standard error for that case.
struct match_case {
  int result;
  const char* pattern;
  const char* path;
  const char* message;
};

// One line per case: result, pattern, path, what standard error receives.
const match_case MATCH_CASES[] = {
    // literal bytes and the end of the pattern
    {1, "/usr/bin/ls", "/usr/bin/ls", ""},
    {0, "/usr/bin/l", "/usr/bin/ls", ""},
    {0, "/usr/bin/ls", "/usr/bin", ""},
    {1, "", "", ""},
    {0, "", "x", ""},
    {0, "a\\*b", "a*b", ""},
    {1, "a\\*b", "a\\xb", ""},
    {1, "#x", "#x", ""},
    {1, " -!^]", " -!^]", ""},

    // "*" and "?" stay within one component
    {1, "*", "", ""},
    {0, "*", "/", ""},
    {1, "*/a", "/a", ""},
    {0, "**", "a/b", ""},
    {1, "*/*", "a/b", ""},
    {1, "/usr/bin/*", "/usr/bin/ls", ""},
    {1, "/usr/bin/*", "/usr/bin/", ""},
    {0, "/usr/bin/*", "/usr/bin/x/y", ""},
    {0, "/etc/*.conf", "/etc/a/x.conf", ""},
    {1, "/etc/*.conf", "/etc/.conf", ""},
    {0, "*b*", "a/b", ""},
    {1, "*b*", "abc", ""},
    {0, "a?c", "a/c", ""},
    {0, "ab?", "ab", ""},
    {1, "a*a*a*b", "aaaaab", ""},
    {0, "a*a*a*b", "aaaaa", ""},

    // "/**/" and a trailing "/**" span components
    {1, "/usr/**", "/usr/lib/a/b", ""},
    {1, "/usr/**", "/usr/", ""},
    {0, "/usr/**", "/usr", ""},
    {1, "/usr/**/b", "/usr/lib/a/b", ""},
    {1, "/usr/**/b", "/usr/b", ""},
    {0, "/usr/**/b", "/usr/lib/ab", ""},
    {1, "/a/**/c", "/a//c", ""},
    {1, "/a/**/", "/a/b/", ""},
    {0, "/a/**/", "/a/b", ""},
    {1, "/usr/**/*.c", "/usr/x/y/z.c", ""},
    {0, "/usr/**/*.c", "/usr/x/y/z.h", ""},
    {1, "/**/**/x", "/a/b/x", ""},
    {1, "a**/**/b", "a/x/b", ""},
    {1, "a**/**b", "a/x/b", BAD_EXPRESSION},

    // "/**" followed by anything but "/" is malformed where a "/" meets it
    {-1, "/**x", "/a", BAD_EXPRESSION},
    {-1, "*/**x", "/a/b/c", BAD_EXPRESSION},
    {1, "/usr/**x", "/usr/x/y", BAD_EXPRESSION},
    {1, "/usr/***", "/usr/x", BAD_EXPRESSION},
    {0, "/usr/**x", "/usrx", ""},
    {0, "?**x", "/a", ""},
    {0, "/**x", "", ""},
    {-1, "?" "?/**x", "ab/", BAD_EXPRESSION},
    {-1, "/**x[", "/a", BAD_EXPRESSION},

    // bracket expressions
    {1, "a[/]c", "a/c", ""},
    {1, "a[!x]c", "a/c", ""},
    {0, "a[^b]c", "abc", ""},
    {1, "a[]]c", "a]c", ""},
    {0, "a[!]]c", "a]c", ""},
    {1, "a[!]]c", "abc", ""},
    {1, "a[a-]c", "a-c", ""},
    {1, "a[-a]c", "a-c", ""},
    {0, "a[a-c]c", "adc", ""},
    {1, "a[a-c]c", "abc", ""},
    {1, "[]-a]", "-", ""},
    {1, "[]-a]", "]", ""},
    {0, "[]-a]", "b", ""},
    {0, "[z-a]", "b", ""},
    {0, "[z-a]", "z", ""},
    {1, "*.[!a-z]", "x.C", ""},
    {0, "[ab]", "", ""},

    // a bracket that the pattern ends inside is malformed where a byte meets it
    {-1, "[b", "bc", BAD_BRACKET},
    {-1, "[!", "x", BAD_BRACKET},
    {-1, "[]", "x", BAD_BRACKET},
    {-1, "[a-", "a", BAD_BRACKET},
    {1, "a[b", "abc", BAD_BRACKET},
    {1, "a[]", "abc", BAD_BRACKET},
    {0, "a[b", "a", ""},
    {1, "*[", "x", BAD_BRACKET},
};

// Standard error is captured around each single call, so each case's message is checked on its own
// and never mixed with the next case's.
TEST(ShellMatch, ResultsAndMessagesFollowTheLanguage) {
  for (const match_case& c : MATCH_CASES) {
    testing::internal::CaptureStderr();
    const int result = shell_match(c.path, c.pattern);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result) << "pattern '" << c.pattern << "' path '" << c.path << "'";
    EXPECT_EQ(err, c.message) << "pattern '" << c.pattern << "' path '" << c.path << "'";
  }
}

// Bytes compare as signed characters: 0x80 and above sort below 0x00-0x7F.
const match_case SIGNED_CASES[] = {
    {0, "[a-z]", "\xe9", ""},
    {1, "[!a-z]", "\xe9", ""},
    {1, "[\x80-a]", "\xff", ""},
    {1, "[\x80-a]", "A", ""},
    {0, "[\x80-a]", "b", ""},
    {0, "[a-\xff]", "\xff", ""},
    {1, "[\xe0-\xef]", "\xe9", ""},
    {1, "x\xc3\xa9*", "x\xc3\xa9t\xc3\xa9", ""},
    {1, "?", "\x80", ""},
};

// Worked from the signed rule: 0x80 is -128, so "[\x80-a]" spans -128..97 and holds 'A' (65) and
// 0xff (-1) but not 'b' (98). "[a-\xff]" spans 97..-1, which is empty. The fault must stay none
// throughout.
TEST(ShellMatch, RangesCompareSignedBytes) {
  for (const match_case& c : SIGNED_CASES) {
    shell_fault fault = shell_fault::none;
    EXPECT_EQ(shell_match_quiet(c.path, c.pattern, &fault), c.result) << "pattern '" << c.pattern << "'";
    EXPECT_EQ(fault, shell_fault::none);
  }
}

// All three quiet calls run under one capture that must stay empty. The third call shows that a
// clean match sets the fault back to none after an earlier bad_bracket.
TEST(ShellMatch, QuietMatchReportsTheFaultInsteadOfWritingIt) {
  shell_fault fault = shell_fault::none;
  testing::internal::CaptureStderr();
  EXPECT_EQ(shell_match_quiet("/a", "/**x", &fault), -1);
  EXPECT_EQ(fault, shell_fault::bad_expression);
  EXPECT_EQ(shell_match_quiet("ab", "a[b", &fault), 1);
  EXPECT_EQ(fault, shell_fault::bad_bracket);
  EXPECT_EQ(shell_match_quiet("a", "a[b", &fault), 0);
  EXPECT_EQ(fault, shell_fault::none);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(shell_fault_message(shell_fault::bad_expression), BAD_EXPRESSION);
  EXPECT_STREQ(shell_fault_message(shell_fault::bad_bracket), BAD_BRACKET);
}

// The literal prefix ends at the first special byte; the part that may be
// skipped also stops before the slash of a globstar.
TEST(ShellMatch, LiteralPrefixAndSkip) {
  const struct {
    const char* pattern;
    size_t prefix;
    size_t skip;
  } cases[] = {
      {"/usr/share/doc/**", 15, 14},
      {"/usr/**/x", 5, 4},
      {"/etc/*.conf", 5, 5},
      {"/usr/*", 5, 5},
      {"/*", 1, 1},
      {"/a?b", 2, 2},
      {"/a[b]", 2, 2},
      {"*x", 0, 0},
      {"/etc/passwd", 11, 11},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_literal_prefix(c.pattern), c.prefix) << c.pattern;
    EXPECT_EQ(shell_literal_skip(c.pattern), c.skip) << c.pattern;
  }
}

// The fourth argument is the number of leading bytes already known to match; each value equals
// shell_literal_skip of its pattern (14, 4, 5). A fault beyond the skipped part is still reported,
// as the last call's bad_expression shows.
TEST(ShellMatch, MatchingAfterAKnownPrefixGivesTheSameResult) {
  shell_fault fault = shell_fault::none;
  EXPECT_EQ(shell_match_quiet("/usr/share/doc/x", "/usr/share/doc/**", &fault, 14), 1);
  EXPECT_EQ(shell_match_quiet("/usr/a/b.c", "/usr/**/*.c", &fault, 4), 1);
  EXPECT_EQ(shell_match_quiet("/data/a", "/data/**x", &fault, 5), 1);
  EXPECT_EQ(fault, shell_fault::bad_expression);
}

// When usable is false, length is not checked.
struct suffix_case {
  bool usable;
  size_t length;
  const char* pattern;
};

// One line per case: whether the pattern has a usable literal end, its length.
const suffix_case SUFFIX_CASES[] = {
    {true, 5, "/etc/*.conf"},
    {true, 17, "/usr/share/locale/*/LC_MESSAGES/x.mo"},
    {true, 3, "/usr/**/*.py"},
    {true, 2, "/a/**/b"},
    {true, 3, "[*]abc"},
    {true, 0, "/a/*"},
    {true, 1, "a?b"},
    {true, 2, "a[]x]yz"},
    {true, 11, "/etc/passwd"},
    {false, 0, "/usr/share/doc/**"},
    {false, 0, "/a/**x"},
    {false, 0, "/usr/***"},
    {false, 0, "a[bc"},
    {false, 0, "*[x"},
};

TEST(ShellMatch, LiteralSuffixIsWhatFollowsTheLastSpecialElement) {
  for (const suffix_case& c : SUFFIX_CASES) {
    size_t length = 99;
    EXPECT_EQ(shell_literal_suffix(c.pattern, &length), c.usable) << c.pattern;
    if (c.usable) {
      EXPECT_EQ(length, c.length) << c.pattern;
    }
  }
}

// Concatenates piece `times` times; zero gives an empty string.
std::string repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t k = 0; k < times; ++k) out += piece;
  return out;
}

// Inputs far longer than any line buffer, and near misses that a plain
// backtracking matcher would try in exponentially many ways: no deep recursion,
// no blow-up (a fault here shows as the test's time limit).
TEST(ShellMatch, LongInputsAndNearMissesNeitherOverflowNorExplode) {
  // Both the path and the pattern sides reach a mebibyte. The "*a" runs make a backtracking
  // matcher try many splits of the same path before it fails on the final "b".
  constexpr size_t MEGABYTE = 1 << 20;
  const std::string run(MEGABYTE, 'a'), short_run(900, 'a');
  const std::string ten_stars = repeated("*a", 10), stars_400 = repeated("*a", 400);
  const std::string deep = repeated("/a", MEGABYTE / 2), components = repeated("/aa", 300);
  const struct {
    int result;
    std::string path, pattern;
  } cases[] = {
      // stars in one component
      {1, run, run},
      {0, run + "b", run},
      {0, run, ten_stars + "*b"},
      {1, run + "b", ten_stars + "*b"},
      {0, short_run, ten_stars + "*b"},
      {1, short_run, ten_stars + "*a"},
      {0, run, stars_400 + "*b*"},
      {1, run + "b", stars_400 + "*b*"},
      {0, short_run, stars_400 + "b"},
      {0, run, stars_400 + "*[!a]*"},
      {1, run, std::string(MEGABYTE, '*')},
      {0, run, std::string(MEGABYTE, '*') + "b"},
      {1, run, std::string(MEGABYTE, '?')},
      // "/**/" over many components
      {1, deep, "/**/a"},
      {0, deep, "/**/b"},
      {0, deep, "/**/a/**/a/**/a/**/b"},
      {0, deep, "/**/*a*a/**/*a*b"},
      {1, deep, deep},
      {0, components, "/**/*a*/**/*a*/**/*a*/**/*b"},
      {0, components, "/**/**/**/**/**/**/**/**/b"},
  };
  // Only 40 bytes of each side, plus the path length, go into a failure message, since the full
  // inputs are a megabyte.
  for (const auto& c : cases)
    EXPECT_EQ(shell_match(c.path.c_str(), c.pattern.c_str()), c.result)
        << c.pattern.substr(0, 40) << " against " << c.path.substr(0, 40) << " (" << c.path.size() << " bytes)";

  // The three calls share one capture, which must hold exactly one message. The first fails at
  // byte one, and in the second the path ends before "[ab". Only the third brings a byte to the
  // unterminated bracket, and it still returns 1, as "a[b" does on "abc".
  testing::internal::CaptureStderr();
  EXPECT_EQ(shell_match(deep.c_str(), (std::string(MEGABYTE, 'a') + "[").c_str()), 0);
  EXPECT_EQ(shell_match((deep + "/x").c_str(), "/**/x[ab"), 0);
  EXPECT_EQ(shell_match((deep + "/xa").c_str(), "/**/x[ab"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), BAD_BRACKET);
}

}  // namespace
