// The owner plug-in as built, loaded by the stand-in host rule tool with the
// real dynamic loader; users and groups come from the test's own databases
// bound over /etc in a private mount namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "owner.h"

using sporn::test::RunResult;
using sporn::test::Sandbox;

namespace {

// Two entries make the parser's choices visible: the user named "1000" has uid 1001, so a name
// lookup is told apart from a numeric parse, and uid 600 has an empty name, so it has to be
// written back as a number.
constexpr char PASSWD[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "fred:x:500:500::/home/fred:/bin/sh\n"
    "1000:x:1001:1001::/home/1000:/bin/sh\n"
    ":x:600:600::/:/bin/sh\n";
// The same layout as PASSWD for groups: the group named "2000" has gid 2001, and gid 600 has an
// empty name.
constexpr char GROUP[] =
    "root:x:0:\n"
    "staff:x:50:\n"
    "2000:x:2001:\n"
    ":x:600:\n";
// Makes user and group lookups inside the sandbox read only the two files placed over /etc.
constexpr char NSSWITCH[] = "passwd: files\ngroup: files\n";

// The tail the host must print for -h. Only the end of the output is compared, because the host's
// own usage comes first. sizeof HELP - 1 leaves out the terminating zero.
constexpr char HELP[] =
    "OWNER match v1.2.9 options:\n"
    "[!] --uid-owner userid     Match local uid\n"
    "[!] --gid-owner groupid    Match local gid\n"
    "[!] --pid-owner processid  Match local pid\n"
    "[!] --sid-owner sessionid  Match local sid\n"
    "[!] --cmd-owner name       Match local command name\n"
    "\n";

std::string plugin() { return std::string(OWNER_TEST_PLUGIN_DIR) + "/owner.so"; }

// argv[0] is the built rulehost and `dir` is passed after -d. Whatever follows -m owner goes to
// the match. The tests read the record:, list:, save: and cache: lines from the resulting output.
RunResult host(const std::vector<std::string>& args, const std::string& dir = OWNER_TEST_PLUGIN_DIR) {
  std::vector<std::string> argv = {sporn::test::built("rulehost"), "-d", dir, "-x", "-m", "owner"};
  argv.insert(argv.end(), args.begin(), args.end());
  return sporn::test::run(argv);
}

// The rest of the line that starts with `tag`, or "<no tag>".
std::string line(const RunResult& r, const std::string& tag) {
  // The search starts from a newline so that a tag found in the middle of another line is not
  // taken. A tag on the very first line has no newline before it, so the next line checks offset 0
  // separately.
  size_t at = r.out.find("\n" + tag);
  if (r.out.compare(0, tag.size(), tag) == 0) at = 0;
  else if (at == std::string::npos) return "<no " + tag + ">";
  else ++at;
  // Example: with out "cache: 0x4000\nrecord: ab\n" and tag "record: ", `at` becomes 14 and `end`
  // becomes 24, which yields "ab". On the last line with no newline, `end` is npos, the length
  // wraps to a huge value, and substr takes the rest of the output.
  size_t end = r.out.find('\n', at);
  return r.out.substr(at + tag.size(), end - at - tag.size());
}

bool record_of(const RunResult& r, owner_record* record) {
  std::string hex = line(r, "record: ");
  // The host prints two hex digits per byte of owner_record. Any other length means the line is
  // missing or of another layout, so the caller's record is left as it was.
  if (hex.size() != 2 * sizeof *record) return false;
  unsigned char bytes[sizeof *record];
  // Each pair is read in base 16. The bytes are copied in printed order, so the record keeps the
  // byte layout the host showed.
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  memcpy(record, bytes, sizeof bytes);
  return true;
}

// Splits on any whitespace. When a saved rule is turned back into arguments, a value that contains
// a space therefore becomes two arguments.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A nonzero status is recorded as a failure, but stdout is still returned so the caller's own
// check also runs and shows what the tool printed.
std::string tool_output(const std::vector<std::string>& argv) {
  RunResult r = sporn::test::run(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
  return r.out;
}

// That it names no libraries is checked with every binary's links in tests/ship.
TEST(OwnerPluginFile, HasAnInitEntry) {
  // readelf -d lists the dynamic section. An (INIT) entry is the routine the dynamic loader runs
  // when it loads the plug-in.
  std::string dynamic = tool_output({"/usr/bin/readelf", "-d", plugin()});
  EXPECT_NE(dynamic.find("(INIT)"), std::string::npos) << dynamic;
}

TEST(OwnerPluginFile, ExportsOnlyInit) {
  // The plug-in must define exactly one dynamic symbol, `_init`, and nothing else.
  EXPECT_EQ(words(tool_output({"/usr/bin/nm", "-D", "--defined-only", "--format=just-symbols", plugin()})),
            std::vector<std::string>{"_init"});
}

TEST(OwnerPluginFile, BindsOnlyTheHostsAndTheCLibrarysNames) {
  // The three host functions plus the C library names the plug-in may import. Any other undefined
  // dynamic symbol fails the test.
  const std::set<std::string> allowed = {"check_inverse", "exit_error", "register_match", "getgrgid", "getgrnam",
                                         "getpwnam",      "getpwuid",   "optarg",         "optind",   "printf",
                                         "strlen",        "strncpy",    "strtoul"};
  std::vector<std::string> names =
      words(tool_output({"/usr/bin/nm", "-D", "--undefined-only", "--format=just-symbols", plugin()}));
  // Requiring register_match keeps the loop below from passing on an empty symbol list.
  EXPECT_NE(std::find(names.begin(), names.end(), "register_match"), names.end());
  for (const std::string& name : names) EXPECT_TRUE(allowed.count(name)) << "unexpected outside name " << name;
}

// Each test runs in its own sandbox. SetUp enters it first, so the three files are placed over
// /etc only inside it.
class OwnerHost : public ::testing::Test {
 protected:
  void SetUp() override {
    SPORN_ENTER_SANDBOX(sandbox);
    ASSERT_TRUE(sandbox.place_file("/etc/passwd", PASSWD));
    ASSERT_TRUE(sandbox.place_file("/etc/group", GROUP));
    ASSERT_TRUE(sandbox.place_file("/etc/nsswitch.conf", NSSWITCH));
  }

  // Runs the host with `args` after -m owner and decodes the record it shows.
  owner_record parsed(const std::vector<std::string>& args) {
    RunResult r = host(args);
    owner_record record{};
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(record_of(r, &record)) << r.out;
    return record;
  }

  Sandbox sandbox;
};

TEST_F(OwnerHost, HelpFollowsTheHostsUsage) {
  RunResult r = sporn::test::run({sporn::test::built("rulehost"), "-d", OWNER_TEST_PLUGIN_DIR, "-m", "owner", "-h"});
  EXPECT_EQ(r.status, 0);
  // Makes sure the output is long enough before taking its tail, so substr gets a valid start.
  ASSERT_GE(r.out.size(), sizeof HELP - 1);
  EXPECT_EQ(r.out.substr(r.out.size() - (sizeof HELP - 1)), HELP);
}

TEST_F(OwnerHost, InitSetsCacheBit0x4000AndLeavesTheOthers) {
  const struct {
    const char* before;
    const char* after;
  } cases[] = {{"0", "0x00004000"},          {"0xffffbfff", "0xffffffff"}, {"0x80000001", "0x80004001"},
               {"0x4000", "0x00004000"},     {"0xffffffff", "0xffffffff"}};
  for (const auto& c : cases) {
    // --pid-owner 1 is needed because a rule with no options fails the final check and prints
    // nothing, so no cache line would appear.
    RunResult r = sporn::test::run(
        {sporn::test::built("rulehost"), "-d", OWNER_TEST_PLUGIN_DIR, "-c", c.before, "-x", "-m", "owner", "--pid-owner", "1"});
    EXPECT_EQ(line(r, "cache: "), c.after) << c.before << ": " << r.err;
  }
}

TEST_F(OwnerHost, UserAndGroupNamesWinOverNumbers) {
  const struct {
    const char* option;
    const char* value;
    // A pointer to member picks the field that each case checks.
    uint32_t owner_record::*field;
    uint32_t expected;
    uint8_t bit;
  } cases[] = {
      {"--uid-owner", "root", &owner_record::uid, 0, OWNER_UID},
      {"--uid-owner", "0", &owner_record::uid, 0, OWNER_UID},
      {"--uid-owner", "fred", &owner_record::uid, 500, OWNER_UID},
      {"--uid-owner", "1000", &owner_record::uid, 1001, OWNER_UID},
      {"--uid-owner", "0x1F4", &owner_record::uid, 500, OWNER_UID},
      {"--uid-owner", "0764", &owner_record::uid, 500, OWNER_UID},
      {"--uid-owner", "-1", &owner_record::uid, 4294967295u, OWNER_UID},
      {"--uid-owner", "99999999999", &owner_record::uid, 4294967295u, OWNER_UID},
      {"--gid-owner", "staff", &owner_record::gid, 50, OWNER_GID},
      {"--gid-owner", "2000", &owner_record::gid, 2001, OWNER_GID},
      {"--gid-owner", "0x1F4", &owner_record::gid, 500, OWNER_GID},
      {"--pid-owner", "0764", &owner_record::pid, 500, OWNER_PID},
      {"--sid-owner", "1000", &owner_record::sid, 1000, OWNER_SID},
      {"--sid-owner", "-1", &owner_record::sid, 4294967295u, OWNER_SID},
  };
  for (const auto& c : cases) {
    owner_record record = parsed({c.option, c.value});
    EXPECT_EQ(record.*c.field, c.expected) << c.option << " " << c.value;
    EXPECT_EQ(record.match_flags, c.bit) << c.option << " " << c.value;
    EXPECT_EQ(record.invert_flags, 0) << c.option << " " << c.value;
  }
}

TEST_F(OwnerHost, BadValuesEndTheRunWithTheirMessageAndStatus2) {
  const struct {
    const char* option;
    const char* value;
    const char* message;
  } cases[] = {
      {"--uid-owner", "500x", "Bad OWNER UID value `500x'"},
      {"--uid-owner", "12 ", "Bad OWNER UID value `12 '"},
      {"--uid-owner", "", "Bad OWNER UID value `'"},
      {"--gid-owner", "", "Bad OWNER GID value `'"},
      {"--gid-owner", "fred", "Bad OWNER GID value `fred'"},
      {"--pid-owner", "root", "Bad OWNER PID value `root'"},
      {"--sid-owner", "fred", "Bad OWNER SID value `fred'"},
      {"--cmd-owner", "0123456789abcdefg", "OWNER CMD `0123456789abcdefg' too long, max 16 characters"},
  };
  for (const auto& c : cases) {
    RunResult r = host({c.option, c.value});
    EXPECT_EQ(r.status, 2) << c.value;
    EXPECT_EQ(r.err, std::string("rulehost: ") + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(OwnerHost, NegationBeforeTheOptionOrInPlaceOfItsValue) {
  // "!" may come before the option, or take the place of its value, in which case the next
  // argument is the value. Both forms set the same invert bit.
  for (const auto& args : {std::vector<std::string>{"!", "--uid-owner", "0"}, {"--uid-owner", "!", "0"}}) {
    owner_record record = parsed(args);
    EXPECT_EQ(record.uid, 0u);
    EXPECT_EQ(record.match_flags, OWNER_UID);
    EXPECT_EQ(record.invert_flags, OWNER_UID);
  }
}

TEST_F(OwnerHost, CommandNameKeepsAtMost15BytesAndZerosBehind) {
  const struct {
    const char* name;
    const char* kept;
  } cases[] = {{"sshd", "sshd"}, {"0123456789abcde", "0123456789abcde"}, {"0123456789abcdef", "0123456789abcde"}};
  for (const auto& c : cases) {
    owner_record record = parsed({"--cmd-owner", c.name});
    // The expected field is zero-filled and then the name is copied in without a terminator.
    // Comparing both at the full OWNER_COMMAND_SIZE makes the trailing zeros count.
    char expected[OWNER_COMMAND_SIZE] = {};
    memcpy(expected, c.kept, strlen(c.kept));
    EXPECT_EQ(std::string(record.command, sizeof record.command), std::string(expected, sizeof expected)) << c.name;
    EXPECT_EQ(record.match_flags, OWNER_CMD);
  }
}

TEST_F(OwnerHost, RepeatedOptionOverwritesTheValueAndNegationStays) {
  // The second --gid-owner replaces the value, while the invert bit set by the first one stays.
  owner_record record = parsed({"!", "--gid-owner", "5", "--gid-owner", "7"});
  EXPECT_EQ(record.gid, 7u);
  EXPECT_EQ(record.invert_flags, OWNER_GID);
}

TEST_F(OwnerHost, MatchWithoutOptionsFailsTheFinalCheck) {
  RunResult r = host({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "rulehost: OWNER match: You must specify one or more options\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(OwnerHost, ListsAndSavesByNameOrNumber) {
  // The list form shows names unless -n is given, while the save form always writes the name. "!"
  // comes before the negated field and each field ends with a space.
  RunResult r = host({"--uid-owner", "0", "!", "--cmd-owner", "sshd"});
  EXPECT_EQ(line(r, "list: "), "OWNER UID match root ! OWNER CMD match sshd ");
  EXPECT_EQ(line(r, "save: "), "--uid-owner root ! --cmd-owner sshd ");
  RunResult numeric = host({"-n", "--uid-owner", "root", "!", "--cmd-owner", "sshd"});
  EXPECT_EQ(line(numeric, "list: "), "OWNER UID match 0 ! OWNER CMD match sshd ");
  EXPECT_EQ(line(numeric, "save: "), "--uid-owner root ! --cmd-owner sshd ");
}

TEST_F(OwnerHost, FieldsAppearInRecordOrderWhateverTheOptionOrder) {
  const struct {
    std::vector<std::string> args;
    const char* list;
    const char* save;
  } cases[] = {
      {{"--cmd-owner", "a b", "--sid-owner", "-1", "!", "--pid-owner", "9", "--gid-owner", "2000", "--uid-owner", "1000"},
       "OWNER UID match 1000 OWNER GID match 2000 ! OWNER PID match 9 OWNER SID match 4294967295 OWNER CMD match a b ",
       "--uid-owner 1000 --gid-owner 2000 ! --pid-owner 9 --sid-owner 4294967295 --cmd-owner a b "},
      // numeric, zero values, and negations on the second and last fields
      {{"-n", "!", "--cmd-owner", "a b", "--sid-owner", "0", "--pid-owner", "-1", "!", "--gid-owner", "4343",
        "--uid-owner", "4242"},
       "OWNER UID match 4242 ! OWNER GID match 4343 OWNER PID match 4294967295 OWNER SID match 0 ! OWNER CMD match a b ",
       "--uid-owner 4242 ! --gid-owner 4343 --pid-owner 4294967295 --sid-owner 0 ! --cmd-owner a b "},
      {{"--sid-owner", "0", "--pid-owner", "-1"}, "OWNER PID match 4294967295 OWNER SID match 0 ",
       "--pid-owner 4294967295 --sid-owner 0 "},
  };
  for (const auto& c : cases) {
    RunResult r = host(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line(r, "list: "), c.list) << testing::PrintToString(c.args);
    EXPECT_EQ(line(r, "save: "), c.save) << testing::PrintToString(c.args);
  }
}

TEST_F(OwnerHost, IdsWithoutANameAreWrittenAsNumbers) {
  // gid 600 has an entry, but its name is empty, so it is written as a number just like the
  // unknown uid 4242.
  RunResult r = host({"--uid-owner", "4242", "--gid-owner", "600"});
  EXPECT_EQ(line(r, "list: "), "OWNER UID match 4242 OWNER GID match 600 ");
  EXPECT_EQ(line(r, "save: "), "--uid-owner 4242 --gid-owner 600 ");
  RunResult nameless = host({"--uid-owner", "600", "--gid-owner", "4343"});
  EXPECT_EQ(line(nameless, "save: "), "--uid-owner 600 --gid-owner 4343 ");
}

TEST_F(OwnerHost, IdWhoseNumberIsAnotherEntrysNameGetsAPlusSign) {
  // uid 1000 and gid 2000 have no entries, but their numbers are the names of uid 1001 and gid
  // 2001. A bare "1000" would parse back as 1001, so the number gets a "+": strtoul accepts the
  // sign and no entry is named "+1000". With -n the plain number is shown.
  RunResult r = host({"--uid-owner", "0x3E8", "--gid-owner", "0x7D0"});
  EXPECT_EQ(line(r, "list: "), "OWNER UID match +1000 OWNER GID match +2000 ");
  EXPECT_EQ(line(r, "save: "), "--uid-owner +1000 --gid-owner +2000 ");
  RunResult numeric = host({"-n", "--uid-owner", "0x3E8"});
  EXPECT_EQ(line(numeric, "list: "), "OWNER UID match 1000 ");
}

TEST_F(OwnerHost, SavedFormParsesBackToTheSameRecord) {
  const std::vector<std::vector<std::string>> rules = {
      {"--uid-owner", "0", "!", "--cmd-owner", "sshd"},
      {"!", "--uid-owner", "1000", "--gid-owner", "2000"},
      {"--uid-owner", "600", "!", "--gid-owner", "4343", "--pid-owner", "-1", "!", "--sid-owner", "0x10"},
      {"--cmd-owner", "0123456789abcdef", "--gid-owner", "staff"},
      {"--uid-owner", "0x3E8", "!", "--gid-owner", "0x7D0"},
  };
  for (const auto& rule : rules) {
    RunResult first = host(rule);
    ASSERT_EQ(first.status, 0) << first.err;
    RunResult again = host(words(line(first, "save: ")));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(line(again, "record: "), line(first, "record: ")) << line(first, "save: ");
  }
}

TEST_F(OwnerHost, OptionOfNoLoadedMatchIsRefused) {
  // No loaded match owns --foo-owner, so the host refuses it.
  RunResult r = host({"--foo-owner", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

TEST(RuleHost, ReportsAPlugInThatCannotBeLoaded) {
  sporn::test::TempDir empty;
  // The empty directory has no owner.so. Only the host's prefix is checked, with rfind at 0 acting
  // as a starts-with test, because the rest comes from the loader.
  RunResult r = host({"--uid-owner", "0"}, empty.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("rulehost: can't load match `owner': ", 0), 0u) << r.err;
}

// The shipped plug-in directory may not exist here: an overlay on its nearest
// existing ancestor lets the test create it without touching the disk.
TEST(RuleHost, LoadsFromTheBuiltInPlugInDirectory) {
  Sandbox sandbox;
  SPORN_ENTER_SANDBOX(sandbox);
  std::string dir = OWNER_PLUGIN_DIR;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    std::string ancestor = dir;
    while (stat(ancestor.c_str(), &st) != 0) ancestor = ancestor.substr(0, ancestor.rfind('/'));
    ASSERT_FALSE(ancestor.empty());
    std::string layers = sandbox.scratch() + "/layers";
    ASSERT_EQ(mkdir(layers.c_str(), 0755), 0);
    // Overlayfs needs the upper and work directories on one filesystem. A tmpfs holds both, so
    // nothing is written to the ancestor's disk.
    ASSERT_TRUE(sandbox.tmpfs(layers));
    ASSERT_EQ(mkdir((layers + "/upper").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((layers + "/work").c_str(), 0755), 0);
    std::string options = "lowerdir=" + ancestor + ",upperdir=" + layers + "/upper,workdir=" + layers + "/work";
    if (mount("overlay", ancestor.c_str(), "overlay", 0, options.c_str()) != 0)
      GTEST_SKIP() << "no overlay over " << ancestor << ": " << strerror(errno);
    // Creates each missing component below the ancestor. With ancestor "/usr/lib", the first find
    // starts at 9 and gives "/usr/lib/x", the next gives npos and the whole path, and then the
    // loop stops. EEXIST is accepted for parts that already exist.
    for (size_t at = dir.find('/', ancestor.size() + 1);; at = dir.find('/', at + 1)) {
      std::string part = dir.substr(0, at);
      ASSERT_TRUE(mkdir(part.c_str(), 0755) == 0 || errno == EEXIST) << part << ": " << strerror(errno);
      if (at == std::string::npos) break;
    }
  }
  // Puts the built plug-in at the built-in path, so rulehost finds it without -d.
  ASSERT_TRUE(sandbox.bind(OWNER_TEST_PLUGIN_DIR, dir));
  RunResult r = sporn::test::run({sporn::test::built("rulehost"), "-m", "owner", "--pid-owner", "7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line(r, "list: "), "OWNER PID match 7 ");
}

}  // namespace
