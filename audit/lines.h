// Reading text files line by line, lines of any length.
#pragma once

#include <cstdio>
#include <memory>

#include "audit_closers.h"

struct line_reader {
  FILE* file = nullptr;
  std::unique_ptr<char, free_deleter> buffer;
  size_t capacity = 0;
};

/// Reads the next line of reader->file. Returns false at the end of the file
/// or on a read error; otherwise *text is the line, zero-terminated, less its
/// newline, and cut at its first zero byte; *length is strlen(*text).
[[nodiscard]] bool read_line(line_reader* reader, char** text, size_t* length);
