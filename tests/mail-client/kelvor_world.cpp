/*
 * Builds the world the end-to-end tests run in. DaemonPeer listens on the daemon's socket and
 * serves one client in the background. It reads each field in one receive, looks at the spool
 * named by the first field, and replies or withholds replies as its PeerScript says. KelvorTest
 * sets up tmpfs /var/lib with the spool base and agent folder, a private /dev and a log listener.
 * It runs kelvor and requires empty output streams. start must come before the run, and finish
 * waits for the conversation and returns what converse recorded. KelvorGroupTest adds ownership
 * and modes and copies the program where another user can run it.
 */
#include "kelvor_world.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvor_test {

namespace {

// Each field gets up to 10 s to start arriving before the peer treats the client as gone.
constexpr int FIRST_BYTE_WAIT_MS = 10000;
constexpr char REPLY = 'k';

/// The next field: kelvor sends each field with one send and then waits for
/// the reply, so one receive takes the whole of it. False when the client
/// closed, or sent nothing within the wait.
bool read_field(int fd, std::string* field) {
  field->clear();
  if (!sporn::test::wait_readable(fd, FIRST_BYTE_WAIT_MS)) return false;
  char buf[65536];
  ssize_t got = recv(fd, buf, sizeof buf, 0);
  // 0 means the client closed its end, and a negative value means an error. Both end the
  // conversation.
  if (got <= 0) return false;
  field->assign(buf, static_cast<size_t>(got));
  return true;
}

SpoolView view_spool(const std::string& dir) {
  SpoolView view;
  struct stat st{};
  // lstat is used so a symbolic link in the directory's place reports as not a directory.
  if (lstat(dir.c_str(), &st) == 0) {
    view.dir_is_dir = S_ISDIR(st.st_mode);
    view.dir_mode = st.st_mode & 07777;
  }
  std::string file = dir + "/email.txt";
  if (lstat(file.c_str(), &st) == 0) {
    view.file_exists = true;
    view.file_mode = st.st_mode & 07777;
    // Whatever a test put in the file's place is not opened.
    if (S_ISREG(st.st_mode)) view.content = sporn::test::slurp(file);
  }
  return view;
}

}  // namespace

// The script is stored before serving starts, because converse reads it from the background.
bool DaemonPeer::start(const PeerScript& script) {
  script_ = script;
  std::string why;
  if (!peer_.listen_unix(SOCKET_PATH, &why)) {
    ADD_FAILURE() << why;
    return false;
  }
  return peer_.serve([this](int fd) { converse(fd); });
}

PeerRecord DaemonPeer::finish() {
  record_.connected = peer_.finish();
  return record_;
}

void DaemonPeer::converse(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the connecting process's pid. If it fails, client_pid stays -1.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) record_.client_pid = cred.pid;
  std::string field;
  // With close_after at -1 the size never equals it, so there is no limit. Otherwise the peer
  // stops after that many fields without replying.
  while (static_cast<int>(record_.fields.size()) != script_.close_after && read_field(fd, &field)) {
    record_.fields.push_back(field);
    // The callback runs before the spool is viewed, so a test can change the directory first. The
    // view is taken while kelvor still waits for the reply.
    if (record_.fields.size() == 1 && script_.on_directory) script_.on_directory(field);
    if (record_.fields.size() == 1) record_.spool = view_spool(field);
    if (static_cast<int>(record_.fields.size()) == script_.close_after) break;
    // After silent_after fields the peer stops replying and only records whatever else arrives
    // until the client leaves.
    if (script_.silent_after >= 0 && static_cast<int>(record_.fields.size()) > script_.silent_after) {
      while (read_field(fd, &field)) record_.fields.push_back(field);
      break;
    }
    if (script_.pause_ms > 0) usleep(static_cast<useconds_t>(script_.pause_ms) * 1000);
    // A field of the single byte 0x03 gets the status instead of the one-byte reply. One more read
    // then catches anything the client sends after the status.
    if (field == "\x03") {
      if (!sporn::test::send_all(fd, script_.status)) break;
      read_field(fd, &record_.after_status);
      // The second piece goes out once the client's end is closed, which a
      // client that takes its status in one receive has done by then; one
      // that waits for more gets it when the wait above gives up.
      if (!script_.second_piece.empty())
        send(fd, script_.second_piece.data(), script_.second_piece.size(), MSG_NOSIGNAL);
      break;
    }
    // Every other field is answered with one byte. A failed send ends the conversation.
    if (send(fd, &REPLY, 1, MSG_NOSIGNAL) != 1) break;
  }
}

