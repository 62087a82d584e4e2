// Every program that writes on standard output notices when the output can't
// be written: with standard output on a full device it reports "stdout: " and
// the system's reason on standard error and ends with status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "filter_sandbox.h"
#include "harness.h"

namespace {

using sporn::test::built;
using sporn::test::run;
using sporn::test::RunOptions;
using sporn::test::RunResult;

constexpr char FULL_DEVICE[] = "/dev/full";

std::string full_device_message() { return std::string("stdout: ") + strerror(ENOSPC) + "\n"; }

void expect_output_failure(const RunResult& r, const std::string& what) {
  EXPECT_TRUE(r.exited) << what << " signal " << r.signal;
  EXPECT_EQ(r.status, 1) << what << ": " << r.err;
  const std::string message = full_device_message();
  EXPECT_TRUE(r.err.size() >= message.size() && r.err.compare(r.err.size() - message.size(), message.size(), message) == 0)
      << what << " wrote: " << r.err;
}

RunOptions onto_full_device(const std::string& input = "") {
  RunOptions options;
  options.output_path = FULL_DEVICE;
  options.input = input;
  return options;
}

struct Case {
  std::vector<std::string> argv;
  std::string input;
};

TEST(FullOutput, EveryReportAndListEndsWithTheMessageAndStatusOne) {
  const Case cases[] = {
      {{"lumo-load"}, ""},
      {{"lumo-load", "-m", "100"}, ""},
      {{"lumo-netdev"}, ""},
      {{"lumo-netdev", "lo"}, ""},
      {{"lumo-sensors", "dummy", "x"}, ""},
      {{"lumo-sensors", "dummy", "x", "dummy", "y"}, ""},
      {{"patprune"}, "/a\n/b\n"},
      {{"pathfold"}, "/\nrelative\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.argv;
    argv[0] = built(argv[0]);
    expect_output_failure(run(argv, onto_full_device(c.input)), c.argv[0] + (c.argv.size() > 1 ? " " + c.argv[1] : ""));
  }
}

TEST(FullOutput, PatpruneStopsAtTheFirstFailedWriteOfALongList) {
  std::string list;
  for (int i = 0; i < 20000; ++i) list += "/stray/file" + std::to_string(i) + "\n";
  expect_output_failure(run({built("patprune")}, onto_full_device(list)), "patprune");
}

// A status page served once on a loopback port of the test's own choosing.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd_, 1) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAnswerServer() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  OneAnswerServer(const OneAnswerServer&) = delete;
  OneAnswerServer& operator=(const OneAnswerServer&) = delete;
  int port() const { return port_; }

 private:
  void serve() {
    int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    char request[256];
    if (read(client, request, sizeof request) > 0 &&
        write(client, answer_.data(), answer_.size()) != static_cast<ssize_t>(answer_.size()))
      ADD_FAILURE() << "answer not sent";
    close(client);
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(FullOutput, ApacheProbeReportEndsWithTheMessageAndStatusOne) {
  OneAnswerServer server("Total Accesses: 321\nTotal kBytes: 9\n");
  ASSERT_NE(server.port(), 0) << strerror(errno);
  expect_output_failure(
      run({built("lumo-apache"), "-p", std::to_string(server.port()), "127.0.0.1"}, onto_full_device()),
      "lumo-apache");
}

TEST(FullOutput, PatwhichMatchesEndWithTheMessageAndStatusOne) {
  sporn::test::Sandbox sandbox;
  SPORN_ENTER_SANDBOX(sandbox);
  private_filter_parent parent;
  std::string why;
  ASSERT_TRUE(parent.set_up(&sandbox, &why)) << why;
  ASSERT_EQ(mkdir(filter_dir().c_str(), 0755), 0) << strerror(errno);
  ASSERT_TRUE(sporn::test::write_file(filter_dir() + "/docs", "/usr/share/doc/**\n"));
  expect_output_failure(run({built("patwhich"), "/usr/share/doc/x/README"}, onto_full_device()), "patwhich");
}

}  // namespace
