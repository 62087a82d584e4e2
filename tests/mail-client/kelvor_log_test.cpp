// What kelvor leaves in the system log, built with the shipped mask (errors only).
#include <syslog.h>

#include "kelvor_world.h"

namespace kelvor_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "Can't exec LDA '" + path + "': No such file or directory\n"
constexpr size_t EXEC_MESSAGE_OVERHEAD = 45;

std::string missing_path(size_t length) {
  std::string path = "/no-such-dir";
  while (path.size() < length) path += "/component";
  path.resize(length);
  if (path.back() == '/') path.back() = 'x';
  return path;
}

std::string exec_message(const std::string& path) {
  return "Can't exec LDA '" + path + "': No such file or directory\n";
}

TEST_F(KelvorTest, SuccessfulRunLogsNothing) {
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({.status = "99"}));
  auto r = kelvor({"", std::string(9000, 'r'), "--", "/bin/true"}, "hi\n");
  EXPECT_EQ(r.status, 0);
  peer.finish();
  EXPECT_THAT(log_texts(), IsEmpty());
}

TEST_F(KelvorTest, ErrorsGoToTheMailFacilityTaggedWithThePid) {
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({.close_after = 4}));
  EXPECT_EQ(kelvor({"s", "r1", "r2"}, "hi\n").status, 75);
  PeerRecord seen = peer.finish();
  ASSERT_THAT(log_texts(), ElementsAre("failed to send() EOT: Broken pipe", "failing with EX_TEMPFAIL: Broken pipe"));
  for (const auto& e : entries_) {
    EXPECT_EQ(e.facility, LOG_MAIL >> 3) << e.raw;
    EXPECT_EQ(e.severity, LOG_ERR) << e.raw;
    EXPECT_EQ(e.tag, "kelvor(client)") << e.raw;
    EXPECT_EQ(e.pid, seen.client_pid) << e.raw;
  }
}

TEST_F(KelvorTest, LongMessagesAreCutAndMarked) {
  const size_t lengths[] = {149, 150, 1000};
  for (size_t length : lengths) {
    DaemonPeer peer;
    ASSERT_TRUE(peer.start({}));
    std::string path = missing_path(length - EXEC_MESSAGE_OVERHEAD);
    ASSERT_EQ(exec_message(path).size(), length);
    EXPECT_EQ(kelvor({"s", "r", "--", path}, "hi\n").status, 75);
    peer.finish();
    unlink(SOCKET_PATH);
  }
  std::vector<std::string> texts = log_texts();
  ASSERT_EQ(texts.size(), 3u) << sporn::test::describe(entries_);
  EXPECT_EQ(texts[0], exec_message(missing_path(149 - EXEC_MESSAGE_OVERHEAD)));
  EXPECT_EQ(texts[1], exec_message(missing_path(150 - EXEC_MESSAGE_OVERHEAD)).substr(0, 136) + " (truncated)");
  EXPECT_EQ(texts[2], exec_message(missing_path(1000 - EXEC_MESSAGE_OVERHEAD)).substr(0, 136) + " (truncated)");
}

TEST_F(KelvorTest, PercentSignsAreLoggedUnchanged) {
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({}));
  EXPECT_EQ(kelvor({"a%s%n@example.org", "r", "--", "/no/such/%s%d%n%%"}, "hi\n").status, 75);
  peer.finish();
  EXPECT_THAT(log_texts(), ElementsAre(exec_message("/no/such/%s%d%n%%")));
}

}  // namespace
}  // namespace kelvor_test
