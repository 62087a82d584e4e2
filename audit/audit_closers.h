// Owners that release what the audit tools open or allocate.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

struct free_deleter {
  void operator()(char* p) const { free(p); }
};

struct file_closer {
  void operator()(FILE* f) const { fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

struct dir_closer {
  void operator()(DIR* d) const { closedir(d); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;
