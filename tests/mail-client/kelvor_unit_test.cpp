// kelvor's modules from inside: the log buffer, the bounded copy, the status
// reading, the spool copy and the mask.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "closers.h"
#include "harness.h"
#include "kelvor/command_line.h"
#include "kelvor/daemon.h"
#include "kelvor/log.h"
#include "kelvor/spool.h"

namespace {

// The format attribute lets the compiler check the arguments against fmt. The wrapper turns the
// variadic call into the va_list that format_message takes.
Text format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
Text format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Text text = format_message(fmt, args);
  va_end(args);
  return text;
}

// This does the same for client_vlog_masked, so the tests can call it with printf-style arguments.
void log_masked(int mask, int type, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void log_masked(int mask, int type, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  client_vlog_masked(mask, type, fmt, args);
  va_end(args);
}

TEST(FormatMessage, ShortTextsAreKeptWhole) {
  // Every length up to 149 must come back unchanged. 149 is the longest text left whole, and 136
  // and 148 sit at the cut used for longer texts.
  for (size_t length : {0, 1, 135, 136, 148, 149}) {
    std::string text(length, 'a');
    Text got = format("%s", text.c_str());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got.get(), text) << length;
  }
}

// From 150 characters on, the first 136 are kept and the 12 characters of " (truncated)" are
// added. For example, 150 becomes 136 + 12 = 148, the same as 100000.
TEST(FormatMessage, TextsOf150OrMoreAreCutAt136AndMarked) {
  for (size_t length : {150, 151, 152, 1000, 100000}) {
    std::string text;
    // Changing letters make a cut at the wrong offset visible, which a run of one letter would
    // hide.
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
    Text got = format("%s", text.c_str());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got.get(), text.substr(0, 136) + " (truncated)") << length;
    EXPECT_EQ(strlen(got.get()), 148u);
  }
}

// Whatever an argument holds, an entry is one line, and an escape in it can
// only have come from kelvor.
TEST(FormatMessage, BytesOutsidePrintableAsciiAreWrittenInOctal) {
  // A newline becomes \012, and other control or high bytes become three-digit octal. A backslash
  // becomes \134, so a literal "\012" in an argument cannot pass for an escape.
  const struct {
    bool own_newline;  // the format ends in a newline
    const char* argument;
    const char* logged;
  } cases[] = {
      {false, "1\n2", "text 1\\0122"},
      {false, "\r\t\x7f\x80\xff", "text \\015\\011\\177\\200\\377"},
      {false, "a\\012b", "text a\\134012b"},
      {false, "printable ~!\"#'", "text printable ~!\"#'"},
      // the format's own final newline stays, one from an argument does not
      {true, "x\n", "Can't exec LDA 'x\\012'\n"},
      {false, "x\n", "text x\\012"},
  };
  for (const auto& c : cases) {
    // The two formats differ only in whether the format itself ends in a newline.
    Text got = c.own_newline ? format("Can't exec LDA '%s'\n", c.argument) : format("text %s", c.argument);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got.get(), c.logged) << testing::PrintToString(c.argument);
  }
}

// Each newline is escaped to four characters. 37 give 148, which is under 150 and kept. 38 give
// 152, which is cut.
TEST(FormatMessage, EscapesCountTowardsTheCutAndAreNeverSplit) {
  // 37 newlines take 148 characters: whole. One more is 152: cut.
  Text whole = format("%s", std::string(37, '\n').c_str());
  std::string escaped;
  for (int i = 0; i < 37; ++i) escaped += "\\012";
  EXPECT_EQ(whole.get(), escaped);
  Text cut = format("%s", std::string(38, '\n').c_str());
  // 136 characters hold 34 whole escapes.
  EXPECT_EQ(cut.get(), escaped.substr(0, 34 * 4) + " (truncated)");
  // With "ab" in front, 2 + 33 × 4 = 134 characters fit in 136. A 34th escape would reach 138, so
  // it is dropped whole rather than split.
  Text shifted = format("ab%s", std::string(40, '\n').c_str());
  EXPECT_EQ(shifted.get(), "ab" + escaped.substr(0, 33 * 4) + " (truncated)");
}

// A combination of types, zero, or an unknown value all fall back to LOG_INFO.
TEST(LogPriority, TypesMapToSyslogPriorities) {
  EXPECT_EQ(log_priority(MSG_INFO), LOG_INFO);
  EXPECT_EQ(log_priority(MSG_WARN), LOG_WARNING);
  EXPECT_EQ(log_priority(MSG_ERR), LOG_ERR);
  EXPECT_EQ(log_priority(MSG_WARN | MSG_ERR), LOG_INFO);
  EXPECT_EQ(log_priority(0), LOG_INFO);
  EXPECT_EQ(log_priority(8), LOG_INFO);
}

