// Shared set-up of the kelvor end-to-end tests: a sandbox with its own
// /var/lib, /dev and /dev/log, a scripted daemon peer that records every byte
// it receives, and a runner that holds kelvor to silence on its streams.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "scripted_peer.h"

namespace kelvor_test {

// The build's own fixed paths; the sandbox holds the spool base's parent.
inline constexpr char SPOOL_BASE[] = KELVOR_SPOOL_BASE;
inline constexpr char SOCKET_PATH[] = KELVOR_SOCKET_PATH;
inline constexpr char SPOOL_PREFIX[] = KELVOR_SPOOL_BASE "/kelvor-client-";
inline constexpr char AGENT_DIR[] = "/var/lib/agent";

struct PeerScript {
  std::string status = "0";       ///< sent after the end byte
  std::string second_piece;       ///< sent once the client has closed, when not empty
  int close_after = -1;           ///< close without replying after this many fields
  int silent_after = -1;          ///< answer this many fields, then only read until the client leaves
  int pause_ms = 0;               ///< wait before each reply and before the status
  /// run with the directory field before the peer looks at the spool
  std::function<void(const std::string& dir)> on_directory;
};

struct SpoolView {
  bool dir_is_dir = false;
  unsigned dir_mode = 0;
  bool file_exists = false;
  unsigned file_mode = 0;
  std::string content;
};

struct PeerRecord {
  bool connected = false;
  pid_t client_pid = -1;
  std::vector<std::string> fields;  ///< each field's bytes as received before the reply
  std::string after_status;         ///< anything the client sent after the status
  SpoolView spool;                  ///< the spool as the directory field named it
};

/// A one-connection daemon on SOCKET_PATH that answers as `script` says.
class DaemonPeer {
 public:
  /// Listens on SOCKET_PATH and serves one client in the background.
  [[nodiscard]] bool start(const PeerScript& script);
  /// Waits for the conversation to end (a client that never came ends it
  /// at once) and returns what the peer saw.
  PeerRecord finish();

 private:
  void converse(int fd);
  PeerScript script_;
  PeerRecord record_;
  sporn::test::ScriptedPeer peer_;
};

/// Fixture: a sandbox with tmpfs /var/lib holding kelvor/ and agent/, a private
/// /dev and a log receiver on /dev/log.
class KelvorTest : public ::testing::Test {
 protected:
  void SetUp() override;
  /// Runs the built kelvor with `args` (program name added) and `input`;
  /// expects nothing on its standard streams.
  sporn::test::RunResult kelvor(const std::vector<std::string>& args, const std::string& input = "",
                                sporn::test::RunOptions options = {});
  /// Texts of the log entries received so far.
  std::vector<std::string> log_texts();
  /// Entries left under the spool base besides the daemon's socket.
  std::vector<std::string> spool_leftovers();

  /// The built program that kelvor() runs.
  std::string program_ = "kelvor";
  sporn::test::Sandbox sandbox_;
  sporn::test::LogReceiver log_;
  std::vector<sporn::test::LogEntry> entries_;
};

inline constexpr gid_t KELVOR_GID = 64701;
inline constexpr uid_t CLIENT_UID = 65534;
/// Where programs that run as other users are copied: the checkout and the
/// build may be out of their reach (root's home is 0700).
inline constexpr char REACHABLE_DIR[] = "/var/lib/reachable";

/// Fixture of the runs as the package's users: the spool base root:KELVOR_GID
/// 1770, the agent's folder open to all, and a copy of the built program in
/// REACHABLE_DIR.
class KelvorGroupTest : public KelvorTest {
 protected:
  void SetUp() override;
  /// Runs the copy of the program as CLIENT_UID, whose only group is
  /// KELVOR_GID, for at most 20 s; expects nothing on its standard streams.
  sporn::test::RunResult client(const std::vector<std::string>& args, sporn::test::RunOptions options);
  /// The copy of `program_` in REACHABLE_DIR.
  std::string client_copy() const { return std::string(REACHABLE_DIR) + "/" + program_; }
};

/// A message of `size` bytes holding every byte value, NUL and newline included.
std::string binary_message(size_t size);

/// Starts the daemon argv (argv[0] a path, no search), its standard error into
/// `log_path` unless that is empty; returns its pid, or -1 when fork fails.
pid_t start_daemon(std::vector<std::string> argv, const std::string& log_path);

/// True once `socket_path` exists, false when it has not appeared after 30 s.
bool daemon_listens(const char* socket_path);

}  // namespace kelvor_test
