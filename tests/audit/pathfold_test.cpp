// pathfold end to end: the built program on trees of directories and links under a fresh
// temporary directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "pathfold_tree.h"

using pathfold_test::dir_of_length;
using pathfold_test::make_dirs;
using pathfold_test::make_link;
using pathfold_test::padded_name;
using pathfold_test::resolved;
using sporn::test::built;
using sporn::test::run;
using sporn::test::RunOptions;
using sporn::test::RunResult;
using sporn::test::Sandbox;
using sporn::test::TempDir;

namespace {

RunResult pathfold(const std::string& input, RunOptions options = {}) {
  options.input = input;
  return run({built("pathfold")}, options);
}

// Runs pathfold with realloc failing for sizes of `fail_from` bytes and more.
RunResult pathfold_failing_from(size_t fail_from, const std::string& input) {
  return pathfold(input, {.env = {std::string("LD_PRELOAD=") + PATHFOLD_FAILREALLOC,
                                  "FAILREALLOC_FROM=" + std::to_string(fail_from)}});
}

std::string lines(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& t : texts) all += t + "\n";
  return all;
}

struct Case {
  std::string line;      // "@" stands for the tree's resolved root
  std::string expected;  // likewise
};

// T/a/b, T/x/b, T/x/v, T/lib, T/d; links: T/y -> x, T/d/bare -> t, T/d/up -> ../lib/t,
// T/d/abs -> T/y/v/t, T/a/dangling -> ../gone/t, T/x/m -> elsewhere, T/d/chain -> T/y/m.
class PathfoldTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = resolved(tmp.path());
    ASSERT_FALSE(root.empty());
    for (const char* d : {"/a/b", "/x/b", "/x/v", "/lib", "/d"}) ASSERT_TRUE(make_dirs(root + d));
    ASSERT_TRUE(make_link("x", root + "/y"));
    ASSERT_TRUE(make_link("t", root + "/d/bare"));
    ASSERT_TRUE(make_link("../lib/t", root + "/d/up"));
    ASSERT_TRUE(make_link(root + "/y/v/t", root + "/d/abs"));
    ASSERT_TRUE(make_link("../gone/t", root + "/a/dangling"));
    ASSERT_TRUE(make_link("/elsewhere", root + "/x/m"));
    ASSERT_TRUE(make_link(root + "/y/m", root + "/d/chain"));
  }
  std::string at(std::string text) const {
    for (size_t i; (i = text.find('@')) != std::string::npos;) text.replace(i, 1, root);
    return text;
  }
  TempDir tmp;
  std::string root;
};

const std::vector<Case> TREE_CASES = {
    // directory part resolved, last component as written
    {"@/a/b", "@/a/b"},
    {"@/a/./b/../c", "@/a/c"},
    {"@/y/./b/../c", "@/x/c"},
    {"@//a///b", "@/a/b"},
    {"@/y/missing", "@/x/missing"},
    // a trailing "/" leaves the resolved directory with one "/"
    {"@/a/", "@/a/"},
    {"@/y/", "@/x/"},
    {"@/y/b/..//", "@/x/"},
    // one level of link on the last component
    {"@/y", "@/x"},
    {"@/d/bare", "@/d/t"},
    {"@/d/up", "@/lib/t"},
    {"@/d/abs", "@/x/v/t"},
    {"@/a/dangling", "@/a/../gone/t"},
    {"@/d/chain", "@/x/m"},
    {"@/y/b/../../d/up", "@/lib/t"},
    // directories that can't be entered keep their text
    {"@/missing/f", "@/missing/f"},
    {"@/missing/../a/f", "@/missing/../a/f"},
};

}  // namespace

TEST(PathfoldText, LinesWithoutLeadingSlashPassUnchanged) {
  RunResult r = pathfold(lines({"", "src/main", "./x/../y", " /lead", "a//b/"}));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(lines({"", "src/main", "./x/../y", " /lead", "a//b/"}), r.out);
  EXPECT_EQ("", r.err);
}

TEST(PathfoldText, RootAndMissingDirectoriesAreWrittenAsGiven) {
  RunResult r = pathfold(lines({"/", "/nonexistent/foo", "/nonexistent/", "/nonexistent//x"}));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(lines({"/", "/nonexistent/foo", "/nonexistent/", "/nonexistent//x"}), r.out);
}

TEST(PathfoldText, LastLineWithoutNewlineGetsOne) {
  EXPECT_EQ("a\n/nonexistent/b\n", pathfold("a\n/nonexistent/b").out);
  EXPECT_EQ("", pathfold("").out);
}

TEST(PathfoldText, OnlyTheNewlineIsRemoved) {
  EXPECT_EQ("rel\r\n/nonexistent/f\r\n/nonexistent/f \n", pathfold("rel\r\n/nonexistent/f\r\n/nonexistent/f \n").out);
}

TEST(PathfoldText, ZeroByteEndsTheLine) {
  std::string input = "rel";
  input += '\0';
  input += "ignored\n/nonexistent/a";
  input += '\0';
  input += "/b\nnext\n";
  EXPECT_EQ("rel\n/nonexistent/a\nnext\n", pathfold(input).out);
}

