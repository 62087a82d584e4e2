// The lock-step exchange with the daemon: the bytes on the wire, the status
// table, and a daemon that misbehaves.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "kelvor_world.h"

namespace kelvor_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The agent exits with a status of its own, so that its running shows in kelvor's.
const std::vector<std::string> AGENT_42 = {"--", "/bin/sh", "-c", "cat > /dev/null; exit 42"};

// With one sender and two recipients the daemon sees five fields: a 38-byte spool directory
// starting with SPOOL_PREFIX, the sender, each recipient, and the end byte 0x03 alone; nothing
// follows the status.
TEST_F(KelvorTest, WireCarriesEachFieldAloneInOrder) {
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({}));
  auto r = kelvor({"sender@example.org", "one@example.org", "two@example.org"}, "hi\n");
  EXPECT_EQ(r.status, 0);
  PeerRecord seen = peer.finish();
  ASSERT_EQ(seen.fields.size(), 5u);
  EXPECT_EQ(seen.fields[0].size(), 38u) << "directory field: " << seen.fields[0];
  EXPECT_EQ(seen.fields[0].rfind(SPOOL_PREFIX, 0), 0u);
  EXPECT_EQ(seen.fields[1], "sender@example.org");
  EXPECT_EQ(seen.fields[2], "one@example.org");
  EXPECT_EQ(seen.fields[3], "two@example.org");
  EXPECT_EQ(seen.fields[4], std::string(1, '\x03'));
  EXPECT_EQ(seen.after_status, "");
  EXPECT_GT(seen.client_pid, 0);
}

// An empty sender and an empty recipient are each sent as "<>"; the non-empty recipient beside
// them is unchanged.
TEST_F(KelvorTest, EmptySenderAndRecipientTravelAsNullAddress) {
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({}));
  EXPECT_EQ(kelvor({"", "", "x@example.org"}, "hi\n").status, 0);
  PeerRecord seen = peer.finish();
  ASSERT_EQ(seen.fields.size(), 5u);
  EXPECT_EQ(seen.fields[1], "<>");
  EXPECT_EQ(seen.fields[2], "<>");
  EXPECT_EQ(seen.fields[3], "x@example.org");
}

TEST_F(KelvorTest, RecipientsStopAtDoubleHyphen) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> recipients;
  } cases[] = {
      {{"s", "r1", "r2", "--", "/bin/true", "r3"}, {"r1", "r2"}},
      {{"s", "--", "/bin/true"}, {}},
      {{"s", "r1", "---", "-", "--", "/bin/true", "--", "r4"}, {"r1", "---", "-"}},
  };
  for (const auto& c : cases) {
    DaemonPeer peer;
    ASSERT_TRUE(peer.start({}));
    EXPECT_EQ(kelvor(c.args, "hi\n").status, 0);
    PeerRecord seen = peer.finish();
    ASSERT_EQ(seen.fields.size(), c.recipients.size() + 3);
    std::vector<std::string> got(seen.fields.begin() + 2, seen.fields.end() - 1);
    EXPECT_EQ(got, c.recipients);
    EXPECT_EQ(seen.fields.back(), "\x03");
    // The next case binds SOCKET_PATH again, and bind() on a UNIX path fails while the socket file
    // still exists.
    unlink(SOCKET_PATH);
  }
}

TEST_F(KelvorTest, LongAddressesAreCutTo8192Bytes) {
  // long_sender is 8193 bytes and keeps its first 8192; exact is already 8192 bytes and passes
  // whole, and no warning reaches the log.
  std::string long_sender = "s" + std::string(8192, 'S');
  std::string long_recipient = std::string(8192, 'r') + "R";
  std::string exact = std::string(8192, 'e');
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({}));
  EXPECT_EQ(kelvor({long_sender, long_recipient, exact}, "hi\n").status, 0);
  PeerRecord seen = peer.finish();
  ASSERT_EQ(seen.fields.size(), 5u);
  EXPECT_EQ(seen.fields[1], long_sender.substr(0, 8192));
  EXPECT_EQ(seen.fields[2], long_recipient.substr(0, 8192));
  EXPECT_EQ(seen.fields[3], exact);
  EXPECT_THAT(log_texts(), IsEmpty()) << "warnings are masked out";
}

struct StatusCase {
  const char* status;
  bool local_delivery;
  int exit_status;
};

