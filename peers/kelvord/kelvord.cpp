// kelvord: a stand-in content-scanner daemon for exercising kelvor. It is a
// test and demo peer, not a scanner: its verdict is a fixed rule.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Printed on standard error whenever parse_options refuses the command line. KELVOR_SOCKET_PATH is
// joined in as a literal, so it must be defined as a string literal at build time.
constexpr char USAGE[] =
    "usage: kelvord [-p] [-n count] [-s socket] [-m marker] [-r status | -H]\n"
    "A stand-in content-scanner daemon for testing kelvor; it is not a scanner.\n"
    "It reads the spool directory, the sender and each recipient, one reply byte\n"
    "each, up to the end byte 0x03, then answers a decimal status:\n"
    "  99 when <dir>/email.txt holds a line equal to the marker,\n"
    "  75 when that file cannot be read, 0 otherwise.\n"
    "  -s socket  listen here (default " KELVOR_SOCKET_PATH ")\n"
    "  -m marker  the marker line (default \"X-Kelvord-Verdict: drop\")\n"
    "  -r status  answer this text (at most 6 bytes, digits or not) to every\n"
    "             client, without reading the message\n"
    "  -H         hang: accept each client and read what it sends, never answer\n"
    "  -n count   end after serving count clients\n"
    "  -p         serve each client in its own process, several at once\n"
    "Each conversation is logged on standard error.\n";

constexpr char DEFAULT_MARKER[] = "X-Kelvord-Verdict: drop";
// A field is whatever one read returns, so this caps how long a field can be when it arrives in
// one piece.
constexpr size_t FIELD_BUFFER_SIZE = 65536;
constexpr size_t READ_BUFFER_SIZE = 65536;
constexpr char REPLY_BYTE = 0x06;
constexpr char END_BYTE = 0x03;
constexpr int LISTEN_BACKLOG = 128;

// A count of -1 means no limit. fixed is kept apart from fixed_status so that -r with empty text
// still replaces the verdict, and then nothing is sent back.
struct Options {
  std::string socket_path = KELVOR_SOCKET_PATH;
  std::string marker = DEFAULT_MARKER;
  std::string fixed_status;
  bool fixed = false;
  bool hang = false;
  long count = -1;
  bool parallel = false;
};

// Set by the SIGTERM and SIGINT handler and polled by the accept loop.
volatile sig_atomic_t stopping = 0;

void on_stop(int) { stopping = 1; }

[[nodiscard]] bool parse_options(int argc, char* argv[], Options* options) {
  int c;
  // 'h' is in the string only so that getopt takes it without a complaint of its own. It reaches
  // default and so prints the usage.
  while ((c = getopt(argc, argv, "hHpn:s:m:r:")) != -1) {
    switch (c) {
      case 'p': options->parallel = true; break;
      case 'H': options->hang = true; break;
      // Text that is not a number gives 0, so no client is served. A negative count means no
      // limit, like the default.
      case 'n': options->count = strtol(optarg, nullptr, 10); break;
      case 's': options->socket_path = optarg; break;
      case 'm': options->marker = optarg; break;
      case 'r': options->fixed_status = optarg; options->fixed = true; break;
      default: return false;
    }
  }
  return optind == argc && options->fixed_status.size() <= 6 && !(options->hang && options->fixed);
}

