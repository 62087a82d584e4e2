// The floor of the patwhich benchmark: patwhich as the plain loop over every
// filter line and every path, reading the same filter directory.
#include <cstdio>
#include <string>

#include "patwhich_reference.h"

int main(int argc, char** argv) {
  std::string dir = PATWHICH_FILTER_DIR;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const int status = plain_patwhich(dir.c_str(), argc - 1, argv + 1, stdout, stderr);
  if (fclose(stdout) != 0) {
    perror("stdout");
    return 1;
  }
  return status;
}
