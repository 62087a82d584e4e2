// What kelvor leaves in the system log, built with the shipped mask (errors only).
#include <syslog.h>

#include "kelvor_world.h"

namespace kelvor_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// This is the text logged when the agent path does not exist, trailing newline included.
std::string exec_message(const std::string& path) {
  return "Can't exec LDA '" + path + "': No such file or directory\n";
}

// Status 99 with an empty sender and a 9000-byte recipient still logs nothing, because the build
// logs errors only.
TEST_F(KelvorTest, SuccessfulRunLogsNothing) {
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({.status = "99"}));
  auto r = kelvor({"", std::string(9000, 'r'), "--", "/bin/true"}, "hi\n");
  EXPECT_EQ(r.status, 0);
  peer.finish();
  EXPECT_THAT(log_texts(), IsEmpty());
}

// The daemon closes the connection early, so sending EOT fails with EPIPE and kelvor exits 75 with
// two entries.
TEST_F(KelvorTest, ErrorsGoToTheMailFacilityTaggedWithThePid) {
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({.close_after = 4}));
  EXPECT_EQ(kelvor({"s", "r1", "r2"}, "hi\n").status, 75);
  PeerRecord seen = peer.finish();
  ASSERT_THAT(log_texts(), ElementsAre("failed to send() EOT: Broken pipe", "failing with EX_TEMPFAIL: Broken pipe"));
  for (const auto& e : entries_) {
    // syslog keeps facilities shifted left by three bits, so the entry's bare facility number is
    // LOG_MAIL >> 3.
    EXPECT_EQ(e.facility, LOG_MAIL >> 3) << e.raw;
    EXPECT_EQ(e.severity, LOG_ERR) << e.raw;
    EXPECT_EQ(e.tag, "kelvor(client)") << e.raw;
    EXPECT_EQ(e.pid, seen.client_pid) << e.raw;
  }
}

// Percent signs in the sender and the agent path must come out verbatim, not be read as format
// directives.
TEST_F(KelvorTest, PercentSignsAreLoggedUnchanged) {
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({}));
  EXPECT_EQ(kelvor({"a%s%n@example.org", "r", "--", "/no/such/%s%d%n%%"}, "hi\n").status, 75);
  peer.finish();
  EXPECT_THAT(log_texts(), ElementsAre(exec_message("/no/such/%s%d%n%%")));
}

// What a daemon or a caller hands kelvor can't start a line of its own in the
// log, nor hide behind a NUL: each entry is one line, its bytes in octal.
TEST_F(KelvorTest, TextsFromOutsideAreLoggedEscapedOnOneLine) {
  // Bytes are escaped as a backslash and three octal digits. For example, "1\n2" is logged as
  // "1\0122", NUL as \000, 0x01 as \001 and a backslash as \134.
  const struct {
    std::string status;
    std::string agent;
    std::string logged;
  } cases[] = {
      {"1\n2", "", "invalid status from daemon: \"1\\0122\""},
      {std::string("7\0x", 3), "", "invalid status from daemon: \"7\\000x\""},
      {std::string("\0", 1), "", "invalid status from daemon: \"\\000\""},
      {"9\x01\\", "", "invalid status from daemon: \"9\\001\\134\""},
      {"0", "/no/such\nkelvor(client)[1]: forged", exec_message("/no/such\\012kelvor(client)[1]: forged")},
  };
  for (const auto& c : cases) {
    DaemonPeer peer;
    ASSERT_TRUE(peer.start({.status = c.status}));
    std::vector<std::string> args{"s", "r"};
    // An empty agent means no "--" at all, so only the bad status is logged.
    if (!c.agent.empty()) args.insert(args.end(), {"--", c.agent});
    auto r = kelvor(args, "hi\n");
    EXPECT_EQ(r.status, 75) << ::testing::PrintToString(c.status);
    peer.finish();
    ASSERT_THAT(log_texts(), ElementsAre(c.logged)) << ::testing::PrintToString(c.status);
    std::string raw = entries_[0].raw;
    // A single trailing newline is dropped first, since the exec message ends in one. After that
    // no newline or NUL may remain.
    if (!raw.empty() && raw.back() == '\n') raw.pop_back();
    EXPECT_EQ(raw.find('\n'), std::string::npos) << raw;
    EXPECT_EQ(raw.find('\0'), std::string::npos) << raw;
    entries_.clear();
    unlink(SOCKET_PATH);
  }
}

}  // namespace
}  // namespace kelvor_test
