// lumo-sensors against the real libsensors, reading a hardware-monitor tree
// of the test's own under /sys/class, with /etc/sensors.conf present or absent.
#include <sched.h>
#include <sensors/error.h>
#include <sensors/sensors.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "text.h"

namespace {

using sporn::test::RunResult;
using sporn::test::Sandbox;
using sporn::test::write_file;

// Set as the UTS host name in SetUp; HOSTS lists "sensorhost.example" first on the line that names
// it, and that first name is what expect_report wants as the report's fourth line.
constexpr char HOST_NAME[] = "sensorhost";
constexpr char HOSTS[] = "127.0.0.1 localhost\n127.0.1.1 sensorhost.example sensorhost\n";
// The first three fields of the /proc/loadavg that SetUp places ("0.42 0.31 0.25 1/99 1234")
// appear as the end of the uptime line.
constexpr char LOAD_TAIL[] = "load average: 0.42, 0.31, 0.25";

using Files = std::vector<std::pair<std::string, std::string>>;

// testchip: temp1 "Core" 45.5, temp2 44.5 (no label), in0 "Vcore" 3.31,
// temp3 and temp4 both "Dup", temp3 unreadable. typechip: one feature of
// each other kind. otherchip: a second "Core" and labels found on one chip only.
const std::vector<std::pair<std::string, Files>> TREE = {
    {"hwmon0",
     {{"name", "testchip\n"}, {"temp1_input", "45500\n"}, {"temp1_label", "Core\n"},
      {"temp2_input", "44500\n"}, {"in0_input", "3310\n"}, {"in0_label", "Vcore\n"},
      {"temp3_input", "garbage\n"}, {"temp3_label", "Dup\n"}, {"temp4_input", "20000\n"},
      {"temp4_label", "Dup\n"}, {"temp5_input", "1000\n"}, {"temp5_label", "OnlyTest\n"}}},
    {"hwmon1",
     {{"name", "typechip\n"}, {"fan1_input", "1200\n"}, {"curr1_input", "1500\n"},
      {"power1_input", "2500000\n"}, {"power2_average", "3500000\n"}, {"energy1_input", "7000000\n"},
      {"humidity1_input", "45500\n"}}},
    {"hwmon2",
     {{"name", "otherchip\n"}, {"temp1_input", "30000\n"}, {"temp1_label", "Core\n"},
      {"temp2_input", "2000\n"}, {"temp2_label", "OnlyOther\n"}}},
};

// Checks a whole four-line report: the two value lines, the uptime line (of
// the placed /proc files) and the host name line.
void expect_report(const RunResult& r, const std::string& line1, const std::string& line2) {
  // Asserting four lines first keeps the indexing below in range; a probe that failed early shows
  // its whole output and error text instead.
  std::vector<std::string> lines = sporn::test::lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with('\n')) << r.out;
  EXPECT_EQ(lines[0], line1);
  EXPECT_EQ(lines[1], line2);
  // SetUp places 3600.25 seconds of uptime, which is one hour and zero minutes, shown as "up
  // 1:00".
  EXPECT_NE(lines[2].find("  up  1:00, "), std::string::npos) << lines[2];
  EXPECT_TRUE(lines[2].ends_with(LOAD_TAIL)) << lines[2];
  EXPECT_EQ(lines[3], "sensorhost.example");
}

// Every run gets the built program as argv[0] and TZ=UTC in its environment.
RunResult probe(std::vector<std::string> args) {
  args.insert(args.begin(), sporn::test::built("lumo-sensors"));
  return sporn::test::run(args, {.env = {"TZ=UTC"}});
}

// One run: the arguments after the program name, the two expected value lines, the exact standard
// error and the exit status.
struct Case {
  std::vector<std::string> args;
  std::string line1, line2, err;
  int status;
};

