// The client's one logging facility: typed messages, a build-time mask, and a
// bounded buffer with a visible truncation mark.
#pragma once

#include <cstdarg>
#include <cstdlib>
#include <memory>

constexpr int MSG_INFO = 1;
constexpr int MSG_WARN = 2;
constexpr int MSG_ERR = 4;
constexpr int MSG_LOGMASK = KELVOR_LOGMASK;

constexpr int LOG_MESSAGE_SIZE = 151;
constexpr int TRUNCATION_AT = 136;
constexpr char TRUNCATION_MARK[] = " (truncated)";

struct FreeText {
  void operator()(char* text) const { free(text); }
};
/// A malloc'ed text, released with its owner.
using Text = std::unique_ptr<char, FreeText>;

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

/// System-log priority for a message type: LOG_WARNING for 2, LOG_ERR for 4,
/// LOG_INFO for everything else.
int log_priority(int type);

/// Returns a zero-filled LOG_MESSAGE_SIZE buffer holding the formatted text,
/// cut to its first TRUNCATION_AT characters and marked when it would have had
/// 150 characters or more; null when allocation fails.
Text format_message(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
