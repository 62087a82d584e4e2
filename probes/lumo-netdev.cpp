// lumo-netdev: reports a network interface's received and transmitted bytes.
#include <cstdio>

#include "netdev_line.h"
#include "report.h"

namespace {

constexpr char DEFAULT_INTERFACE[] = "eth0";

// Writes report lines 1 and 2, or nothing when the counter file can't be opened.
void print_interface_counters(const char* name) {
  netdev_counters counters;
  probe_file f(fopen(PROBE_NETDEV_FILE, "r"));
  if (!f) return;
  char line[NETDEV_LINE_SIZE];
  while (fgets(line, sizeof line, f.get())) netdev_read_line(line, name, &counters);
  f.reset();
  printf("%llu\n%llu\n", counters.received, counters.transmitted);
}

}  // namespace

int main(int argc, char** argv) {
  print_interface_counters(argc > 1 ? argv[1] : DEFAULT_INTERFACE);
  probe_print_uptime_line();
  probe_print_hostname();
  return probe_finish(PROBE_EXIT_OK);
}
