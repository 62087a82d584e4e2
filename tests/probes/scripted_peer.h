// A scripted TCP peer on 127.0.0.1: accepts one connection, records the
// request bytes up to the first zero byte, sends a chosen answer and closes.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace probe_test {

class ScriptedPeer {
 public:
  ScriptedPeer() = default;
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  /// Listens on 127.0.0.1:`port` (0: any free port); false with the reason.
  [[nodiscard]] bool listen(uint16_t port, std::string* why);
  /// The port listened on.
  uint16_t port() const { return port_; }
  /// Serves one connection in the background, answering `answer` in writes of
  /// at most `chunk` bytes.
  void serve(const std::string& answer, std::size_t chunk = 4096);
  /// Waits for the connection to end; the bytes received, or "<no connection>".
  std::string request();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_ = "<no connection>";
};

}  // namespace probe_test