TEST_F(KelvorTest, StatusBecomesTheExitStatus) {
  // Without an agent the status becomes the exit status. With "--", "0" (even " 0\n") runs the
  // agent and yields its 42, "99" (even "\n99") yields 0, and other numbers such as 75 or 67 are
  // returned as they are.
  const StatusCase cases[] = {
      {"0", false, 0},    {"0", true, 42},  {"75", true, 75},   {"99", false, 99},
      {"99", true, 0},    {"67", true, 67}, {" 0\n", true, 42}, {"\n99", true, 0},
  };
  for (const auto& c : cases) {
    DaemonPeer peer;
    ASSERT_TRUE(peer.start({.status = c.status}));
    std::vector<std::string> args{"s@example.org", "r@example.org"};
    if (c.local_delivery) args.insert(args.end(), AGENT_42.begin(), AGENT_42.end());
    auto r = kelvor(args, "hi\n");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.exit_status) << "status \"" << c.status << "\"" << (c.local_delivery ? " with --" : "");
    peer.finish();
    unlink(SOCKET_PATH);
  }
  EXPECT_THAT(log_texts(), IsEmpty());
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

// Only the whole text of a number from 0 to 255 is a verdict; anything else
// defers the message, never delivers or drops it.
TEST_F(KelvorTest, GarbledStatusIsATemporaryFailure) {
  // The cases are not a number, two numbers, above 255, and seven digits, of which the log shows
  // only the six received, "123456".
  const char* cases[] = {"ERROR", "12 3", "256", "1234567"};
  for (const char* status : cases) {
    for (bool local_delivery : {false, true}) {
      DaemonPeer peer;
      ASSERT_TRUE(peer.start({.status = status}));
      std::vector<std::string> args{"s@example.org", "r@example.org"};
      if (local_delivery) args.insert(args.end(), AGENT_42.begin(), AGENT_42.end());
      auto r = kelvor(args, "hi\n");
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.status, 75) << "status \"" << status << "\"" << (local_delivery ? " with --" : "");
      peer.finish();
      // One receive takes at most six bytes.
      std::string received = std::string(status).substr(0, 6);
      EXPECT_THAT(log_texts(), ElementsAre("invalid status from daemon: \"" + received + "\""));
      // Cleared so that each case's log_texts() holds only that case's lines.
      entries_.clear();
      EXPECT_THAT(spool_leftovers(), IsEmpty());
      unlink(SOCKET_PATH);
    }
  }
}

TEST_F(KelvorTest, OnlyTheFirstPieceOfASplitStatusCounts) {
  DaemonPeer peer;
  // The peer sends "1" and then "2" separately; kelvor exits with 1, not 12.
  ASSERT_TRUE(peer.start({.status = "1", .second_piece = "2"}));
  EXPECT_EQ(kelvor({"s", "r"}, "hi\n").status, 1);
  peer.finish();
}

TEST_F(KelvorTest, StatusStartingWithZeroByteFails) {
  DaemonPeer peer;
  // The log shows the NUL as the octal escape \000, followed by the "0".
  ASSERT_TRUE(peer.start({.status = std::string("\0" "0", 2)}));
  EXPECT_EQ(kelvor({"s", "r", "--", "/bin/true"}, "hi\n").status, 75);
  peer.finish();
  EXPECT_THAT(log_texts(), ElementsAre("invalid status from daemon: \"\\0000\""));
}

TEST_F(KelvorTest, NoDaemonMeansTemporaryFailure) {
  auto r = kelvor({"s@example.org", "r@example.org"}, "hi\n");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 75);
  EXPECT_THAT(log_texts(), ElementsAre("failed to connect(): No such file or directory",
                                       "failing with EX_TEMPFAIL: No such file or directory"));
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

TEST_F(KelvorTest, DeadSocketMeansTemporaryFailure) {
  // Binding without listening and then closing leaves the socket file in place, so connect() finds
  // the path but is refused.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, SOCKET_PATH, sizeof SOCKET_PATH);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  auto r = kelvor({"s@example.org", "r@example.org"}, "hi\n");
  EXPECT_EQ(r.status, 75);
  EXPECT_THAT(log_texts(), ElementsAre("failed to connect(): Connection refused",
                                       "failing with EX_TEMPFAIL: Connection refused"));
}

TEST_F(KelvorTest, DaemonClosingAtAnyStepNeverKillsTheClient) {
  struct Case {
    int close_after;
    std::vector<std::string> log;
  } cases[] = {
      {1, {"failed to send() Sender: Broken pipe", "failing with EX_TEMPFAIL: Broken pipe"}},
      {2, {"failed to send() Recipient: Broken pipe", "failing with EX_TEMPFAIL: Broken pipe"}},
      {3, {"failed to send() Recipient: Broken pipe", "failing with EX_TEMPFAIL: Broken pipe"}},
      {4, {"failed to send() EOT: Broken pipe", "failing with EX_TEMPFAIL: Broken pipe"}},
      {5, {"Failed to recv() final result: empty status string"}},
  };
  for (const auto& c : cases) {
    DaemonPeer peer;
    ASSERT_TRUE(peer.start({.close_after = c.close_after}));
    auto r = kelvor({"s@example.org", "r1@example.org", "r2@example.org", "--", "/bin/true"}, "hi\n");
    EXPECT_TRUE(r.exited) << "killed by signal " << r.signal << " after field " << c.close_after;
    EXPECT_EQ(r.status, 75) << "closed after field " << c.close_after;
    // The peer has read exactly close_after fields before closing.
    EXPECT_EQ(peer.finish().fields.size(), static_cast<size_t>(c.close_after));
    std::vector<std::string> texts = log_texts();
    EXPECT_EQ(texts, c.log) << "closed after field " << c.close_after;
    entries_.clear();
    EXPECT_THAT(spool_leftovers(), IsEmpty());
    unlink(SOCKET_PATH);
  }
}

