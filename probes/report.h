// The probe report: lines 3 and 4 of every probe's four-line report (the
// uptime line and the host name line), the readers of the kernel's uptime and
// load-average files, and the final check that the report was written.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>

constexpr int PROBE_EXIT_OK = 0;
constexpr int PROBE_EXIT_FAILURE = 1;

struct probe_file_closer {
  void operator()(FILE* f) const { fclose(f); }
};
/// A file that a probe reads, closed with its owner.
using probe_file = std::unique_ptr<FILE, probe_file_closer>;

/// Size of the uptime line's buffer; the line holds at most PROBE_LINE_SIZE - 1 characters.
constexpr std::size_t PROBE_LINE_SIZE = 128;

/// Reads the uptime and the idle time (seconds) from /proc/uptime and stores
/// each through its destination when that is not null. Returns false, storing
/// nothing, when the file can't be opened (silently) or doesn't begin with two
/// numbers (after "bad data in /proc/uptime" on standard error).
[[nodiscard]] bool probe_read_uptime(double* uptime, double* idle);

/// Reads the 1-, 5- and 15-minute load averages from /proc/loadavg and stores
/// each through its destination when that is not null. Returns false, storing
/// and writing nothing, when the file can't be opened. When the file doesn't
/// begin with three numbers, writes "bad data in /proc/loadavg" on standard
/// error and ends the process with status 1 (standard output is flushed).
[[nodiscard]] bool probe_read_loadavg(double* one, double* five, double* fifteen);

/// Counts the login records of logged-in users (type USER_PROCESS with a
/// non-empty user name); 0 when the database can't be read.
int probe_count_users();

/// Builds the uptime line from its pieces into `line`: the clock from the local
/// hour (0-23) and minute, the uptime (seconds; whole seconds count, values
/// outside 0..INT_MAX are taken as the nearest end of that range), the user
/// count and the three load averages. A line that would be longer than
/// PROBE_LINE_SIZE - 1 characters is cut there. Returns the line's length.
std::size_t probe_format_uptime_line(char (&line)[PROBE_LINE_SIZE], int hour, int minute, double uptime,
                                     int users, double one, double five, double fifteen);

/// Builds the uptime line for the current local time, /proc/uptime, the login
/// records and /proc/loadavg in the module's buffer and returns it; the next
/// call overwrites it. Ends the process like probe_read_loadavg on bad load data.
const char* probe_uptime_line();

/// Writes the uptime line and a newline on standard output (report line 3).
void probe_print_uptime_line();

/// Writes the resolved official name of the host, or "(none)" when the host's
/// name doesn't resolve, and a newline on standard output (report line 4).
void probe_print_hostname();

/// Reads `text` as a decimal integer the way strtol does (leading blanks, a
/// sign, the digits up to the first other character; 0 without digits), held
/// to the range of int.
int probe_parse_int(const char* text);

/// Flushes standard output. Returns `status` when everything written there has
/// reached it; otherwise writes "stdout: " and the system's reason on standard
/// error and returns PROBE_EXIT_FAILURE.
[[nodiscard]] int probe_finish(int status);

/// Ends the process with probe_finish(status).
[[noreturn]] void probe_exit(int status);
