/*
 * A TCP server on the loopback address for tests that takes one connection. listen binds and
 * records the port actually given, so port 0 means a free one. serve then starts a thread that
 * accepts a single connection, reads the request and sends back a fixed answer in pieces of at
 * most chunk bytes. request joins that thread before it returns what was read, so request_ is
 * never read while the thread can still write it, and the destructor joins as well before closing
 * the socket.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace probe_test {

namespace {

// Each wait for data is bounded at ten seconds, so a client that stays silent cannot hold the
// thread forever.
constexpr int WAIT_MS = 10000;
constexpr std::size_t REQUEST_LIMIT = 65536;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, WAIT_MS) == 1;
}

}  // namespace

ScriptedPeer::~ScriptedPeer() {
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

bool ScriptedPeer::listen(uint16_t port, std::string* why) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *why = std::string("scripted peer: ") + strerror(errno);
    return false;
  }
  port_ = ntohs(address.sin_port);
  return true;
}

void ScriptedPeer::serve(const std::string& answer, std::size_t chunk) {
  thread_ = std::thread([this, answer, chunk] {
    if (!readable(fd_)) return;
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string got;
    char buf[4096];
    // Reading stops at a NUL byte, at 64 KiB, at end of stream, on an error, or after ten seconds
    // without data.
    while (got.find('\0') == std::string::npos && got.size() < REQUEST_LIMIT && readable(conn)) {
      ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    for (std::size_t off = 0; off < answer.size();) {
      // The chunk size caps each send, so the client gets the answer in small pieces. MSG_NOSIGNAL
      // turns a closed client into an error return rather than a SIGPIPE.
      ssize_t n = send(conn, answer.data() + off, std::min(chunk, answer.size() - off), MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    close(conn);
    request_ = got;
  });
}

std::string ScriptedPeer::request() {
  if (thread_.joinable()) thread_.join();
  return request_;
}

}  // namespace probe_test
