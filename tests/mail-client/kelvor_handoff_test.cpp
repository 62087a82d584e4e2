// The hand-off to the local delivery agent named after "--".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "kelvor_world.h"

namespace kelvor_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string agent_file(const std::string& name) { return std::string(AGENT_DIR) + "/" + name; }

// Records the agent's own argument vector, environment, file-creation mask,
// broken-pipe disposition, the spool as it stands and its standard input.
constexpr char RECORDER[] =
    "tr '\\0' '\\n' < /proc/$$/cmdline > /var/lib/agent/argv;"
    "echo \"$KELVOR_TEST\" > /var/lib/agent/env;"
    "umask > /var/lib/agent/umask;"
    "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > /var/lib/agent/sigign;"
    "ls /var/lib/kelvor | grep -c '^kelvor-client-' > /var/lib/agent/spools;"
    "cat > /var/lib/agent/stdin; exit 67";

TEST_F(KelvorTest, AgentGetsItsArgumentsAndTheMessageFromTheFirstByte) {
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({}));
  std::string message = binary_message(20000);
  auto r = kelvor({"s@example.org", "r@example.org", "--", "/bin/sh", "-c", RECORDER, "first", "second"}, message,
                  {.env = {"KELVOR_TEST=passed on"}});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 67) << "the agent's status is passed on";
  EXPECT_EQ(peer.finish().fields.size(), 4u);
  EXPECT_EQ(sporn::test::slurp(agent_file("argv")), std::string("sh\n-c\n") + RECORDER + "\nfirst\nsecond\n");
  EXPECT_TRUE(sporn::test::slurp(agent_file("stdin")) == message) << "agent's standard input differs";
  EXPECT_EQ(sporn::test::slurp(agent_file("env")), "passed on\n");
  EXPECT_EQ(sporn::test::slurp(agent_file("umask")), "0007\n");
  EXPECT_EQ(sporn::test::slurp(agent_file("spools")), "1\n") << "the spool outlives the agent";
  unsigned long ignored = strtoul(sporn::test::slurp(agent_file("sigign")).c_str(), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0ul) << "the agent starts with SIGPIPE at its default";
  EXPECT_THAT(log_texts(), IsEmpty());
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

TEST_F(KelvorTest, AgentPathWithTrailingSlashRunsUnderItsLastComponent) {
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({}));
  auto r = kelvor({"s", "r", "--", "/bin/sh/", "-c", "tr '\\0' '\\n' < /proc/$$/cmdline > /var/lib/agent/argv"},
                  "hi\n");
  EXPECT_EQ(r.status, 0);
  peer.finish();
  std::string argv = sporn::test::slurp(agent_file("argv"));
  EXPECT_EQ(argv.substr(0, argv.find('\n')), "sh");
}

TEST_F(KelvorTest, AgentFailuresAreTemporary) {
  struct Case {
    std::vector<std::string> agent;
    std::string log;
  } cases[] = {
      {{"/bin/sh", "-c", "kill -9 $$"}, "LDA child died, signal: 9"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "LDA child died, signal: 15"},
      {{"/no/such/agent"}, "Can't exec LDA '/no/such/agent': No such file or directory\n"},
      {{"/var/lib/agent"}, "Can't exec LDA '/var/lib/agent': Permission denied\n"},
  };
  for (const auto& c : cases) {
    DaemonPeer peer;
    ASSERT_TRUE(peer.start({}));
    std::vector<std::string> args{"s", "r", "--"};
    args.insert(args.end(), c.agent.begin(), c.agent.end());
    auto r = kelvor(args, "hi\n");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 75) << c.agent[0];
    peer.finish();
    EXPECT_THAT(log_texts(), ElementsAre(c.log));
    entries_.clear();
    EXPECT_THAT(spool_leftovers(), IsEmpty());
    unlink(SOCKET_PATH);
  }
}

TEST_F(KelvorTest, AgentIsOnlyStartedOnStatusZero) {
  for (const char* status : {"99", "75", "1"}) {
    DaemonPeer peer;
    ASSERT_TRUE(peer.start({.status = status}));
    auto r = kelvor({"s", "r", "--", "/bin/sh", "-c", "touch /var/lib/agent/ran"}, "hi\n");
    EXPECT_EQ(r.status, std::string(status) == "99" ? 0 : atoi(status));
    peer.finish();
    EXPECT_NE(access(agent_file("ran").c_str(), F_OK), 0) << "agent ran on status " << status;
    unlink(SOCKET_PATH);
  }
}

TEST_F(KelvorTest, DoubleHyphenWithoutAgentFails) {
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({}));
  auto r = kelvor({"s", "r", "--"}, "hi\n");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(peer.finish().fields.size(), 4u);
  EXPECT_THAT(log_texts(), ElementsAre("No LDA path after '--'"));
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

// The spool file vanishes while the message is still arriving, so that
// reopening it read-only fails; the conversation goes on, the hand-off cannot.
TEST_F(KelvorTest, UnopenableSpoolFailsTheHandOffOnly) {
  std::string fifo = sandbox_.scratch() + "/input";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({}));
  sporn::test::RunResult r;
  std::thread client([&] { r = kelvor({"s", "r", "--", "/bin/true"}, "", {.input_path = fifo}); });
  FILE* writer = fopen(fifo.c_str(), "w");
  ASSERT_NE(writer, nullptr);
  std::string spooled;
  for (int i = 0; i < 6000 && spooled.empty(); ++i) {
    for (const auto& name : spool_leftovers())
      if (access((std::string(SPOOL_BASE) + "/" + name + "/email.txt").c_str(), F_OK) == 0)
        spooled = std::string(SPOOL_BASE) + "/" + name + "/email.txt";
    if (spooled.empty()) usleep(5000);
  }
  EXPECT_EQ(unlink(spooled.c_str()), 0) << "no spool file appeared";
  fputs("hi\n", writer);
  fclose(writer);
  client.join();
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(peer.finish().fields.size(), 4u) << "the conversation still takes place";
  EXPECT_THAT(log_texts(), ElementsAre("error opening fdin '" + spooled + "': No such file or directory",
                                       "dup2 -1 failed: Bad file descriptor\n"));
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

}  // namespace
}  // namespace kelvor_test
