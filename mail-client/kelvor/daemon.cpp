/*
 * Holds kelvor's side of the conversation with the content-scanner daemon over a Unix stream
 * socket. converse opens the socket and starts one Deadline. exchange then connects and sends the
 * spool directory, the sender and each recipient, waiting for a one-byte reply after each, then
 * sends the end byte and reads the status in a single receive. Every socket call first arms its
 * time-out from that shared Deadline, so the timed_ helpers need start_deadline to have run. Any
 * failure gives EX_TEMPFAIL; otherwise status_result_code turns the status bytes into the exit
 * code.
 */
#include "daemon.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "log.h"

namespace {

// A daemon that has gone away must fail the send, never raise SIGPIPE.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
constexpr long NSEC_PER_USEC = 1000;
constexpr long USEC_PER_SEC = 1000000;
constexpr int HIGHEST_STATUS = 255;

// The end of the whole conversation. Each socket call gets what is left of it
// as its socket time-out, so a daemon that answers slowly field after field
// can't stretch the conversation either.
struct Deadline {
  timespec end{};
  bool passed = false;
};

[[nodiscard]] bool start_deadline(int seconds, Deadline* deadline) {
  if (clock_gettime(CLOCK_MONOTONIC, &deadline->end) != 0) return false;
  deadline->end.tv_sec += seconds;
  return true;
}

// Sets the socket time-out `option` to the time left; false with errno set
// when none is left (ETIMEDOUT) or the clock or the socket refuses.
[[nodiscard]] bool arm(int fd, int option, Deadline* deadline) {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
  // Worked example: an end of 10 s 200000000 ns and a now of 9 s 900000000 ns give 1000000 +
  // (-700000000 / 1000) = 300000 microseconds, so a negative nanosecond difference is absorbed by
  // the seconds term.
  long long left_usec = (static_cast<long long>(deadline->end.tv_sec) - now.tv_sec) * USEC_PER_SEC +
                        (deadline->end.tv_nsec - now.tv_nsec) / NSEC_PER_USEC;
  if (left_usec <= 0) {
    deadline->passed = true;
    errno = ETIMEDOUT;
    return false;
  }
  timeval left{};
  // 300000 microseconds becomes 0 seconds and 300000 microseconds, since timeval keeps tv_usec
  // below a million.
  left.tv_sec = static_cast<time_t>(left_usec / USEC_PER_SEC);
  left.tv_usec = static_cast<suseconds_t>(left_usec % USEC_PER_SEC);
  return setsockopt(fd, SOL_SOCKET, option, &left, sizeof left) == 0;
}

// A blocking socket reports its time-out as EAGAIN; the log says what it was.
void note_time_out(Deadline* deadline) {
  // Other errors keep their errno so the caller's log names them; only a time-out marks the
  // deadline passed.
  if (errno != EAGAIN && errno != EWOULDBLOCK) return;
  deadline->passed = true;
  errno = ETIMEDOUT;
}

[[nodiscard]] int timed_connect(int fd, const sockaddr_un& addr, Deadline* deadline) {
  if (!arm(fd, SO_SNDTIMEO, deadline)) return -1;
  int result = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (result != 0) note_time_out(deadline);
  return result;
}

[[nodiscard]] ssize_t timed_send(int fd, const void* data, size_t length, Deadline* deadline) {
  if (!arm(fd, SO_SNDTIMEO, deadline)) return -1;
  ssize_t sent = send(fd, data, length, SEND_FLAGS);
  if (sent < 0) note_time_out(deadline);
  return sent;
}

[[nodiscard]] ssize_t timed_recv(int fd, void* buffer, size_t size, Deadline* deadline) {
  if (!arm(fd, SO_RCVTIMEO, deadline)) return -1;
  ssize_t got = recv(fd, buffer, size, 0);
  if (got < 0) note_time_out(deadline);
  return got;
}

[[nodiscard]] bool send_failed(const char* field, int* error) {
  *error = errno;
  client_log(MSG_ERR, "failed to send() %s: %s", field, strerror(*error));
  return false;
}

[[nodiscard]] bool recv_failed(const char* what, int* error) {
  *error = errno;
  client_log(MSG_ERR, "failed to recv() %s: %s", what, strerror(*error));
  return false;
}

[[nodiscard]] bool receive_reply(int fd, Deadline* deadline) {
  char reply = 0;
  // Only the arrival of the reply matters; its byte is never examined.
  return timed_recv(fd, &reply, 1, deadline) >= 0;
}

[[nodiscard]] bool exchange(int fd, const char* spool_dir, const CommandLine& line, Deadline* deadline,
                            char* status, size_t* status_size, int* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A SOCKET_PATH longer than sun_path is cut to fit and still ends with a NUL.
  bounded_strcpy(addr.sun_path, SOCKET_PATH, sizeof addr.sun_path);
  client_log(MSG_INFO, "connect()");
  if (timed_connect(fd, addr, deadline) != 0) {
    *error = errno;
    client_log(MSG_ERR, "failed to connect(): %s", strerror(*error));
    return false;
  }

  client_log(MSG_INFO, "senddir() %s", spool_dir);
  if (timed_send(fd, spool_dir, strlen(spool_dir), deadline) < 0) return send_failed("directory", error);
  if (!receive_reply(fd, deadline)) return recv_failed("directory confirmation", error);

  // An empty sender is sent as NULL_ADDRESS instead of zero bytes.
  const char* sender = line.sender[0] != '\0' ? line.sender : NULL_ADDRESS;
  client_log(MSG_INFO, "sendfrom() %s", sender);
  size_t length = strlen(sender);
  if (length > FIELD_LIMIT) {
    client_log(MSG_WARN, "Sender too long (%d), truncated to %d characters", static_cast<int>(length),
               static_cast<int>(FIELD_LIMIT));
    length = FIELD_LIMIT;
  }
  ssize_t sent = timed_send(fd, sender, length, deadline);
  if (sent < 0) return send_failed("Sender", error);
  // A short send is logged but not retried; the conversation goes on with what the daemon
  // received.
  if (static_cast<size_t>(sent) < length)
    client_log(MSG_WARN, "failed to send() complete Sender, truncated to %d characters ", static_cast<int>(sent));
  if (!receive_reply(fd, deadline)) return recv_failed("ok for Sender info", error);

  for (int i = 0; i < line.recipient_count; ++i) {
    const char* recipient = line.recipients[i];
    length = strlen(recipient);
    if (length > FIELD_LIMIT) {
      client_log(MSG_WARN, "Recipient too long (%d), truncated to %d characters", static_cast<int>(length),
                 static_cast<int>(FIELD_LIMIT));
      length = FIELD_LIMIT;
    }
    // Checked after the length cap; an empty recipient goes out as NULL_ADDRESS, its terminating
    // NUL not counted.
    if (length == 0) {
      recipient = NULL_ADDRESS;
      length = sizeof NULL_ADDRESS - 1;
    }
    client_log(MSG_INFO, "sendto() %s", recipient);
    sent = timed_send(fd, recipient, length, deadline);
    if (sent < 0) return send_failed("Recipient", error);
    if (static_cast<size_t>(sent) < length)
      client_log(MSG_WARN, "failed to send() complete Recipient, truncated to %d characters", static_cast<int>(sent));
    if (!receive_reply(fd, deadline)) return recv_failed("ok for recip info", error);
  }

  client_log(MSG_INFO, "sendEOT()");
  // The end byte alone closes the recipient list, which is why recipients_sendable refuses a
  // recipient that looks the same.
  if (timed_send(fd, &END_BYTE, 1, deadline) < 0) return send_failed("EOT", error);

  ssize_t got = timed_recv(fd, status, STATUS_RECEIVE_SIZE, deadline);
  *error = errno;
  *status_size = got > 0 ? static_cast<size_t>(got) : 0;
  client_log_bytes(MSG_INFO, "received ", status, *status_size, " from daemon");
  if (got < 0) {
    client_log(MSG_ERR, "Failed to recv() final result: %s", strerror(*error));
    return false;
  }
  // An empty status still counts as a finished exchange; status_result_code turns its size of zero
  // into EX_TEMPFAIL.
  if (got == 0) client_log(MSG_ERR, "Failed to recv() final result: empty status string");
  return true;
}

}  // namespace