TEST(ClientLog, MaskDecidesWhatReachesTheLog) {
  sporn::test::Sandbox sb;
  SPORN_ENTER_SANDBOX(sb);
  // A private /dev lets this test listen on /dev/log without touching the system's log socket.
  ASSERT_TRUE(sb.private_dev());
  sporn::test::LogReceiver log;
  ASSERT_TRUE(log.listen("/dev/log"));
  open_client_log();
  // Mask 4 passes only the error. Mask 7 passes all three types and the combination. Mask 1 drops
  // the error. That makes four entries in order.
  log_masked(4, MSG_INFO, "size=%d", 12);
  log_masked(4, MSG_WARN, "Sender too long (%d)", 9000);
  log_masked(4, MSG_ERR, "failed to connect(): %s", "x");
  log_masked(7, MSG_INFO, "connect()");
  log_masked(7, MSG_WARN, "Recipient too long (%d)", 9000);
  log_masked(7, MSG_ERR | MSG_WARN, "both");
  log_masked(1, MSG_ERR, "masked error");
  auto entries = log.drain();
  closelog();
  ASSERT_EQ(entries.size(), 4u) << sporn::test::describe(entries);
  const struct {
    const char* text;
    int severity;
  } expected[] = {{"failed to connect(): x", LOG_ERR},
                  {"connect()", LOG_INFO},
                  {"Recipient too long (9000)", LOG_WARNING},
                  {"both", LOG_INFO}};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].text, expected[i].text);
    EXPECT_EQ(entries[i].severity, expected[i].severity) << entries[i].raw;
    // The receiver reports the facility as a number, and LOG_MAIL >> 3 is that number for the mail
    // facility.
    EXPECT_EQ(entries[i].facility, LOG_MAIL >> 3);
    EXPECT_EQ(entries[i].tag, "kelvor(client)");
    EXPECT_EQ(entries[i].pid, getpid());
  }
}

TEST(BoundedStrcpy, CopiesWholeTextsThatFit) {
  char dst[8];
  memset(dst, '#', sizeof dst);
  // The result is the length of the source. Seven characters and the NUL fill all eight bytes.
  EXPECT_EQ(bounded_strcpy(dst, "abcdefg", sizeof dst), 7u);
  EXPECT_STREQ(dst, "abcdefg");
  EXPECT_EQ(bounded_strcpy(dst, "", sizeof dst), 0u);
  EXPECT_STREQ(dst, "");
}

TEST(BoundedStrcpy, CutsLongTextsAndAlwaysTerminates) {
  char dst[8];
  memset(dst, '#', sizeof dst);
  // "abcdefgh" needs nine bytes, so seven are copied and 8 is returned. A result of size or more
  // tells the caller the text was cut.
  EXPECT_EQ(bounded_strcpy(dst, "abcdefgh", sizeof dst), 8u);
  EXPECT_STREQ(dst, "abcdefg");
  EXPECT_EQ(bounded_strcpy(dst, "a much longer text", 4), 18u);
  EXPECT_STREQ(dst, "a m");
  EXPECT_EQ(bounded_strcpy(dst, "xyz", 1), 3u);
  EXPECT_STREQ(dst, "");
}

TEST(BoundedStrcpy, SizeZeroWritesNothing) {
  char dst[4] = {'#', '#', '#', '#'};
  // With size 0 not even a NUL is written, and all four bytes stay as they were.
  EXPECT_EQ(bounded_strcpy(dst, "abc", 0), 3u);
  EXPECT_EQ(std::string(dst, 4), "####");
}

// The status is passed as a pointer and a length, so NUL bytes count as part of it. Every rejected
// text yields 75.
TEST(StatusResultCode, OnlyAWholeNumberFrom0To255IsAStatus) {
  const struct {
    std::string status;
    int code;
  } cases[] = {
      // the number alone, blanks around it allowed
      {"0", 0},       {"75", 75},    {"99", 99},     {"  7", 7},    {"\n\t 3", 3},  {"127", 127},
      {"128", 128},   {"255", 255},  {"007", 7},     {" 0\n", 0},   {"1\r\n", 1},   {"000255", 255},
      {"0\r\n", 0},    {"\t255 ", 255}, {"\n99", 99},
      // empty: the daemon said nothing
      {"", 75},
      // no digits, a sign, trailing garbage, out of range
      {"abc", 75},    {" ", 75},     {"\n", 75},     {"ERROR", 75}, {"-1", 75},    {"-0", 75},
      {"+5", 75},     {"- 5", 75},   {"12ab", 75},   {"0abc", 75},  {"1 2", 75},   {"0x1", 75},
      {"256", 75},    {"355", 75},   {"999999", 75}, {"2550", 75},  {"1\x7f", 75},
      {" 12x", 75},   {"12 3", 75},  {"0x10", 75},
      // a NUL anywhere is a byte like any other, never the end of the status
      {std::string("\0", 1), 75},    {std::string("7\0x", 3), 75},  {std::string("0\0", 2), 75},
      {std::string("\0" "0", 2), 75}, {std::string("99\n\0", 4), 75},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_result_code(c.status.data(), c.status.size()), c.code) << testing::PrintToString(c.status);
}

