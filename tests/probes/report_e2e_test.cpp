// Lines 3 and 4 as the real probes write them from the files of a private world.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "probe_world.h"

namespace probe_test {
namespace {

std::string uptime_line(const RunResult& r) {
  std::vector<std::string> lines = lines_of(r.out);
  // Returns line three of a four-line report, or a bracketed text holding the count and the
  // output.
  return lines.size() == 4 ? lines[2] : "<" + std::to_string(lines.size()) + " lines: " + r.out + r.err + ">";
}

TEST(ReportTail, LineFollowsLocalTimeUptimeLoginRecordsAndLoad) {
  ProbeWorld world;
  SPORN_ENTER_SANDBOX(world);
  // Of the six records, only "alice", "bob" and "carol" are counted: the empty name, the
  // LOGIN_PROCESS record and the BOOT_TIME record are not, which gives 3 users.
  ASSERT_TRUE(world.set_login_records({login_record("alice"), login_record(""), login_record("bob"),
                                       login_record("LOGIN", LOGIN_PROCESS), login_record("reboot", BOOT_TIME),
                                       login_record("carol")}));
  RunResult r = world.run({built("lumo-load")}, probe_test::tz_for_local_time(14, 7));
  EXPECT_EQ(uptime_line(r), "  2:07pm  up 2 days,  7:33,  3 users,  load average: 0.42, 0.31, 0.25");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  ASSERT_TRUE(world.set_login_records({login_record("root")}));
  // At 0:05 the clock reads " 12:05am", and a single record gives the singular "user".
  r = world.run({built("lumo-load")}, probe_test::tz_for_local_time(0, 5));
  EXPECT_EQ(uptime_line(r), " 12:05am  up 2 days,  7:33,  1 user,  load average: 0.42, 0.31, 0.25");
}

TEST(ReportTail, MissingLoginRecordsCountNoUsers) {
  ProbeWorld world;
  SPORN_ENTER_SANDBOX(world);
  // A missing login-records file counts as no users and is not an error.
  ASSERT_TRUE(world.remove_login_records());
  RunResult r = world.run({built("lumo-load")});
  EXPECT_NE(uptime_line(r).find(" 0 users, "), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
}

TEST(ReportTail, UnreadableUptimeCountsZeroSilently) {
  ProbeWorld world;
  SPORN_ENTER_SANDBOX(world);
  // A missing uptime file gives "up 0 min" with nothing written to stderr.
  ASSERT_TRUE(world.remove("uptime"));
  RunResult r = world.run({built("lumo-load")}, probe_test::tz_for_local_time(13, 7));
  EXPECT_EQ(uptime_line(r), "  1:07pm  up 0 min,  0 users,  load average: 0.42, 0.31, 0.25");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ReportTail, BadUptimeIsReportedAndCountsZero) {
  ProbeWorld world;
  SPORN_ENTER_SANDBOX(world);
  // Empty text, a word, and a single field are each reported on stderr and count as uptime zero,
  // yet the status stays 0.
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
  SPORN_ENTER_SANDBOX(world);
  ASSERT_TRUE(world.remove("loadavg"));
  // A missing loadavg gives zeros everywhere: line two is 0 even with -m 100.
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
  SPORN_ENTER_SANDBOX(world);
  // net/dev is filled so the netdev probe has its two counter lines written before it reads
  // loadavg and fails. The load probe fails before writing anything, and both exit with 1.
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

TEST(ReportTail, HostNameLineIsTheResolvedOfficialNameOrNone) {
  ProbeWorld world;
  SPORN_ENTER_SANDBOX(world);
  EXPECT_EQ(lines_of(world.run({built("lumo-load")}).out).back(), "probehost.example.test");
  // The last line is the official name of the hosts entry naming the host, so the alias "web7"
  // gives "web7.site.example". A host with no entry still gets a fourth line, "(none)".
  ASSERT_TRUE(world.set_host("web7", "10.1.2.3 web7.site.example web7 www\n"));
  EXPECT_EQ(lines_of(world.run({built("lumo-load")}).out).back(), "web7.site.example");
  ASSERT_TRUE(world.set_host("lonely", "127.0.0.1 localhost\n"));
  RunResult r = world.run({built("lumo-load")});
  EXPECT_EQ(lines_of(r.out).size(), 4u);
  EXPECT_TRUE(r.out.ends_with("\n(none)\n")) << r.out;
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace probe_test
