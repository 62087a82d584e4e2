// The hand-off to the local delivery agent named after "--".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "kelvor_world.h"

namespace kelvor_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The agents' scripts write under /var/lib/agent and the tests read back through this helper, so
// AGENT_DIR has to name that same directory.
std::string agent_file(const std::string& name) { return std::string(AGENT_DIR) + "/" + name; }

// Records the agent's own argument vector, environment, file-creation mask,
// broken-pipe disposition, the spool as it stands and its standard input.
constexpr char RECORDER[] =
    "tr '\\0' '\\n' < /proc/$$/cmdline > /var/lib/agent/argv;"
    "echo \"$KELVOR_TEST\" > /var/lib/agent/env;"
    "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > /var/lib/agent/sigign;"
    "ls " KELVOR_SPOOL_BASE " | grep -c '^kelvor-client-' > /var/lib/agent/spools;"
    "cat > /var/lib/agent/stdin; exit 67";

// The agent is started with the basename of its path as argv[0] and the words after the script as
// $0 and $1. Its exit status of 67 becomes kelvor's own. The daemon still sees a full conversation
// of four fields before the hand-off. The spool count of "1" shows the spool directory still
// stands while the agent runs.
TEST_F(KelvorTest, AgentGetsItsArgumentsAndTheMessageFromTheFirstByte) {
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({}));
  std::string message = binary_message(20000);
  // With sh -c, "first" and "second" become the script's $0 and $1. They still appear in
  // /proc/$$/cmdline, which the expected argv below relies on.
  auto r = kelvor({"s@example.org", "r@example.org", "--", "/bin/sh", "-c", RECORDER, "first", "second"}, message,
                  {.env = {"KELVOR_TEST=passed on"}});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 67) << "the agent's status is passed on";
  EXPECT_EQ(peer.finish().fields.size(), 4u);
  EXPECT_EQ(sporn::test::slurp(agent_file("argv")), std::string("sh\n-c\n") + RECORDER + "\nfirst\nsecond\n");
  EXPECT_TRUE(sporn::test::slurp(agent_file("stdin")) == message) << "agent's standard input differs";
  EXPECT_EQ(sporn::test::slurp(agent_file("env")), "passed on\n");
  EXPECT_EQ(sporn::test::slurp(agent_file("spools")), "1\n") << "the spool outlives the agent";
  // SigIgn is a hexadecimal mask in which bit n-1 stands for signal n, so SIGPIPE (13) is bit 12,
  // the value 0x1000.
  unsigned long ignored = strtoul(sporn::test::slurp(agent_file("sigign")).c_str(), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0ul) << "the agent starts with SIGPIPE at its default";
  EXPECT_THAT(log_texts(), IsEmpty());
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

// Given "/bin/sh/" as the agent, kelvor is expected to run it and to hand it "sh" as argv[0],
// dropping the trailing slash.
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

// Every failure to start the agent, or an agent killed by a signal, must end in 75, EX_TEMPFAIL in
// sysexits terms. Each must leave exactly one log entry and no spool. The exec messages carry a
// trailing newline and the signal ones do not.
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
    // Both entries_ and the socket are reset so that the next case's single-entry match and the
    // next DaemonPeer start fresh.
    entries_.clear();
    EXPECT_THAT(spool_leftovers(), IsEmpty());
    unlink(SOCKET_PATH);
  }
}

// Status 99 maps to exit 0 without running the agent, while 75 and 1 are passed through as
// kelvor's own exit status.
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

// A "--" with nothing after it is only noticed after the daemon has had its four fields. The run
// then fails temporarily.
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

// The agent works with the mask that kelvor was started with, not the one
// kelvor spools with, so its files are not open to the scanner's group.
TEST_F(KelvorTest, AgentGetsTheCallersFileCreationMask) {
  // The umask is set in the test process just before the spawn so that kelvor inherits it, and it
  // is restored right after. The shell prints it with four octal digits, so a mask of 022 is
  // expected as "0022\n".
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{007}}) {
    DaemonPeer peer;
    ASSERT_TRUE(peer.start({}));
    mode_t saved = umask(mask);
    auto r = kelvor({"s", "r", "--", "/bin/sh", "-c", "umask > /var/lib/agent/umask"}, "hi\n");
    umask(saved);
    EXPECT_EQ(r.status, 0);
    peer.finish();
    char expected[8];
    snprintf(expected, sizeof expected, "%04o\n", static_cast<unsigned>(mask));
    EXPECT_EQ(sporn::test::slurp(agent_file("umask")), expected);
    unlink(SOCKET_PATH);
  }
}

// A caller that ignores SIGCHLD would have the kernel reap the agent, and the
// wait for it fail after the message was delivered.
TEST_F(KelvorTest, IgnoredChildSignalStillDeliversOnce) {
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({}));
  // env starts kelvor with SIGCHLD ignored. The agent appends with >>, so a second delivery would
  // show up as "hi\n" twice in the mailbox.
  std::vector<std::string> argv{"/usr/bin/env", "--ignore-signal=CHLD"};
  for (const auto& word : sporn::test::command(
           {sporn::test::built(program_), "s", "r", "--", "/bin/sh", "-c", "cat >> /var/lib/agent/mailbox"}))
    argv.push_back(word);
  auto r = sporn::test::run(argv, {.input = "hi\n", .timeout_seconds = 20});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  peer.finish();
  EXPECT_EQ(sporn::test::slurp(agent_file("mailbox")), "hi\n");
  EXPECT_THAT(log_texts(), IsEmpty());
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

