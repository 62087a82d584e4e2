// kelvor's spool against a hostile member of the group kelvor, neither kelvor's
// user nor the scanner's: the spool base as the package makes it, kelvor as an
// unprivileged user of the group, the member's moves run as a user of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "kelvor_world.h"
#include "text.h"

namespace kelvor_test {
namespace {

using ::testing::IsEmpty;

constexpr uid_t MEMBER_UID = 64703;
constexpr char MAILBOX[] = "/var/lib/agent/mailbox";
constexpr char INPUT[] = "/var/lib/agent/input";
constexpr char HARMLESS[] = "Subject: harmless\n\nnothing to see\n";
constexpr char MESSAGE[] = "Subject: the real one\n\nscan me\n";

// The member's moves, each printing "done" or "refused: ERRNO-NAME".
constexpr char MEMBER_SCRIPT[] = R"(
import errno, os, socket, sys
action, path = sys.argv[1], sys.argv[2]
base = os.path.dirname(path)
try:
    if action == "file-over-email":
        with open(os.path.join(path, "decoy"), "w") as f:
            f.write(sys.argv[3])
        os.rename(os.path.join(path, "decoy"), os.path.join(path, "email.txt"))
    elif action == "dir-swap":
        os.mkdir(os.path.join(base, "decoy"))
        with open(os.path.join(base, "decoy", "email.txt"), "w") as f:
            f.write(sys.argv[3])
        os.rename(path, os.path.join(base, "stolen"))
        os.rename(os.path.join(base, "decoy"), path)
    elif action == "socket-over":
        os.unlink(path)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(1)
    elif action == "create":
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o640))
    print("done")
except OSError as e:
    print("refused: " + errno.errorcode[e.errno])
)";

// Two recipients and a local agent that keeps what it is given.
std::vector<std::string> with_agent() {
  return {"s@example.org", "r1@example.org", "r2@example.org", "--", "/bin/sh", "-c", std::string("cat > ") + MAILBOX};
}

class GroupMemberTest : public KelvorGroupTest {
 protected:
  // The peer's socket as a daemon of the group makes it.
  static void start(DaemonPeer* peer, const PeerScript& script) {
    ASSERT_TRUE(peer->start(script));
    ASSERT_EQ(chown(SOCKET_PATH, 0, KELVOR_GID), 0);
    ASSERT_EQ(chmod(SOCKET_PATH, 0660), 0);
  }

  // The member's move `action` on `path`; what it printed.
  static std::string member(const std::string& action, const std::string& path) {
    auto r = sporn::test::run({"/usr/bin/setpriv", "--reuid=" + std::to_string(MEMBER_UID),
                               "--regid=" + std::to_string(MEMBER_UID), "--groups=" + std::to_string(KELVOR_GID),
                               "/usr/bin/python3", "-c", MEMBER_SCRIPT, action, path, HARMLESS},
                              {.timeout_seconds = 20});
    EXPECT_EQ(r.err, "") << action;
    return r.out;
  }
};

// Each move would have the scanner judge other bytes than the agent delivers,
// or another daemon judge the message.
TEST_F(GroupMemberTest, StickySpoolRefusesEveryMoveOfTheMessage) {
  const struct {
    const char* action;
    bool during_scan;  // on the directory field, else before kelvor starts
  } cases[] = {
      {"file-over-email", true},
      {"dir-swap", true},
      {"socket-over", false},
  };
  for (const auto& c : cases) {
    std::string outcome;
    PeerScript script;
    if (c.during_scan) script.on_directory = [&](const std::string& dir) { outcome = member(c.action, dir); };
    DaemonPeer peer;
    ASSERT_NO_FATAL_FAILURE(start(&peer, script));
    if (!c.during_scan) outcome = member(c.action, SOCKET_PATH);
    auto r = client(with_agent(), {.input = MESSAGE});
    PeerRecord seen = peer.finish();
    EXPECT_EQ(outcome, "refused: EPERM\n") << c.action;
    EXPECT_TRUE(r.exited) << c.action;
    EXPECT_EQ(r.status, 0) << c.action;
    ASSERT_TRUE(seen.connected) << c.action << ": another daemon took the conversation";
    EXPECT_EQ(seen.spool.content, MESSAGE) << c.action << ": the scanner judged other bytes";
    EXPECT_EQ(sporn::test::slurp(MAILBOX), seen.spool.content) << c.action << ": delivered what was not scanned";
    EXPECT_THAT(log_texts(), IsEmpty()) << c.action;
    unlink(MAILBOX);
    unlink(SOCKET_PATH);
  }
}

