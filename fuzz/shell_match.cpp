// Fuzz target: the pattern, a zero byte, then the path. Every input runs
// through shell_match; short ones are also compared with the plain definition,
// whose time grows as the path length to the power of the number of stars.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pattern/shell_match.h"
#include "shell_match_reference.h"

constexpr size_t COMPARED_PATTERN_BYTES = 24;
constexpr size_t COMPARED_PATH_BYTES = 24;
constexpr size_t COMPARED_STARS = 3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  const char* end = begin + size;
  const char* split = static_cast<const char*>(memchr(begin, '\0', size));
  const std::string pattern(begin, split ? split : end);
  const std::string path = split ? std::string(split + 1, end) : std::string();

  shell_fault fault = shell_fault::none;
  const int got = shell_match_quiet(path.c_str(), pattern.c_str(), &fault);
  if (got < -1 || got > 1 || (got == -1 && fault == shell_fault::none)) abort();

  const size_t path_bytes = strlen(path.c_str());
  const size_t stars = static_cast<size_t>(std::count(pattern.begin(), pattern.end(), '*'));
  if (pattern.size() > COMPARED_PATTERN_BYTES || path_bytes > COMPARED_PATH_BYTES || stars > COMPARED_STARS)
    return 0;
  std::string messages;
  const int expected = reference_shell_match(path.c_str(), pattern.c_str(), &messages);
  if (got != expected || messages != shell_fault_message(fault)) abort();
  return 0;
}
