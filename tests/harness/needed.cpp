/*
 * Lists a binary's NEEDED shared libraries by running readelf on its dynamic section and taking
 * the bracketed name from each NEEDED line, in the order readelf prints them.
 */
#include "needed.h"

#include "harness.h"
#include "text.h"

namespace sporn::test {

bool needed_libraries(const std::string& binary, std::vector<std::string>* names, std::string* why) {
  names->clear();
  RunOptions options;
  options.inherit_env = true;
  // Without inherit_env, run() would give readelf an empty environment; -W keeps long entries
  // uncut.
  RunResult r = run({"/usr/bin/readelf", "-d", "-W", binary}, options);
  if (!r.exited || r.status != 0) {
    *why = "readelf " + binary + ": " + r.err;
    return false;
  }
  // "0x... (NEEDED)  Shared library: [libc.so.6]"
  for (const std::string& line : lines_of(r.out)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    std::size_t open = line.find('['), close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) {
      *why = "unexpected readelf line: " + line;
      return false;
    }
    names->push_back(line.substr(open + 1, close - open - 1));
  }
  return true;
}

}  // namespace sporn::test