// While the message is being spooled, nobody else can make a file in the
// directory, email.txt above all: a file there first would fail the run.
TEST_F(GroupMemberTest, SpoolOpensToTheGroupOnlyOnceTheMessageIsWhole) {
  DaemonPeer peer;
  ASSERT_NO_FATAL_FAILURE(start(&peer, {}));
  ASSERT_EQ(mkfifo(INPUT, 0600), 0);
  const std::string first(8192, 'a');
  const std::string rest = "\nthe end\n";
  sporn::test::RunResult r;
  std::thread run([&] { r = client(with_agent(), {.input_path = INPUT}); });
  // Open for reading too, so that the open never waits for kelvor's; never
  // inherited, or kelvor would hold a writer of its own input.
  int fd = open(INPUT, O_RDWR | O_CLOEXEC);
  bool wrote = fd >= 0 && write(fd, first.data(), first.size()) == static_cast<ssize_t>(first.size());
  // kelvor has copied the first block once email.txt holds it.
  std::string dir;
  struct stat st{};
  for (int i = 0; wrote && i < 4000 && dir.empty(); ++i) {
    for (const auto& name : spool_leftovers()) {
      std::string path = std::string(SPOOL_BASE) + "/" + name;
      if (stat((path + "/email.txt").c_str(), &st) == 0 && st.st_size == static_cast<off_t>(first.size())) dir = path;
    }
    if (dir.empty()) usleep(5000);
  }
  std::string on_file, on_part;
  unsigned mode = 0;
  if (!dir.empty() && stat(dir.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (!dir.empty()) {
    on_file = member("create", dir + "/email.txt");
    on_part = member("create", dir + "/part");
  }
  if (fd >= 0) {
    EXPECT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    close(fd);
  }
  run.join();
  ASSERT_TRUE(wrote);
  ASSERT_FALSE(dir.empty()) << "kelvor never copied the first block";
  EXPECT_EQ(mode, 0700u) << "the directory while the message is copied";
  EXPECT_EQ(on_file, "refused: EACCES\n");
  EXPECT_EQ(on_part, "refused: EACCES\n");
  PeerRecord seen = peer.finish();
  EXPECT_EQ(seen.spool.dir_mode, 01770u) << "the directory as the scanner finds it";
  EXPECT_TRUE(seen.spool.content == first + rest) << "the scanner found " << seen.spool.content.size() << " bytes";
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(sporn::test::slurp(MAILBOX) == first + rest) << "the agent got other bytes";
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

// A file that a member leaves keeps the directory; kelvor shut it to the group
// before it removed its own, so nothing is added after.
TEST_F(GroupMemberTest, DirectoryLeftBehindIsOwnerOnly) {
  std::string outcome;
  DaemonPeer peer;
  ASSERT_NO_FATAL_FAILURE(
      start(&peer, {.on_directory = [&](const std::string& dir) { outcome = member("create", dir + "/part"); }}));
  auto r = client(with_agent(), {.input = MESSAGE});
  peer.finish();
  EXPECT_EQ(outcome, "done\n");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> left = spool_leftovers();
  ASSERT_EQ(left.size(), 1u);
  std::string dir = std::string(SPOOL_BASE) + "/" + left[0];
  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(access((dir + "/email.txt").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kelvor_test
