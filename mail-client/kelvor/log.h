// The client's one logging facility: typed messages, a build-time mask, and a
// bounded buffer with a visible truncation mark.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "text.h"

constexpr int MSG_INFO = 1;
constexpr int MSG_WARN = 2;
constexpr int MSG_ERR = 4;
constexpr int MSG_LOGMASK = KELVOR_LOGMASK;

constexpr int LOG_MESSAGE_SIZE = 151;
constexpr int TRUNCATION_AT = 136;
constexpr char TRUNCATION_MARK[] = " (truncated)";

/// Opens the system log as "kelvor(client)" with the process id, facility mail.
void open_client_log();

/// Logs a printf-style message of `type` when `type` shares a bit with
/// MSG_LOGMASK; never fails visibly.
void client_log(int type, const char* format, ...) __attribute__((format(printf, 2, 3)));
/// client_log with an already started argument list.
void client_vlog(int type, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
/// client_vlog against an explicit mask instead of MSG_LOGMASK.
void client_vlog_masked(int mask, int type, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

/// client_log of the text `before`, the `size` bytes of `data` (which may
/// hold any byte, NUL included) and the text `after`.
void client_log_bytes(int type, const char* before, const char* data, size_t size, const char* after);

/// System-log priority for a message type: LOG_WARNING for 2, LOG_ERR for 4,
/// LOG_INFO for everything else.
int log_priority(int type);

/// Returns a zero-filled LOG_MESSAGE_SIZE buffer holding the formatted text,
/// escaped as escape_byte says (a newline that ends `format` itself is kept),
/// cut to its first TRUNCATION_AT characters and marked when it would have had
/// 150 characters or more; null when allocation fails.
Text format_message(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

/// The same for the `size` bytes of `raw` (any byte, NUL included), of which
/// the text had `full` in all; `final_newline` keeps a newline that ends it.
Text escape_message(const char* raw, size_t size, size_t full, bool final_newline);

/// Writes into `out` (ESCAPE_MAX bytes at least) how `byte` stands in a log
/// entry: a printable ASCII character as itself, a backslash and every other
/// byte as a backslash and three octal digits; returns the number written.
size_t escape_byte(unsigned char byte, char* out);
constexpr size_t ESCAPE_MAX = 4;