/// Reads one field; false when the client closed or the read failed.
[[nodiscard]] bool read_field(int fd, std::string* field) {
  std::vector<char> buf(FIELD_BUFFER_SIZE);
  ssize_t got;
  do {
    // Retried when a signal interrupts it. Both 0 (the client closed) and any other error end the
    // field.
    got = read(fd, buf.data(), buf.size());
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  field->assign(buf.data(), static_cast<size_t>(got));
  return true;
}

[[nodiscard]] bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a send to a closed client into an error return, instead of a SIGPIPE that
    // would kill the daemon.
    ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

/// 99 when the message holds the marker as a whole line, 0 when not, 75 when
/// it can't be read; *size is the message's length.
const char* judge(const std::string& dir, const std::string& marker, long long* size) {
  std::string path = dir + "/email.txt";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "75";
  std::string line;
  bool marked = false;
  std::vector<char> buf(READ_BUFFER_SIZE);
  ssize_t got;
  while ((got = read(fd, buf.data(), buf.size())) > 0) {
    *size += got;
    for (ssize_t i = 0; i < got; ++i) {
      char ch = buf[static_cast<size_t>(i)];
      if (ch == '\n') {
        // A trailing carriage return is dropped, so files with CRLF line ends match too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        marked = marked || line == marker;
        line.clear();
      } else if (line.size() <= marker.size()) {
        line += ch;
      }
    }
  }
  close(fd);
  if (got < 0) return "75";
  return marked || line == marker ? "99" : "0";
}

// A hung scanner: the client gets no byte back and has to give up by itself.
void hang(int fd) {
  std::string dir, field;
  // Only the directory is logged. Every later field is read and dropped until the client closes.
  if (!read_field(fd, &dir)) return;
  fprintf(stderr, "kelvord: %s: hanging, no answer\n", dir.c_str());
  while (read_field(fd, &field)) {
  }
  fprintf(stderr, "kelvord: %s: the client left unanswered\n", dir.c_str());
}

void serve(int fd, const Options& options) {
  if (options.hang) {
    hang(fd);
    return;
  }
  std::string dir, sender, field;
  std::vector<std::string> recipients;
  bool ended = false;
  // Lockstep exchange: each field is answered with the reply byte before the next is read. Any
  // failed read or send leaves ended false.
  if (read_field(fd, &dir) && send_all(fd, &REPLY_BYTE, 1) && read_field(fd, &sender) &&
      send_all(fd, &REPLY_BYTE, 1)) {
    while (read_field(fd, &field)) {
      // A field that is exactly the one end byte closes the recipient list. It gets no reply byte;
      // the status answers it.
      if (field.size() == 1 && field[0] == END_BYTE) {
        ended = true;
        break;
      }
      recipients.push_back(field);
      if (!send_all(fd, &REPLY_BYTE, 1)) break;
    }
  }
  std::string to;
  for (const auto& r : recipients) to += (to.empty() ? "" : ",") + r;
  // A client that leaves early is only logged and gets no status.
  if (!ended) {
    fprintf(stderr, "kelvord: %s from %s to %s: client left before the end byte\n", dir.c_str(), sender.c_str(),
            to.c_str());
    return;
  }
  long long size = 0;
  std::string status = options.fixed ? options.fixed_status : judge(dir, options.marker, &size);
  // The verdict is logged before it is sent, so a client that has its answer finds it logged.
  fprintf(stderr, "kelvord: %s from %s to %s (%lld bytes): status %s\n", dir.c_str(), sender.c_str(), to.c_str(),
          size, status.c_str());
  if (!send_all(fd, status.data(), status.size()))
    fprintf(stderr, "kelvord: %s: status %s not delivered\n", dir.c_str(), status.c_str());
}

[[nodiscard]] int listen_at(const std::string& path) {
  sockaddr_un addr{};
  // The socket is made under a temporary name and renamed onto path only once it listens, so the
  // path never names a socket that refuses connections.
  std::string temporary = path + ".new";
  if (temporary.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "kelvord: socket path too long: %s\n", path.c_str());
    return -1;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, temporary.c_str(), temporary.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("kelvord: socket");
    return -1;
  }
  // A leftover temporary socket would make bind fail. An old entry at path is removed only when
  // lstat shows it is a socket.
  unlink(temporary.c_str());
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  // Listening before the name appears lets a caller wait for the path alone.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(temporary.c_str(), 0666) != 0 ||
      listen(fd, LISTEN_BACKLOG) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    perror(("kelvord: " + path).c_str());
    close(fd);
    unlink(temporary.c_str());
    return -1;
  }
  return fd;
}

void reap(bool block) {
  while (waitpid(-1, nullptr, block ? 0 : WNOHANG) > 0) {
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    fputs(USAGE, stderr);
    return 2;
  }
  // sa_flags stays 0, so without SA_RESTART a signal makes accept4 fail with EINTR and the loop
  // re-checks stopping.
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) {
    perror("kelvord: sigaction");
    return 1;
  }
  int listener = listen_at(options.socket_path);
  if (listener < 0) return 1;
  fprintf(stderr, "kelvord: listening on %s\n", options.socket_path.c_str());
  long served = 0;
  while (!stopping && (options.count < 0 || served < options.count)) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED is a client that left before accept; the next one is tried.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      perror("kelvord: accept");
      break;
    }
    ++served;
    if (!options.parallel) {
      serve(fd, options);
      close(fd);
      continue;
    }
    pid_t child = fork();
    if (child == 0) {
      // The child drops its copy of the listener and leaves through _exit, which skips flushing
      // the stdio buffers it inherited from the parent.
      close(listener);
      serve(fd, options);
      close(fd);
      _exit(0);
    }
    if (child < 0) perror("kelvord: fork");
    // The parent closes its copy so that the connection ends when the child closes it. Finished
    // children are collected without waiting.
    close(fd);
    reap(false);
  }
  close(listener);
  // The socket name is removed, and then in parallel mode the daemon waits for every child still
  // serving.
  unlink(options.socket_path.c_str());
  reap(true);
  return 0;
}
