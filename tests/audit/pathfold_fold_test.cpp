// The line handling of pathfold driven in process: buffer growth, and every place where a
// growth can fail, reached through an allocator that fails on demand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "closers.h"
#include "harness.h"
#include "pathfold_fold.h"
#include "pathfold_tree.h"

using namespace pathfold_test;
using sporn::test::File;
using sporn::test::TempDir;

namespace {

// Allocations of this many bytes or more fail; so does call number `fail_call` (1-based).
size_t fail_from = SIZE_MAX;
int fail_call = 0;
int calls = 0;
std::vector<void*> seen;

void* failing_realloc(void* p, size_t n) {
  ++calls;
  seen.push_back(p);
  if (n >= fail_from || calls == fail_call) return nullptr;
  return realloc(p, n);
}

void reset_allocator() {
  fail_from = SIZE_MAX;
  fail_call = 0;
  calls = 0;
  seen.clear();
}

struct FoldRun {
  std::string out;
  fold_status status = fold_status::line_done;
};

// Runs fold_lines on `input` with the buffers `b`.
FoldRun fold(fold_buffers* b, const std::string& input) {
  FoldRun r;
  std::string in_text = input;
  char* out_text = nullptr;
  size_t out_size = 0;
  File in(fmemopen(in_text.data(), in_text.size(), "r"));
  File out(open_memstream(&out_text, &out_size));
  if (in && out) r.status = fold_lines(b, in.get(), out.get());
  else ADD_FAILURE() << "memory streams: " << strerror(errno);
  out.reset();
  r.out.assign(out_text, out_size);
  free(out_text);
  return r;
}

class FoldTree : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_allocator();
    root = resolved(tmp.path());
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(make_dirs(root + "/d"));
    ASSERT_TRUE(open_buffers(&b));
  }
  TempDir tmp;
  std::string root;
  fold_buffers b{failing_realloc};
};

}  // namespace

// Four buffers of 8 bytes holding their own names.
class GrowBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_allocator();
    ASSERT_TRUE(open_buffers(&b, 8));
    strcpy(b.buffer, "buffer");
    strcpy(b.cwd, "cwd");
    strcpy(b.leaf, "leaf");
    strcpy(b.dir, "dir");
  }
  fold_buffers b{failing_realloc};
};

TEST_F(GrowBuffers, DoublesAllFourInOrderKeepingContents) {
  std::vector<void*> before = {b.buffer, b.cwd, b.leaf, b.dir};
  seen.clear();
  ASSERT_EQ(1, grow_buffers(b.size, &b.buffer, &b.cwd, &b.leaf, &b.dir, failing_realloc));
  EXPECT_EQ(before, seen);
  EXPECT_STREQ("buffer", b.buffer);
  EXPECT_STREQ("cwd", b.cwd);
  EXPECT_STREQ("leaf", b.leaf);
  EXPECT_STREQ("dir", b.dir);
}

TEST_F(GrowBuffers, StopsAtFirstFailureLeavingEveryBufferValid) {
  char* leaf = b.leaf;
  char* dir = b.dir;
  fail_call = calls + 3;
  seen.clear();
  EXPECT_EQ(0, grow_buffers(b.size, &b.buffer, &b.cwd, &b.leaf, &b.dir, failing_realloc));
  EXPECT_EQ(3u, seen.size()) << "dir must not be tried after leaf failed";
  EXPECT_EQ(leaf, b.leaf);
  EXPECT_EQ(dir, b.dir);
  EXPECT_STREQ("leaf", b.leaf);
  EXPECT_STREQ("dir", b.dir);
  memset(b.buffer, 'x', 16);  // buffer and cwd hold the new capacity
  memset(b.cwd, 'x', 16);
}

TEST(OpenBuffers, FailsWhenAnyAllocationFails) {
  for (int failing = 1; failing <= 4; ++failing) {
    reset_allocator();
    fail_call = failing;
    fold_buffers b{failing_realloc};
    EXPECT_FALSE(open_buffers(&b)) << "allocation " << failing;
    EXPECT_EQ(nullptr, b.buffer);
    EXPECT_EQ(0u, b.size);
  }
}

