#include "daemon.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

// A daemon that has gone away must fail the send, never raise SIGPIPE.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;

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

[[nodiscard]] bool receive_reply(int fd) {
  char reply = 0;
  return recv(fd, &reply, 1, 0) >= 0;
}

[[nodiscard]] bool exchange(int fd, const char* spool_dir, int argc, char* const argv[], char* status, int* marker,
                            int* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  bounded_strcpy(addr.sun_path, SOCKET_PATH, sizeof addr.sun_path);
  client_log(MSG_INFO, "connect()");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    *error = errno;
    client_log(MSG_ERR, "failed to connect(): %s", strerror(*error));
    return false;
  }

  client_log(MSG_INFO, "senddir() %s", spool_dir);
  if (send(fd, spool_dir, strlen(spool_dir), SEND_FLAGS) < 0) return send_failed("directory", error);
  if (!receive_reply(fd)) return recv_failed("directory confirmation", error);

  const char* sender = argv[1][0] != '\0' ? argv[1] : NULL_ADDRESS;
  client_log(MSG_INFO, "sendfrom() %s", sender);
  size_t length = strlen(sender);
  if (length > FIELD_LIMIT) {
    client_log(MSG_WARN, "Sender too long (%d), truncated to %d characters", static_cast<int>(length),
               static_cast<int>(FIELD_LIMIT));
    length = FIELD_LIMIT;
  }
  ssize_t sent = send(fd, sender, length, SEND_FLAGS);
  if (sent < 0) return send_failed("Sender", error);
  if (static_cast<size_t>(sent) < length)
    client_log(MSG_WARN, "failed to send() complete Sender, truncated to %d characters ", static_cast<int>(sent));
  if (!receive_reply(fd)) return recv_failed("ok for Sender info", error);

  for (int i = 2; i < argc; ++i) {
    const char* recipient = argv[i];
    length = strlen(recipient);
    if (length > FIELD_LIMIT) {
      client_log(MSG_WARN, "Recipient too long (%d), truncated to %d characters", static_cast<int>(length),
                 static_cast<int>(FIELD_LIMIT));
      length = FIELD_LIMIT;
    }
    if (strcmp(recipient, LOCAL_DELIVERY_MARKER) == 0) {
      *marker = i;
      break;
    }
    if (length == 0) {
      recipient = NULL_ADDRESS;
      length = sizeof NULL_ADDRESS - 1;
    }
    client_log(MSG_INFO, "sendto() %s", recipient);
    sent = send(fd, recipient, length, SEND_FLAGS);
    if (sent < 0) return send_failed("Recipient", error);
    if (static_cast<size_t>(sent) < length)
      client_log(MSG_WARN, "failed to send() complete Recipient, truncated to %d characters", static_cast<int>(sent));
    if (!receive_reply(fd)) return recv_failed("ok for recip info", error);
  }

  client_log(MSG_INFO, "sendEOT()");
  if (send(fd, &END_BYTE, 1, SEND_FLAGS) < 0) return send_failed("EOT", error);

  ssize_t got = recv(fd, status, STATUS_RECEIVE_SIZE, 0);
  *error = errno;
  client_log(MSG_INFO, "received %s from daemon", status);
  if (got < 0) {
    client_log(MSG_ERR, "Failed to recv() final result: %s", strerror(*error));
    return false;
  }
  if (got == 0) client_log(MSG_ERR, "Failed to recv() final result: empty status string");
  return true;
}

}  // namespace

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

bool converse(const char* spool_dir, int argc, char* const argv[], char* status, int* marker) {
  memset(status, 0, STATUS_BUFFER_SIZE);
  *marker = -1;
  int error = 0;
  bool ok = false;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    client_log(MSG_ERR, "failed to allocate socket: %s", strerror(error));
  } else {
    ok = exchange(fd, spool_dir, argc, argv, status, marker, &error);
    close(fd);
  }
  client_log(MSG_INFO, "finished conversation");
  if (!ok) client_log(MSG_ERR, "failing with EX_TEMPFAIL: %s", strerror(error));
  return ok;
}

int status_result_code(const char* status) {
  if (status[0] == '\0') return EX_TEMPFAIL;
  return static_cast<int8_t>(strtol(status, nullptr, 10));
}
