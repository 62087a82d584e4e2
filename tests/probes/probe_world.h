// A private world for running the probes: the kernel files, the login records,
// the host name and the host lookup they read are the test's own.
#pragma once

#include <utmp.h>

#include <string>
#include <vector>

#include "harness.h"
#include "text.h"

namespace probe_test {

constexpr char PROBE_HOSTNAME[] = "probehost";
constexpr char PROBE_CANONICAL_NAME[] = "probehost.example.test";

/// The files a fresh world holds.
constexpr char DEFAULT_UPTIME[] = "200000.55 390000.10\n";
constexpr char DEFAULT_LOADAVG[] = "0.42 0.31 0.25 1/123 4567\n";

class ProbeWorld {
 public:
  /// Enters a private mount and host-name namespace: a tmpfs over /proc holds
  /// only uptime and loadavg (DEFAULT_*) and a link to the real /proc/self; a
  /// tmpfs over /run holds an empty login-records file; the host is named
  /// PROBE_HOSTNAME, which /etc/hosts resolves to PROBE_CANONICAL_NAME, and
  /// host lookups use that file alone. False with the reason when it can't
  /// (SPORN_ENTER_SANDBOX then skips the test).
  [[nodiscard]] bool enter(std::string* why);

  /// Writes /proc/<name> (name may hold a directory, as "net/dev").
  [[nodiscard]] bool put(const std::string& name, const std::string& content);
  /// Removes /proc/<name>.
  [[nodiscard]] bool remove(const std::string& name);
  /// Replaces the login records by `records`.
  [[nodiscard]] bool set_login_records(const std::vector<utmp>& records);
  /// Leaves the login-records file out.
  [[nodiscard]] bool remove_login_records();
  /// Renames the host and replaces /etc/hosts.
  [[nodiscard]] bool set_host(const std::string& hostname, const std::string& hosts);
  /// Enters a private network namespace whose loopback is up.
  [[nodiscard]] bool private_network(std::string* why);

  /// Runs a built probe with TZ=`tz`; standard output goes to `output_path`
  /// when that is not empty. A sanitized probe runs without its leak check.
  sporn::test::RunResult run(const std::vector<std::string>& argv, const std::string& tz = "UTC0",
                             const std::string& output_path = "");

 private:
  sporn::test::Sandbox sandbox_;
  std::string hosts_;
};

/// A TZ value under which the local time is now hour:minute and 30 seconds.
std::string tz_for_local_time(int hour, int minute);

/// A login record of `type` for user `name`.
utmp login_record(const char* name, short type = USER_PROCESS);

// The harness's names that every probe test uses.
using sporn::test::built;
using sporn::test::lines_of;
using sporn::test::RunResult;

}  // namespace probe_test
