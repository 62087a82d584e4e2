// kelvor against page_daemon.py, a scanner daemon written from kelvor(1)'s
// section for daemon authors alone, run as the page's users would run: the
// daemon as a member of the group kelvor, kelvor as an unprivileged user of
// that group.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kelvor_world.h"
#include "text.h"

namespace kelvor_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The daemon's user is distinct from kelvor's user and from the group member's user 64703.
constexpr uid_t DAEMON_UID = 64702;
constexpr char RECORD[] = "/var/lib/agent/record";
constexpr char MAILBOX[] = "/var/lib/agent/mailbox";
// The daemon runs as a user who may not reach the checkout: from a copy.
constexpr char DAEMON_COPY[] = "/var/lib/reachable/page_daemon.py";

// SetUp copies the daemon script to where DAEMON_UID can read it, each test calls start, and
// TearDown stops whatever is running.
class PageDaemonTest : public KelvorGroupTest {
 protected:
  void SetUp() override {
    KelvorGroupTest::SetUp();
    // SetUp returns early if the base fixture skipped the test or failed fatally.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string content;
    ASSERT_TRUE(sporn::test::read_file(std::string(SPORN_SOURCE_DIR) + "/tests/mail-client/page_daemon.py", &content));
    ASSERT_TRUE(sporn::test::write_file(DAEMON_COPY, content, 0644));
  }
  void TearDown() override { stop(); }

  // Starts the daemon as its own user in the group kelvor; `umask` as the
  // script takes it, empty for the page's way of making the socket.
  void start(const std::string& umask = "") {
    // setpriv sets the real and effective uid and gid to DAEMON_UID with kelvor as the only
    // supplementary group. The script gets the socket path, that gid, the record file and an
    // optional umask.
    std::vector<std::string> argv{"/usr/bin/setpriv",
                                  "--reuid=" + std::to_string(DAEMON_UID),
                                  "--regid=" + std::to_string(DAEMON_UID),
                                  "--groups=" + std::to_string(KELVOR_GID),
                                  "/usr/bin/python3",
                                  DAEMON_COPY,
                                  SOCKET_PATH,
                                  std::to_string(KELVOR_GID),
                                  RECORD};
    if (!umask.empty()) argv.push_back(umask);
    pid_ = kelvor_test::start_daemon(argv, "");
    ASSERT_GE(pid_, 0);
    ASSERT_TRUE(kelvor_test::daemon_listens(SOCKET_PATH)) << "the daemon did not listen";
  }

  // The pid_ <= 0 guard matters because kill with -1 or 0 would signal many processes. The process
  // gets SIGTERM, then up to 1000 × 10 ms polls, and only then SIGKILL and a blocking wait.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  // kelvor as an unprivileged user whose only group is kelvor.
  sporn::test::RunResult client(const std::vector<std::string>& args, const std::string& message) {
    return KelvorGroupTest::client(args, {.input = message});
  }

  pid_t pid_ = -1;
};

