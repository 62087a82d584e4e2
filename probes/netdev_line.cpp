#include "netdev_line.h"

#include <cctype>
#include <cstdio>
#include <cstring>

bool netdev_read_line(const char* line, const char* name, netdev_counters* counters) {
  while (isspace(static_cast<unsigned char>(*line))) ++line;
  const char* colon = strchr(line, ':');
  if (!colon) return false;
  std::size_t length = strlen(name);
  if (static_cast<std::size_t>(colon - line) != length || strncmp(line, name, length) != 0) return false;
  // A scan that stops early keeps the counters that it did not reach.
  sscanf(colon + 1, "%llu %*d %*d %*d %*d %*d %*d %*d %llu %*d %*d %*d %*d %*d %*d %*d", &counters->received,
         &counters->transmitted);
  return true;
}
