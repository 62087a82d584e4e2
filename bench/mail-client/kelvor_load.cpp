// The load driver of kelvor's benchmark against the stand-in daemon; run.sh
// times its delivery step.
//   kelvor_load messages WORKDIR COUNT                     writes the messages
//   kelvor_load deliver KELVOR|- WORKDIR COUNT CONCURRENCY  many clients at once ("-": the agent alone)
//   kelvor_load check WORKDIR COUNT                        the mailbox and statuses, byte for byte
//   kelvor_load agent MAILBOX ID                           the local delivery agent
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Messages carrying this header line are expected not to reach the mailbox; check counts them as
// dropped.
constexpr char MARKER_LINE[] = "X-Kelvord-Verdict: drop\n";
// read_all's buffer lives on the stack at this size.
constexpr size_t IO_BUFFER_SIZE = 1 << 16;

// Ids ending in 4 (4, 14, 24, …) are marked.
bool marked(int id) { return id % 10 == 4; }

// Message `id`: a header, an optional marker line and a body of varied size
// holding every byte value.
std::string message(int id) {
  std::string m = "Message-Id: <" + std::to_string(id) + "@bench>\nSubject: load\n";
  if (marked(id)) m += MARKER_LINE;
  m += "\n";
  // Ids with id % 50 == 7 get 1 MiB plus id bytes; for example, id 7 gets 1048583. Others get id *
  // 997 mod 65536 bytes: id 1 gets 997, and id 0 gets none.
  size_t body = id % 50 == 7 ? (1u << 20) + static_cast<size_t>(id) : static_cast<size_t>(id) * 997 % 65536;
  // Because 131 is odd, any 256 consecutive positions hold all 256 byte values.
  for (size_t i = 0; i < body; ++i) m += static_cast<char>((i * 131 + static_cast<size_t>(id)) & 0xff);
  return m;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t w = write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, so the loop cannot spin.
    if (w <= 0) return false;
    data += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, std::string* out) {
  char buf[IO_BUFFER_SIZE];
  while (true) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    out->append(buf, static_cast<size_t>(got));
  }
}

bool save(const std::string& path, const std::string& content) {
  // The save succeeds only when both every write and the close succeed.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, content.data(), content.size());
  return close(fd) == 0 && ok;
}

// Appends "=== ID LENGTH\n" and the message under an exclusive lock.
int agent(const char* mailbox, const char* id) {
  std::string body;
  // The whole message is read before the mailbox is opened, so the lock is held only for the
  // writes.
  if (!read_all(0, &body)) return 74;
  std::string record = std::string("=== ") + id + " " + std::to_string(body.size()) + "\n" + body;
  int fd = open(mailbox, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  // The exclusive flock together with O_APPEND keeps records from concurrent agents from
  // interleaving; closing the file releases the lock.
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return 74;
  bool ok = write_all(fd, record.data(), record.size());
  return close(fd) == 0 && ok ? 0 : 74;
}

pid_t start(const std::vector<std::string>& argv, const std::string& input, const std::string& output) {
  pid_t pid = fork();
  // The parent gets the child's pid, or -1 when fork fails.
  if (pid != 0) return pid;
  int in = open(input.c_str(), O_RDONLY);
  int out = output.empty() ? open("/dev/null", O_WRONLY) : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child's stdin comes from the message file and its stdout goes to `output` or /dev/null.
  // Setup or exec failure exits with 127.
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // execv doesn't search PATH, so argv[0] must be a path.
  execv(args[0], args.data());
  _exit(127);
}

std::string message_path(const std::string& work, int id) { return work + "/msg-" + std::to_string(id); }

int messages(const std::string& work, int count) {
  for (int id = 0; id < count; ++id) {
    if (!save(message_path(work, id), message(id))) {
      perror("kelvor_load: message");
      return 1;
    }
  }
  return 0;
}

// Runs `count` clients, at most `concurrency` at once, and writes their exit
// statuses to WORKDIR/statuses, one a line. With kelvor "-" the agent takes
// each message itself: the floor of the delivery.
int deliver(const char* kelvor, const std::string& work, int count, int concurrency) {
  char exe[4096];
  // The program's own executable, which is run again in "agent" mode for each message.
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return 1;
  exe[len] = '\0';
  std::string mailbox = work + "/mailbox";
  std::map<pid_t, int> running;
  std::vector<int> statuses(static_cast<size_t>(count), -1);
  int next = 0, done = 0;
  while (done < count) {
    // Starts clients until `concurrency` are running or every message has been started.
    while (next < count && static_cast<int>(running.size()) < concurrency) {
      std::string id = std::to_string(next);
      std::vector<std::string> argv = {exe, "agent", mailbox, id};
      if (strcmp(kelvor, "-") != 0)
        argv.insert(argv.begin(), {kelvor, "bench-" + id + "@example.org", "box@example.org", "--"});
      pid_t pid = start(argv, message_path(work, next), "");
      if (pid < 0) {
        perror("kelvor_load: fork");
        return 1;
      }
      running[pid] = next++;
    }
    int status = 0;
    // Waits for any child; a pid not in `running` is skipped.
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      perror("kelvor_load: waitpid");
      return 1;
    }
    auto it = running.find(pid);
    if (it == running.end()) continue;
    // A normal exit gives its status; death by a signal gives 128 plus the signal number, so
    // SIGKILL (9) gives 137.
    statuses[static_cast<size_t>(it->second)] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    running.erase(it);
    ++done;
  }
  std::string text;
  // Statuses are written in id order, whatever order the clients finished in.
  for (int s : statuses) text += std::to_string(s) + "\n";
  if (!save(work + "/statuses", text)) {
    perror("kelvor_load: statuses");
    return 1;
  }
  return 0;
}