void KelvorTest::SetUp() {
  SPORN_ENTER_SANDBOX(sandbox_);
  ASSERT_TRUE(sandbox_.tmpfs("/var/lib"));
  // A spool base elsewhere gets a tmpfs over its parent too.
  const std::string parent = std::string(SPOOL_BASE).substr(0, std::string(SPOOL_BASE).rfind('/'));
  if (parent != "/var/lib") {
    ASSERT_TRUE(sandbox_.tmpfs(parent));
  }
  // The spool base starts empty, which some tests rely on when they remove it or count what is
  // left in it.
  ASSERT_EQ(mkdir(SPOOL_BASE, 0755), 0);
  ASSERT_EQ(mkdir(AGENT_DIR, 0777), 0);
  ASSERT_TRUE(sandbox_.private_dev());
  ASSERT_TRUE(log_.listen("/dev/log"));
}

sporn::test::RunResult KelvorTest::kelvor(const std::vector<std::string>& args, const std::string& input,
                                          sporn::test::RunOptions options) {
  std::vector<std::string> argv{sporn::test::built(program_)};
  argv.insert(argv.end(), args.begin(), args.end());
  options.input = input;
  // A run that hangs ends after 20 s and fails through timed_out.
  options.timeout_seconds = 20;
  sporn::test::RunResult r = sporn::test::run(argv, options);
  EXPECT_EQ(r.out, "") << "kelvor wrote on standard output";
  EXPECT_EQ(r.err, "") << "kelvor wrote on standard error";
  EXPECT_FALSE(r.timed_out);
  return r;
}

std::vector<std::string> KelvorTest::log_texts() {
  // Drained entries are kept in entries_, so each call returns every entry seen so far.
  for (auto& e : log_.drain()) entries_.push_back(e);
  std::vector<std::string> texts;
  for (const auto& e : entries_) texts.push_back(e.text);
  return texts;
}

std::vector<std::string> KelvorTest::spool_leftovers() {
  std::vector<std::string> names;
  DIR* dir = opendir(SPOOL_BASE);
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // The daemon's socket may sit in the spool base, so it is not counted as a leftover.
    if (name != "." && name != ".." && name != "kelvord.sock") names.push_back(name);
  }
  closedir(dir);
  return names;
}

pid_t start_daemon(std::vector<std::string> argv, const std::string& log_path) {
  const pid_t pid = fork();
  // The parent returns the child's pid or -1. Only the child goes on.
  if (pid != 0) return pid;
  if (!log_path.empty()) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // If the log cannot be opened or redirected, or exec fails below, the child exits 127, which
    // the caller sees as its exit status.
    if (fd < 0 || dup2(fd, 2) < 0) _exit(127);
  }
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  execv(cargv[0], cargv.data());
  _exit(127);
}

bool daemon_listens(const char* socket_path) {
  struct stat st{};
  // 6000 tries of 5 ms each make the 30 s limit.
  for (int i = 0; i < 6000 && stat(socket_path, &st) != 0; ++i) usleep(5000);
  return stat(socket_path, &st) == 0;
}

void KelvorGroupTest::SetUp() {
  KelvorTest::SetUp();
  // A failed ASSERT only leaves the base SetUp, so this SetUp checks for that and stops too.
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_EQ(chown(SPOOL_BASE, 0, KELVOR_GID), 0);
  ASSERT_EQ(chmod(SPOOL_BASE, 01770), 0);
  ASSERT_EQ(chmod(AGENT_DIR, 0777), 0);
  ASSERT_EQ(mkdir(REACHABLE_DIR, 0755), 0);
  std::string program;
  ASSERT_TRUE(sporn::test::read_file(sporn::test::built(program_), &program));
  ASSERT_TRUE(sporn::test::write_file(client_copy(), program, 0755));
}

sporn::test::RunResult KelvorGroupTest::client(const std::vector<std::string>& args,
                                               sporn::test::RunOptions options) {
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(CLIENT_UID),
                                "--regid=" + std::to_string(KELVOR_GID), "--clear-groups"};
  std::vector<std::string> program{client_copy()};
  program.insert(program.end(), args.begin(), args.end());
  for (const auto& word : sporn::test::command(program)) argv.push_back(word);
  options.timeout_seconds = 20;
  auto r = sporn::test::run(argv, options);
  EXPECT_EQ(r.out + r.err, "");
  return r;
}

std::string binary_message(size_t size) {
  std::string message(size, '\0');
  // Adding i / 256 shifts the pattern every 256 bytes, so blocks differ from one another. Each
  // block still includes NUL and newline.
  for (size_t i = 0; i < size; ++i) message[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return message;
}

}  // namespace kelvor_test