// with() takes its first vector by value and returns it with these words appended.
const std::vector<std::string> DELIVER = {"--", "/bin/sh", "-c", "cat >> /var/lib/agent/mailbox"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Made the page's way, the socket must be mode 0660 and owned by the kelvor group.
TEST_F(PageDaemonTest, SocketAsThePageMakesItServesKelvor) {
  start();
  struct stat st{};
  ASSERT_EQ(stat(SOCKET_PATH, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, KELVOR_GID);

  const struct {
    const char* what;
    std::string header;
    std::vector<std::string> args;
    int exit_status;
    bool delivered;
  } cases[] = {
      {"0 with local delivery", "X-Page-Status: 0", with({"s@example.org", "a@example.org", "b@example.org"}, DELIVER),
       0, true},
      {"99 with local delivery", "X-Page-Status: 99", with({"s@example.org", "a@example.org"}, DELIVER), 0, false},
      {"75 with local delivery", "X-Page-Status: 75", with({"s@example.org", "a@example.org"}, DELIVER), 75, false},
      {"67 alone", "X-Page-Status: 67", {"s@example.org", "a@example.org"}, 67, false},
      {"the null sender", "X-Page-Status: 0", with({"", "a@example.org"}, DELIVER), 0, true},
  };
  std::string expected_mailbox;
  size_t row = 0;
  // Each run adds exactly one tab-separated line to the record, so the number of lines must equal
  // the number of rows so far.
  for (const auto& c : cases) {
    std::string message = c.header + "\nSubject: " + c.what + "\n\nbody\n";
    auto r = client(c.args, message);
    EXPECT_TRUE(r.exited) << c.what;
    EXPECT_EQ(r.status, c.exit_status) << c.what;
    if (c.delivered) expected_mailbox += message;
    std::vector<std::string> records = sporn::test::lines_of(sporn::test::slurp(RECORD));
    ASSERT_EQ(records.size(), ++row) << c.what;
    std::vector<std::string> fields;
    // When find returns npos, substr takes the rest of the line and the loop ends. For example,
    // "a\tb" splits into "a" and "b".
    for (size_t from = 0, tab;; from = tab + 1) {
      tab = records.back().find('\t', from);
      fields.push_back(records.back().substr(from, tab - from));
      if (tab == std::string::npos) break;
    }
    ASSERT_EQ(fields.size(), 5u) << records.back();
    // The first field is the spool directory's path, 38 characters long and starting with
    // SPOOL_PREFIX. The second field is the sender, with "<>" standing for the null sender. The
    // fourth is the message size in bytes.
    EXPECT_EQ(fields[0].size(), 38u) << fields[0];
    EXPECT_EQ(fields[0].rfind(SPOOL_PREFIX, 0), 0u) << fields[0];
    EXPECT_EQ(fields[1], c.args[0].empty() ? "<>" : c.args[0]) << c.what;
    EXPECT_EQ(fields[3], std::to_string(message.size())) << c.what;
  }
  // Only the status-0 cases append to the mailbox, so it must hold exactly their messages in
  // order.
  EXPECT_EQ(sporn::test::slurp(MAILBOX), expected_mailbox);
  // The first record shows the recipients in the third field, joined by commas.
  EXPECT_THAT(sporn::test::lines_of(sporn::test::slurp(RECORD))[0],
              ::testing::HasSubstr("\ts@example.org\ta@example.org,b@example.org\t"));
  EXPECT_THAT(log_texts(), IsEmpty());
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

// The daemon writes part1 on request, so the directory outlives the run while kelvor still removes
// its own email.txt.
TEST_F(PageDaemonTest, FilesTheDaemonLeavesKeepTheDirectory) {
  start();
  auto r = client(with({"s", "r"}, DELIVER), "X-Page-Status: 0\nX-Page-Leave: part1\n\nbody\n");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> left = spool_leftovers();
  ASSERT_EQ(left.size(), 1u);
  std::string dir = std::string(SPOOL_BASE) + "/" + left[0];
  EXPECT_EQ(sporn::test::slurp(dir + "/part1"), "left by the daemon\n");
  EXPECT_NE(access((dir + "/email.txt").c_str(), F_OK), 0) << "kelvor removes its own file all the same";
}

// Under umask 022 the group cannot write to the socket, so connect fails with EACCES and kelvor
// exits 75.
TEST_F(PageDaemonTest, SocketUnderTheUsualUmaskShutsKelvorOut) {
  start("022");
  auto r = client({"s", "r"}, "X-Page-Status: 0\n\nbody\n");
  EXPECT_EQ(r.status, 75);
  EXPECT_THAT(log_texts(), ElementsAre("failed to connect(): Permission denied",
                                       "failing with EX_TEMPFAIL: Permission denied"));
}

}  // namespace
}  // namespace kelvor_test
