// lumo-apache end to end: against a scripted peer that records the request,
// and against a real Apache web server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "harness.h"
#include "probe_world.h"
#include "scripted_peer.h"

namespace probe_test {
namespace {

// The tail expected on stderr for any usage error.
constexpr char USAGE[] = "Usage: lumo-apache <machine name> [-p port] [-m multiplier] [-s status-directory] -q\n";
// The length is given explicitly so the trailing zero byte is part of the string. Built from the
// literal alone, the string would stop at that byte. It is 25 bytes of text plus the zero.
const std::string DEFAULT_REQUEST("GET /server-status?auto\r\n\0", 26);

// A web server stand-in on the loopback: it records the request up to its
// first zero byte, then sends its answer in writes of at most `chunk` bytes
// and closes.
class StatusPeer {
 public:
  [[nodiscard]] bool listen(uint16_t port, std::string* why) { return peer_.listen_tcp(port, why); }
  void serve(const std::string& answer, std::size_t chunk = 4096) {
    // The callback captures `this`, so the peer must outlive the connection. request() waits for
    // the connection to finish before the collected bytes are read.
    bool started = peer_.serve([this, answer, chunk](int fd) {
      char buf[4096];
      // Reading stops once a read has brought a zero byte, 64 KiB have arrived, or no data comes
      // for 10 s. The answer is then sent in pieces of at most `chunk` bytes.
      while (request_.find('\0') == std::string::npos && request_.size() < REQUEST_LIMIT &&
             sporn::test::wait_readable(fd, REQUEST_WAIT_MS)) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      sporn::test::send_all(fd, answer, chunk);
    });
    // A peer that can't serve is recorded as a failure, but the probe still runs.
    if (!started) ADD_FAILURE() << "the status peer can't serve";
  }
  /// Waits for the connection to end; the bytes received, or "<no connection>".
  std::string request() { return peer_.finish() ? request_ : "<no connection>"; }

 private:
  static constexpr std::size_t REQUEST_LIMIT = 65536;
  static constexpr int REQUEST_WAIT_MS = 10000;
  sporn::test::ScriptedPeer peer_;
  std::string request_;
};

std::string status_page(const std::string& accesses) {
  return "localhost\nServerVersion: Apache/2.4\nServerUptimeSeconds: 5\nTotal Accesses: " + accesses +
         "\nTotal kBytes: 17\nBusyWorkers: 1\n";
}

// A world with its own loopback, where a peer may listen on any port.
class ApacheProbe : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Tests are skipped when the private world or its network can't be set up.
    if (!world_.enter(&why) || !world_.private_network(&why)) GTEST_SKIP() << "no private world: " << why;
  }

  // Runs lumo-apache with `args` against a peer on `port` that answers `answer`.
  RunResult ask(const std::vector<std::string>& args, const std::string& answer, uint16_t port = 80,
                std::size_t chunk = 4096) {
    std::string why;
    // On a listen failure an empty RunResult is returned, which fails the caller's checks.
    // Otherwise the peer serves before the probe starts.
    if (!peer_.listen(port, &why)) {
      ADD_FAILURE() << why;
      return {};
    }
    peer_.serve(answer, chunk);
    std::vector<std::string> argv = {built("lumo-apache")};
    argv.insert(argv.end(), args.begin(), args.end());
    return world_.run(argv);
  }

  ProbeWorld world_;
  StatusPeer peer_;
};

std::string value_line(const RunResult& r) {
  std::vector<std::string> lines = lines_of(r.out);
  // The report is four lines and the value is the second. Any other shape returns the whole output
  // wrapped in <> so the mismatch shows up in the failure.
  if (lines.size() != 4 || lines[0] != "0") return "<" + r.out + r.err + ">";
  return lines[1];
}

