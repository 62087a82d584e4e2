/*
 * Runs the built patwhich program against a filter directory that the FilterSandboxTest fixture
 * names. make_filters creates that directory and its files, and which passes paths as arguments.
 * For each filter file, then each line, then each argument that the line covers, the program
 * writes "file: argument". The tests cover a missing or empty directory, how lines are parsed, the
 * shipped filters against the manual page's example, output order, long lines and permissions.
 * Random rounds are compared with the plain_patwhich reference loop.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "closers.h"
#include "filter_sandbox.h"
#include "harness.h"
#include "patwhich_reference.h"
#include "random_pieces.h"
#include "text.h"

namespace {

using namespace std::string_literals;
using namespace sporn::test;

using Patwhich = FilterSandboxTest;

struct filter_file {
  std::string name;
  std::string content;
};

void make_filters(const std::vector<filter_file>& files) {
  // The directory must not exist yet, so this runs once per test. A failed ASSERT here returns
  // only from this helper.
  ASSERT_EQ(mkdir(filter_dir().c_str(), 0755), 0);
  for (const filter_file& f : files) ASSERT_TRUE(write_file(filter_dir() + "/" + f.name, f.content));
}

RunResult which(const std::vector<std::string>& paths) {
  std::vector<std::string> argv = {built("patwhich")};
  argv.insert(argv.end(), paths.begin(), paths.end());
  return run(argv);
}

// No make_filters call, so the directory is absent: the message names it and the status is 1.
TEST_F(Patwhich, MissingFilterDirectoryIsAFailure) {
  RunResult r = which({"/usr/bin/ls"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, filter_dir() + ": No such file or directory\n");
  EXPECT_EQ(r.status, 1);
}

// An empty directory writes nothing, even for an empty argument. Then one filter file but no
// arguments also writes nothing.
TEST_F(Patwhich, EmptyFilterDirectoryOrNoPathsGiveNothing) {
  make_filters({});
  RunResult empty = which({"/usr/bin/ls", ""});
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
  EXPECT_EQ(empty.status, 0);

  ASSERT_TRUE(write_file(filter_dir() + "/docs", "/usr/share/doc/**\n\n/**x\n"));
  RunResult no_paths = which({});
  EXPECT_EQ(no_paths.out, "");
  EXPECT_EQ(no_paths.err, "");
  EXPECT_EQ(no_paths.status, 0);
}

struct which_case {
  std::string filter;
  std::vector<std::string> paths;
  std::string output;
  std::string err;
};

// One filter file "f" per case: its content, the arguments, the output and
// standard error. Lines are patterns as they stand, less their newline.
const which_case WHICH_CASES[] = {
    {"/usr/share/doc/**\n", {"/usr/share/doc/x/README", "/usr/share"}, "f: /usr/share/doc/x/README\n", ""},
    {"/etc/x \n", {"/etc/x", "/etc/x "}, "f: /etc/x \n", ""},
    {"# docs\n", {"# docs", "#", ""}, "f: # docs\n", ""},
    {"\n", {"/a", ""}, "f: \n", ""},
    {"/a\n/a\n", {"/a"}, "f: /a\nf: /a\n", ""},
    {"/a/*\n/a/b\n", {"/a/b", "/a/c"}, "f: /a/b\nf: /a/c\nf: /a/b\n", ""},
    {"/data/**x\n", {"/data/a", "/data"}, "f: /data/a\n", "Bad expression.\n"},
    {"[b\n", {"b", ""}, "f: b\n", "Bad shell expression\n"},
    {"/x\r\n", {"/x", "/x\r"}, "f: /x\r\n", ""},
    {"/y\0z\n/z"s, {"/y", "/y\0z"s, "/z"}, "f: /y\nf: /y\nf: /z\n", ""},
};

TEST_F(Patwhich, NamesTheFilterOfEveryCoveringLine) {
  make_filters({});
  for (const which_case& c : WHICH_CASES) {
    ASSERT_TRUE(write_file(filter_dir() + "/f", c.filter));
    RunResult r = which(c.paths);
    EXPECT_EQ(r.out, c.output) << "filter '" << c.filter << "'";
    EXPECT_EQ(r.err, c.err) << "filter '" << c.filter << "'";
    EXPECT_EQ(r.status, 0);
  }
}

// The page's example, run on the filters the package ships, writes what the
// page shows below it.
TEST_F(Patwhich, ThePagesExampleWritesWhatThePageShows) {
  // Copies the shipped filters, skipping names that start with a dot, and requires at least one.
  make_filters({});
  const std::string shipped = std::string(SPORN_SOURCE_DIR) + "/audit/filters";
  DIR* listing = opendir(shipped.c_str());
  ASSERT_NE(listing, nullptr) << shipped;
  size_t copied = 0;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    std::string content;
    ASSERT_TRUE(read_file(shipped + "/" + entry->d_name, &content));
    ASSERT_TRUE(write_file(filter_dir() + "/" + entry->d_name, content));
    ++copied;
  }
  closedir(listing);
  ASSERT_GT(copied, 0u);

  RunOptions options;
  options.inherit_env = true;
  options.env = {"MANWIDTH=200", "LC_ALL=C.UTF-8", "MAN_KEEP_FORMATTING=", "MANPAGER=cat", "PAGER=cat"};
  RunResult page = run({"/usr/bin/man", "-l", std::string(SPORN_MAN_DIR) + "/patwhich.1"}, options);
  ASSERT_EQ(page.status, 0) << page.err;
  // Only lines from the EXAMPLES heading onward are searched.
  const std::vector<std::string> lines = lines_of(page.out.substr(page.out.find("\nEXAMPLES\n")));
  auto command = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find_first_not_of(' ') != std::string::npos && line.substr(line.find_first_not_of(' ')).starts_with("$ patwhich ");
  });
  ASSERT_NE(command, lines.end()) << page.out;
  std::vector<std::string> paths;
  std::string word;
  // 11 is the length of "$ patwhich ". The appended space flushes the last word, and words split
  // on single spaces with no quoting.
  for (char c : command->substr(command->find("$ patwhich ") + 11) + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      paths.push_back(word);
      word.clear();
    }
  }
  // The shown output is the run of non-blank lines after the command, with leading spaces
  // stripped, up to the first blank line.
  std::string shown;
  for (auto line = command + 1; line != lines.end() && line->find_first_not_of(' ') != std::string::npos; ++line)
    shown += line->substr(line->find_first_not_of(' ')) + "\n";
  ASSERT_FALSE(shown.empty()) << "the example shows no output";

  RunResult r = which(paths);
  EXPECT_EQ(r.out, shown);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(Patwhich, OutputFollowsDirectoryThenLineThenArgumentOrder) {
  make_filters({{"one", "/a\n/*\n"}, {"two", "/b\n"}, {".hidden", "/**\n"}, {"three", "/c\n/a\n"}});
  ASSERT_EQ(mkdir((filter_dir() + "/sub").c_str(), 0755), 0);
  ASSERT_TRUE(write_file(filter_dir() + "/sub/inner", "/a\n"));

  const std::vector<std::string> paths = {"/a", "/b", "/c/d"};
  std::map<std::string, std::string> per_filter = {
      {"one", "one: /a\none: /a\none: /b\n"},
      {"two", "two: /b\n"},
      {".hidden", ".hidden: /a\n.hidden: /b\n.hidden: /c/d\n"},
      {"three", "three: /a\n"},
  };
  std::string expected;
  {
    Dir dir(opendir(filter_dir().c_str()));
    ASSERT_NE(dir, nullptr);
    while (const dirent* e = readdir(dir.get())) expected += per_filter[e->d_name];
  }

  RunResult r = which(paths);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(Patwhich, LinesOfAnyLengthAreOnePattern) {
  const std::string line_999 = "/" + std::string(998, 'q');
  const std::string long_line = "/" + std::string(2499, 'p');
  make_filters({{"long", line_999 + "\n" + long_line + "\n"}});
  // Each long line covers only its own argument; the empty argument and the 999-byte prefix of the
  // long line match nothing.
  RunResult r = which({"", line_999, long_line, long_line.substr(0, 999)});
  EXPECT_EQ(r.out, "long: " + line_999 + "\nlong: " + long_line + "\n");
  EXPECT_EQ(r.status, 0);
}

// An entry that can't be opened is skipped without a message; a directory
// that can be listed but not entered is a failure.
TEST_F(Patwhich, UnreadableEntriesAreSkippedAndAnUnenterableDirectoryFails) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  make_filters({{"open", "/a\n"}, {"closed", "/a\n"}});
  // Mode 0600 leaves "closed" unreadable to the unprivileged user while "open" stays readable.
  ASSERT_EQ(chmod((filter_dir() + "/closed").c_str(), 0600), 0);
  auto as_nobody = [](std::vector<std::string> argv) {
    argv = command(argv);
    // Runs as user and group 65534 with no supplementary groups.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return run(argv);
  };
  // The build may sit where the unprivileged user can't reach (root's home is
  // 0700): it runs a copy beside the filter directory.
  const std::string copy = filter_dir().substr(0, filter_dir().rfind('/')) + "/patwhich";
  std::string program;
  ASSERT_TRUE(read_file(built("patwhich"), &program));
  ASSERT_TRUE(write_file(copy, program, 0755));

  RunResult skipped = as_nobody({copy, "/a"});
  EXPECT_EQ(skipped.out, "open: /a\n");
  EXPECT_EQ(skipped.err, "");
  EXPECT_EQ(skipped.status, 0);

  // Mode 0444 lets the directory be listed but not searched, so its entries can't be opened.
  ASSERT_EQ(chmod(filter_dir().c_str(), 0444), 0);
  RunResult unenterable = as_nobody({copy, "/a"});
  EXPECT_EQ(unenterable.out, "");
  EXPECT_EQ(unenterable.err, filter_dir() + ": Permission denied\n");
  EXPECT_EQ(unenterable.status, 1);
}

// Lines and paths with shared beginnings and ends, repeated paths, and lines
// malformed at places that some paths reach and others don't.
const std::vector<std::string> LINE_PIECES = {"/usr", "/a", "/ab", "/", "*", "?", "[ab]", "[", "/**", "/**/", "x", ".c", "/**x"};
const std::vector<std::string> ARGUMENT_PIECES = {"/usr", "/a", "/ab", "/", "x", ".c", "b", "["};

TEST_F(Patwhich, WritesWhatThePlainLoopWrites) {
  make_filters({});
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(16122026);
  for (int round = 0; round < 25; ++round) {
    // Removes the previous round's files; results are ignored because a file may not exist.
    for (int f = 0; f < 3; ++f) unlink((filter_dir() + "/f" + std::to_string(f)).c_str());
    const int files = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < files; ++f) {
      std::string content;
      for (int n = static_cast<int>(rng() % 30); n > 0; --n) content += pick(&rng, LINE_PIECES, 4) + "\n";
      ASSERT_TRUE(write_file(filter_dir() + "/f" + std::to_string(f), content));
    }
    std::vector<std::string> paths;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) paths.push_back(pick(&rng, ARGUMENT_PIECES, 4));

    // The pointers point into paths, which outlives the call.
    std::vector<const char*> argv;
    for (const std::string& p : paths) argv.push_back(p.c_str());
    char* out_text = nullptr;
    char* err_text = nullptr;
    size_t out_size = 0;
    size_t err_size = 0;
    File out(open_memstream(&out_text, &out_size));
    File err(open_memstream(&err_text, &err_size));
    ASSERT_TRUE(out && err);
    const int status = plain_patwhich(filter_dir().c_str(), static_cast<int>(argv.size()), argv.data(), out.get(), err.get());
    // open_memstream sets out_text and out_size only on flush or close, so the streams are reset
    // before those are read, and the buffers are freed afterwards.
    out.reset();
    err.reset();
    const std::string expected_out(out_text, out_size);
    const std::string expected_err(err_text, err_size);
    free(out_text);
    free(err_text);

    RunResult r = which(paths);
    EXPECT_EQ(r.out, expected_out) << "round " << round;
    EXPECT_EQ(r.err, expected_err) << "round " << round;
    EXPECT_EQ(r.status, status) << "round " << round;
  }
}

}  // namespace
