// Reading one line of the kernel's interface counter file (/proc/net/dev).
#pragma once

#include <cstddef>

/// Lines are read at most NETDEV_LINE_SIZE - 1 characters at a time.
constexpr std::size_t NETDEV_LINE_SIZE = 1024;

struct netdev_counters {
  unsigned long long received = 0;
  unsigned long long transmitted = 0;
};

/// Returns true when `line` is the line of interface `name`: after leading
/// white space, the text before the line's first colon is exactly `name`.
/// Then reads the first (received bytes) and ninth (transmitted bytes) numbers
/// after that colon into `counters`; a scan that stops early leaves the
/// counters it did not reach as they were. Returns false, leaving `counters`
/// alone, for any other line.
bool netdev_read_line(const char* line, const char* name, netdev_counters* counters);
