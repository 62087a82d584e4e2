// The client's start and its spool, seen from the daemon's side of the socket.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvor_world.h"

namespace kelvor_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The exact log text a refused command line produces; the loop below runs two refused command
// lines and expects it once for each.
constexpr char TOO_FEW[] = "Insufficient number of arguments, need sender recipient [recipient...]";

TEST_F(KelvorTest, TooFewArgumentsFailBeforeTouchingTheDisk) {
  // Zero arguments and a sender alone are both too few. Each must exit 75 before kelvor connects
  // to the peer or creates anything under the spool base.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"sender@example.org"}}) {
    DaemonPeer peer;
    ASSERT_TRUE(peer.start({}));
    auto r = kelvor(args, "message\n");
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 75) << args.size() << " arguments";
    EXPECT_FALSE(peer.finish().connected);
    EXPECT_THAT(spool_leftovers(), IsEmpty());
    // Each pass starts a new peer on the same socket path, so the previous pass's socket is
    // removed before the next listen.
    unlink(SOCKET_PATH);
  }
  // Log entries add up across both passes, so the two texts appear together here.
  EXPECT_THAT(log_texts(), ElementsAre(TOO_FEW, TOO_FEW));
}

TEST_F(KelvorTest, SpoolFileHoldsTheMessageByteForByte) {
  // The sizes cover an empty message, one byte, 8191 to 8193 and a large one, so a wrong last read
  // or a copy that stops early shows up as a mismatch.
  for (size_t size : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{8193}, size_t{100000}}) {
    std::string message = binary_message(size);
    DaemonPeer peer;
    ASSERT_TRUE(peer.start({}));
    auto r = kelvor({"from@example.org", "to@example.org"}, message);
    EXPECT_EQ(r.status, 0) << size;
    PeerRecord seen = peer.finish();
    ASSERT_TRUE(seen.spool.file_exists) << size;
    EXPECT_EQ(seen.spool.content.size(), size);
    // The check uses == inside EXPECT_TRUE, so a mismatch prints a short note instead of two
    // binary strings of up to 100000 bytes.
    EXPECT_TRUE(seen.spool.content == message) << "spool differs for a message of " << size << " bytes";
    // The field count must be the same for every size, so the exchange after spooling cannot
    // depend on the message's length.
    EXPECT_EQ(seen.fields.size(), 4u) << "the conversation goes on for " << size << " bytes";
    unlink(SOCKET_PATH);
  }
}

TEST_F(KelvorTest, SpoolDirectoryHasItsFixedNameAndModes) {
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({}));
  // kelvor sets its own file-creation mask, whatever it inherits.
  mode_t saved = umask(0777);
  auto r = kelvor({"from@example.org", "to@example.org"}, "hello\n");
  umask(saved);
  EXPECT_EQ(r.status, 0);
  PeerRecord seen = peer.finish();
  ASSERT_FALSE(seen.fields.empty());
  const std::string& dir = seen.fields[0];
  EXPECT_EQ(dir.size(), 38u) << dir;
  EXPECT_EQ(dir.rfind(SPOOL_PREFIX, 0), 0u) << dir;
  // sizeof SPOOL_PREFIX - 1 is the prefix's length without its NUL, so this reads the two
  // characters right after it.
  EXPECT_EQ(dir.substr(sizeof SPOOL_PREFIX - 1, 2), "XX") << "mkdtemp fills in only the last six of eight X";
  EXPECT_TRUE(seen.spool.dir_is_dir);
  // 01770 is the sticky bit plus read, write and search for the owner and the group, and nothing
  // for others.
  EXPECT_EQ(seen.spool.dir_mode, 01770u);
  EXPECT_EQ(seen.spool.file_mode, 0640u);
}

TEST_F(KelvorTest, SpoolIsRemovedAfterTheRun) {
  DaemonPeer peer;
  // A status of 75 makes the run fail. The peer still saw the spool file during the run, and
  // afterwards nothing is left.
  ASSERT_TRUE(peer.start({.status = "75"}));
  auto r = kelvor({"from@example.org", "to@example.org"}, "hello\n");
  EXPECT_EQ(r.status, 75);
  EXPECT_TRUE(peer.finish().spool.file_exists);
  EXPECT_THAT(spool_leftovers(), IsEmpty());
}

