// The readers of one /proc/net/dev line and of a status-page answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "netdev_line.h"
#include "status_answer.h"

namespace {

// The last two fields are the counters expected after the call; each call starts from 7 and 8, so
// an untouched counter shows as 7 or 8.
struct LineCase {
  const char* line;
  const char* name;
  bool matches;
  unsigned long long received, transmitted;  // from counters that start at 7 and 8
};

TEST(NetdevLine, MatchesTheWholeNameBeforeTheColon) {
  // After the leading blanks, the text before the colon must equal the name exactly, so prefixes,
  // longer names and a blank before the colon all fail. Only a matching line changes the counters:
  // the first field goes to received and the ninth to transmitted. "x" in the first field keeps
  // both old values even though a ninth field follows, and "9:" still reads as 9.
  const LineCase cases[] = {
      // name and blanks
      {"  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", "eth0", true, 1, 9},
      {"eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", "eth0", true, 1, 9},
      {"  eth10: 1 2 3 4 5 6 7 8 9\n", "eth1", false, 7, 8},
      {"  eth1: 1 2 3 4 5 6 7 8 9\n", "eth10", false, 7, 8},
      {"  eth1 : 1 2 3 4 5 6 7 8 9\n", "eth1", false, 7, 8},
      {"  vlan0.5: 1 2 3 4 5 6 7 8 9\n", "vlan0.5", true, 1, 9},
      // lines without a colon, or an empty name
      {" face |bytes    packets errs drop fifo frame\n", "face", false, 7, 8},
      {"   : 1 2 3 4 5 6 7 8 9\n", "", true, 1, 9},
      {"", "eth0", false, 7, 8},
      {"eth0", "eth0", false, 7, 8},
      // short or broken counters
      {"eth0:", "eth0", true, 7, 8},
      {"eth0: 5\n", "eth0", true, 5, 8},
      {"eth0: x 2 3 4 5 6 7 8 9\n", "eth0", true, 7, 8},
      {"eth0: 5 2 3 4 5 6 7 8 18446744073709551615\n", "eth0", true, 5, 18446744073709551615ull},
      {"eth0: 5 2 3 4 5 6 7 8 9: 1 2\n", "eth0", true, 5, 9},
  };
  for (const auto& c : cases) {
    netdev_counters counters{7, 8};
    EXPECT_EQ(netdev_read_line(c.line, c.name, &counters), c.matches) << c.line << " / " << c.name;
    EXPECT_EQ(counters.received, c.received) << c.line;
    EXPECT_EQ(counters.transmitted, c.transmitted) << c.line;
  }
}

status_answer answer_of(const std::string& text) {
  status_answer answer;
  // The answer is cleared before the append, and every text used here must fit.
  answer_clear(&answer);
  EXPECT_TRUE(answer_append(&answer, text.data(), text.size()));
  return answer;
}

TEST(StatusAnswer, CountIsReadLikeStrtoulOnA32BitMachine) {
  struct Case {
    const char* text;
    uint32_t count;
  } cases[] = {
      {"Total Accesses: 321\nTotal kBytes: 9\n", 321},
      {"Total Accesses: 010", 8},
      {"Total Accesses: 0x1F", 31},
      {"Total Accesses: 09", 0},
      {"Total Accesses:  \t 12", 12},
      {"Total Accesses: -1", 4294967295u},
      {"Total Accesses: -5", 4294967291u},
      {"Total Accesses: 4294967295", 4294967295u},
      {"Total Accesses: 4294967296", 4294967295u},
      {"Total Accesses: 999999999999999999999999", 4294967295u},
      {"Total Accesses: many", 0},
      {"Total Accesses: - 5", 0},
      {"Total Accesses: ", 0},
      {"", 0},
  };
  // The count is read the way strtoul reads it with base 0 and a 32-bit unsigned long: "010" is
  // octal 8, "0x1F" is 31, and "09" stops after the 0. -5 wraps to 4294967296 - 5 = 4294967291,
  // while values past the range stay at 4294967295.
  for (const auto& c : cases) EXPECT_EQ(answer_access_count(answer_of(c.text)), c.count) << c.text;
}

TEST(StatusAnswer, HoldsChunksOnlyWhileOneByteStaysFree) {
  status_answer answer;
  answer_clear(&answer);
  std::string chunk(ANSWER_CHUNK_SIZE, 'a');
  int taken = 0;
  while (answer_append(&answer, chunk.data(), chunk.size())) ++taken;
  EXPECT_EQ(taken, 7);
  EXPECT_EQ(answer.held, 7 * ANSWER_CHUNK_SIZE);
  // Filling up to one byte short of the size is still allowed; after that even a single byte is
  // refused, and the last byte stays NUL.
  EXPECT_TRUE(answer_append(&answer, chunk.data(), ANSWER_BUFFER_SIZE - answer.held - 1));
  EXPECT_EQ(answer.held, ANSWER_BUFFER_SIZE - 1);
  EXPECT_FALSE(answer_append(&answer, "x", 1));
  EXPECT_EQ(answer.text[ANSWER_BUFFER_SIZE - 1], '\0');
}

TEST(StatusAnswer, CountAtTheVeryEndOfAFullBufferStops) {
  // 18 is the length of "Total Accesses: 42", so the number ends at the last usable byte and the
  // parser has to stop at the terminating NUL.
  std::string text(ANSWER_BUFFER_SIZE - 1 - 18, '.');
  text += "Total Accesses: 42";
  EXPECT_EQ(answer_access_count(answer_of(text)), 42u);
}

TEST(StatusAnswer, RequestEndsInCarriageReturnNewlineAndIsCut) {
  status_answer answer;
  // "GET /server-status?auto\r\n" has 25 characters, and a terminator follows them; for the
  // 4000-character page the result is the stored, cut length, not the length it would have had.
  EXPECT_EQ(answer_format_request(&answer, "server-status"), 25u);
  EXPECT_EQ(std::string(answer.text, 26), std::string("GET /server-status?auto\r\n\0", 26));
  std::string page(4000, 'p');
  EXPECT_EQ(answer_format_request(&answer, page.c_str()), ANSWER_BUFFER_SIZE - 1);
  EXPECT_EQ(strlen(answer.text), ANSWER_BUFFER_SIZE - 1);
}

}  // namespace
