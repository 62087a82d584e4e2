#include "log.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

void open_client_log() { openlog("kelvor(client)", LOG_PID, LOG_MAIL); }

int log_priority(int type) {
  if (type == MSG_WARN) return LOG_WARNING;
  if (type == MSG_ERR) return LOG_ERR;
  return LOG_INFO;
}

Text format_message(const char* format, va_list args) {
  Text text(static_cast<char*>(calloc(LOG_MESSAGE_SIZE, 1)));
  if (text == nullptr) return text;
  int full = vsnprintf(text.get(), LOG_MESSAGE_SIZE, format, args);
  if (full >= LOG_MESSAGE_SIZE - 1) memcpy(text.get() + TRUNCATION_AT, TRUNCATION_MARK, sizeof TRUNCATION_MARK);
  return text;
}

void client_vlog_masked(int mask, int type, const char* format, va_list args) {
  if ((type & mask) == 0) return;
  int priority = log_priority(type);
  Text text = format_message(format, args);
  if (text == nullptr) return;
  syslog(priority, "%s", text.get());
}

void client_vlog(int type, const char* format, va_list args) { client_vlog_masked(MSG_LOGMASK, type, format, args); }

void client_log(int type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  client_vlog(type, format, args);
  va_end(args);
}
