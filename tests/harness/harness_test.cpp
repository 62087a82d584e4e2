/*
 * Checks the harness on its own: run() capturing both streams, the exit status, a killing signal
 * and an exact environment; built programs started through the emulator and system programs
 * started directly; decoding of a syslog line; and a sandbox whose tmpfs, private /dev and
 * /dev/log receiver are seen by child programs and by the test's own syslog calls.
 */
#include <gtest/gtest.h>
#include <syslog.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "harness.h"

using namespace sporn::test;

TEST(Harness, RunCapturesStreamsAndStatus) {
  // cat copies the input "hello" with no newline added, so out is exactly those five bytes.
  RunResult r = run({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, {.input = "hello"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Harness, RunPassesExactlyTheGivenEnvironment) {
  RunResult r = run({"/usr/bin/env"}, {.env = {"A=1", "B=two"}});
  EXPECT_EQ(r.out, "A=1\nB=two\n");
}

TEST(Harness, RunReportsSignals) {
  // The shell kills itself with SIGKILL, so there is no exit status, only signal 9.
  RunResult r = run({"/bin/sh", "-c", "kill -9 $$"});
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, 9);
}

// In the emulated way the kernel runs the emulator for a built program; natively
// it runs the program itself.
TEST(Harness, RunStartsBuiltProgramsThroughTheEmulatorOnly) {
  std::string program = built("harness_kernel_exe");
  // The kernel runs the program itself when natively built, and emulator()[0] otherwise.
  std::string expected = emulator().empty() ? program : emulator()[0];
  char real[PATH_MAX];
  // realpath gives the canonical form that the /proc exe link prints.
  ASSERT_NE(realpath(expected.c_str(), real), nullptr) << expected;
  RunResult r = run({program});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(real) + "\n");
  EXPECT_EQ(command({"/bin/sh", "-c", "true"}), (std::vector<std::string>{"/bin/sh", "-c", "true"}))
      << "system programs start directly";
}

TEST(Harness, ParseLogEntry) {
  LogEntry e;
  // PRI 19 is facility 2 times 8 plus severity 3, and the text keeps its own ": ".
  ASSERT_TRUE(parse_log_entry("<19>Dec  8 16:00:00 kelvor(client)[123]: a: b", &e));
  EXPECT_EQ(e.facility, 2);
  EXPECT_EQ(e.severity, 3);
  EXPECT_EQ(e.tag, "kelvor(client)");
  EXPECT_EQ(e.pid, 123);
  EXPECT_EQ(e.text, "a: b");
  EXPECT_FALSE(parse_log_entry("no priority", &e));
}

TEST(Harness, SandboxBindsFilesAndReceivesTheLog) {
  Sandbox sb;
  SPORN_ENTER_SANDBOX(sb);
  ASSERT_TRUE(sb.tmpfs("/mnt"));
  ASSERT_TRUE(write_file("/mnt/x", "inside"));
  EXPECT_EQ(run({"/bin/cat", "/mnt/x"}).out, "inside");
  ASSERT_TRUE(sb.private_dev());
  LogReceiver log;
  ASSERT_TRUE(log.listen("/dev/log"));
  openlog("harness-test", LOG_PID, LOG_MAIL);
  // Passing the text through "%s" keeps its percent sign literal.
  syslog(LOG_ERR, "%s", "50% done");
  closelog();
  auto entries = log.drain();
  ASSERT_EQ(entries.size(), 1u) << describe(entries);
  EXPECT_EQ(entries[0].facility, LOG_MAIL >> 3);
  EXPECT_EQ(entries[0].severity, LOG_ERR);
  EXPECT_EQ(entries[0].tag, "harness-test");
  EXPECT_EQ(entries[0].pid, getpid());
  EXPECT_EQ(entries[0].text, "50% done");
}