// A target that fills the room given to readlink may have been cut: only then do the buffers grow.
TEST_F(FoldTree, LinkTargetGrowsTheBuffersOnlyWhenItFillsTheRoom) {
  const struct {
    size_t length;
    size_t size_after;
  } cases[] = {{998, 1000}, {999, 2000}, {1998, 2000}, {1999, 4000}};
  for (const auto& c : cases) {
    reset_allocator();
    fold_buffers fresh{failing_realloc};
    ASSERT_TRUE(open_buffers(&fresh));
    std::string link = root + "/d/l" + std::to_string(c.length);
    ASSERT_TRUE(make_link(padded_name(c.length, "t"), link));
    EXPECT_EQ(root + "/d/t\n", fold(&fresh, link + "\n").out) << c.length;
    EXPECT_EQ(c.size_after, fresh.size) << c.length;
  }
}

TEST_F(FoldTree, LongLineIsReassembledAndTheCapacityStays) {
  std::string longer = root + "/" + padded_name(2500, "d/f");
  FoldRun r = fold(&b, longer + "\nrel\n" + root + "/d/g\n");
  EXPECT_EQ(root + "/d/f\nrel\n" + root + "/d/g\n", r.out);
  EXPECT_EQ(4000u, b.size);
}

TEST_F(FoldTree, LineEndingExactlyAtTheRoomIsOneLine) {
  std::string line = root + "/" + padded_name(998 - root.size(), "d/f");
  ASSERT_EQ(999u, line.size());
  FoldRun r = fold(&b, line + "\n" + "next\n");
  EXPECT_EQ(root + "/d/f\nnext\n", r.out);
  EXPECT_EQ(2000u, b.size);  // the newline did not fit: the buffers grew to read it
}

TEST_F(FoldTree, OutOfMemoryWhileALinkIsReadEndsTheRun) {
  ASSERT_TRUE(make_link(padded_name(999, "t"), root + "/d/l"));
  fail_from = 2000;
  FoldRun r = fold(&b, "before\n" + root + "/d/l\nafter\n");
  EXPECT_EQ(fold_status::out_of_memory, r.status);
  EXPECT_EQ("before\n", r.out);
}

TEST_F(FoldTree, FailedReassemblyProcessesThePartReadAndGoesOn) {
  fail_from = 2000;
  std::string text(2500, 'a');
  FoldRun r = fold(&b, text + "\nnext\n");
  EXPECT_EQ(fold_status::end_of_input, r.status);
  EXPECT_EQ(text.substr(0, 999) + "\n" + text.substr(999, 999) + "\n" + text.substr(1998) + "\nnext\n", r.out);
  EXPECT_EQ(1000u, b.size);
}

TEST_F(FoldTree, ZeroByteEndsTheLineEvenBeyondTheFirstBufferFull) {
  std::string line = "rel";
  line += '\0';
  line += std::string(3000, 'x');
  FoldRun r = fold(&b, line + "\n" + root + "/d/\n");
  EXPECT_EQ("rel\n" + root + "/d/\n", r.out);
}

TEST_F(FoldTree, ZeroByteFirstGivesAnEmptyLine) {
  std::string line(1, '\0');
  line += "/d/x";
  FoldRun r = fold(&b, line + "\nrel\n");
  EXPECT_EQ("\nrel\n", r.out);
}

// A directory reached through a link whose resolved name is longer than the buffers.
TEST_F(FoldTree, UnreadableLongDirectoryFallsBackToItsText) {
  std::string deep = dir_of_length(root, 1500);
  ASSERT_FALSE(deep.empty());
  ASSERT_TRUE(make_link(deep, root + "/s"));
  fail_from = 2000;
  FoldRun r = fold(&b, root + "/s/f\n" + root + "/d/./g\n");
  EXPECT_EQ(fold_status::end_of_input, r.status);
  EXPECT_EQ(root + "/s/f\n" + root + "/d/g\n", r.out);
}