// What split_command_line makes of `words` (argv[0] first), as one line:
// "from SENDER", " to RECIPIENT" each, " --" and the agent's words when the
// marker was given; "refused" when it refuses the command line.
std::string split(std::vector<std::string> words) {
  // The argv is built as main would receive it: pointers into the copied words, ending in nullptr.
  // `words` outlives the call, so the pointers stay valid.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  CommandLine line;
  // argc counts argv[0], matching how a real program is started.
  if (!split_command_line(static_cast<int>(words.size()), argv.data(), &line)) return "refused";
  std::string got = "from " + std::string(line.sender);
  for (int i = 0; i < line.recipient_count; ++i) got += " to " + std::string(line.recipients[i]);
  // Without a "--" marker, agent stays null and the line ends after the recipients. With the
  // marker, agent is a nullptr-terminated list that may be empty.
  if (line.agent == nullptr) return got;
  got += " --";
  for (char* const* word = line.agent; *word != nullptr; ++word) got += " " + std::string(*word);
  return got;
}

TEST(SplitCommandLine, SenderRecipientsAndAgentComeApartAtTheFirstMarker) {
  const struct {
    std::vector<std::string> words;
    const char* split;
  } cases[] = {
      {{"kelvor", "s", "r"}, "from s to r"},
      {{"kelvor", "s", "r1", "r2", "r3"}, "from s to r1 to r2 to r3"},
      {{"kelvor", "s", "r1", "r2", "--", "/bin/true", "r3"}, "from s to r1 to r2 -- /bin/true r3"},
      {{"kelvor", "s", "--", "/bin/true"}, "from s -- /bin/true"},
      {{"kelvor", "s", "r", "--"}, "from s to r --"},
      {{"kelvor", "s", "r1", "---", "-", "--", "/bin/true", "--", "r4"}, "from s to r1 to --- to - -- /bin/true -- r4"},
      // the sender is always the first argument, whatever it says
      {{"kelvor", "--", "r"}, "from -- to r"},
      // a sender and one more argument at least
      {{"kelvor", "s"}, "refused"},
      {{"kelvor"}, "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.words), c.split) << testing::PrintToString(c.words);
}

using sporn::test::File;
using sporn::test::UniqueFd;

// Holds everything copy_message reports: its result, the byte count, the kind of failure and the
// errno value.
struct CopyOutcome {
  bool copied = false;
  long long counted = 0;
  CopyFailure failure;
  int error = 0;
};

// Runs copy_message from a fresh count, its failure preset to `preset` so that
// a result it forgets to set shows.
CopyOutcome copy_through(FILE* in, int out, CopyFailure preset) {
  // copy_message works through the caller's buffer of COPY_BUFFER_SIZE bytes.
  char buffer[COPY_BUFFER_SIZE];
  CopyOutcome o{.failure = preset};
  o.copied = copy_message(in, out, buffer, &o.counted, &o.failure, &o.error);
  return o;
}

TEST(CopyMessage, CopiesEveryByteAndCountsThem) {
  sporn::test::TempDir dir;
  for (size_t size : {0, 1, 8191, 8192, 8193, 3 * 8192 + 5}) {
    std::string message;
    // i * 31 + 7 cycles through all byte values, NUL included.
    for (size_t i = 0; i < size; ++i) message += static_cast<char>(i * 31 + 7);
    ASSERT_TRUE(sporn::test::write_file(dir / "in", message));
    File in(fopen((dir / "in").c_str(), "r"));
    UniqueFd out(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(in && out);
    // The failure is preset to READ, so a successful copy must reset it to NONE.
    CopyOutcome o = copy_through(in.get(), out.get(), CopyFailure::READ);
    EXPECT_TRUE(o.copied);
    EXPECT_EQ(o.failure, CopyFailure::NONE);
    EXPECT_EQ(o.counted, static_cast<long long>(size));
    // `out` is closed before the file is read back.
    out.reset();
    EXPECT_TRUE(sporn::test::slurp(dir / "out") == message) << size;
  }
}

TEST(CopyMessage, WriteErrorIsReported) {
  sporn::test::TempDir dir;
  ASSERT_TRUE(sporn::test::write_file(dir / "in", std::string(20000, 'm')));
  File in(fopen((dir / "in").c_str(), "r"));
  // Every write to /dev/full fails with ENOSPC.
  UniqueFd out(open("/dev/full", O_WRONLY));
  ASSERT_TRUE(in && out);
  CopyOutcome o = copy_through(in.get(), out.get(), CopyFailure::NONE);
  EXPECT_FALSE(o.copied);
  EXPECT_EQ(o.failure, CopyFailure::WRITE);
  EXPECT_EQ(o.error, ENOSPC);
}

TEST(CopyMessage, ReadErrorIsReported) {
  sporn::test::TempDir dir;
  // On Linux, fopen of a directory for reading succeeds, and the first read fails with EISDIR
  // before any byte is counted.
  File in(fopen(dir.path().c_str(), "r"));
  UniqueFd out(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  ASSERT_TRUE(in && out);
  CopyOutcome o = copy_through(in.get(), out.get(), CopyFailure::NONE);
  EXPECT_FALSE(o.copied);
  EXPECT_EQ(o.failure, CopyFailure::READ);
  EXPECT_EQ(o.error, EISDIR);
  EXPECT_EQ(o.counted, 0);
}

}  // namespace
