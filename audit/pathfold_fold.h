// Line handling of pathfold: four buffers that grow together, and the reading,
// resolving and printing of one line of a path list.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

constexpr size_t FOLD_START_SIZE = 1000;

/// Allocation entry with the contract of realloc (a null pointer allocates).
using fold_realloc_fn = void* (*)(void*, size_t);

/// The four buffers of a run and the capacity `size` that they share; frees them on destruction.
/// `here` is the absolute directory text whose resolution is the working directory (while
/// `here_valid`), with a capacity of its own; `cwd_current` says that `cwd` holds its printed form.
struct fold_buffers {
  char* buffer = nullptr;
  char* dir = nullptr;
  char* leaf = nullptr;
  char* cwd = nullptr;
  size_t size = 0;
  char* here = nullptr;
  size_t here_size = 0;
  bool here_valid = false;
  bool cwd_current = false;
  fold_realloc_fn alloc = std::realloc;

  fold_buffers() = default;
  explicit fold_buffers(fold_realloc_fn allocator) : alloc(allocator) {}
  ~fold_buffers();
  fold_buffers(const fold_buffers&) = delete;
  fold_buffers& operator=(const fold_buffers&) = delete;
};

/// Allocates the four buffers with `start` bytes each; false, holding none, when one allocation fails.
[[nodiscard]] bool open_buffers(fold_buffers* b, size_t start = FOLD_START_SIZE);

/// Reallocates `buffer`, `cwd`, `leaf` and `dir`, in that order, to twice `size`, keeping their
/// contents. Returns 1 when all four have grown; 0 as soon as one allocation fails, every buffer
/// still valid, those already done at the new capacity and the rest at the old.
int grow_buffers(size_t size, char** buffer, char** cwd, char** leaf, char** dir,
                 fold_realloc_fn alloc = std::realloc);

enum class fold_status {
  line_done,      ///< one line was read and its line written
  end_of_input,   ///< nothing more to read
  out_of_memory,  ///< the buffers could not grow while a link was read
  read_failed,    ///< reading the input failed (errno tells why)
  write_failed,   ///< writing the output failed (errno tells why)
};

/// Reads one line of `in` and writes it on `out` with its directory part resolved through the
/// file system and one level of link on its last component followed. Changes the working
/// directory; reads links and directories, writes nothing but `out`.
fold_status fold_line(fold_buffers* b, FILE* in, FILE* out);

/// Runs fold_line until a status other than line_done, and returns that status.
fold_status fold_lines(fold_buffers* b, FILE* in, FILE* out);