TEST_F(KelvorTest, MissingSpoolBaseFailsTheRun) {
  // SetUp made the spool base empty, which is why rmdir succeeds. No peer is started because
  // kelvor fails before it would connect.
  ASSERT_EQ(rmdir(SPOOL_BASE), 0);
  auto r = kelvor({"from@example.org", "to@example.org"}, "hello\n");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 75);
  EXPECT_THAT(log_texts(), ElementsAre("Failed to create temp dir: No such file or directory"));
}

TEST_F(KelvorTest, FullFilesystemNeverHandsOnATruncatedMessage) {
  // A 16 KiB tmpfs cannot hold the 256 KiB message, so the spool write fails partway through.
  ASSERT_TRUE(sandbox_.tmpfs(SPOOL_BASE, "size=16k,mode=0755"));
  DaemonPeer peer;
  ASSERT_TRUE(peer.start({}));
  // If the agent after "--" ran, it would create /var/lib/agent/got. The last check shows that
  // file is absent.
  auto r = kelvor({"from@example.org", "to@example.org", "--", "/bin/sh", "-c", "cat > /var/lib/agent/got"},
                  binary_message(256 * 1024));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 75);
  EXPECT_FALSE(peer.finish().connected) << "a partly spooled message reached the daemon";
  EXPECT_THAT(log_texts(), ElementsAre("failed to write a_tmp_file: No space left on device"));
  EXPECT_THAT(spool_leftovers(), IsEmpty());
  EXPECT_NE(access("/var/lib/agent/got", F_OK), 0);
}

// Until the message is being copied, a failure leaves the directory made so far.
TEST_F(KelvorTest, NoRoomForTheSpoolFileLeavesTheDirectory) {
  // The file system's root and the spool directory take its two inodes.
  ASSERT_TRUE(sandbox_.tmpfs(SPOOL_BASE, "nr_inodes=2,mode=0755"));
  // No peer is started here: the run fails while opening the spool file, which comes before any
  // connection.
  auto r = kelvor({"from@example.org", "to@example.org", "--", "/bin/sh", "-c", "cat > /var/lib/agent/got"},
                  "hello\n");
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 75);
  EXPECT_THAT(log_texts(), ElementsAre("failed to open a_tmp_file: No space left on device"));
  std::vector<std::string> left = spool_leftovers();
  // Exactly one entry is left: the directory from mkdtemp, with no file in it.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("kelvor-client-", 0), 0u) << left[0];
  struct stat st{};
  // lstat is used so that a symbolic link in the directory's place would not pass as a directory.
  ASSERT_EQ(lstat((std::string(SPOOL_BASE) + "/" + left[0]).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(access("/var/lib/agent/got", F_OK), 0);
}

TEST_F(KelvorTest, UnreadableInputFailsTheRunAndRemovesTheSpool) {
  // There are two ways reading standard input can fail. A directory as input gives EISDIR on read,
  // and a closed standard input gives EBADF.
  const struct {
    sporn::test::RunOptions options;
    const char* log;
  } cases[] = {
      {{.input_path = AGENT_DIR}, "failed to read message: Is a directory"},
      {{.close_stdin = true}, "failed to read message: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    DaemonPeer peer;
    ASSERT_TRUE(peer.start({}));
    auto r = kelvor({"from@example.org", "to@example.org"}, "", c.options);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 75);
    EXPECT_FALSE(peer.finish().connected);
    EXPECT_THAT(log_texts(), ElementsAre(c.log));
    // Clearing the kept entries lets the next case's log_texts hold only that case's entry.
    entries_.clear();
    EXPECT_THAT(spool_leftovers(), IsEmpty());
    unlink(SOCKET_PATH);
  }
}

}  // namespace
}  // namespace kelvor_test
