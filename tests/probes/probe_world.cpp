/*
 * Builds and drives the private world the probe tests run in. enter must come first: it enters the
 * sandbox and a new host-name namespace, moves the real /proc aside, covers /proc and /run with
 * tmpfs, and writes default kernel files, an empty login-records file and the host name. put,
 * remove and the login-record and host setters rewrite those files between runs, and run starts a
 * built probe in that world with a small, fixed environment. The free functions make a TZ value
 * for a wanted local time and a login record.
 */
#include "probe_world.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace probe_test {

using sporn::test::write_file;

namespace {

constexpr char LOGIN_RECORDS[] = "/run/utmp";
constexpr char DEFAULT_HOSTS[] =
    "127.0.0.1 localhost\n"
    "127.0.1.1 probehost.example.test probehost\n";

// strerror reads errno, so each caller uses this right after the call that failed, before anything
// else can change errno.
std::string reason(const std::string& what) { return what + ": " + strerror(errno); }

}  // namespace

bool ProbeWorld::enter(std::string* why) {
  if (!sandbox_.enter(why)) return false;
  if (unshare(CLONE_NEWUTS) != 0) {
    *why = reason("unshare(CLONE_NEWUTS)");
    return false;
  }
  // The real /proc is bound into scratch before the tmpfs covers /proc, so the self and
  // thread-self links made next can still reach the live process entries.
  std::string real_proc = sandbox_.scratch() + "/proc";
  if (mkdir(real_proc.c_str(), 0755) != 0 || !sandbox_.bind("/proc", real_proc)) {
    *why = reason("binding /proc aside");
    return false;
  }
  if (!sandbox_.tmpfs("/proc") || symlink((real_proc + "/self").c_str(), "/proc/self") != 0 ||
      symlink((real_proc + "/thread-self").c_str(), "/proc/thread-self") != 0) {
    *why = reason("private /proc");
    return false;
  }
  if (!put("uptime", DEFAULT_UPTIME) || !put("loadavg", DEFAULT_LOADAVG)) {
    *why = reason("writing /proc files");
    return false;
  }
  if (!sandbox_.tmpfs("/run") || !set_login_records({})) {
    *why = reason("private /run");
    return false;
  }
  // With "hosts: files" alone, name lookups read only the /etc/hosts that set_host binds, never
  // DNS.
  if (!sandbox_.place_file("/etc/nsswitch.conf", "hosts: files\n") || !set_host(PROBE_HOSTNAME, DEFAULT_HOSTS)) {
    *why = reason("private host name");
    return false;
  }
  return true;
}

bool ProbeWorld::put(const std::string& name, const std::string& content) {
  // Only the one directory before the last slash is created: "net/dev" makes /proc/net, an
  // existing directory is accepted, and a path whose upper directories are missing fails.
  std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) {
    std::string dir = "/proc/" + name.substr(0, slash);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return write_file("/proc/" + name, content);
}

bool ProbeWorld::remove(const std::string& name) { return unlink(("/proc/" + name).c_str()) == 0; }

bool ProbeWorld::set_login_records(const std::vector<utmp>& records) {
  // The file is the raw bytes of the records in order, and an empty vector writes an empty file.
  std::string content(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(utmp));
  return write_file(LOGIN_RECORDS, content);
}

bool ProbeWorld::remove_login_records() { return unlink(LOGIN_RECORDS) == 0; }

bool ProbeWorld::set_host(const std::string& hostname, const std::string& hosts) {
  if (sethostname(hostname.data(), hostname.size()) != 0) return false;
  // An empty hosts_ means no bind has been made yet: the first call binds a scratch file over
  // /etc/hosts, and later calls only rewrite that file, which the bind already shows.
  if (hosts_.empty()) {
    hosts_ = sandbox_.scratch() + "/hosts";
    if (!write_file(hosts_, hosts) || !sandbox_.bind(hosts_, "/etc/hosts")) return false;
    return true;
  }
  return write_file(hosts_, hosts);
}

bool ProbeWorld::private_network(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    *why = reason("unshare(CLONE_NEWNET)");
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = reason("socket");
    return false;
  }
  ifreq request{};
  strcpy(request.ifr_name, "lo");
  // The flags are read, IFF_UP is added and they are written back; the write runs only if the read
  // worked, and the socket is closed either way.
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (!up) *why = reason("bringing lo up");
  close(fd);
  return up;
}

sporn::test::RunResult ProbeWorld::run(const std::vector<std::string>& argv, const std::string& tz,
                                       const std::string& output_path) {
  sporn::test::RunOptions options;
  // The probe gets only TZ and the sanitizer settings found in the test's own environment, so no
  // other variable can reach it.
  options.env = {"TZ=" + tz};
  for (const char* name : {"LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = getenv(name)) options.env.push_back(std::string(name) + "=" + value);
  // The leak checker reads /proc/<pid>/task, which the private /proc lacks.
  const char* asan = getenv("ASAN_OPTIONS");
  options.env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
  options.output_path = output_path;
  options.timeout_seconds = 20;
  return sporn::test::run(argv, options);
}

std::string tz_for_local_time(int hour, int minute) {
  // A POSIX TZ offset counts hours west of UTC, so local time is UTC minus the offset. At 10:00:00
  // UTC with 14:07 wanted, the target is 50850, and (36000 - 50850) taken mod 86400 and made
  // positive is 71550, which gives "PRB+19:52:30"; 10:00:00 less 19:52:30 is 14:07:30. The extra
  // 30 seconds lets a run that finishes within 29 seconds still see the same minute.
  long now_of_day = static_cast<long>(time(nullptr) % 86400);
  long wanted = hour * 3600L + minute * 60L + 30;
  long offset = ((now_of_day - wanted) % 86400 + 86400) % 86400;
  char tz[32];
  snprintf(tz, sizeof tz, "PRB+%02ld:%02ld:%02ld", offset / 3600, offset / 60 % 60, offset % 60);
  return tz;
}

utmp login_record(const char* name, short type) {
  utmp record{};
  record.ut_type = type;
  record.ut_pid = 1000;
  // strncpy pads the rest of the field with zeros; a name that fills the whole field is left
  // without a terminator.
  strncpy(record.ut_user, name, sizeof record.ut_user);
  strncpy(record.ut_line, "pts/0", sizeof record.ut_line);
  return record;
}

}  // namespace probe_test