// Each case is a separate run; the trace joins the arguments with spaces so a failure names its
// case.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    RunResult r = probe(c.args);
    expect_report(r, c.line1, c.line2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// Each test gets its own sandbox, hardware-monitor tree, /etc overlay, host name and /proc files,
// so one test's sensors.conf can't reach another.
class SensorsProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    SPORN_ENTER_SANDBOX(sb_);
    // An empty tmpfs over /sys/class hides the host's hardware monitors, so libsensors finds only
    // TREE's three chips.
    ASSERT_TRUE(sb_.tmpfs("/sys/class"));
    ASSERT_EQ(mkdir("/sys/class/hwmon", 0755), 0);
    // Every hwmon directory gets a name file and its feature files; readings are in thousandths,
    // so "45500" is 45.5.
    for (const auto& [dir, files] : TREE) {
      std::string path = "/sys/class/hwmon/" + dir;
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      for (const auto& [name, content] : files) ASSERT_TRUE(write_file(path + "/" + name, content));
    }
    // /etc becomes an overlay whose changes live in the sandbox's scratch space.
    std::string layer = sb_.scratch() + "/etc-layer";
    // The upper and work directories share one tmpfs because overlayfs needs them on the same
    // filesystem.
    ASSERT_EQ(mkdir(layer.c_str(), 0755), 0);
    ASSERT_TRUE(sb_.tmpfs(layer));
    ASSERT_EQ(mkdir((layer + "/upper").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((layer + "/work").c_str(), 0755), 0);
    std::string options = "lowerdir=/etc,upperdir=" + layer + "/upper,workdir=" + layer + "/work";
    // Without the overlay, removing sensors.conf or writing hosts would touch the real /etc, so
    // the test is skipped instead.
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
      GTEST_SKIP() << "no overlay over /etc: " << strerror(errno);
    // Each test starts with no sensors.conf, whether or not the host has one; ENOENT means it was
    // already absent.
    ASSERT_TRUE(unlink("/etc/sensors.conf") == 0 || errno == ENOENT);
    ASSERT_TRUE(write_file("/etc/hosts", HOSTS));
    // A new UTS namespace lets sethostname change the name only for this process and the probes it
    // starts.
    ASSERT_EQ(unshare(CLONE_NEWUTS), 0) << strerror(errno);
    ASSERT_EQ(sethostname(HOST_NAME, strlen(HOST_NAME)), 0);
    ASSERT_TRUE(sb_.place_file("/proc/uptime", "3600.25 7000.00\n"));
    ASSERT_TRUE(sb_.place_file("/proc/loadavg", "0.42 0.31 0.25 1/99 1234\n"));
  }

  Sandbox sb_;
};

// Half-to-even rounding: 45.5 gives 46 and 44.5 gives 44. Vcore 3.31 times 10 is 33.1, so 33. With
// two -m options the later one counts, and "1e1" reads as 10. For Dup, unreadable temp3 is passed
// over and temp4's 20 times -0.5 gives -10. "abc" gives a multiplier of 0. A second pair gives the
// second line, 3.31 rounded to 3.
TEST_F(SensorsProbe, PrintsReadingTimesMultiplierRoundedHalfToEven) {
  expect_cases({
      {{"testchip-virtual-0", "Core"}, "46", "0", "", 0},
      {{"testchip-virtual-0", "temp2"}, "44", "0", "", 0},
      {{"-m", "10", "testchip-*", "Vcore"}, "33", "0", "", 0},
      {{"-m", "2", "-m", "10", "testchip-*", "Vcore"}, "33", "0", "", 0},
      {{"-m", "1e1", "testchip-*", "Vcore"}, "33", "0", "", 0},
      {{"-m", "-0.5", "testchip-*", "Dup"}, "-10", "0", "", 0},
      {{"-m", "abc", "testchip-*", "Core"}, "0", "0", "", 0},
      {{"testchip-*", "Core", "testchip-*", "Vcore"}, "46", "3", "", 0},
  });
}

TEST_F(SensorsProbe, ReadsTheCurrentValueOfEachKindOfFeature) {
  expect_cases({
      {{"typechip-virtual-0", "fan1", "typechip-virtual-0", "curr1"}, "1200", "2", "", 0},
      {{"typechip-virtual-0", "power1", "typechip-virtual-0", "power2"}, "2", "4", "", 0},
      {{"typechip-virtual-0", "energy1", "typechip-virtual-0", "humidity1"}, "7", "46", "", 0},
  });
}

// The exact name "dummy" gives 0 whatever the label, even an empty one, and doesn't affect the
// other pair. "dummy-*" is looked up as a real chip pattern and fails.
TEST_F(SensorsProbe, DummyChipGivesZeroWithoutLookingAtTheLabel) {
  expect_cases({
      {{"dummy", "anything"}, "0", "0", "", 0},
      {{"dummy", "anything", "testchip-*", "temp2"}, "0", "44", "", 0},
      {{"testchip-*", "Core", "dummy", ""}, "46", "0", "", 0},
      {{"dummy-*", "x"}, "0", "0", "could not find chip dummy-*\n", 1},
  });
}

// Labels are matched case-sensitively. A failed pair prints 0 and its own message, the other pair
// is still reported, and the whole run ends with status 1.
TEST_F(SensorsProbe, FailedPairWritesZeroAndTheRunEndsWithStatusOne) {
  expect_cases({
      {{"testchip-*", "core"}, "0", "0", "could not find label core\n", 1},
      {{"testchip-*", "Temp2"}, "0", "0", "could not find label Temp2\n", 1},
      {{"foo-bar-baz", "Core"}, "0", "0", "error parsing chip name, \"foo-bar-baz\"\n", 1},
      {{"nosuch-virtual-0", "Core"}, "0", "0", "could not find chip nosuch-virtual-0\n", 1},
      {{"testchip-*", "Core", "nosuch-*", "Core"}, "46", "0", "could not find chip nosuch-*\n", 1},
      {{"testchip-*", "nolabel", "testchip-*", "Core"}, "0", "46", "could not find label nolabel\n", 1},
  });
}

