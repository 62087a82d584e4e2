// A stand-in for a program's network partner: it listens on a UNIX socket path
// or on the loopback address, accepts one client in a thread of its own and
// talks to it as the test scripts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "closers.h"

namespace sporn::test {

/// What the peer does with the connected client; the peer closes it after.
using Conversation = std::function<void(int fd)>;

class ScriptedPeer {
 public:
  ~ScriptedPeer() { finish(); }

  /// Listens on the UNIX stream socket `path` (created, never removed); false
  /// with the reason.
  [[nodiscard]] bool listen_unix(const std::string& path, std::string* why);
  /// Listens on 127.0.0.1:`port` (0: any free port); false with the reason.
  [[nodiscard]] bool listen_tcp(uint16_t port, std::string* why);
  /// The TCP port listened on.
  uint16_t port() const { return port_; }

  /// Accepts one client in the background and runs `conversation` with it.
  /// A client that has not come within 10 seconds, or by finish(), is not
  /// waited for. False when the peer can't be started.
  [[nodiscard]] bool serve(Conversation conversation);
  /// Stops waiting for a client that has not come and waits for the
  /// conversation to end; true when a client was served.
  bool finish();

 private:
  static bool failed(const std::string& what, std::string* why);
  UniqueFd listener_;
  UniqueFd stop_read_;
  UniqueFd stop_write_;
  uint16_t port_ = 0;
  bool served_ = false;
  std::thread thread_;
};

/// True when `fd` has something to read (or has been closed) within `ms`.
bool wait_readable(int fd, int ms);
/// Sends all of `bytes` in pieces of at most `piece` bytes; false when a send fails.
bool send_all(int fd, const std::string& bytes, std::size_t piece = 65536);

}  // namespace sporn::test
