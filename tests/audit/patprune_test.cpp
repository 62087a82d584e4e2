/*
 * Runs the built patprune program end to end: each test writes pattern files into a fresh TempDir,
 * passes their paths as arguments, feeds text on standard input and checks standard output,
 * standard error and exit status. Paths that no pattern covers are written back, one per line. The
 * tests cover how pattern lines are parsed, the order in which pattern files apply, malformed
 * patterns, long lines and large tables, memory limits set with prlimit, and failing output. The
 * memory-limit tests are skipped under the sanitizer or an emulator, where the limit would bind
 * the wrong program.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::string_literals;
using sporn::test::built;
using sporn::test::RunOptions;
using sporn::test::RunResult;
using sporn::test::TempDir;

// EXPECT rather than ASSERT because gtest's ASSERT only works in functions returning void; a
// failed write is still reported and the run goes ahead.
RunResult prune(const TempDir& dir, const std::string& patterns, const std::string& input) {
  EXPECT_TRUE(sporn::test::write_file(dir / "patterns", patterns));
  return sporn::test::run({built("patprune"), dir / "patterns"}, {.input = input});
}

TEST(Patprune, WithoutPatternFilesEchoesEveryLine) {
  // The last input line has no newline, and the output shows that one is added.
  RunResult r = sporn::test::run({built("patprune")}, {.input = "/a\n\n/b c\n/last"});
  EXPECT_EQ(r.out, "/a\n\n/b c\n/last\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// One table row: the pattern file's content, the standard input, and the expected standard output.
struct prune_case {
  std::string patterns;
  std::string input;
  std::string output;
};

// One line per case: pattern file, standard input, standard output.
const prune_case PRUNE_CASES[] = {
    // comments and trailing white space are stripped; leading blanks are kept
    {"/usr/share/doc/**   # docs\n", "/usr/share/doc/x/README\n/usr/bin/ls\n", "/usr/bin/ls\n"},
    {"  /etc/x\n", "/etc/x\n  /etc/x\n", "/etc/x\n"},
    {"/etc/x\t \v\f\n", "/etc/x\n", ""},
    {"/etc/a#b\n", "/etc/a#b\n/etc/a\n", "/etc/a#b\n"},
    {"/etc/y\r\n", "/etc/y\n/etc/y\r\n", "/etc/y\r\n"},
    {"/etc/z  ", "/etc/z\n/etc/z  \n", "/etc/z  \n"},
    // a blank or comment-only line is an empty pattern, which prunes empty paths
    {"# nothing\n/a\n", "\n/a\n/b\n", "/b\n"},
    {"\n", "\n/a\n", "/a\n"},
    {"/a\n", "\n/a\n", "\n"},
    // a zero byte ends a line's text; a final line without a newline is whole
    {"/x\0junk\n/y"s, "/x\n/y\n/xjunk\n", "/xjunk\n"},
    {"/zz\n", "/a\0b\n/zz"s, "/a\n"},
    // the first covering pattern decides; nothing is written twice
    {"/usr/*\n/usr/bin\n/usr/**\n", "/usr/bin\n/usr/lib/x\n/usr\n", "/usr\n"},
    {"/usr/bin/*\n/usr/bin/l*\n", "/usr/bin/ls\n/usr/bin/x/y\n", "/usr/bin/x/y\n"},
    {"*\n", "ls\n/ls\n\n", "/ls\n"},
};

// A fresh TempDir for each case, so no case sees another's pattern file. In the last row, "*"
// covers "ls" and the empty line but not "/ls", so only "/ls" is written.
TEST(Patprune, WritesThePathsThatNoPatternCovers) {
  for (const prune_case& c : PRUNE_CASES) {
    TempDir dir;
    RunResult r = prune(dir, c.patterns, c.input);
    EXPECT_EQ(r.out, c.output) << "patterns '" << c.patterns << "'";
    EXPECT_EQ(r.err, "") << "patterns '" << c.patterns << "'";
    EXPECT_EQ(r.status, 0);
  }
}

// The missing file's message names its path and leaves status 0. The first and third files both
// apply, so /a and /c are pruned and only /b remains.
TEST(Patprune, UnreadablePatternFileIsReportedAndSkipped) {
  TempDir dir;
  ASSERT_TRUE(sporn::test::write_file(dir / "first", "/a\n"));
  ASSERT_TRUE(sporn::test::write_file(dir / "third", "/c\n"));
  RunResult r = sporn::test::run({built("patprune"), dir / "first", dir / "missing", dir / "third"},
                                 {.input = "/a\n/b\n/c\n"});
  EXPECT_EQ(r.out, "/b\n");
  EXPECT_EQ(r.err, dir / "missing" + ": No such file or directory\n");
  EXPECT_EQ(r.status, 0);
}

TEST(Patprune, DirectoryAsPatternFileAddsNoPattern) {
  TempDir dir;
  RunResult r = sporn::test::run({built("patprune"), dir.path()}, {.input = "\n/x\n"});
  EXPECT_EQ(r.out, "\n/x\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(Patprune, PatternFilesApplyInCommandLineOrder) {
  TempDir dir;
  ASSERT_TRUE(sporn::test::write_file(dir / "first", "/data/*\n"));
  ASSERT_TRUE(sporn::test::write_file(dir / "second", "/data/**x\n"));
  RunResult before = sporn::test::run({built("patprune"), dir / "first", dir / "second"}, {.input = "/data/a\n"});
  EXPECT_EQ(before.out, "");
  EXPECT_EQ(before.err, "");
  RunResult after = sporn::test::run({built("patprune"), dir / "second", dir / "first"}, {.input = "/data/a\n"});
  EXPECT_EQ(after.out, "");
  EXPECT_EQ(after.err, "Bad expression.\n");
}

// Four paths reach a malformed part and are pruned, each with one message in input order: /data/a,
// /srv/a, /data/b/c and /srv/z. "/data" and "/srv/" stop short of the bad part and survive.
TEST(Patprune, MalformedPatternCountsAsCoveringEachPathItReaches) {
  TempDir dir;
  RunResult r = prune(dir, "/data/**x\n/srv/[ab\n", "/data/a\n/data\n/srv/a\n/srv/\n/data/b/c\n/srv/z\n");
  EXPECT_EQ(r.out, "/data\n/srv/\n");
  EXPECT_EQ(r.err, "Bad expression.\nBad shell expression\nBad expression.\nBad shell expression\n");
  EXPECT_EQ(r.status, 0);
}

// The 999-byte and 5000-byte patterns prune only their own lines, and "/x*" prunes the 3002-byte
// line. The 2500-byte path, the 999-byte path and the empty line survive, since no empty pattern
// is given.
TEST(Patprune, LinesOfAnyLengthStayWhole) {
  TempDir dir;
  const std::string long_path = "/" + std::string(2499, 'p');
  const std::string path_999 = "/" + std::string(998, 'q');
  const std::string pattern_999 = "/" + std::string(998, 'r');
  const std::string long_pattern = "/" + std::string(4999, 's');
  RunResult r = prune(dir, pattern_999 + "\n" + long_pattern + "\n/x*\n",
                      long_path + "\n" + path_999 + "\n\n" + pattern_999 + "\n" + long_pattern + "\n/x" +
                          std::string(3000, 'x') + "\n");
  EXPECT_EQ(r.out, long_path + "\n" + path_999 + "\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Patterns /p/0 through /p/2999; only /p/3000 survives, which shows that the last of the 3000
// patterns is loaded too.
TEST(Patprune, PatternTableHasNoFixedLimit) {
  TempDir dir;
  std::string patterns;
  std::string input;
  for (int k = 0; k < 3000; ++k) patterns += "/p/" + std::to_string(k) + "\n";
  input = "/p/0\n/p/999\n/p/1000\n/p/2999\n/p/3000\n";
  RunResult r = prune(dir, patterns, input);
  EXPECT_EQ(r.out, "/p/3000\n");
  EXPECT_EQ(r.status, 0);
}

// Millions of one-letter patterns: their text fits under the address-space limit, the table
// of where each begins does not. The run ends with the file's error, not an abort.
TEST(Patprune, PatternsBeyondMemoryEndWithTheFilesError) {
  if (SPORN_SANITIZED) GTEST_SKIP() << "the sanitizer runtime needs more address space than the limit";
  if (!sporn::test::emulator().empty())
    GTEST_SKIP() << "an address-space limit would bind the emulator, not the program it runs";
  TempDir dir;
  std::string patterns;
  // Eight million "a\n" lines make 16,000,000 bytes of text against a 64 MiB (67108864-byte)
  // address-space limit.
  for (int k = 0; k < 8000000; ++k) patterns += "a\n";
  ASSERT_TRUE(sporn::test::write_file(dir / "patterns", patterns));
  RunResult r = sporn::test::run({"/usr/bin/prlimit", "--as=67108864", built("patprune"), dir / "patterns"},
                                 {.input = "/a\n"});
  // exited separates a normal exit from death by a signal, such as an abort.
  EXPECT_TRUE(r.exited) << "signal " << r.signal << ": " << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The message names the pattern file and gives the system's text for an allocation failure.
  EXPECT_EQ(r.err, dir / "patterns" + ": Cannot allocate memory\n");
}

// Two million literal patterns: under a limit that the loaded patterns fit but their index
// doesn't, the run ends with the program's own message, which its page and the README list.
TEST(Patprune, AnIndexBeyondMemoryEndsWithTheProgramsMessage) {
  if (SPORN_SANITIZED) GTEST_SKIP() << "the sanitizer runtime needs more address space than the limit";
  if (!sporn::test::emulator().empty())
    GTEST_SKIP() << "an address-space limit would bind the emulator, not the program it runs";
  TempDir dir;
  std::string patterns;
  // Patterns "/p/0" to "/p/1999999", each a distinct literal line.
  for (int k = 0; k < 2000000; ++k) patterns += "/p/" + std::to_string(k) + "\n";
  ASSERT_TRUE(sporn::test::write_file(dir / "patterns", patterns));
  const std::string message = "patprune: Cannot allocate memory\n";
  // The limits rise from one the patterns don't fit under to one that all fits under.
  RunResult r;
  // The limit rises from 16 MiB in 4 MiB steps up to 256 MiB; mib << 20 turns mebibytes into
  // bytes, so 16 gives 16777216. The loop stops at the first run that prints the message or exits
  // with 0. If no run prints the message, the checks below fail.
  for (long mib = 16; mib <= 256; mib += 4) {
    r = sporn::test::run({"/usr/bin/prlimit", "--as=" + std::to_string(mib << 20), built("patprune"), dir / "patterns"},
                         {.input = "/a\n"});
    if (r.err == message || (r.exited && r.status == 0)) break;
  }
  EXPECT_TRUE(r.exited) << "signal " << r.signal << ": " << r.err;
  EXPECT_EQ(r.err, message);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");

  // Renders the manual page with a wide width, a fixed locale and cat as pager, so the text comes
  // out plain and unwrapped.
  RunOptions options;
  options.inherit_env = true;
  options.env = {"MANWIDTH=200", "LC_ALL=C.UTF-8", "MAN_KEEP_FORMATTING=", "MANPAGER=cat", "PAGER=cat"};
  RunResult page = sporn::test::run({"/usr/bin/man", "-l", std::string(SPORN_MAN_DIR) + "/patprune.1"}, options);
  ASSERT_EQ(page.status, 0) << page.err;
  // The message is searched for after the DIAGNOSTICS heading, indented by seven spaces as the
  // rendered page sets it.
  const size_t diagnostics = page.out.find("\nDIAGNOSTICS\n");
  ASSERT_NE(diagnostics, std::string::npos);
  EXPECT_NE(page.out.find("\n       " + message, diagnostics), std::string::npos) << page.out;
  std::string readme;
  ASSERT_TRUE(sporn::test::read_file(std::string(SPORN_SOURCE_DIR) + "/audit/README.md", &readme));
  // The README must show the message without its newline, in backticks.
  EXPECT_NE(readme.find("`" + message.substr(0, message.size() - 1) + "`"), std::string::npos);
}

TEST(Patprune, AdversarialPatternsEnd) {
  TempDir dir;
  const std::string run_a(900, 'a');
  std::string deep;
  for (int k = 0; k < 300; ++k) deep += "/ab";
  RunResult r = prune(dir, "*a*a*a*a*a*a*a*a*a*a*b\n/**/*a*/**/*a*/**/*a*/**/*c\n",
                      run_a + "\n" + deep + "\n" + run_a + "b\n");
  EXPECT_EQ(r.out, run_a + "\n" + deep + "\n");
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
}

