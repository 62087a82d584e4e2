// lumo-load: reports the 5-minute load average, times a multiplier.
#include <unistd.h>

#include <cstdio>

#include "report.h"

namespace {

constexpr char USAGE[] = "Usage: lumo-load [-m multiplier]\n";

}  // namespace

int main(int argc, char** argv) {
  double five = 0;
  // If the load average can't be read, 0 is reported.
  if (!probe_read_loadavg(nullptr, &five, nullptr)) five = 0;

  int multiplier = 1;
  int option;
  while ((option = getopt(argc, argv, "m:")) != -1) {
    if (option != 'm') {
      fputs(USAGE, stderr);
      return PROBE_EXIT_FAILURE;
    }
    multiplier = probe_parse_int(optarg);
  }

  printf("0\n%.0f\n", static_cast<double>(multiplier) * five);
  probe_print_uptime_line();
  probe_print_hostname();
  return probe_finish(PROBE_EXIT_OK);
}