int check(const std::string& work, int count) {
  std::string box, status_text;
  int fd = open((work + "/mailbox").c_str(), O_RDONLY);
  if (fd < 0 || !read_all(fd, &box)) {
    perror("kelvor_load: mailbox");
    return 1;
  }
  close(fd);
  fd = open((work + "/statuses").c_str(), O_RDONLY);
  if (fd < 0 || !read_all(fd, &status_text)) {
    perror("kelvor_load: statuses");
    return 1;
  }
  close(fd);
  std::vector<int> statuses;
  // One status per newline-ended line, parsed with atoi.
  for (size_t at = 0, eol; (eol = status_text.find('\n', at)) != std::string::npos; at = eol + 1)
    statuses.push_back(atoi(status_text.c_str() + at));
  if (static_cast<int>(statuses.size()) != count) {
    fprintf(stderr, "kelvor_load: %zu statuses for %d messages\n", statuses.size(), count);
    return 1;
  }
  std::map<int, int> seen;
  int wrong_bytes = 0, wrong_status = 0, bad_records = 0;
  size_t pos = 0;
  while (pos < box.size()) {
    int id = -1;
    size_t length = 0;
    size_t eol = box.find('\n', pos);
    // Parsing stops at the first header it cannot read, or at a length that runs past the end,
    // since nothing after that can be framed.
    if (eol == std::string::npos || sscanf(box.c_str() + pos, "=== %d %zu", &id, &length) != 2 ||
        eol + 1 + length > box.size()) {
      ++bad_records;
      break;
    }
    ++seen[id];
    // Compares the record against message(id) regenerated from scratch, byte for byte.
    if (id < 0 || id >= count || box.compare(eol + 1, length, message(id)) != 0) ++wrong_bytes;
    pos = eol + 1 + length;
  }
  int delivered_once = 0, missing = 0, duplicated = 0, dropped_but_delivered = 0, dropped = 0;
  for (int id = 0; id < count; ++id) {
    int copies = seen.count(id) ? seen[id] : 0;
    // Every client must exit with 0, including marked ones.
    if (statuses[static_cast<size_t>(id)] != 0) ++wrong_status;
    if (marked(id)) {
      ++dropped;
      if (copies) ++dropped_but_delivered;
    } else if (copies == 1) {
      ++delivered_once;
    } else if (copies == 0) {
      ++missing;
    } else {
      ++duplicated;
    }
  }
  int left = 0;
  // Counts leftover "kelvor-client-" entries (14 bytes of prefix) in the spool base; a base that
  // cannot be opened counts as 0.
  if (DIR* dir = opendir(KELVOR_SPOOL_BASE)) {
    while (dirent* e = readdir(dir))
      if (strncmp(e->d_name, "kelvor-client-", 14) == 0) ++left;
    closedir(dir);
  }
  // A record with wrong bytes also appears in `seen`, so it is subtracted from the clean
  // deliveries.
  printf("delivered exactly once, byte-exact: %d of %d clean; dropped as marked: %d\n", delivered_once - wrong_bytes,
         count - dropped, dropped - dropped_but_delivered);
  printf("missing %d, duplicated %d, wrong bytes %d, bad records %d, marked but delivered %d\n", missing, duplicated,
         wrong_bytes, bad_records, dropped_but_delivered);
  printf("wrong exit statuses: %d; spool directories left: %d\n", wrong_status, left);
  bool ok = missing == 0 && duplicated == 0 && wrong_bytes == 0 && bad_records == 0 && dropped_but_delivered == 0 &&
            wrong_status == 0 && left == 0;
  printf("load check: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 4 && strcmp(argv[1], "agent") == 0) return agent(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "messages") == 0) return messages(argv[2], atoi(argv[3]));
  // Counts are parsed with atoi, so text that isn't a number gives 0.
  if (argc == 6 && strcmp(argv[1], "deliver") == 0) return deliver(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]));
  if (argc == 4 && strcmp(argv[1], "check") == 0) return check(argv[2], atoi(argv[3]));
  fputs("usage: kelvor_load messages WORKDIR COUNT | deliver KELVOR|- WORKDIR COUNT CONCURRENCY | check WORKDIR COUNT |"
        " agent MAILBOX ID\n",
        stderr);
  return 2;
}
