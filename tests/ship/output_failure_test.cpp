// Every program that writes on standard output notices when the output can't
// be written: with standard output on a full device it writes "stdout: " and
// the system's reason on standard error, and nothing else, and ends with status 1.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "filter_sandbox.h"
#include "harness.h"
#include "scripted_peer.h"

namespace {

using sporn::test::built;
using sporn::test::run;
using sporn::test::RunOptions;
using sporn::test::RunResult;

// Every write to /dev/full fails with ENOSPC, so standard output can never be written.
constexpr char FULL_DEVICE[] = "/dev/full";

// The exact and only standard error text expected: "stdout: " followed by ENOSPC's system text.
std::string full_device_message() { return std::string("stdout: ") + strerror(ENOSPC) + "\n"; }

// exited false means a signal ended the run, so the signal number is shown; the status and the
// whole error text must both match.
void expect_output_failure(const RunResult& r, const std::string& what) {
  EXPECT_TRUE(r.exited) << what << " signal " << r.signal;
  EXPECT_EQ(r.status, 1) << what << ": " << r.err;
  EXPECT_EQ(r.err, full_device_message()) << what;
}

// Standard output goes to the full device; standard input gets `input`, which is empty by default.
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
      {{"pathfold"}, "rel\n"},
  };
  // The failure label is the program name plus its first argument, e.g. "lumo-load -m", so
  // same-program cases can be told apart.
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.argv;
    argv[0] = built(argv[0]);
    expect_output_failure(run(argv, onto_full_device(c.input)), c.argv[0] + (c.argv.size() > 1 ? " " + c.argv[1] : ""));
  }
}

// Lists far longer than a stream's buffer: the first failed write ends the run.
TEST(FullOutput, LongListsStopAtTheFirstFailedWrite) {
  // 20000 lines of about 20 bytes each is some 400 KB, far more than a stream buffer holds, so
  // writes fail during the loop and not only at the final flush.
  std::string strays, missing;
  for (int i = 0; i < 20000; ++i) {
    strays += "/stray/file" + std::to_string(i) + "\n";
    missing += "/nonexistent/" + std::to_string(i) + "\n";
  }
  expect_output_failure(run({built("patprune")}, onto_full_device(strays)), "patprune");
  expect_output_failure(run({built("pathfold")}, onto_full_device(missing)), "pathfold");
}

TEST(FullOutput, ApacheProbeReportEndsWithTheMessageAndStatusOne) {
  sporn::test::ScriptedPeer server;
  std::string why;
  ASSERT_TRUE(server.listen_tcp(0, &why)) << why;
  ASSERT_TRUE(server.serve([](int fd) {
    char request[256];
    if (read(fd, request, sizeof request) > 0 && !sporn::test::send_all(fd, "Total Accesses: 321\nTotal kBytes: 9\n"))
      ADD_FAILURE() << "answer not sent";
  }));
  expect_output_failure(
      run({built("lumo-apache"), "-p", std::to_string(server.port()), "127.0.0.1"}, onto_full_device()),
      "lumo-apache");
}

using FullOutputOfPatwhich = FilterSandboxTest;

// One pattern file in the filter directory covers the path, so patwhich has a match to print.
TEST_F(FullOutputOfPatwhich, MatchesEndWithTheMessageAndStatusOne) {
  ASSERT_EQ(mkdir(filter_dir().c_str(), 0755), 0) << strerror(errno);
  ASSERT_TRUE(sporn::test::write_file(filter_dir() + "/docs", "/usr/share/doc/**\n"));
  expect_output_failure(run({built("patwhich"), "/usr/share/doc/x/README"}, onto_full_device()), "patwhich");
}

}  // namespace