// Copies at most size - 1 bytes plus a NUL and returns strlen(src), so a result of size or more
// means truncation: size 4 and "hello" leave "hel" and return 5. With size 0 nothing is written.
size_t bounded_strcpy(char* dst, const char* src, size_t size) {
  size_t length = strlen(src);
  if (length < size) {
    memcpy(dst, src, length + 1);
  } else if (size != 0) {
    memcpy(dst, src, size - 1);
    dst[size - 1] = '\0';
  }
  return length;
}

namespace {
// A recipient of the end byte alone would end the daemon's list early; the
// daemon's status would then be read as the replies that follow, and a
// verdict of "10" could reach the end as "0".
[[nodiscard]] bool recipients_sendable(const CommandLine& line) {
  for (int i = 0; i < line.recipient_count; ++i) {
    const char* recipient = line.recipients[i];
    // Only a recipient that is exactly the end byte is refused; a longer one that merely starts
    // with it is sent.
    if (recipient[0] == END_BYTE && recipient[1] == '\0') {
      client_log(MSG_ERR, "Recipient %d is the end byte alone", i + 1);
      return false;
    }
  }
  return true;
}
}  // namespace

int converse(const char* spool_dir, const CommandLine& line, int timeout_seconds) {
  if (!recipients_sendable(line)) return EX_TEMPFAIL;
  char status[STATUS_BUFFER_SIZE] = {};
  size_t status_size = 0;
  int error = 0;
  bool ok = false;
  // Stays not passed when the socket or the clock fails, so no time-out is logged for those cases.
  Deadline deadline;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    client_log(MSG_ERR, "failed to allocate socket: %s", strerror(error));
  } else if (!start_deadline(timeout_seconds, &deadline)) {
    error = errno;
    client_log(MSG_ERR, "failed to read the clock: %s", strerror(error));
    close(fd);
  } else {
    ok = exchange(fd, spool_dir, line, &deadline, status, &status_size, &error);
    close(fd);
  }
  client_log(MSG_INFO, "finished conversation");
  // passed is set only by arm or note_time_out, so this reports any socket call that ran out of
  // time, even when exchange failed because of it.
  if (deadline.passed)
    client_log(MSG_ERR, "conversation with daemon timed out after %d seconds", timeout_seconds);
  if (!ok) {
    client_log(MSG_ERR, "failing with EX_TEMPFAIL: %s", strerror(error));
    return EX_TEMPFAIL;
  }
  int code = status_result_code(status, status_size);
  client_log(MSG_INFO, "retval is %d", code);
  return code;
}

// White space may stand around the digits, nothing else: every byte received
// counts, a NUL included, and a status that can't be read whole is never
// taken for a verdict.
int status_result_code(const char* status, size_t size) {
  if (size == 0) return EX_TEMPFAIL;
  const char* at = status;
  const char* end = status + size;
  while (at != end && isspace(static_cast<unsigned char>(*at))) ++at;
  int value = 0;
  const char* digits = at;
  // value <= HIGHEST_STATUS is tested before each digit, so value never overflows: "300" reaches
  // 300 at the end, and "2560" stops at 256 with a digit unread; both then fail the check below.
  while (at != end && isdigit(static_cast<unsigned char>(*at)) && value <= HIGHEST_STATUS)
    value = value * 10 + (*at++ - '0');
  bool any = at != digits;
  while (at != end && isspace(static_cast<unsigned char>(*at))) ++at;
  // Example: " 10\n" skips the space, reads 10, skips the newline and returns 10; "10" followed by
  // a NUL leaves the NUL unread, so at != end and it is refused.
  if (!any || at != end || value > HIGHEST_STATUS) {
    client_log_bytes(MSG_ERR, "invalid status from daemon: \"", status, size, "\"");
    return EX_TEMPFAIL;
  }
  return value;
}
