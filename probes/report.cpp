/*
 * Builds and prints the uptime and host-name lines of a probe's report, and reads the kernel's
 * uptime and load files they draw on. probe_uptime_line gathers the clock, /proc/uptime, the
 * login-record count and /proc/loadavg, then hands them to probe_format_uptime_line, which writes
 * into a fixed buffer through append. The load averages and that buffer are file-level state kept
 * across calls. probe_finish and probe_exit end a run by checking that standard output was fully
 * written; probe_read_loadavg calls probe_exit on bad data.
 */
#include "report.h"

#include <netdb.h>
#include <unistd.h>
#include <utmp.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

constexpr int HOSTNAME_LENGTH = 255;
constexpr int SECONDS_PER_DAY = 86400;

// Returned by probe_uptime_line, so it must outlive the call; each call rewrites it.
char uptime_line[PROBE_LINE_SIZE];
double load_one, load_five, load_fifteen;

// Appends at *pos, never past the buffer; *pos stays at the line's end.
__attribute__((format(printf, 3, 4))) void append(char (&line)[PROBE_LINE_SIZE], std::size_t* pos,
                                                   const char* format, ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf returns the length the text would have had, so *pos can run past the buffer; it is
  // clamped to the last byte, where later calls have room only for the terminator and add nothing.
  int n = vsnprintf(line + *pos, PROBE_LINE_SIZE - *pos, format, args);
  va_end(args);
  if (n < 0) return;
  *pos += static_cast<std::size_t>(n);
  if (*pos > PROBE_LINE_SIZE - 1) *pos = PROBE_LINE_SIZE - 1;
}

int whole_seconds(double seconds) {
  // The negated test also sends NaN to 0, which a plain seconds <= 0 would let through to the
  // cast.
  if (!(seconds > 0)) return 0;
  if (seconds >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(seconds);
}

}  // namespace

bool probe_read_uptime(double* uptime, double* idle) {
  probe_file f(fopen(PROBE_UPTIME_FILE, "r"));
  if (!f) return false;
  double up = 0, idle_time = 0;
  if (fscanf(f.get(), "%lf %lf", &up, &idle_time) != 2) {
    fputs("bad data in " PROBE_UPTIME_FILE "\n", stderr);
    return false;
  }
  if (uptime) *uptime = up;
  if (idle) *idle = idle_time;
  return true;
}

bool probe_read_loadavg(double* one, double* five, double* fifteen) {
  probe_file f(fopen(PROBE_LOADAVG_FILE, "r"));
  if (!f) return false;
  double l1 = 0, l5 = 0, l15 = 0;
  if (fscanf(f.get(), "%lf %lf %lf", &l1, &l5, &l15) != 3) {
    fputs("bad data in " PROBE_LOADAVG_FILE "\n", stderr);
    probe_exit(PROBE_EXIT_FAILURE);
  }
  if (one) *one = l1;
  if (five) *five = l5;
  if (fifteen) *fifteen = l15;
  return true;
}

int probe_count_users() {
  int users = 0;
  // Rewinds the login database so each count starts at its first record; endutent closes it again.
  setutent();
  while (const utmp* record = getutent())
    if (record->ut_type == USER_PROCESS && record->ut_user[0] != '\0') ++users;
  endutent();
  return users;
}

std::size_t probe_format_uptime_line(char (&line)[PROBE_LINE_SIZE], int hour, int minute, double uptime,
                                     int users, double one, double five, double fifteen) {
  std::size_t pos = 0;
  line[0] = '\0';
  // Maps the 24-hour clock to 12 hours: hour 0 gives 12am, 12 gives 12pm, 13 gives 1pm.
  int dial = hour % 12 == 0 ? 12 : hour % 12;
  append(line, &pos, " %2d:%02d%s  ", dial, minute, hour < 12 ? "am" : "pm");

  int seconds = whole_seconds(uptime);
  append(line, &pos, "up ");
  int days = seconds / SECONDS_PER_DAY;
  if (days != 0) append(line, &pos, "%d day%s, ", days, days == 1 ? "" : "s");
  // Example: 90061 seconds gives 1 day, minutes 1501 and hours 25 % 24 = 1, with 1501 % 60 = 1, so
  // "up 1 day,  1:01, ".
  int minutes = seconds / 60;
  int hours = (minutes / 60) % 24;
  if (hours != 0)
    append(line, &pos, "%2d:%02d, ", hours, minutes % 60);
  else
    append(line, &pos, "%d min, ", minutes % 60);

  append(line, &pos, "%2d user%s, ", users, users == 1 ? "" : "s");
  append(line, &pos, " load average: %.2f, %.2f, %.2f", one, five, fifteen);
  return pos;
}

const char* probe_uptime_line() {
  time_t now = time(nullptr);
  tm local{};
  // A failed conversion leaves a zeroed time, which is printed as 12:00am.
  if (!localtime_r(&now, &local)) local = tm{};
  double uptime = 0;
  if (!probe_read_uptime(&uptime, nullptr)) uptime = 0;
  int users = probe_count_users();
  // Averages that can't be read keep what an earlier read left, zero in a fresh process.
  static_cast<void>(probe_read_loadavg(&load_one, &load_five, &load_fifteen));
  probe_format_uptime_line(uptime_line, local.tm_hour, local.tm_min, uptime, users, load_one, load_five,
                           load_fifteen);
  return uptime_line;
}

void probe_print_uptime_line() { puts(probe_uptime_line()); }

void probe_print_hostname() {
  char name[HOSTNAME_LENGTH + 1] = {};
  const hostent* host = nullptr;
  // gethostname may leave a cut name unterminated, hence the zero written at the last byte.
  if (gethostname(name, HOSTNAME_LENGTH) == 0) {
    name[HOSTNAME_LENGTH] = '\0';
    host = gethostbyname(name);
  }
  if (host && host->h_name)
    printf("%s\n", host->h_name);
  else
    puts("(none)");
}

int probe_parse_int(const char* text) {
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

int probe_finish(int status) {
  // ferror also catches a write error from an earlier output call that this flush alone would not
  // report.
  if (fflush(stdout) == 0 && !ferror(stdout)) return status;
  perror("stdout");
  return PROBE_EXIT_FAILURE;
}

void probe_exit(int status) { exit(probe_finish(status)); }