// What a group member puts in the spool file's place while the message is
// still arriving: the agent still reads the message kelvor wrote, and nothing
// hangs.
TEST_F(KelvorTest, AgentReadsTheFileWrittenWhateverTakesItsName) {
  // This file is the symbolic link's target: an agent that read through the name would get "not
  // the message\n" instead.
  ASSERT_TRUE(sporn::test::write_file(agent_file("secret"), "not the message\n"));
  struct Case {
    const char* what;
    std::function<bool(const std::string& dir)> replace;
  } cases[] = {
      {"a symbolic link renamed over it",
       [](const std::string& dir) {
         return symlink("/var/lib/agent/secret", (dir + "/link").c_str()) == 0 &&
                rename((dir + "/link").c_str(), (dir + "/email.txt").c_str()) == 0;
       }},
      {"a FIFO renamed over it",
       [](const std::string& dir) {
         return mkfifo((dir + "/fifo").c_str(), 0660) == 0 &&
                rename((dir + "/fifo").c_str(), (dir + "/email.txt").c_str()) == 0;
       }},
      {"its name removed", [](const std::string& dir) { return unlink((dir + "/email.txt").c_str()) == 0; }},
  };
  std::string message = binary_message(30000);
  for (const auto& c : cases) {
    // A FIFO lets the test send 10000 bytes and then stop, so the spool file can be replaced while
    // kelvor is still copying. Only then does the test send the remaining 20000.
    std::string input = sandbox_.scratch() + "/input";
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    DaemonPeer peer;
    ASSERT_TRUE(peer.start({}));
    sporn::test::RunResult r;
    std::thread client(
        [&] { r = kelvor({"s", "r", "--", "/bin/sh", "-c", "cat > /var/lib/agent/stdin"}, "", {.input_path = input}); });
    // fopen for writing blocks until kelvor has opened the FIFO's read end.
    FILE* writer = fopen(input.c_str(), "w");
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(fwrite(message.data(), 1, 10000, writer), 10000u);
    fflush(writer);
    std::string dir;
    // The test polls for email.txt for at most 6000 × 5 ms, that is 30 seconds. If it never
    // appears, dir stays empty and replace fails below.
    for (int i = 0; i < 6000 && dir.empty(); ++i) {
      for (const auto& name : spool_leftovers())
        if (access((std::string(SPOOL_BASE) + "/" + name + "/email.txt").c_str(), F_OK) == 0)
          dir = std::string(SPOOL_BASE) + "/" + name;
      if (dir.empty()) usleep(5000);
    }
    EXPECT_TRUE(c.replace(dir)) << c.what << " in " << dir;
    ASSERT_EQ(fwrite(message.data() + 10000, 1, message.size() - 10000, writer), message.size() - 10000);
    fclose(writer);
    client.join();
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(peer.finish().fields.size(), 4u) << c.what;
    // The agent must get all 30000 bytes, so kelvor hands over the file it wrote and not whatever
    // now holds the name.
    EXPECT_TRUE(sporn::test::slurp(agent_file("stdin")) == message) << "the agent read another text, " << c.what;
    EXPECT_THAT(log_texts(), IsEmpty()) << c.what;
    EXPECT_THAT(spool_leftovers(), IsEmpty()) << c.what;
    unlink(SOCKET_PATH);
    unlink(input.c_str());
    // Removing the recorded stdin keeps a later case from passing on an earlier case's output.
    unlink(agent_file("stdin").c_str());
  }
}

// Without the links of its descriptors in /proc, kelvor can't open the spool
// file anew: the conversation still takes place, the hand-off cannot.
TEST_F(KelvorTest, UnopenableSpoolFailsTheHandOffOnly) {
  // This empty directory is bind-mounted over /proc/$$/fd. The shell then execs kelvor, so $$ is
  // kelvor's pid and its descriptor links vanish.
  std::string no_links = sandbox_.scratch() + "/no-links";
  ASSERT_EQ(mkdir(no_links.c_str(), 0755), 0);
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({}));
  // In the shell command, "$0" is no_links and "$@" is the wrapped kelvor command line.
  std::vector<std::string> argv{"/bin/sh", "-c", "mount --bind \"$0\" /proc/$$/fd && exec \"$@\"", no_links};
  for (const auto& word : sporn::test::command({sporn::test::built(program_), "s", "r", "--", "/bin/true"}))
    argv.push_back(word);
  auto r = sporn::test::run(argv, {.input = "hi\n", .timeout_seconds = 20});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 75);
  EXPECT_EQ(r.out + r.err, "");
  PeerRecord seen = peer.finish();
  ASSERT_EQ(seen.fields.size(), 4u) << "the conversation still takes place";
  // fields[0] is the spool directory the daemon was told. The failed reopen leaves -1, which dup2
  // then rejects.
  EXPECT_THAT(log_texts(), ElementsAre("error opening fdin '" + seen.fields[0] + "/email.txt': No such file or directory",
                                       "dup2 -1 failed: Bad file descriptor\n"));
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

}  // namespace
}  // namespace kelvor_test