// Standard output on a full device fails only when something is written to it
// (the failing case is in tests/ship/output_failure_test.cpp).
TEST(Patprune, NothingLeftWritesNothingEvenOnAFullDevice) {
  // /dev/full fails every write; because "/a" is pruned, nothing is written, so there is no error
  // and status stays 0.
  TempDir dir;
  ASSERT_TRUE(sporn::test::write_file(dir / "patterns", "/a\n"));
  RunResult pruned_all = sporn::test::run({built("patprune"), dir / "patterns"},
                                          {.input = "/a\n", .output_path = "/dev/full"});
  EXPECT_EQ(pruned_all.err, "");
  EXPECT_EQ(pruned_all.status, 0);
}

// With SIGPIPE ignored, a reader that went away shows as a write error.
TEST(Patprune, ClosedPipeIsAFailure) {
  // Many lines, so the program still has output to write after the reader is gone.
  TempDir dir;
  std::string input;
  for (int k = 0; k < 20000; ++k) input += "/some/path/that/is/not/pruned/" + std::to_string(k) + "\n";
  ASSERT_TRUE(sporn::test::write_file(dir / "input", input));
  // The shell ignores SIGPIPE, and the program inherits that. It runs the words after $0 with the
  // input file ($0) on standard input, into true, which exits without reading. PIPESTATUS[0] is
  // the program's own status.
  std::vector<std::string> argv = {"/bin/bash", "-c",
                                   "trap '' PIPE; \"$@\" < \"$0\" | true; echo \"status ${PIPESTATUS[0]}\"",
                                   dir / "input"};
  for (const std::string& word : sporn::test::command({built("patprune")})) argv.push_back(word);
  RunResult r = sporn::test::run(argv);
  EXPECT_EQ(r.out, "status 1\n");
  EXPECT_EQ(r.err, "stdout: Broken pipe\n");
}

}  // namespace
