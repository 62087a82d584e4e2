// Lines 3 and 4 as the real probes write them from the files of a private world.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "probe_world.h"

namespace {

using probe_test::login_record;
using probe_test::ProbeWorld;
using probe_test::lines_of;
using sporn::test::built;
using sporn::test::RunResult;

constexpr char REFERENCE_TAIL[] = "  up 2 days,  7:33,  0 users,  load average: 0.42, 0.31, 0.25";

std::string uptime_line(const RunResult& r) {
  std::vector<std::string> lines = lines_of(r.out);
  return lines.size() == 4 ? lines[2] : "<report of " + std::to_string(lines.size()) + " lines: " + r.out + ">";
}

TEST(ReportTail, ClockFollowsTheLocalTimeZone) {
  ProbeWorld world;
  PROBE_ENTER_WORLD(world);
  struct Case {
    int hour, minute;
    const char* clock;
  } cases[] = {{0, 5, " 12:05am"}, {12, 0, " 12:00pm"}, {13, 7, "  1:07pm"}, {9, 41, "  9:41am"}};
  for (const auto& c : cases) {
    RunResult r = world.run({built("lumo-load")}, probe_test::tz_for_local_time(c.hour, c.minute));
    EXPECT_EQ(uptime_line(r), std::string(c.clock) + REFERENCE_TAIL) << c.hour << ":" << c.minute;
  }
}

TEST(ReportTail, WholeLineOfTheReferenceExample) {
  ProbeWorld world;
  PROBE_ENTER_WORLD(world);
  ASSERT_TRUE(world.set_login_records({login_record("alice"), login_record("bob"), login_record("carol")}));
  RunResult r = world.run({built("lumo-load")}, probe_test::tz_for_local_time(14, 7));
  EXPECT_EQ(uptime_line(r), "  2:07pm  up 2 days,  7:33,  3 users,  load average: 0.42, 0.31, 0.25");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ReportTail, CountsOnlyUserProcessesWithAName) {
  ProbeWorld world;
  PROBE_ENTER_WORLD(world);
  struct Case {
    std::vector<utmp> records;
    const char* users;
  } cases[] = {
      {{}, " 0 users, "},
      {{login_record("alice")}, " 1 user, "},
      {{login_record("alice"), login_record(""), login_record("LOGIN", LOGIN_PROCESS),
        login_record("reboot", BOOT_TIME), login_record("gone", DEAD_PROCESS)},
       " 1 user, "},
      {std::vector<utmp>(12, login_record("root")), "12 users, "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(world.set_login_records(c.records));
    std::string line = uptime_line(world.run({built("lumo-load")}));
    EXPECT_NE(line.find(std::string("7:33, ") + c.users + " load"), std::string::npos) << line;
  }
}

TEST(ReportTail, MissingLoginRecordsCountNoUsers) {
  ProbeWorld world;
  PROBE_ENTER_WORLD(world);
  ASSERT_TRUE(world.remove_login_records());
  RunResult r = world.run({built("lumo-load")});
  EXPECT_NE(uptime_line(r).find(" 0 users, "), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
}

TEST(ReportTail, UnreadableUptimeCountsZeroSilently) {
  ProbeWorld world;
  PROBE_ENTER_WORLD(world);
  ASSERT_TRUE(world.remove("uptime"));
  RunResult r = world.run({built("lumo-load")}, probe_test::tz_for_local_time(13, 7));
  EXPECT_EQ(uptime_line(r), "  1:07pm  up 0 min,  0 users,  load average: 0.42, 0.31, 0.25");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ReportTail, BadUptimeIsReportedAndCountsZero) {
  ProbeWorld world;
  PROBE_ENTER_WORLD(world);
  for (const char* content : {"", "garbage\n", "12345.6\n"}) {
    ASSERT_TRUE(world.put("uptime", content));
    RunResult r = world.run({built("lumo-load")});
    EXPECT_NE(uptime_line(r).find("  up 0 min,  0 users, "), std::string::npos) << content;
    EXPECT_EQ(r.err, "bad data in /proc/uptime\n") << content;
    EXPECT_EQ(r.status, 0);
  }
}

TEST(ReportTail, MissingLoadAveragesShowZero) {
  ProbeWorld world;
  PROBE_ENTER_WORLD(world);
  ASSERT_TRUE(world.remove("loadavg"));
  RunResult r = world.run({built("lumo-load"), "-m", "100"});
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[1], "0");
  EXPECT_NE(lines[2].find("load average: 0.00, 0.00, 0.00"), std::string::npos) << lines[2];
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ReportTail, BadLoadAveragesEndTheProbeBeforeLineThree) {
  ProbeWorld world;
  PROBE_ENTER_WORLD(world);
  ASSERT_TRUE(world.put("net/dev", "  eth0: 11 0 0 0 0 0 0 0 22 0 0 0 0 0 0 0\n"));
  for (const char* content : {"0.42 0.31\n", "", "x 1 2\n"}) {
    ASSERT_TRUE(world.put("loadavg", content));
    RunResult netdev = world.run({built("lumo-netdev")});
    EXPECT_EQ(netdev.out, "11\n22\n") << content;
    EXPECT_EQ(netdev.err, "bad data in /proc/loadavg\n");
    EXPECT_EQ(netdev.status, 1);
    RunResult load = world.run({built("lumo-load"), "-m", "100"});
    EXPECT_EQ(load.out, "") << content;
    EXPECT_EQ(load.err, "bad data in /proc/loadavg\n");
    EXPECT_EQ(load.status, 1);
  }
}

TEST(ReportTail, AbsurdPiecesCutTheLineWithoutHarm) {
  ProbeWorld world;
  PROBE_ENTER_WORLD(world);
  ASSERT_TRUE(world.put("loadavg", "1e300 2e300 3e300 1/1 1\n"));
  ASSERT_TRUE(world.put("uptime", "1e300 1e300\n"));
  RunResult r = world.run({built("lumo-load")}, probe_test::tz_for_local_time(0, 5));
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[2].size(), 127u);
  EXPECT_EQ(lines[2].rfind(" 12:05am  up 24855 days,  3:14,  0 users,  load average: 1000000", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], probe_test::PROBE_CANONICAL_NAME);
  EXPECT_EQ(r.status, 0);
}

TEST(ReportTail, HostNameLineIsTheResolvedOfficialName) {
  ProbeWorld world;
  PROBE_ENTER_WORLD(world);
  RunResult r = world.run({built("lumo-load")});
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[3], "probehost.example.test");

  ASSERT_TRUE(world.set_host("web7", "10.1.2.3 web7.site.example web7 www\n"));
  EXPECT_EQ(lines_of(world.run({built("lumo-load")}).out).back(), "web7.site.example");
}

TEST(ReportTail, UnresolvableHostNameGivesNone) {
  ProbeWorld world;
  PROBE_ENTER_WORLD(world);
  ASSERT_TRUE(world.set_host("lonely", "127.0.0.1 localhost\n"));
  RunResult r = world.run({built("lumo-load")});
  EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "(none)\n") << r.out;
  EXPECT_EQ(r.status, 0);
}

}  // namespace
