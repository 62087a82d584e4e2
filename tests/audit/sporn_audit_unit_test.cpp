// sporn-audit's reading of an untrusted tree, both through openat2 and by the
// walk component by component, and its rules for names and patterns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "audit_rules.h"
#include "beneath.h"
#include "harness.h"

namespace {

using sporn::test::TempDir;

// A failed ASSERT here returns only from this helper: the failure is recorded, but SetUp carries
// on.
void write_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(fwrite(text.data(), 1, text.size(), f), text.size());
  ASSERT_EQ(fclose(f), 0);
}

// A root holding links of every kind, and a secret beside it that no path
// beneath the root may reach.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter chooses openat2 or the component walk for every beneath call in the test. The
  // links cover an absolute target inside the tree (abs), ".." climbing past the root (up),
  // absolute and climbing routes to the outside secret (out, climb), a self-loop, a directory link
  // and a chain through it. The fifo gives a non-regular file.
  void SetUp() override {
    beneath_use_openat2(GetParam());
    root_path_ = dir_ / "root";
    outside_ = dir_ / "outside";
    const std::string r = root_path_;
    for (const char* d : {"", "/etc", "/usr", "/usr/lib"}) ASSERT_EQ(mkdir((r + d).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
    write_file(outside_ + "/secret", "secret\n");
    write_file(r + "/etc/real", "x\n");
    write_file(r + "/usr/lib/f", "f\n");
    write_file(r + "/big", std::string(2000, 'b'));
    ASSERT_EQ(symlink("/etc/real", (r + "/etc/abs").c_str()), 0);
    ASSERT_EQ(symlink("../../../../../../etc/real", (r + "/etc/up").c_str()), 0);
    ASSERT_EQ(symlink((outside_ + "/secret").c_str(), (r + "/etc/out").c_str()), 0);
    ASSERT_EQ(symlink(("../../../../../../../.." + outside_ + "/secret").c_str(), (r + "/etc/climb").c_str()), 0);
    ASSERT_EQ(symlink("loop", (r + "/etc/loop").c_str()), 0);
    ASSERT_EQ(symlink("/usr", (r + "/etc/dirlink").c_str()), 0);
    ASSERT_EQ(symlink("dirlink/lib", (r + "/etc/chain").c_str()), 0);
    ASSERT_EQ(mkfifo((r + "/etc/fifo").c_str(), 0644), 0);
    root_ = open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_, 0);
  }
  // The openat2 setting is put back so that a walk-mode run does not carry over into later tests.
  // Both trees are removed here, before the members are destroyed.
  void TearDown() override {
    if (root_ >= 0) close(root_);
    beneath_use_openat2(true);
    std::string command = "rm -rf -- '" + root_path_ + "' '" + outside_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }

  TempDir dir_;
  std::string root_path_;
  std::string outside_;
  int root_ = -1;
};

// canonical is the path within the tree that resolution should name.
struct resolve_case {
  const char* path;
  bool follow;
  const char* canonical;  // nullptr: fails with `error`
  int error;
};

TEST_P(Beneath, ResolvesLinksAsTheTreeWouldAndNeverLeavesIt) {
  // "/etc/dirlink/.." first follows dirlink to /usr and then goes up, so ".." is applied to the
  // link's target and not to /etc.
  const resolve_case cases[] = {
      // Links within the tree.
      {"/etc/abs", true, "/etc/real", 0},
      {"/etc/abs", false, "/etc/abs", 0},
      {"/etc/dirlink/lib/f", true, "/usr/lib/f", 0},
      {"/etc/chain/f", true, "/usr/lib/f", 0},
      {"/etc/dirlink/..", true, "/", 0},
      // ".." and absolute links stop at the root.
      {"/etc/up", true, "/etc/real", 0},
      {"/../../../etc/real", true, "/etc/real", 0},
      {"/", true, "/", 0},
      // The host's paths are not reached, whatever the link says.
      {"/etc/out", true, nullptr, ENOENT},
      {"/etc/climb", true, nullptr, ENOENT},
      // Faults.
      {"/etc/loop", true, nullptr, ELOOP},
      {"/etc/real/x", true, nullptr, ENOTDIR},
      {"/etc/missing", true, nullptr, ENOENT},
  };
  // errno is cleared before each call, so a stale value from an earlier case cannot pass as this
  // case's error.
  for (const resolve_case& c : cases) {
    std::string canonical;
    struct stat st {};
    errno = 0;
    bool ok = resolve_beneath(root_, c.path, c.follow, &canonical, &st);
    if (c.canonical) {
      EXPECT_TRUE(ok) << c.path << ": " << strerror(errno);
      EXPECT_EQ(canonical, c.canonical) << c.path;
    } else {
      EXPECT_FALSE(ok) << c.path << " gave " << canonical;
      EXPECT_EQ(errno, c.error) << c.path;
    }
  }
}

// cap is the largest file size accepted, in bytes.
struct read_case {
  const char* path;
  size_t cap;
  const char* text;  // nullptr: fails with `error`
  int error;
};

