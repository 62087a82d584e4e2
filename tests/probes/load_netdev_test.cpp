// lumo-load and lumo-netdev end to end, and what every probe shares: its
// libraries and its handling of an output that can't be written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "probe_world.h"

namespace probe_test {
namespace {

// The text the load probe prints on a usage error; the usage test requires stderr to end with it
// but not to be only this.
constexpr char LOAD_USAGE[] = "Usage: lumo-load [-m multiplier]\n";

// Lines 1 and 2 of a complete four-line report, or a description of what came.
std::string values_of(const RunResult& r) {
  // Joins lines one and two with a blank when the output has exactly four lines, so
  // "0\n42\n...\n...\n" gives "0 42"; any other count gives a bracketed text with the count,
  // stdout and stderr, so a failed check shows what the probe really wrote.
  std::vector<std::string> lines = lines_of(r.out);
  if (lines.size() != 4) return "<" + std::to_string(lines.size()) + " lines: " + r.out + r.err + ">";
  return lines[0] + " " + lines[1];
}

// Line two is the five-minute load times the multiplier, rounded with halves to the even
// neighbour: with no -m, 0.50 gives 0, 1.50 gives 2 and 2.50 gives 2, while -m 100 on 0.29 gives
// 29. The cases also expect the last -m to win, leading blanks, a plus sign and trailing junk to
// be accepted, a word to count as zero, extra arguments to be ignored and an overlarge product to
// stop at 1073741824.
TEST(LoadProbe, FiveMinuteLoadTimesMultiplierRoundedHalfToEven) {
  ProbeWorld world;
  SPORN_ENTER_SANDBOX(world);
  struct Case {
    const char* five;
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {"0.42", {}, "0 0"},
      {"0.42", {"-m", "100"}, "0 42"},
      {"0.50", {}, "0 0"},
      {"1.50", {}, "0 2"},
      {"2.50", {}, "0 2"},
      {"0.29", {"-m", "100"}, "0 29"},
      {"0.42", {"-m", "10", "-m", "100"}, "0 42"},
      {"0.42", {"-m", "  +100x"}, "0 42"},
      {"0.42", {"-m", "many"}, "0 0"},
      {"0.42", {"-m", "100", "extra", "words"}, "0 42"},
      {"0.50", {"-m", "99999999999"}, "0 1073741824"},
  };
  for (const auto& c : cases) {
    // One world serves every case, so each case rewrites loadavg and only its second field
    // changes.
    ASSERT_TRUE(world.put("loadavg", std::string("0.99 ") + c.five + " 0.01 1/99 100\n"));
    std::vector<std::string> argv = {built("lumo-load")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = world.run(argv);
    EXPECT_EQ(values_of(r), c.expected) << c.five << " " << testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0);
  }
}

// An unknown option and -m without its value must both leave stdout empty and exit with 1, with
// getopt's complaint on stderr before the usage text.
TEST(LoadProbe, UsageErrorsEndWithStatusOneAndNoReport) {
  ProbeWorld world;
  SPORN_ENTER_SANDBOX(world);
  for (const char* bad : {"-x", "-m"}) {
    RunResult r = world.run({built("lumo-load"), bad});
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_TRUE(r.err.ends_with(LOAD_USAGE)) << r.err;
    EXPECT_NE(r.err, LOAD_USAGE) << "getopt's own message comes first";
    EXPECT_EQ(r.status, 1) << bad;
  }
}

// The one-field loadavg is rejected before -x is looked at, so only the data message appears, with
// no usage text.
TEST(LoadProbe, BadLoadDataIsFoundBeforeTheOptions) {
  ProbeWorld world;
  SPORN_ENTER_SANDBOX(world);
  ASSERT_TRUE(world.put("loadavg", "0.42\n"));
  RunResult r = world.run({built("lumo-load"), "-x"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "bad data in /proc/loadavg\n");
  EXPECT_EQ(r.status, 1);
}

// Neither header line has a colon, so the probe has to pass over both without taking them for an
// interface.
constexpr char NETDEV_HEADER[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

// Puts rx in the first counter and tx in the ninth, with packets fixed at 10 and 20;
// netdev_line("lo", "100", "101") gives "  lo: 100 10 0 0 0 0 0 0 101 20 0 0 0 0 0 0\n".
std::string netdev_line(const std::string& name, const std::string& rx, const std::string& tx) {
  return "  " + name + ": " + rx + " 10 0 0 0 0 0 0 " + tx + " 20 0 0 0 0 0 0\n";
}

TEST(NetdevProbe, ReportsTheNamedInterfaceOrEth0) {
  ProbeWorld world;
  SPORN_ENTER_SANDBOX(world);
  // eth0's counters go past 32 bits up to the largest 64-bit value, and wlan0 has no blanks around
  // its colon.
  ASSERT_TRUE(world.put("net/dev", std::string(NETDEV_HEADER) + netdev_line("lo", "100", "101") +
                                       netdev_line("eth0", "4294967296", "18446744073709551615") +
                                       "wlan0:300 10 0 0 0 0 0 0 301 20 0 0 0 0 0 0\n"));
  // Only the first argument names the interface, so "wlan0 eth0" reports wlan0; a name with no
  // line, "-h" and the empty name all give 0 0 with no error and status 0.
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{}, "4294967296 18446744073709551615"},
      {{"lo"}, "100 101"},
      {{"wlan0", "eth0"}, "300 301"},
      {{"eth9"}, "0 0"},
      {{"-h"}, "0 0"},
      {{""}, "0 0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {built("lumo-netdev")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = world.run(argv);
    EXPECT_EQ(values_of(r), c.expected) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST(NetdevProbe, LastMatchingLineDecidesAndShortLinesKeepWhatTheyMiss) {
  ProbeWorld world;
  SPORN_ENTER_SANDBOX(world);
  // Two eth0 lines: the later one's values replace the earlier.
  ASSERT_TRUE(world.put("net/dev", netdev_line("eth0", "1", "2") + netdev_line("eth0", "3", "4")));
  EXPECT_EQ(values_of(world.run({built("lumo-netdev")})), "3 4");
  // The short line has no ninth field, so received becomes 7 while transmitted keeps the 2 from
  // the line before.
  ASSERT_TRUE(world.put("net/dev", netdev_line("eth0", "1", "2") + "  eth0: 7 8 9\n"));
  EXPECT_EQ(values_of(world.run({built("lumo-netdev")})), "7 2");
}

TEST(NetdevProbe, OverlongLinesAreReadInPiecesWithoutHarm) {
  ProbeWorld world;
  SPORN_ENTER_SANDBOX(world);
  std::string junk(5000, 'x');
  // The 5000-character runs make one line far past any read buffer, and the last line puts 3000
  // blanks between eth0 and its colon; neither may change the 5 and 6 from the proper eth0 line.
  ASSERT_TRUE(world.put("net/dev", junk + ":" + junk + "\n" + netdev_line("eth0", "5", "6") + "eth0" +
                                       std::string(3000, ' ') + ": 9 9\n"));
  RunResult r = world.run({built("lumo-netdev")});
  EXPECT_EQ(values_of(r), "5 6");
  EXPECT_EQ(r.status, 0);
}

TEST(NetdevProbe, MissingCounterFileLeavesTheValueLinesOut) {
  ProbeWorld world;
  SPORN_ENTER_SANDBOX(world);
  RunResult r = world.run({built("lumo-netdev")});
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(lines[0].find("  up 2 days,  7:33,"), 8u) << lines[0];
  EXPECT_EQ(lines[1], probe_test::PROBE_CANONICAL_NAME);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ProbesOnTheRealSystem, WriteFourLinesFromTheRealKernelFiles) {
  // These run against the machine's own /proc, with no sandbox and the inherited environment, so
  // only the line count and the label are checked.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{built("lumo-load"), "-m", "100"},
                                               std::vector<std::string>{built("lumo-netdev"), "lo"}}) {
    RunResult r = sporn::test::run(argv, {.inherit_env = true});
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << argv[0] << ": " << r.out << r.err;
    EXPECT_NE(lines[2].find(" load average: "), std::string::npos) << lines[2];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace probe_test