TEST(PathfoldText, ArgumentsAreIgnored) {
  RunResult r = run({built("pathfold"), "-x", "--help", "/etc"}, {.input = "rel\n"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("rel\n", r.out);
}

TEST_F(PathfoldTree, EachKindOfLineIsResolved) {
  for (const Case& c : TREE_CASES) {
    RunResult r = pathfold(at(c.line) + "\n");
    EXPECT_EQ(at(c.expected) + "\n", r.out) << c.line;
    EXPECT_EQ(0, r.status) << c.line;
  }
}

// The working directory that one line leaves behind must not change the next one's result.
TEST_F(PathfoldTree, ResultsDoNotDependOnEarlierLines) {
  std::vector<std::string> in, expected;
  for (const Case& c : TREE_CASES) {
    in.push_back(at(c.line));
    expected.push_back(at(c.expected));
  }
  EXPECT_EQ(lines(expected), pathfold(lines(in)).out);
  std::vector<std::string> rin(in.rbegin(), in.rend()), rexpected(expected.rbegin(), expected.rend());
  EXPECT_EQ(lines(rexpected), pathfold(lines(rin), {.cwd = root + "/lib"}).out);
}

TEST_F(PathfoldTree, LinkTargetsAroundTheFirstRoomAreReadWhole) {
  for (size_t length : {998u, 999u, 1000u, 1999u, 4000u}) {
    std::string link = root + "/d/len" + std::to_string(length);
    ASSERT_TRUE(make_link(padded_name(length, "t" + std::to_string(length)), link));
    EXPECT_EQ(root + "/d/t" + std::to_string(length) + "\n", pathfold(link + "\n").out) << length;
  }
}

TEST_F(PathfoldTree, LongLinesAreReassembledWhole) {
  std::string two_k = root + "/" + padded_name(2000, "a/b/../f");
  std::string four_k = root + "/" + padded_name(3900, "y/g");
  std::string rel(5000, 'r');
  RunResult r = pathfold(lines({two_k, "short", four_k, rel, root + "/y/h"}));
  EXPECT_EQ(lines({root + "/a/f", "short", root + "/x/g", rel, root + "/x/h"}), r.out);
  EXPECT_EQ(0, r.status);
}

TEST_F(PathfoldTree, DirectoryLongerThanTheFirstRoomIsResolved) {
  std::string deep = dir_of_length(root, 1500);
  ASSERT_FALSE(deep.empty());
  ASSERT_TRUE(make_link(deep, root + "/s"));
  EXPECT_EQ(lines({deep + "/f", deep + "/"}), pathfold(lines({root + "/s/f", root + "/s/"})).out);
}

// Names the system refuses as too long are printed by the text rules and the list goes on;
// the address space is limited so that endless growth would end the run instead.
TEST_F(PathfoldTree, NamesTooLongForTheSystemDoNotStopTheList) {
  std::string long_component = root + "/" + std::string(300, 'n');
  std::string long_path = root + "/" + padded_name(6000, "x/f");
  std::vector<std::string> argv = {built("pathfold")};
  // Under an emulator the limit would bind the emulator itself; the 32-bit guest's own
  // address space bounds the growth there, as the sanitizer's bounds it in that build.
  if (!SPORN_SANITIZED && sporn::test::emulator().empty())
    argv = {"/usr/bin/prlimit", "--as=268435456", built("pathfold")};
  RunResult r = run(argv, {.input = lines({long_component, long_path, root + "/y/after"})});
  EXPECT_EQ(lines({long_component, long_path, root + "/x/after"}), r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ(0, r.status);
}

TEST(PathfoldMemory, LineBeyondTheAddressSpaceIsSplitAndTheListGoesOn) {
  if (SPORN_SANITIZED) GTEST_SKIP() << "the sanitizer runtime needs more address space than the limit";
  if (!sporn::test::emulator().empty())
    GTEST_SKIP() << "an address-space limit would bind the emulator, not the program it runs";
  TempDir tmp;
  std::string text(40u << 20, 'a');
  ASSERT_TRUE(sporn::test::write_file(tmp / "in", text + "\nlast\n"));
  RunResult r = run({"/usr/bin/prlimit", "--as=50331648", built("pathfold")}, {.input_path = tmp / "in"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  ASSERT_GT(r.out.size(), 6u);
  EXPECT_EQ("\nlast\n", r.out.substr(r.out.size() - 6));
  std::string pieces = r.out.substr(0, r.out.size() - 5);
  size_t cuts = 0;
  std::string joined;
  for (char c : pieces) (c == '\n' ? ++cuts : (joined += c, cuts));
  EXPECT_GT(cuts, 1u) << "the line was not cut: the limit did not bite";
  EXPECT_EQ(text.size(), joined.size());
  EXPECT_EQ(std::string::npos, joined.find_first_not_of('a'));
}

TEST(PathfoldMemory, NoBuffersAtTheStartEndsSilentlyWithStatusOne) {
  if (SPORN_SANITIZED) GTEST_SKIP() << "the sanitizer runtime owns realloc";
  RunResult r = pathfold_failing_from(1000, "rel\n");
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
}

TEST_F(PathfoldTree, NoGrowthWhileALinkIsReadEndsWithTheMessage) {
  if (SPORN_SANITIZED) GTEST_SKIP() << "the sanitizer runtime owns realloc";
  ASSERT_TRUE(make_link(padded_name(999, "t"), root + "/d/l"));
  RunResult r = pathfold_failing_from(2000, lines({"before", root + "/y/f", root + "/d/l", "after"}));
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("Error. Out of memory.", r.err);
  EXPECT_EQ(lines({"before", root + "/x/f"}), r.out);
}

TEST(PathfoldInput, UnreadableInputEndsWithTheMessageAndStatusOne) {
  TempDir tmp;
  RunResult r = run({built("pathfold")}, {.input_path = tmp.path()});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ("stdin: Is a directory\n", r.err);
}
