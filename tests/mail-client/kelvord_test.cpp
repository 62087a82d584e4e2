// kelvor against the stand-in daemon kelvord, the partner of the demo and the
// benchmark.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "kelvor_world.h"

namespace kelvor_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A header line that, as the tests below show, makes kelvord answer 99 unless told otherwise.
constexpr char MARKER[] = "X-Kelvord-Verdict: drop";

class KelvordTest : public KelvorTest {
 protected:
  // The daemon is stopped in TearDown so it never outlives its test, even after a failed
  // assertion.
  void TearDown() override { stop(); }

  // Starts kelvord with `args`, its standard error in a scratch file, and
  // waits for its socket.
  void start(const std::vector<std::string>& args) {
    log_path_ = sandbox_.scratch() + "/kelvord.log";
    std::vector<std::string> argv{sporn::test::built("kelvord")};
    argv.insert(argv.end(), args.begin(), args.end());
    argv = sporn::test::command(argv);
    pid_ = kelvor_test::start_daemon(argv, log_path_);
    ASSERT_GE(pid_, 0);
    // If kelvord never listens, its own error output explains why.
    ASSERT_TRUE(kelvor_test::daemon_listens(SOCKET_PATH)) << "kelvord did not listen: " << sporn::test::slurp(log_path_);
  }

  // Ends kelvord (if it has not ended by itself) with one SIGTERM and returns its exit status,
  // or -1 when it has not ended 30 s later. A sanitizer build's leak check at exit may hold
  // it stopped for a while; no second signal may interrupt that.
  int stop() {
    if (pid_ <= 0) return -1;
    int status = 0;
    // With WNOHANG, 0 means kelvord is still running. Only then is SIGTERM sent.
    pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == 0) {
      kill(pid_, SIGTERM);
      // 3000 waits of 10 ms each make the 30 s limit.
      for (int i = 0; i < 3000 && (ended = waitpid(pid_, &status, WNOHANG)) == 0; ++i) usleep(10000);
    }
    if (ended != pid_) {
      ADD_FAILURE() << "kelvord did not end within 30 s of SIGTERM";
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    pid_ = -1;
    // A daemon ended by a signal is reported as 128 plus the signal number, the same as a shell
    // would report it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string daemon_log() { return sporn::test::slurp(log_path_); }

  pid_t pid_ = -1;
  std::string log_path_;
};

const std::vector<std::string> DELIVER = {"--", "/bin/sh", "-c", "cat >> /var/lib/agent/mailbox"};

std::vector<std::string> with_delivery(std::vector<std::string> args) {
  args.insert(args.end(), DELIVER.begin(), DELIVER.end());
  return args;
}

TEST_F(KelvordTest, CleanMessageIsDeliveredAndMarkedOneDropped) {
  start({});
  // The clean message contains the marker only inside a longer line, so only a whole header line
  // should count.
  std::string clean = "Subject: hello\n\nX-Kelvord-Verdict: drop, quoted in a longer line\n";
  std::string marked = "Subject: offer\n" + std::string(MARKER) + "\n\nbuy\n";
  std::string marked_crlf = "Subject: offer\r\n" + std::string(MARKER) + "\r\n\r\nbuy\r\n";
  // A marked message run with an agent still ends with status 0 but never reaches the mailbox.
  // Without an agent, the same message gets 99.
  EXPECT_EQ(kelvor(with_delivery({"bob@example.org", "alice@example.org"}), clean).status, 0);
  EXPECT_EQ(kelvor(with_delivery({"spam@example.net", "alice@example.org"}), marked).status, 0);
  EXPECT_EQ(kelvor(with_delivery({"spam@example.net", "alice@example.org"}), marked_crlf).status, 0);
  EXPECT_EQ(kelvor({"spam@example.net", "alice@example.org"}, marked).status, 99);
  EXPECT_EQ(sporn::test::slurp("/var/lib/agent/mailbox"), clean);
  EXPECT_THAT(daemon_log(), HasSubstr("from bob@example.org to alice@example.org (" +
                                      std::to_string(clean.size()) + " bytes): status 0\n"));
  EXPECT_THAT(daemon_log(), HasSubstr("from spam@example.net to alice@example.org (" +
                                      std::to_string(marked.size()) + " bytes): status 99\n"));
  EXPECT_THAT(log_texts(), IsEmpty());
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

TEST_F(KelvordTest, MarkerAndStatusCanBeChosen) {
  // -n 2 makes kelvord end by itself after two clients. -m sets the marker line.
  start({"-n", "2", "-m", "X-Test: yes"});
  EXPECT_EQ(kelvor({"s", "r"}, "X-Test: yes\n").status, 99);
  EXPECT_EQ(kelvor({"s", "r"}, std::string(MARKER) + "\n").status, 0);
  EXPECT_EQ(stop(), 0) << "kelvord ends after two clients";
  // -r 75 makes the daemon answer 75, so the agent never writes the mailbox.
  start({"-r", "75"});
  EXPECT_EQ(kelvor(with_delivery({"s", "r"}), "hi\n").status, 75);
  EXPECT_NE(access("/var/lib/agent/mailbox", F_OK), 0);
}

TEST_F(KelvordTest, ServesManyClientsAtOnce) {
  start({"-p"});
  // An idle client that holds its connection open must not hold up the others.
  int idle = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sizeof SOCKET_PATH includes the NUL, so sun_path is terminated.
  memcpy(addr.sun_path, SOCKET_PATH, sizeof SOCKET_PATH);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  constexpr int CLIENTS = 12;
  std::vector<pid_t> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string message = "Message " + std::to_string(i) + "\n" + binary_message(5000 + i);
      auto r = sporn::test::run({sporn::test::built("kelvor"), "s", "r" + std::to_string(i)},
                                {.input = message, .timeout_seconds = 20});
      // _exit keeps the forked child from running the test framework's exit handlers. Status 100
      // covers any output or abnormal end.
      _exit(r.exited && r.out.empty() && r.err.empty() ? r.status : 100);
    }
    clients.push_back(pid);
  }
  for (pid_t pid : clients) {
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  close(idle);
  std::string log = daemon_log();
  // "Message i\n" is 10 bytes for i below 10 and 11 from 10 on. For example, i = 11 gives 5000 +
  // 11 + 11 = 5022 bytes.
  for (int i = 0; i < CLIENTS; ++i)
    EXPECT_THAT(log, HasSubstr(" to r" + std::to_string(i) + " (" + std::to_string(5000 + i + 10 + (i >= 10)) +
                               " bytes): status 0\n"));
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

TEST_F(KelvordTest, UnknownOptionShowsWhatItIs) {
  auto r = sporn::test::run({sporn::test::built("kelvord"), "-x"});
  EXPECT_EQ(r.status, 2);
  // An unknown option makes kelvord exit 2 and explain on standard error.
  EXPECT_THAT(r.err, HasSubstr("it is not a scanner"));
}

}  // namespace
}  // namespace kelvor_test