TEST_F(ApacheProbe, SendsTheStatusRequestWithCarriageReturnAndZeroByte) {
  RunResult r = ask({"127.0.0.1"}, status_page("321"));
  EXPECT_EQ(peer_.request(), DEFAULT_REQUEST);
  EXPECT_EQ(value_line(r), "321");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(ApacheProbe, StatusPageAndPortComeFromTheOptions) {
  RunResult r = ask({"-s", "status", "-p", "81", "127.0.0.1"}, status_page("5"), 81);
  // -s sets the path before "?auto" and -p the port. The string is 19 bytes, including the zero
  // byte.
  EXPECT_EQ(peer_.request(), std::string("GET /status?auto\r\n\0", 19));
  EXPECT_EQ(value_line(r), "5");
}

TEST_F(ApacheProbe, OnlyTheLowSixteenBitsOfThePortCount) {
  // 80 + 65536 = 65616, whose low 16 bits are 80, so the default peer answers.
  RunResult r = ask({"127.0.0.1", "-p", std::to_string(80 + 65536)}, status_page("6"), 80);
  EXPECT_EQ(peer_.request(), DEFAULT_REQUEST);
  EXPECT_EQ(value_line(r), "6");
}

TEST_F(ApacheProbe, PortWithoutDigitsFailsToConnect) {
  // "http" has no digits, so the connect is refused. Only line one is printed and the status is 1.
  RunResult r = world_.run({built("lumo-apache"), "-p", "http", "127.0.0.1"});
  EXPECT_EQ(r.out, "0\n");
  EXPECT_EQ(r.err, "connect: Connection refused\n");
  EXPECT_EQ(r.status, 1);
}

// How the count itself is read is StatusAnswer's table (probe_readers_test).
TEST_F(ApacheProbe, ReadsTheCountTimesTheMultiplierModulo2To32) {
  struct Case {
    std::string answer;
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {status_page("321"), {"-m", "2"}, "642"},
      {"Total Accesses: 65536\n", {"-m", "65536"}, "0"},
      {"Total Accesses: 5\n", {"-m", "-1"}, "4294967291"},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + status_page("12"), {}, "12"},
      {"HTTP/1.1 400 Bad Request\r\n\r\n<html>Bad Request</html>", {}, "0"},
      {"", {}, "0"},
  };
  for (const auto& c : cases) {
    // Each case gets its own peer on port 80, which ends with its loop pass.
    StatusPeer peer;
    std::string why;
    ASSERT_TRUE(peer.listen(80, &why)) << why;
    peer.serve(c.answer);
    std::vector<std::string> argv = {built("lumo-apache"), "127.0.0.1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = world_.run(argv);
    EXPECT_EQ(peer.request(), DEFAULT_REQUEST);
    EXPECT_EQ(value_line(r), c.expected) << c.answer;
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(ApacheProbe, OnlyTheFirstChunksThatFitAreSearched) {
  std::string filler(1700, '.');
  // With 256-byte writes, a count starting at byte 1700 is read, while one starting at byte 2100
  // is not. A missing count still gives 0 with status 0. The second run uses its own peer on port
  // 81.
  RunResult early = ask({"127.0.0.1"}, filler + "Total Accesses: 44\n" + std::string(3000, '.'), 80, 256);
  EXPECT_EQ(value_line(early), "44");

  StatusPeer late_peer;
  std::string why;
  ASSERT_TRUE(late_peer.listen(81, &why)) << why;
  late_peer.serve(std::string(2100, '.') + "Total Accesses: 55\n", 256);
  RunResult late = world_.run({built("lumo-apache"), "-p", "81", "127.0.0.1"});
  EXPECT_EQ(value_line(late), "0");
  EXPECT_EQ(late.status, 0);
}

TEST_F(ApacheProbe, ZeroBytesInTheAnswerDoNotHideTheCount) {
  // The search goes past the zero bytes in the banner.
  RunResult r = ask({"127.0.0.1"}, std::string("banner\0\0", 8) + "Total Accesses: 9\n");
  EXPECT_EQ(value_line(r), "9");
}

TEST_F(ApacheProbe, MachineNameResolvesThroughTheHostsFile) {
  // statushost maps to the loopback, where the peer listens. The second line gives the world's own
  // host name an entry.
  ASSERT_TRUE(world_.set_host(probe_test::PROBE_HOSTNAME,
                              "127.0.0.1 statushost\n127.0.1.1 probehost.example.test probehost\n"));
  RunResult r = ask({"statushost"}, status_page("77"));
  EXPECT_EQ(value_line(r), "77");
}

TEST_F(ApacheProbe, UnresolvableMachineWithQuietGivesZero) {
  // -q may come before or after the name. Either way an unresolved machine gives a full report
  // with value 0.
  for (const auto& args : {std::vector<std::string>{"-q", "no-such-host.invalid"},
                           std::vector<std::string>{"no-such-host.invalid", "-q"}}) {
    RunResult r = world_.run({built("lumo-apache"), args[0], args[1]});
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out << r.err;
    EXPECT_EQ(lines[0], "0");
    EXPECT_EQ(lines[1], "0");
    // The fixed text must start at offset 8, so the first eight characters of that line are not
    // compared.
    EXPECT_EQ(lines[2].find("  up 2 days,  7:33,  0 users,  load average: 0.42, 0.31, 0.25"), 8u);
    EXPECT_EQ(lines[3], probe_test::PROBE_CANONICAL_NAME);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(ApacheProbe, UnresolvableMachineWithoutQuietEndsAfterLineOne) {
  RunResult r = world_.run({built("lumo-apache"), "no-such-host.invalid"});
  EXPECT_EQ(r.out, "0\n");
  EXPECT_EQ(r.err, "Cannot resolve no-such-host.invalid\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(ApacheProbe, UsageErrorsEndWithStatusOneAndNoReport) {
  // Covered here: no machine name, only -q, an unknown option, and -p without a value. Only the
  // tail of stderr is compared, so a message before the usage line is allowed.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"-q"},
                           std::vector<std::string>{"-x", "127.0.0.1"},
                           std::vector<std::string>{"127.0.0.1", "-p"}}) {
    std::vector<std::string> argv = {built("lumo-apache")};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = world_.run(argv);
    EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    EXPECT_TRUE(r.err.ends_with(USAGE)) << r.err;
    EXPECT_EQ(r.status, 1);
  }
}

// A real Apache web server with the status module, on a free loopback port,
// from a configuration of its own; stopped and waited for on destruction.
class RealApache {
 public:
  ~RealApache() { stop(); }

  [[nodiscard]] bool start(std::string* why) {
    port_ = free_port();
    std::string root = dir_.path();
    std::string modules = "/usr/lib/apache2/modules/";
    // The server listens only on the loopback at the chosen port and keeps its pid, runtime files
    // and logs under the temporary directory. The status handler answers only 127.0.0.1.
    std::string conf =
        "ServerRoot " + root + "\nServerName localhost\nListen 127.0.0.1:" + std::to_string(port_) +
        "\nPidFile " + root + "/httpd.pid\nDefaultRuntimeDir " + root + "\nErrorLog " + root +
        "/error.log\nLogLevel warn\nUser nobody\nGroup nogroup\n"
        "LoadModule mpm_event_module " + modules + "mod_mpm_event.so\n"
        "LoadModule authz_core_module " + modules + "mod_authz_core.so\n"
        "LoadModule authz_host_module " + modules + "mod_authz_host.so\n"
        "LoadModule status_module " + modules + "mod_status.so\n"
        "DocumentRoot " + root + "/docs\n"
        "<Location \"/server-status\">\n  SetHandler server-status\n  Require ip 127.0.0.1\n</Location>\n";
    // The mode 0755 lets the server reach its documents when it runs as the configured user.
    if (mkdir((root + "/docs").c_str(), 0755) != 0 || chmod(root.c_str(), 0755) != 0 ||
        !sporn::test::write_file(root + "/docs/index.html", "hello\n") ||
        !sporn::test::write_file(root + "/httpd.conf", conf)) {
      *why = "cannot write the server's files";
      return false;
    }
    pid_ = fork();
    // The child gets its own process group so stop() can kill the server with all its processes.
    // Its stdout and stderr go to stdio.log, and status 127 means exec failed.
    if (pid_ == 0) {
      setpgid(0, 0);
      int log = open((root + "/stdio.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      execl(APACHE, "apache2", "-f", (root + "/httpd.conf").c_str(), "-DFOREGROUND", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) {
      *why = "fork failed";
      return false;
    }
    // Up to 30 s: Apache starts slowly on a loaded machine.
    for (int i = 0; i < 600; ++i) {
      if (!get("/").empty()) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(50000);
    }
    *why = "the server did not come up: " + sporn::test::slurp(root + "/error.log") +
           sporn::test::slurp(root + "/stdio.log");
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    // SIGTERM first, then up to 200 × 50 ms for it to exit. SIGKILL then goes to the whole group,
    // so no worker outlives the test, and the final waitpid reaps the server if it is gone.
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, WNOHANG);
    pid_ = -1;
  }

  uint16_t port() const { return port_; }

  // The whole answer to an HTTP/1.0 request for `path`, or "" without a connection.
  std::string get(const std::string& path) const {
    // HTTP/1.0 makes the server close after its answer, so reading to end of file collects all of
    // it. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and a short send counts as no
    // answer.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port_);
    std::string answer;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::string request = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (fd >= 0) close(fd);
    return answer;
  }

  static constexpr char APACHE[] = "/usr/sbin/apache2";

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }

  static uint16_t free_port() {
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The port
    // is 0 if any step fails.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
    if (fd >= 0) close(fd);
    return port;
  }

  sporn::test::TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

unsigned long accesses_in(const std::string& page) {
  std::size_t at = page.find("Total Accesses: ");
  // 16 is the length of "Total Accesses: ". A page without the line gives 0.
  return at == std::string::npos ? 0 : strtoul(page.c_str() + at + 16, nullptr, 10);
}

TEST(ApacheProbeWithRealServer, ReportsTheServersTotalAccessCount) {
  if (access(RealApache::APACHE, X_OK) != 0) GTEST_SKIP() << "apache2 is not installed";
  RealApache server;
  std::string why;
  ASSERT_TRUE(server.start(&why)) << why;
  // Five plain requests, so the status page must report at least 5.
  for (int i = 0; i < 5; ++i) ASSERT_NE(server.get("/"), "");
  std::string page = server.get("/server-status?auto");
  ASSERT_NE(page.find("Total Accesses: "), std::string::npos) << page;
  unsigned long before = accesses_in(page);
  EXPECT_GE(before, 5u);

  // The probe runs directly rather than in a ProbeWorld, so it reaches the real server. The
  // expected values assume each earlier status request adds one to the count a later one sees: the
  // first run sees before + 1, and the doubled run sees 2 × (before + 2).
  RunResult r = sporn::test::run({built("lumo-apache"), "-p", std::to_string(server.port()), "127.0.0.1"});
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out << r.err;
  EXPECT_EQ(lines[0], "0");
  EXPECT_EQ(lines[1], std::to_string(before + 1));
  EXPECT_EQ(r.status, 0);

  RunResult doubled = sporn::test::run(
      {built("lumo-apache"), "-m", "2", "-p", std::to_string(server.port()), "127.0.0.1"});
  ASSERT_EQ(lines_of(doubled.out).size(), 4u) << doubled.out << doubled.err;
  EXPECT_EQ(lines_of(doubled.out)[1], std::to_string(2 * (before + 2)));
}

}  // namespace
}  // namespace probe_test
