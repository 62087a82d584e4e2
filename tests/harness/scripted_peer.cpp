/*
 * A ScriptedPeer first listens through listen_unix or listen_tcp, which fill listener_. serve()
 * then starts a thread that waits up to CLIENT_WAIT_MS for a client on listener_ or a byte on the
 * stop pipe, accepts a single client and runs the conversation with it. finish() writes that stop
 * byte, joins the thread and reports served_; the thread writes served_ and finish() reads it only
 * after the join, which orders the two.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace sporn::test {

namespace {

constexpr int CLIENT_WAIT_MS = 10000;
constexpr int BACKLOG = 4;

}  // namespace

bool ScriptedPeer::failed(const std::string& what, std::string* why) {
  *why = "scripted peer: " + what + ": " + strerror(errno);
  return false;
}

bool ScriptedPeer::listen_unix(const std::string& path, std::string* why) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the path and its NUL, so a path of sizeof sun_path bytes or more is
  // refused.
  if (path.size() >= sizeof address.sun_path) {
    *why = "scripted peer: socket path too long: " + path;
    return false;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_ || bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_.get(), BACKLOG) != 0)
    return failed(path, why);
  return true;
}

bool ScriptedPeer::listen_tcp(uint16_t port, std::string* why) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int on = 1;
  listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // SO_REUSEADDR lets a fixed port be bound again while earlier connections linger; getsockname
  // reports the port the kernel chose when port is 0.
  if (!listener_ || setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_.get(), BACKLOG) != 0 ||
      getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return failed("127.0.0.1:" + std::to_string(port), why);
  port_ = ntohs(address.sin_port);
  return true;
}

bool ScriptedPeer::serve(Conversation conversation) {
  int ends[2];
  // Refuses when nothing listens or when a conversation thread is still running.
  if (!listener_ || thread_.joinable() || pipe2(ends, O_CLOEXEC) != 0) return false;
  stop_read_.reset(ends[0]);
  stop_write_.reset(ends[1]);
  thread_ = std::thread([this, conversation = std::move(conversation)] {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    // Returns without accepting on a timeout, a poll error, or a stop byte with no client ready.
    if (poll(p, 2, CLIENT_WAIT_MS) <= 0 || !(p[0].revents & POLLIN)) return;
    UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    served_ = true;
    conversation(client.get());
  });
  return true;
}

bool ScriptedPeer::finish() {
  if (thread_.joinable()) {
    // Only a peer still waiting for its client reads this.
    if (write(stop_write_.get(), "", 1) != 1) ADD_FAILURE() << "can't stop the scripted peer";
    thread_.join();
  }
  return served_;
}

bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

bool send_all(int fd, const std::string& bytes, std::size_t piece) {
  for (std::size_t off = 0; off < bytes.size();) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = send(fd, bytes.data() + off, std::min(piece, bytes.size() - off), MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace sporn::test
