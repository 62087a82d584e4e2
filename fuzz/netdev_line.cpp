// Fuzz target: one line of /proc/net/dev against an interface name. The input
// is the name, a newline, then the line (cut to what one read takes).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netdev_line.h"

namespace {

constexpr std::size_t NAME_LIMIT = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* newline = memchr(text, '\n', size < NAME_LIMIT ? size : NAME_LIMIT);
  std::size_t name_length = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - text) : 0;
  std::string name(text, name_length);
  std::size_t line_start = newline ? name_length + 1 : 0;
  std::string line(text + line_start, size - line_start);
  if (line.size() > NETDEV_LINE_SIZE - 1) line.resize(NETDEV_LINE_SIZE - 1);

  netdev_counters counters{7, 8};
  bool matched = netdev_read_line(line.c_str(), name.c_str(), &counters);

  const char* p = line.c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool whole_name = strlen(p) > strlen(name.c_str()) && strncmp(p, name.c_str(), strlen(name.c_str())) == 0 &&
                    p[strlen(name.c_str())] == ':' && !strchr(name.c_str(), ':');
  if (matched != whole_name) abort();
  if (!matched && (counters.received != 7 || counters.transmitted != 8)) abort();
  return 0;
}
