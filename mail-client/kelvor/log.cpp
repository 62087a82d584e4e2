#include "log.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The most of a raw text that the escaped entry can show: every byte takes at
// least one character of it.
constexpr size_t RAW_LIMIT = LOG_MESSAGE_SIZE - 1;

void write_entry(int type, const Text& text) {
  if (text != nullptr) syslog(log_priority(type), "%s", text.get());
}

// Appends `size` bytes of `data` to the `*used` bytes of `raw` (RAW_LIMIT at
// most), counting every byte in *full.
void append_raw(char* raw, size_t* used, size_t* full, const char* data, size_t size) {
  size_t room = RAW_LIMIT - *used;
  size_t taken = std::min(size, room);
  memcpy(raw + *used, data, taken);
  *used += taken;
  *full += size;
}

}  // namespace

void open_client_log() { openlog("kelvor(client)", LOG_PID, LOG_MAIL); }

int log_priority(int type) {
  if (type == MSG_WARN) return LOG_WARNING;
  if (type == MSG_ERR) return LOG_ERR;
  return LOG_INFO;
}

size_t escape_byte(unsigned char byte, char* out) {
  if (byte >= ' ' && byte <= '~' && byte != '\\') {
    out[0] = static_cast<char>(byte);
    return 1;
  }
  out[0] = '\\';
  out[1] = static_cast<char>('0' + ((byte >> 6) & 07));
  out[2] = static_cast<char>('0' + ((byte >> 3) & 07));
  out[3] = static_cast<char>('0' + (byte & 07));
  return ESCAPE_MAX;
}

// Nothing from outside can start a second line in an entry or pass for an
// escape: the one raw newline kept is the one that ends kelvor's own format.
Text escape_message(const char* raw, size_t size, size_t full, bool final_newline) {
  Text text(static_cast<char*>(calloc(LOG_MESSAGE_SIZE, 1)));
  if (text == nullptr) return text;
  bool newline = final_newline && full == size && size > 0 && raw[size - 1] == '\n';
  size_t body = newline ? size - 1 : size;
  char piece[ESCAPE_MAX];
  size_t shown = newline ? 1 : 0;
  for (size_t i = 0; i < body; ++i) shown += escape_byte(static_cast<unsigned char>(raw[i]), piece);

  bool whole = full == size && shown < LOG_MESSAGE_SIZE - 1;
  size_t limit = whole ? body : size;
  size_t room = whole ? LOG_MESSAGE_SIZE - 1 : TRUNCATION_AT;
  size_t at = 0;
  for (size_t i = 0; i < limit; ++i) {
    size_t n = escape_byte(static_cast<unsigned char>(raw[i]), piece);
    if (at + n > room) break;  // an escape is never cut in two
    memcpy(text.get() + at, piece, n);
    at += n;
  }
  if (whole && newline) text.get()[at] = '\n';
  if (!whole) memcpy(text.get() + at, TRUNCATION_MARK, sizeof TRUNCATION_MARK);
  return text;
}

Text format_message(const char* format, va_list args) {
  char raw[LOG_MESSAGE_SIZE];
  int full = vsnprintf(raw, sizeof raw, format, args);
  if (full < 0) full = 0;
  size_t size = std::min(static_cast<size_t>(full), RAW_LIMIT);
  size_t length = strlen(format);
  return escape_message(raw, size, static_cast<size_t>(full), length > 0 && format[length - 1] == '\n');
}

void client_vlog_masked(int mask, int type, const char* format, va_list args) {
  if ((type & mask) == 0) return;
  write_entry(type, format_message(format, args));
}

void client_vlog(int type, const char* format, va_list args) { client_vlog_masked(MSG_LOGMASK, type, format, args); }

void client_log(int type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  client_vlog(type, format, args);
  va_end(args);
}

void client_log_bytes(int type, const char* before, const char* data, size_t size, const char* after) {
  if ((type & MSG_LOGMASK) == 0) return;
  char raw[RAW_LIMIT];
  size_t used = 0;
  size_t full = 0;
  append_raw(raw, &used, &full, before, strlen(before));
  append_raw(raw, &used, &full, data, size);
  append_raw(raw, &used, &full, after, strlen(after));
  write_entry(type, escape_message(raw, used, full, false));
}
