// Load and spool figures for kelvor against the stand-in daemon.
//   kelvor_load deliver KELVOR WORKDIR COUNT CONCURRENCY   many clients at once, checked
//   kelvor_load agent MAILBOX ID                           the local delivery agent
//   kelvor_load spool KELVOR SOURCE OUTDIR ROUNDS          spooling against cat
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr char MARKER_LINE[] = "X-Kelvord-Verdict: drop\n";
constexpr size_t IO_BUFFER_SIZE = 1 << 16;

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool marked(int id) { return id % 10 == 4; }

// Message `id`: a header, an optional marker line and a body of varied size
// holding every byte value.
std::string message(int id) {
  std::string m = "Message-Id: <" + std::to_string(id) + "@bench>\nSubject: load\n";
  if (marked(id)) m += MARKER_LINE;
  m += "\n";
  size_t body = id % 50 == 7 ? (1u << 20) + static_cast<size_t>(id) : static_cast<size_t>(id) * 997 % 65536;
  for (size_t i = 0; i < body; ++i) m += static_cast<char>((i * 131 + static_cast<size_t>(id)) & 0xff);
  return m;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t w = write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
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
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, content.data(), content.size());
  return close(fd) == 0 && ok;
}

// Appends "=== ID LENGTH\n" and the message under an exclusive lock.
int agent(const char* mailbox, const char* id) {
  std::string body;
  if (!read_all(0, &body)) return 74;
  std::string record = std::string("=== ") + id + " " + std::to_string(body.size()) + "\n" + body;
  int fd = open(mailbox, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return 74;
  bool ok = write_all(fd, record.data(), record.size());
  return close(fd) == 0 && ok ? 0 : 74;
}

pid_t start(const std::vector<std::string>& argv, const std::string& input, const std::string& output) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int in = open(input.c_str(), O_RDONLY);
  int out = output.empty() ? open("/dev/null", O_WRONLY) : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(127);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

int deliver(const char* kelvor, const std::string& work, int count, int concurrency) {
  char exe[4096];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) return 1;
  exe[len] = '\0';
  std::string mailbox = work + "/mailbox";
  std::vector<std::string> inputs;
  for (int id = 0; id < count; ++id) {
    inputs.push_back(work + "/msg-" + std::to_string(id));
    if (!save(inputs.back(), message(id))) {
      perror("kelvor_load: message");
      return 1;
    }
  }
  std::map<pid_t, int> running;
  std::vector<int> statuses(static_cast<size_t>(count), -1);
  int next = 0, done = 0;
  double begin = now_seconds();
  while (done < count) {
    while (next < count && static_cast<int>(running.size()) < concurrency) {
      std::string id = std::to_string(next);
      pid_t pid = start({kelvor, "bench-" + id + "@example.org", "box@example.org", "--", exe, "agent", mailbox, id},
                        inputs[static_cast<size_t>(next)], "");
      if (pid < 0) {
        perror("kelvor_load: fork");
        return 1;
      }
      running[pid] = next++;
    }
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      perror("kelvor_load: waitpid");
      return 1;
    }
    auto it = running.find(pid);
    if (it == running.end()) continue;
    statuses[static_cast<size_t>(it->second)] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    running.erase(it);
    ++done;
  }
  double elapsed = now_seconds() - begin;

  std::string box;
  int fd = open(mailbox.c_str(), O_RDONLY);
  if (fd < 0 || !read_all(fd, &box)) {
    perror("kelvor_load: mailbox");
    return 1;
  }
  close(fd);
  std::map<int, int> seen;
  int wrong_bytes = 0, wrong_status = 0, bad_records = 0;
  size_t pos = 0;
  while (pos < box.size()) {
    int id = -1;
    size_t length = 0;
    size_t eol = box.find('\n', pos);
    if (eol == std::string::npos || sscanf(box.c_str() + pos, "=== %d %zu", &id, &length) != 2 ||
        eol + 1 + length > box.size()) {
      ++bad_records;
      break;
    }
    ++seen[id];
    if (id < 0 || id >= count || box.compare(eol + 1, length, message(id)) != 0) ++wrong_bytes;
    pos = eol + 1 + length;
  }
  int delivered_once = 0, missing = 0, duplicated = 0, dropped_but_delivered = 0, dropped = 0;
  for (int id = 0; id < count; ++id) {
    int copies = seen.count(id) ? seen[id] : 0;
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
  if (DIR* dir = opendir(KELVOR_SPOOL_BASE)) {
    while (dirent* e = readdir(dir))
      if (strncmp(e->d_name, "kelvor-client-", 14) == 0) ++left;
    closedir(dir);
  }
  printf("messages: %d via %d concurrent clients in %.2f s: %.0f msgs/s\n", count, concurrency, elapsed,
         count / elapsed);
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

struct Measure {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

Measure measure(const std::vector<std::string>& argv, const std::string& input, const std::string& output) {
  Measure m;
  double begin = now_seconds();
  pid_t pid = start(argv, input, output);
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return m;
  m.seconds = now_seconds() - begin;
  m.max_rss_kib = usage.ru_maxrss;
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

int spool(const char* kelvor, const char* source, const std::string& outdir, int rounds) {
  struct stat st{};
  if (stat(source, &st) != 0) {
    perror(source);
    return 1;
  }
  // cat alone is the peer; cat followed by the file's removal, and dd with
  // kelvor's 8 KiB blocks followed by the removal, show what kelvor's own run
  // (which removes its spool) costs at the least.
  std::vector<double> kelvor_times, cat_times, cat_rm_times, dd_rm_times;
  long rss = 0;
  bool ok = true;
  std::string copy = outdir + "/cat.out";
  std::string dd_of = "of=" + copy;
  auto timed_unlink = [&copy] {
    double begin = now_seconds();
    unlink(copy.c_str());
    return now_seconds() - begin;
  };
  // A first unmeasured round lets the filesystem's pages settle; the order
  // then alternates, so that neither side always follows the other.
  for (int round = 0; round <= rounds; ++round) {
    Measure c, k, d;
    double c_rm = 0, d_rm = 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 0)) {
        c = measure({"/bin/cat"}, source, copy);
        c_rm = timed_unlink();
        d = measure({"/bin/dd", "bs=8192", "status=none", dd_of}, source, "");
        d_rm = timed_unlink();
      } else {
        k = measure({kelvor, "big@example.org", "box@example.org"}, source, "");
      }
    }
    ok = ok && c.status == 0 && d.status == 0 && k.status == 0;
    if (k.max_rss_kib > rss) rss = k.max_rss_kib;
    if (round == 0) continue;
    cat_times.push_back(c.seconds);
    cat_rm_times.push_back(c.seconds + c_rm);
    dd_rm_times.push_back(d.seconds + d_rm);
    kelvor_times.push_back(k.seconds);
    printf("round %d: cat %.3f s (+ rm %.3f s), dd bs=8k %.3f s (+ rm %.3f s), kelvor %.3f s (status %d, peak RSS %ld KiB)\n",
           round, c.seconds, c_rm, d.seconds, d_rm, k.seconds, k.status, k.max_rss_kib);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double k_med = median(kelvor_times), c_med = median(cat_times), c_rm_med = median(cat_rm_times),
         d_rm_med = median(dd_rm_times);
  double mib = static_cast<double>(st.st_size) / (1 << 20);
  printf("spooling %.0f MiB (medians of %d): kelvor %.3f s, cat %.3f s, cat+rm %.3f s, dd bs=8k+rm %.3f s\n", mib,
         rounds, k_med, c_med, c_rm_med, d_rm_med);
  printf("ratio kelvor/cat %.2f (goal <= 1.25); kelvor/(cat+rm) %.2f; kelvor/(dd bs=8k+rm) %.2f\n", k_med / c_med,
         k_med / c_rm_med, k_med / d_rm_med);
  printf("kelvor peak RSS: %ld KiB = %.2f MiB (goal < 2 MiB)\n", rss, rss / 1024.0);
  if (!ok) printf("spool check: FAIL (a run did not exit 0)\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 4 && strcmp(argv[1], "agent") == 0) return agent(argv[2], argv[3]);
  if (argc == 6 && strcmp(argv[1], "deliver") == 0) return deliver(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]));
  if (argc == 6 && strcmp(argv[1], "spool") == 0) return spool(argv[2], argv[3], argv[4], atoi(argv[5]));
  fputs("usage: kelvor_load deliver KELVOR WORKDIR COUNT CONCURRENCY | agent MAILBOX ID | spool KELVOR SOURCE OUTDIR ROUNDS\n",
        stderr);
  return 2;
}