// "/big" holds 2000 bytes: a cap of 1999 gives EFBIG and a cap of 2000 succeeds, so a file exactly
// at the cap is accepted. An empty expected text means that only success is checked.
TEST_P(Beneath, ReadsOnlyRegularFilesOfBoundedSizeWithinTheTree) {
  const read_case cases[] = {
      {"/etc/real", 100, "x\n", 0},
      {"/etc/up", 100, "x\n", 0},
      {"/etc/out", 100, nullptr, ENOENT},
      {"/etc/climb", 100, nullptr, ENOENT},
      {"/etc/fifo", 100, nullptr, E_NOT_REGULAR},
      {"/etc", 100, nullptr, E_NOT_REGULAR},
      {"/big", 1999, nullptr, EFBIG},
      {"/big", 2000, "", 0},
  };
  for (const read_case& c : cases) {
    std::string text;
    errno = 0;
    bool ok = read_file_beneath(root_, c.path, c.cap, &text);
    if (c.text) {
      EXPECT_TRUE(ok) << c.path << ": " << beneath_strerror(errno);
      if (*c.text) {
        EXPECT_EQ(text, c.text) << c.path;
      }
    } else {
      EXPECT_FALSE(ok) << c.path;
      EXPECT_EQ(errno, c.error) << c.path << ": " << beneath_strerror(errno);
    }
  }
}

// The fstatat of "f" confirms that the descriptor is the tree's /usr/lib, reached through dirlink.
// A link to the outside directory must give no descriptor.
TEST_P(Beneath, OpensDirectoriesThroughLinksWithinTheTree) {
  unique_fd fd(open_directory_beneath(root_, "/etc/dirlink/lib"));
  ASSERT_GE(fd.get(), 0) << strerror(errno);
  struct stat st {};
  EXPECT_EQ(fstatat(fd.get(), "f", &st, 0), 0);
  EXPECT_LT(open_directory_beneath(root_, "/etc/out"), 0);
}

// Each test runs twice, named openat2 and walk after the parameter.
INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, Beneath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("openat2") : std::string("walk");
                         });

// Names made only of printable ASCII, including spaces, brackets, quotes and backslashes, are
// shown unchanged (last case). Any other byte puts the whole name in $'...', where tab, newline
// and ESC get letter escapes, other bytes get three octal digits, and quote and backslash get a
// backslash.
TEST(ShownName, QuotesEveryNameWithAByteOutsidePrintableAscii) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"/etc/plain name [x]*", "/etc/plain name [x]*"},
      {"/etc/a\tb", "$'/etc/a\\tb'"},
      {"/etc/a\nb", "$'/etc/a\\nb'"},
      {"/etc/a\001b", "$'/etc/a\\001b'"},
      {"/etc/\033[2J", "$'/etc/\\E[2J'"},
      {"/etc/caf\303\251", "$'/etc/caf\\303\\251'"},
      {"/etc/q'\\\t", "$'/etc/q\\'\\\\\\t'"},
      {"/etc/del\177", "$'/etc/del\\177'"},
      {"/etc/q'\\", "/etc/q'\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_name(c.name), c.shown) << c.name;
}

// From these cases: at least two characters, starting with a lowercase letter or digit; no
// uppercase, underscore, colon, slash or space; ".", "+" and "-" are allowed after the first
// character.
TEST(PackageName, TakesOnlyDpkgsForm) {
  for (const char* good : {"udev", "php8.2-common", "libstdc++6", "g++-12", "0ad"})
    EXPECT_TRUE(valid_package_name(good)) << good;
  for (const char* bad : {"../../x", "a", "", "Udev", "-x", ".x", "a/b", "a b", "a_b", "a:amd64"})
    EXPECT_FALSE(valid_package_name(bad)) << bad;
}

TEST(PatternFault, FindsWhatMatchingWouldMeet) {
  const struct {
    const char* pattern;
    shell_fault fault;
  } cases[] = {
      {"/etc/*.conf", shell_fault::none},
      {"/var/**", shell_fault::none},
      {"/a/**/b", shell_fault::none},
      {"/a/[]x]", shell_fault::none},
      {"/a/[!a-z]", shell_fault::none},
      {"/a/** ", shell_fault::bad_expression},
      {"/a/**x/b", shell_fault::bad_expression},
      {"/a/[bc", shell_fault::bad_bracket},
      {"/a/[]", shell_fault::bad_bracket},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_fault(c.pattern), c.fault) << c.pattern;
}

// The second insert of p7 still returns true but leaves the count at 5000. A shorter prefix, a
// longer number and a trailing slash are all absent, so lookup compares whole paths.
TEST(PathSet, FindsEveryPathAddedAndNoOther) {
  path_set set;
  for (int k = 0; k < 5000; ++k) ASSERT_TRUE(insert_path(&set, "/usr/share/doc/p" + std::to_string(k)));
  ASSERT_TRUE(insert_path(&set, "/usr/share/doc/p7"));
  EXPECT_EQ(set.count, 5000u);
  for (int k = 0; k < 5000; ++k) EXPECT_TRUE(contains_path(set, "/usr/share/doc/p" + std::to_string(k))) << k;
  EXPECT_FALSE(contains_path(set, "/usr/share/doc/p"));
  EXPECT_FALSE(contains_path(set, "/usr/share/doc/p50000"));
  EXPECT_FALSE(contains_path(set, "/usr/share/doc/p1/"));
}

}  // namespace