// The test build of kelvor gives the daemon KELVOR_TEST_DAEMON_TIMEOUT seconds
// for the whole conversation, the shipped one KELVOR_DAEMON_TIMEOUT.
TEST_F(KelvorTest, DaemonThatNeverAnswersDefersWithinTheLimit) {
  const std::string timed_out =
      "conversation with daemon timed out after " + std::to_string(KELVOR_TEST_DAEMON_TIMEOUT) + " seconds";
  // For example, with a limit of 3 seconds pause_ms is 2000: the directory confirmation arrives at
  // 2 s, inside the limit, but the sender's ok would arrive at 4 s, past it, so that receive times
  // out.
  struct Case {
    const char* what;
    PeerScript script;
    std::vector<std::string> log;
  } cases[] = {
      {"silent from the start",
       {.silent_after = 0},
       {"failed to recv() directory confirmation: Connection timed out", timed_out,
        "failing with EX_TEMPFAIL: Connection timed out"}},
      {"silent after the end byte",
       {.silent_after = 3},
       {"Failed to recv() final result: Connection timed out", timed_out,
        "failing with EX_TEMPFAIL: Connection timed out"}},
      // Each reply comes in time on its own; the second comes too late for
      // the whole conversation.
      {"slow at every field",
       {.pause_ms = 1000 * KELVOR_TEST_DAEMON_TIMEOUT * 2 / 3},
       {"failed to recv() ok for Sender info: Connection timed out", timed_out,
        "failing with EX_TEMPFAIL: Connection timed out"}},
  };
  // Every case below runs the build with the test limit.
  program_ = "kelvor_short_timeout";
  for (const auto& c : cases) {
    DaemonPeer peer;
    ASSERT_TRUE(peer.start(c.script));
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    auto r = kelvor({"s@example.org", "r@example.org", "--", "/bin/sh", "-c", "touch /var/lib/agent/ran"}, "hi\n");
    clock_gettime(CLOCK_MONOTONIC, &end);
    // Elapsed wall time must be at least the limit minus 0.1 s and under the limit plus 5 s, so
    // kelvor neither gives up early nor grants the limit afresh for each reply.
    double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    EXPECT_TRUE(r.exited) << c.what;
    EXPECT_EQ(r.status, 75) << c.what;
    EXPECT_GE(seconds, KELVOR_TEST_DAEMON_TIMEOUT - 0.1) << c.what;
    EXPECT_LT(seconds, KELVOR_TEST_DAEMON_TIMEOUT + 5.0) << c.what;
    peer.finish();
    EXPECT_EQ(log_texts(), c.log) << c.what;
    entries_.clear();
    EXPECT_THAT(spool_leftovers(), IsEmpty()) << c.what;
    // The agent would create this file, so its absence shows that a deferred message never reaches
    // the agent.
    EXPECT_NE(access("/var/lib/agent/ran", F_OK), 0) << c.what;
    unlink(SOCKET_PATH);
  }
}

TEST_F(KelvorTest, DaemonClosingOnAcceptFailsTheRun) {
  DaemonPeer peer;
  // close_after 0 closes right after accepting, before any field arrives; only the last log line
  // is checked.
  ASSERT_TRUE(peer.start({.close_after = 0}));
  auto r = kelvor({"s@example.org", "r@example.org"}, "hi\n");
  EXPECT_TRUE(r.exited) << "killed by signal " << r.signal;
  EXPECT_EQ(r.status, 75);
  peer.finish();
  std::vector<std::string> texts = log_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_THAT(texts.back(), HasSubstr("failing with EX_TEMPFAIL: "));
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

// The daemon could not tell such a recipient from the end of the envelope.
TEST_F(KelvorTest, RecipientOfTheEndByteAloneIsNeverSent) {
  DaemonPeer peer;
  // The status "10" is never read: kelvor rejects the recipient before connecting, so the peer
  // sees no client.
  ASSERT_TRUE(peer.start({.status = "10"}));
  // "\x03" here is recipient 2, counting from 1.
  auto r = kelvor({"s", "r1", "\x03", "r3", "--", "/bin/true"}, "hi\n");
  EXPECT_EQ(r.status, 75);
  EXPECT_FALSE(peer.finish().connected);
  EXPECT_THAT(log_texts(), ElementsAre("Recipient 2 is the end byte alone"));
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

}  // namespace
}  // namespace kelvor_test