TEST_F(FoldTree, ClosingSlashThatDoesNotFitIsStillWritten) {
  std::string dir = dir_of_length(root, 999);
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(make_link(dir, root + "/s"));
  std::string line = root + "/s/f\n";
  FoldRun grown = fold(&b, line);
  EXPECT_EQ(dir + "/f\n", grown.out);
  EXPECT_EQ(2000u, b.size);

  reset_allocator();
  fold_buffers tight{failing_realloc};
  ASSERT_TRUE(open_buffers(&tight));
  fail_from = 2000;
  FoldRun kept = fold(&tight, line);
  EXPECT_EQ(dir + "/f\n", kept.out);
  EXPECT_EQ(1000u, tight.size);
}

TEST_F(FoldTree, JoinedFallbackThatDoesNotFitIsStillWritten) {
  std::string dir = dir_of_length(root, 700);
  ASSERT_FALSE(dir.empty());
  std::string target = "../gone/" + std::string(200, 'g') + "/" + std::string(200, 'h') + "/t";
  ASSERT_TRUE(make_link(target, dir + "/l"));
  std::string expected = dir + "/../gone/" + std::string(200, 'g') + "/" + std::string(200, 'h') + "/t\n";
  fail_from = 2000;
  FoldRun r = fold(&b, dir + "/l\n");
  EXPECT_EQ(fold_status::end_of_input, r.status);
  EXPECT_EQ(expected, r.out);

  reset_allocator();
  fold_buffers roomy{failing_realloc};
  ASSERT_TRUE(open_buffers(&roomy));
  EXPECT_EQ(expected, fold(&roomy, dir + "/l\n").out);
  EXPECT_EQ(2000u, roomy.size);
}

// A directory that changes between two lines naming it by the same text keeps the first line's
// resolution; a line in another directory in between makes the next one see the change.
TEST_F(FoldTree, SameDirectoryTextReusesTheResolutionUntilAnotherDirectoryComes) {
  ASSERT_TRUE(make_dirs(root + "/e"));
  ASSERT_TRUE(make_link("d", root + "/p"));
  EXPECT_EQ(root + "/d/f\n", fold(&b, root + "/p/f\n").out);
  ASSERT_EQ(0, unlink((root + "/p").c_str()));
  ASSERT_TRUE(make_link("e", root + "/p"));
  EXPECT_EQ(root + "/d/g\n", fold(&b, root + "/p/g\n").out);
  // The run's lines are looked up where its first line was: a link only the new directory has
  // is not seen.
  ASSERT_TRUE(make_link("t", root + "/e/k"));
  EXPECT_EQ(root + "/d/k\n", fold(&b, root + "/p/k\n").out);
  EXPECT_EQ(root + "/e/h\n", fold(&b, root + "/e/../p/h\n").out);
  EXPECT_EQ(root + "/e/i\n", fold(&b, root + "/p/i\n").out);
}

// A line the system refuses as too long names no link, even where its directory can be entered
// and its last component, taken on its own, is a link.
TEST_F(FoldTree, LineTooLongForTheSystemIsNoLinkThoughItsDirectoryIsEntered) {
  std::string dir = dir_of_length(root, PATH_MAX - 200);
  ASSERT_FALSE(dir.empty());
  std::string leaf(250, 'l');
  sporn::test::UniqueFd at(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at) << strerror(errno);
  ASSERT_EQ(0, symlinkat("t", at.get(), leaf.c_str())) << strerror(errno);
  ASSERT_TRUE(make_link(dir, root + "/s"));
  std::string line = dir + "/" + leaf;
  ASSERT_GE(line.size(), size_t{PATH_MAX});
  EXPECT_EQ(dir + "/" + leaf + "\n" + dir + "/t\n", fold(&b, line + "\n" + root + "/s/" + leaf + "\n").out);
}
