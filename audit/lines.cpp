/*
 * Reads lines through getline into one buffer that the reader owns and reuses across calls.
 */
#include "lines.h"

#include <cstring>

bool read_line(line_reader* reader, char** text, size_t* length) {
  // Released first because getline may reallocate it; reset takes it back even when the read
  // fails.
  char* data = reader->buffer.release();
  ssize_t got = getline(&data, &reader->capacity, reader->file);
  reader->buffer.reset(data);
  if (got < 0) return false;
  size_t n = strlen(data);
  if (n > 0 && data[n - 1] == '\n') data[--n] = '\0';
  *text = data;
  *length = n;
  return true;
}
