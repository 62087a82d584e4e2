/*
 * Runs the programs under test as child processes: run opens the pipes, builds the command line
 * and environment, forks, and then feeds input and collects output in pump until the deadline,
 * after which reap records how the child ended. When an emulator is configured, command prefixes
 * it for binaries of the build's own ELF class and machine, and the loader variables are passed
 * through the emulator's -E. The same file provides whole-file helpers, a self-removing temporary
 * directory, and a Sandbox whose mounts need enter to have succeeded first and are undone in
 * reverse order on destruction. LogReceiver binds a datagram socket and drain turns each datagram
 * into a LogEntry through parse_log_entry.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>
#include <elf.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace sporn::test {

// SPORN_BINARY_DIR is a build-time macro naming the directory of the built programs.
std::string built(const std::string& name) { return std::string(SPORN_BINARY_DIR) + "/" + name; }

// SPORN_EMULATOR is split on single spaces, and runs of spaces give no empty words: "a  b c" gives
// {"a", "b", "c"}. An empty macro gives an empty list, meaning no emulator. The split happens
// once, at the first call.
const std::vector<std::string>& emulator() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> split;
    std::string all = SPORN_EMULATOR;
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find(' ', start);
      if (end == std::string::npos) end = all.size();
      if (end > start) split.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return split;
  }();
  return words;
}

namespace {

// The test programs are built by the same toolchain as the programs under
// test, so their own ELF class and machine are the build's.
constexpr unsigned char OWN_CLASS = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
#if defined(__x86_64__)
constexpr uint16_t OWN_MACHINE = EM_X86_64;
#elif defined(__i386__)
constexpr uint16_t OWN_MACHINE = EM_386;
#elif defined(__aarch64__)
constexpr uint16_t OWN_MACHINE = EM_AARCH64;
#else
#error "unknown machine: name its ELF e_machine here"
#endif

// True when `path` is an ELF file of the build's own class and machine.
bool is_own_elf(const std::string& path) {
  // Reads the first EI_NIDENT + 4 bytes: e_ident, the 2-byte e_type, then e_machine. A shorter or
  // unopenable file counts as not own.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[EI_NIDENT + 4] = {};
  ssize_t got = pread(fd, head, sizeof head, 0);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof head) || memcmp(head, ELFMAG, SELFMAG) != 0) return false;
  // e_type (2 bytes) follows e_ident, then e_machine, little-endian on every machine named above.
  uint16_t machine = static_cast<uint16_t>(head[EI_NIDENT + 2] | head[EI_NIDENT + 3] << 8);
  return head[EI_CLASS] == OWN_CLASS && machine == OWN_MACHINE;
}

}  // namespace

std::vector<std::string> command(const std::vector<std::string>& argv) {
  // Scripts, binaries of other machines, and every case with no emulator run as given; only a
  // binary of the build's own class and machine gets the emulator words in front.
  if (emulator().empty() || argv.empty() || !is_own_elf(argv[0])) return argv;
  std::vector<std::string> full = emulator();
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

namespace {

// The monotonic clock keeps deadlines steady when the wall clock is changed.
long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The dynamic loader's variables (LD_PRELOAD and the like) are meant for the
// program, not for the emulator's own host loader, which would refuse a 32-bit
// library with a message: they go to the program through the emulator's -E.
void hand_loader_variables_to_program(std::vector<std::string>* full, std::vector<std::string>* envs) {
  // The -E options go right after the emulator words and before the program path: with emulator
  // {"emu"}, argv {"prog"} and env "LD_PRELOAD=x", the result is {"emu", "-E", "LD_PRELOAD=x",
  // "prog"}. Other variables keep their order.
  std::vector<std::string> kept, options;
  for (auto& e : *envs) {
    if (e.compare(0, 3, "LD_") == 0) {
      options.push_back("-E");
      options.push_back(e);
    } else {
      kept.push_back(e);
    }
  }
  full->insert(full->begin() + static_cast<long>(emulator().size()), options.begin(), options.end());
  *envs = kept;
}

// The empty if consumes the write result; nothing more can be done if the report itself fails.
// Exit status 127 marks a launch that never reached the program.
[[noreturn]] void child_fail(int fd, const char* what) {
  std::string msg = std::string("harness: ") + what + ": " + strerror(errno) + "\n";
  if (write(fd, msg.data(), msg.size()) < 0) {
  }
  _exit(127);
}

// The parent's ends and the child's ends of the three standard streams; -1
// where a stream is not a pipe (standard input closed or from a file,
// standard output to a file).
struct Streams {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  bool use_in_pipe = false;
  bool use_out_pipe = false;
};

// An input pipe is made only when input comes from the input string, and an output pipe only when
// there is no output file; standard error always gets a pipe. O_CLOEXEC closes the originals at
// execve, and the dup2 copies on 0, 1 and 2 survive.
[[nodiscard]] bool open_streams(const RunOptions& options, Streams* s) {
  s->use_in_pipe = options.input_path.empty() && !options.close_stdin;
  s->use_out_pipe = options.output_path.empty();
  return !((s->use_in_pipe && pipe2(s->in_pipe, O_CLOEXEC) != 0) ||
           (s->use_out_pipe && pipe2(s->out_pipe, O_CLOEXEC) != 0) || pipe2(s->err_pipe, O_CLOEXEC) != 0);
}

// The command line and environment as they are executed.
struct Launch {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

// options.env is appended after the inherited environment. Loader variables are moved only when
// command lengthened argv, that is, when an emulator was put in front.
Launch prepare_launch(const std::vector<std::string>& argv, const RunOptions& options) {
  Launch launch;
  if (options.inherit_env)
    for (char** e = environ; *e; ++e) launch.env.emplace_back(*e);
  for (const auto& e : options.env) launch.env.push_back(e);
  launch.argv = command(argv);
  if (launch.argv.size() > argv.size()) hand_loader_variables_to_program(&launch.argv, &launch.env);
  return launch;
}

// In the child: standard input as the options ask (closed, the input pipe, or
// a file), standard output to the pipe or a file, standard error to its pipe.
[[noreturn]] void exec_child(char* const* cargv, char* const* cenv, const RunOptions& options, const Streams& s) {
  // An ignored SIGPIPE would carry through execve, so the default action is restored. Until stderr
  // is redirected, failures go to the error pipe's write end; after that, fd 2 is the same pipe.
  int errfd = s.err_pipe[1];
  signal(SIGPIPE, SIG_DFL);
  if (options.close_stdin) {
    close(0);
  } else if (s.use_in_pipe) {
    if (dup2(s.in_pipe[0], 0) < 0) child_fail(errfd, "dup2 stdin");
  } else {
    int fd = open(options.input_path.c_str(), O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0) child_fail(errfd, "open input");
    // If standard input was already closed, open may return 0 itself; then dup2 changes nothing,
    // and that descriptor must not be closed.
    if (fd != 0) close(fd);
  }
  if (s.use_out_pipe) {
    if (dup2(s.out_pipe[1], 1) < 0) child_fail(errfd, "dup2 stdout");
  } else {
    int fd = open(options.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0) child_fail(errfd, "open output");
    if (fd != 1) close(fd);
  }
  if (dup2(s.err_pipe[1], 2) < 0) child_fail(errfd, "dup2 stderr");
  // chdir comes after the redirections, so its failure message lands in the captured standard
  // error.
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) child_fail(2, "chdir");
  execve(cargv[0], cargv, cenv);
  child_fail(2, "execve");
}

// Writes the input and collects both outputs until every pipe is closed, or
// kills the child at the deadline. A child that ends before reading all its
// input leaves a SIGPIPE pending: it is taken here.
void pump(pid_t pid, const RunOptions& options, const Streams& s, long long deadline, RunResult* result) {
  // The input end is non-blocking, so a child that stops reading cannot hold the loop past the
  // deadline. Empty input is closed at once, and the child sees end of file.
  int in_fd = s.use_in_pipe ? s.in_pipe[1] : -1;
  if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);
  size_t in_off = 0;
  if (in_fd >= 0 && options.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = s.use_out_pipe ? s.out_pipe[0] : -1;
  int err_fd = s.err_pipe[0];
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old_set;
  // SIGPIPE is blocked while writing, so writing to a child that has exited fails with EPIPE
  // instead of killing the test process. After the pipes are closed, the loop with a zero timeout
  // takes any pending SIGPIPE, and only then is the old mask restored.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  char buf[65536];
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    long long left = deadline - now_ms();
    if (left <= 0) {
      kill(pid, SIGKILL);
      result->timed_out = true;
      break;
    }
    // Each wait lasts at most 1000 ms, so the deadline is checked at least once a second even
    // while all pipes are idle.
    int r = poll(fds, n, static_cast<int>(left > 1000 ? 1000 : left));
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < n && r > 0; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, options.input.data() + in_off, options.input.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        // A write error other than EAGAIN, such as EPIPE, gives up the rest of the input and
        // closes the pipe.
        if (w < 0 && errno != EAGAIN) in_off = options.input.size();
        if (in_off >= options.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
      } else {
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          (fds[i].fd == out_fd ? result->out : result->err).append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          close(fds[i].fd);
          (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
        }
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  timespec no_wait{};
  while (sigtimedwait(&pipe_set, nullptr, &no_wait) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

// Waits for the child, killing it at the deadline, and records how it ended.
void reap(pid_t pid, long long deadline, RunResult* result) {
  int wstatus = 0;
  while (true) {
    // After a kill, the wait blocks, since SIGKILL cannot be ignored; until then it polls every
    // millisecond and kills the child once the deadline passes.
    pid_t w = waitpid(pid, &wstatus, result->timed_out ? 0 : WNOHANG);
    if (w == pid) break;
    // If waitpid fails for any reason but EINTR, the result keeps exited false and signal unset.
    if (w < 0 && errno != EINTR) return;
    if (w == 0) {
      if (now_ms() > deadline) {
        kill(pid, SIGKILL);
        result->timed_out = true;
      } else {
        usleep(1000);
      }
    }
  }
  if (WIFEXITED(wstatus)) {
    result->exited = true;
    result->status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result->signal = WTERMSIG(wstatus);
  }
}

}  // namespace

// A pipe or fork failure returns status 127 with exited left false, and the reason goes in err.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  Streams streams;
  if (!open_streams(options, &streams)) {
    result.status = 127;
    result.err = "harness: pipe failed";
    return result;
  }
  const Launch launch = prepare_launch(argv, options);
  // Built before the fork: the child of a test that runs threads must not allocate.
  std::vector<char*> cargv, cenv;
  for (const auto& a : launch.argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : launch.env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  // Buffered stdio output is flushed so that the forked child cannot write it a second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    result.status = 127;
    result.err = "harness: fork failed";
    return result;
  }
  if (pid == 0) exec_child(cargv.data(), cenv.data(), options, streams);
  // The parent closes the child's ends; otherwise the read ends would never see end of file and
  // pump would run until the deadline.
  if (streams.use_in_pipe) close(streams.in_pipe[0]);
  if (streams.use_out_pipe) close(streams.out_pipe[1]);
  close(streams.err_pipe[1]);
  const long long deadline = now_ms() + options.timeout_seconds * 1000LL;
  pump(pid, options, streams, deadline, &result);
  reap(pid, deadline, &result);
  return result;
}

// fchmod sets the mode exactly: open applies it only when it creates the file, and the umask
// filters it there.
bool write_file(const std::string& path, const std::string& content, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < content.size()) {
    ssize_t w = write(fd, content.data() + off, content.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    off += static_cast<size_t>(w);
  }
  if (fchmod(fd, mode) != 0) {
    close(fd);
    return false;
  }
  return close(fd) == 0;
}

bool read_file(const std::string& path, std::string* content) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  content->clear();
  char buf[65536];
  while (true) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      close(fd);
      return false;
    }
    if (got == 0) break;
    content->append(buf, static_cast<size_t>(got));
  }
  return close(fd) == 0;
}

// A failed read gives the marker "<unreadable>" instead of an empty string, so the failure shows
// up in test output.
std::string slurp(const std::string& path) {
  std::string content;
  if (!read_file(path, &content)) return "<unreadable>";
  return content;
}

// TMPDIR is used when it is set and non-empty, otherwise /tmp. If mkdtemp fails, path_ stays empty
// and the destructor removes nothing.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sporn-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

// lstat means a symlink is unlinked, never followed. Each directory is first made 0700 so it can
// be listed and emptied even if a test removed its permissions. Removal continues past failing
// entries, and a path that is already gone counts as success.
bool remove_tree(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    DIR* dir = opendir(path.c_str());
    if (!dir) return false;
    bool ok = true;
    while (dirent* e = readdir(dir)) {
      if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
      ok = remove_tree(path + "/" + e->d_name) && ok;
    }
    closedir(dir);
    return rmdir(path.c_str()) == 0 && ok;
  }
  return unlink(path.c_str()) == 0;
}

// Mounts are detached in reverse order, so one placed over an earlier mount goes first; MNT_DETACH
// still succeeds while the mount is busy.
Sandbox::~Sandbox() {
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
}

// Making / recursively private stops later mounts in the new namespace from propagating back to
// the host. tmpfs and bind refuse to act until this has succeeded.
bool Sandbox::enter(std::string* why) {
  if (geteuid() != 0) {
    *why = "not running as root";
    return false;
  }
  if (unshare(CLONE_NEWNS) != 0) {
    *why = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    return false;
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *why = std::string("making / private: ") + strerror(errno);
    return false;
  }
  if (scratch_.path().empty()) {
    *why = "no scratch directory";
    return false;
  }
  entered_ = true;
  return true;
}

bool Sandbox::tmpfs(const std::string& target, const std::string& options) {
  if (!entered_) return false;
  if (mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID, options.c_str()) != 0) return false;
  mounts_.push_back(target);
  return true;
}

bool Sandbox::bind(const std::string& source, const std::string& target) {
  if (!entered_) return false;
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  mounts_.push_back(target);
  return true;
}

// The major and minor numbers are the kernel's fixed ones for these character devices. chmod
// follows mknod, and the /dev/shm mkdir, because the umask filters the modes given to them.
bool Sandbox::private_dev() {
  if (!tmpfs("/dev", "mode=0755")) return false;
  struct Node {
    const char* name;
    unsigned major, minor;
  };
  static const Node nodes[] = {{"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7},
                               {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
  for (const auto& n : nodes) {
    std::string p = std::string("/dev/") + n.name;
    if (mknod(p.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) != 0) return false;
    chmod(p.c_str(), 0666);
  }
  if (symlink("/proc/self/fd", "/dev/fd") != 0 || symlink("/proc/self/fd/0", "/dev/stdin") != 0 ||
      symlink("/proc/self/fd/1", "/dev/stdout") != 0 || symlink("/proc/self/fd/2", "/dev/stderr") != 0)
    return false;
  if (mkdir("/dev/shm", 01777) != 0) return false;
  return chmod("/dev/shm", 01777) == 0;
}

// Each placement gets its own numbered copy in scratch, bind-mounted over target, which must
// already exist for the bind to work.
bool Sandbox::place_file(const std::string& target, const std::string& content, unsigned mode) {
  std::string copy = scratch() + "/placed-" + std::to_string(serial_++);
  if (!write_file(copy, content, mode)) return false;
  return bind(copy, target);
}

// raw is set first, so it is kept even when parsing fails. For "<13>" followed by the 16-character
// "Mmm dd hh:mm:ss " stamp and "sshd[42]: hi": pri 13 gives facility 1 and severity 5, tag "sshd",
// pid 42 and text "hi". A head not ending in "]" becomes the whole tag with pid -1.
bool parse_log_entry(const std::string& d, LogEntry* e) {
  e->raw = d;
  if (d.size() < 3 || d[0] != '<') return false;
  size_t close_br = d.find('>');
  if (close_br == std::string::npos || close_br < 2) return false;
  int pri = 0;
  for (size_t i = 1; i < close_br; ++i) {
    if (d[i] < '0' || d[i] > '9') return false;
    pri = pri * 10 + (d[i] - '0');
  }
  e->facility = pri >> 3;
  e->severity = pri & 7;
  // "Mmm dd hh:mm:ss " is 16 characters.
  size_t pos = close_br + 1 + 16;
  if (d.size() < pos) return false;
  size_t colon = d.find(": ", pos);
  if (colon == std::string::npos) return false;
  std::string head = d.substr(pos, colon - pos);
  e->pid = -1;
  size_t lb = head.rfind('[');
  if (lb != std::string::npos && head.back() == ']') {
    e->tag = head.substr(0, lb);
    e->pid = atoi(head.substr(lb + 1, head.size() - lb - 2).c_str());
  } else {
    e->tag = head;
  }
  e->text = d.substr(colon + 2);
  return true;
}

// fd_ holds a socket only after a successful bind, so the path is unlinked only when this receiver
// created it.
LogReceiver::~LogReceiver() {
  if (fd_) unlink(path_.c_str());
}

// The path must fit in sun_path with its terminating null. The receive buffer is raised to 4 MiB
// so bursts can wait for drain, and the socket file is made 0666 so senders running as other users
// can connect.
bool LogReceiver::listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd_) return false;
  int size = 4 << 20;
  setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fd_.reset();
    return false;
  }
  chmod(path.c_str(), 0666);
  path_ = path;
  return true;
}

// Reads without blocking until no datagram is pending, one entry per datagram; an unparsed
// datagram is still kept, with only raw filled in.
std::vector<LogEntry> LogReceiver::drain() {
  std::vector<LogEntry> entries;
  if (!fd_) return entries;
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t got = recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (got < 0) break;
    LogEntry e;
    std::string d(buf.data(), static_cast<size_t>(got));
    if (!parse_log_entry(d, &e)) e.raw = d;
    entries.push_back(e);
  }
  return entries;
}

// One raw line per entry, for failure messages.
std::string describe(const std::vector<LogEntry>& entries) {
  std::string s;
  for (const auto& e : entries) s += e.raw + "\n";
  return s;
}

}  // namespace sporn::test
