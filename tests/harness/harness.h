// Shared helpers for the end-to-end tests: running the built programs, private
// mount namespaces with the test's own files over fixed system paths, and a
// system-log receiver on /dev/log.
#pragma once

#include <string>
#include <vector>

#include "closers.h"

namespace sporn::test {

/// Absolute path of a program built by this tree (the build's binary directory).
std::string built(const std::string& name);

/// The command that starts this build's programs where the kernel cannot run
/// them (the build's SPORN_EMULATOR split at spaces, e.g. {"/usr/bin/qemu-i386"});
/// empty when they run natively. Tests run by CTest also find it in the
/// environment variable SPORN_EMULATOR, for the shell commands they start.
const std::vector<std::string>& emulator();

/// `argv` as it is executed: prefixed by emulator() when argv[0] is an ELF
/// program of this build's own class and machine, unchanged otherwise (native
/// builds, system programs, scripts).
std::vector<std::string> command(const std::vector<std::string>& argv);

struct RunOptions {
  std::string input;                  ///< bytes written to standard input (unless input_path)
  std::string input_path;             ///< file opened as standard input instead of `input`
  std::string output_path;            ///< file opened (write-only) as standard output instead of a pipe
  std::vector<std::string> env;       ///< NAME=value entries; the environment is exactly these
  bool inherit_env = false;           ///< start from the test's environment and add `env`
  std::string cwd;                    ///< working directory of the child, if not empty
  bool close_stdin = false;           ///< standard input is closed (descriptor 0 not open)
  int timeout_seconds = 60;           ///< the child is killed with SIGKILL after this
};

struct RunResult {
  std::string out;                    ///< everything written on standard output
  std::string err;                    ///< everything written on standard error
  bool exited = false;                ///< the child ended through exit
  int status = -1;                    ///< exit status when exited, else -1
  int signal = 0;                     ///< terminating signal when killed
  bool timed_out = false;             ///< killed by the harness after timeout_seconds
};

/// Runs argv[0] (a path, no search) with argv, through the emulator as
/// command() says; never throws; a failure to start shows as exit status 127
/// with the reason in `err`.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

/// Writes `content` to `path` with `mode`; returns false on any failure.
[[nodiscard]] bool write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
/// Reads a whole file; returns false when it can't be read.
[[nodiscard]] bool read_file(const std::string& path, std::string* content);
/// Returns the whole file, or "<unreadable>" when it can't be read.
std::string slurp(const std::string& path);

/// A fresh directory under TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Removes a tree (no links followed); returns false on the first failure.
bool remove_tree(const std::string& path);

/// A private mount namespace for the calling test process. Every mount made
/// through it is seen by the programs that the test then runs, and by nothing
/// outside the process. Mounts are undone on destruction.
class Sandbox {
 public:
  Sandbox() = default;
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  /// Enters a new private mount namespace; false (with the reason in `why`)
  /// when the process can't get one.
  [[nodiscard]] bool enter(std::string* why);
  /// Mounts an empty tmpfs on an existing directory; `options` as for mount(8) -o.
  [[nodiscard]] bool tmpfs(const std::string& target, const std::string& options = "mode=0755");
  /// Binds an existing file or directory over an existing target of the same kind.
  [[nodiscard]] bool bind(const std::string& source, const std::string& target);
  /// Replaces /dev by a tmpfs holding null, zero, full, random, urandom, tty,
  /// the fd links and shm; /dev/log does not exist until a test binds it.
  [[nodiscard]] bool private_dev();
  /// Makes `content` appear at `target` (an existing file) through a bind mount
  /// of a scratch copy.
  [[nodiscard]] bool place_file(const std::string& target, const std::string& content, unsigned mode = 0644);

  /// Scratch space of the sandbox outside every mount it makes.
  const std::string& scratch() const { return scratch_.path(); }

 private:
  bool entered_ = false;
  std::vector<std::string> mounts_;
  TempDir scratch_;
  int serial_ = 0;
};

/// Enters the sandbox or skips the current test with the reason.
#define SPORN_ENTER_SANDBOX(sandbox)                                    \
  do {                                                                  \
    std::string sporn_why_;                                             \
    if (!(sandbox).enter(&sporn_why_))                                  \
      GTEST_SKIP() << "no private mount namespace: " << sporn_why_;     \
  } while (0)

struct LogEntry {
  int facility = -1;                  ///< LOG_MAIL >> 3 is 2
  int severity = -1;                  ///< LOG_ERR is 3
  std::string tag;                    ///< identity before the process id
  int pid = -1;                       ///< process id in brackets, -1 if absent
  std::string text;                   ///< the message after ": "
  std::string raw;                    ///< the datagram as received
};

/// Decodes one datagram in the C library's local syslog form
/// "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT"; false when it doesn't have that form.
[[nodiscard]] bool parse_log_entry(const std::string& datagram, LogEntry* entry);

/// A datagram receiver on a UNIX socket path (normally /dev/log in a sandbox);
/// the path is removed with it.
class LogReceiver {
 public:
  ~LogReceiver();

  /// Binds the receiver at `path` (removing nothing); false on failure.
  [[nodiscard]] bool listen(const std::string& path = "/dev/log");
  /// Every entry received so far, in arrival order. A datagram is queued
  /// here when its sender's call returns, so once the writers have ended
  /// nothing of theirs can still be on its way.
  std::vector<LogEntry> drain();

 private:
  UniqueFd fd_;
  std::string path_;
};

/// Text of all entries joined by newlines, for failure messages.
std::string describe(const std::vector<LogEntry>& entries);

}  // namespace sporn::test