// temp3 and temp4 both carry "Dup"; temp3's "garbage" can't be read, so temp4's 20000, that is 20,
// is printed.
TEST_F(SensorsProbe, LaterFeatureWithTheLabelServesWhenTheFirstCannotBeRead) {
  expect_cases({{{"testchip-*", "Dup"}, "20", "0", "", 0}});
}

// "*-virtual-*" matches all three chips; the printed value shows which chip came first (46 for
// testchip, 30 for otherchip). A label that only the other chip has must then be reported as not
// found.
TEST_F(SensorsProbe, OnlyTheFirstMatchingChipIsSearched) {
  RunResult r = probe({"*-virtual-*", "Core"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string first = sporn::test::lines_of(r.out).at(0);
  ASSERT_TRUE(first == "46" || first == "30") << first;
  std::string elsewhere = first == "46" ? "OnlyOther" : "OnlyTest";
  expect_cases({{{"*-virtual-*", elsewhere}, "0", "0", "could not find label " + elsewhere + "\n", 1}});
}

// The configuration relabels temp2 as "Board" and doubles it: 44.5 times 2 is 89. After that,
// "temp2" is no longer found by name. "ignore temp1" hides Core, and with in0's compute dividing
// by zero, Vcore also ends as a missing label.
TEST_F(SensorsProbe, ConfigurationFileLabelsAndComputesReadings) {
  ASSERT_TRUE(write_file("/etc/sensors.conf",
                         "chip \"testchip-*\"\n  label temp2 \"Board\"\n  compute temp2 @*2, @/2\n"
                         "  compute in0 @/0, @*0\n  ignore temp1\n"));
  expect_cases({
      {{"testchip-*", "Core"}, "0", "0", "could not find label Core\n", 1},
      {{"testchip-*", "Board", "testchip-*", "temp2"}, "89", "0", "could not find label temp2\n", 1},
      {{"testchip-*", "Vcore"}, "0", "0", "could not find label Vcore\n", 1},
  });
}

// Only /etc/sensors.conf counts: the same text in sensors3.conf and sensors.d leaves "Board"
// unknown, and temp2 keeps its plain 44.
TEST_F(SensorsProbe, WithoutConfigurationFileTheLibraryStartsEmpty) {
  constexpr char ELSEWHERE[] = "chip \"testchip-*\"\n  label temp2 \"Board\"\n";
  ASSERT_TRUE(write_file("/etc/sensors3.conf", ELSEWHERE));
  ASSERT_TRUE(mkdir("/etc/sensors.d", 0755) == 0 || errno == EEXIST);
  ASSERT_TRUE(write_file("/etc/sensors.d/board.conf", ELSEWHERE));
  expect_cases({{{"testchip-*", "Board", "testchip-*", "temp2"}, "0", "44", "could not find label Board\n", 1}});
}

// A configuration the library can't parse ends the run before any report line; the last line of
// standard error is libsensors' own parse-error text.
TEST_F(SensorsProbe, UnusableConfigurationEndsWithTheLibrarysText) {
  ASSERT_TRUE(write_file("/etc/sensors.conf", "{{{"));
  RunResult r = probe({"testchip-*", "Core"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with(std::string(sensors_strerror(-SENSORS_ERR_PARSE)) + "\n")) << r.err;
  EXPECT_EQ(r.status, 1);
}

// An empty tmpfs over all of /sys makes library startup fail before any pair, the dummy chip
// included. The text has no final newline; the static_assert pins its 118 characters.
TEST_F(SensorsProbe, KernelInterfaceFailureGivesTheTwoLineText) {
  constexpr char TEXT[] =
      "/proc/sys/dev/sensors/chips or /proc/bus/i2c unreadable:\n"
      "Make sure you have inserted modules sensors.o and i2c-proc.o!";
  static_assert(sizeof TEXT - 1 == 118);
  ASSERT_TRUE(sb_.tmpfs("/sys"));
  RunResult r = probe({"dummy", "x"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, TEXT);
  EXPECT_EQ(r.status, 1);
}

// An empty tmpfs over /dev removes /dev/null; the probe's error names that path with ENOENT's
// text, writes no report, and ends with status 1.
TEST_F(SensorsProbe, NoConfigurationStreamAtAllEndsTheProbe) {
  ASSERT_TRUE(sb_.tmpfs("/dev"));
  RunResult r = probe({"dummy", "x"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("/dev/null: ") + strerror(ENOENT) + "\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
