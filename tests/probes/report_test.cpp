// The uptime line's grammar, built from given pieces.
#include "report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The default loads are those of the reference line, and the returned length has to match strlen
// of what was written.
std::string line_for(int hour, int minute, double uptime, int users, double one = 0.42, double five = 0.31,
                     double fifteen = 0.25) {
  char line[PROBE_LINE_SIZE];
  std::size_t length = probe_format_uptime_line(line, hour, minute, uptime, users, one, five, fifteen);
  EXPECT_EQ(length, strlen(line));
  return line;
}

// The clock always takes the first ten characters, blanks included.
std::string clock_of(int hour, int minute) { return line_for(hour, minute, 0, 0).substr(0, 10); }

std::string uptime_of(double seconds) {
  std::string line = line_for(0, 0, seconds, 0);
  // With no users the users field starts with " 0 users", so the text between the clock and it is
  // the uptime part alone.
  std::size_t users = line.find(" 0 users");
  return line.substr(10, users - 10);
}

std::string users_of(int users) {
  std::string line = line_for(0, 0, 0, users);
  // The 20-character prefix is fixed because the hour and uptime are both zero; what follows up to
  // " load" is the users field.
  std::size_t start = strlen(" 12:00am  up 0 min, ");
  return line.substr(start, line.find(" load") - start);
}

TEST(UptimeLine, ClockIsTwelveHourDialWithBlankPaddedHour) {
  struct Case {
    int hour, minute;
    const char* expected;
  } cases[] = {
      {0, 5, " 12:05am  "},  {12, 0, " 12:00pm  "}, {13, 7, "  1:07pm  "},
      {11, 59, " 11:59am  "}, {23, 0, " 11:00pm  "}, {1, 0, "  1:00am  "},
  };
  // Hour 0 reads as 12am and hour 12 as 12pm, and one-digit hours are padded with a blank to two
  // columns.
  for (const auto& c : cases) EXPECT_EQ(clock_of(c.hour, c.minute), c.expected) << c.hour << ":" << c.minute;
}

TEST(UptimeLine, UptimeInDaysHoursAndMinutes) {
  struct Case {
    double seconds;
    const char* expected;
  } cases[] = {
      {0, "up 0 min, "},
      {59.9, "up 0 min, "},
      {3599, "up 59 min, "},
      {3600, "up  1:00, "},
      {36000 + 60 * 5, "up 10:05, "},
      {86400, "up 1 day, 0 min, "},
      {86400 + 3600 + 60 + 1, "up 1 day,  1:01, "},
      {86400 + 59 * 60, "up 1 day, 59 min, "},
      {2 * 86400 + 7 * 3600 + 33 * 60 + 20.55, "up 2 days,  7:33, "},
      {400 * 86400.0, "up 400 days, 0 min, "},
  };
  // Fractions of a second are dropped, so 59.9 gives 0 min. Under an hour the line shows minutes,
  // from one hour it shows H:MM with the hour padded to two columns, and days come first with
  // "day" singular only for one. A whole day with no minutes ends in "0 min".
  for (const auto& c : cases) EXPECT_EQ(uptime_of(c.seconds), c.expected) << c.seconds;
}

TEST(UptimeLine, UptimeOutsideIntRangeIsClamped) {
  EXPECT_EQ(uptime_of(-5), "up 0 min, ");
  // Negative values and NaN count as zero. 2147483647 seconds is 24855 days with 11647 seconds
  // over, which is 3 hours and 14 minutes.
  EXPECT_EQ(uptime_of(__builtin_nan("")), "up 0 min, ");
  // INT_MAX seconds: 24855 days, 3:14.
  EXPECT_EQ(uptime_of(1e300), "up 24855 days,  3:14, ");
}

TEST(UptimeLine, UserCountWithSingularOnlyForOne) {
  EXPECT_EQ(users_of(0), " 0 users, ");
  EXPECT_EQ(users_of(1), " 1 user, ");
  EXPECT_EQ(users_of(2), " 2 users, ");
  // The count is right-aligned in two columns and grows wider when it needs to, as 123 does.
  EXPECT_EQ(users_of(12), "12 users, ");
  EXPECT_EQ(users_of(123), "123 users, ");
}

TEST(UptimeLine, WholeLineOfTheReferenceExample) {
  std::string line = line_for(14, 7, 2 * 86400 + 7 * 3600 + 33 * 60 + 20.55, 3, 0.42, 0.31, 0.25);
  EXPECT_EQ(line, "  2:07pm  up 2 days,  7:33,  3 users,  load average: 0.42, 0.31, 0.25");
  // 69 characters in all, which is the whole line from clock to last load.
  EXPECT_EQ(line.size(), 69u);
}

TEST(UptimeLine, LoadAveragesWithTwoDecimalsRounded) {
  // 1.005 becomes 1.00 because the nearest double to it lies just below 1.005; 12.345678 rounds up
  // to 12.35.
  std::string line = line_for(0, 0, 0, 0, 1.005, 12.345678, 0);
  EXPECT_NE(line.find("load average: 1.00, 12.35, 0.00"), std::string::npos) << line;
}

TEST(UptimeLine, AbsurdPiecesAreCutAtTheBufferEnd) {
  struct {
    char line[PROBE_LINE_SIZE];
    char guard[16];
  } buffer;
  // The guard after the buffer is filled with X first, so any byte written past PROBE_LINE_SIZE
  // shows up in the last check.
  memset(&buffer, 'X', sizeof buffer);
  std::size_t length = probe_format_uptime_line(buffer.line, 0, 0, 1e300, 2000000000, 1e300, 1e300, 1e300);
  EXPECT_EQ(length, PROBE_LINE_SIZE - 1);
  EXPECT_EQ(strnlen(buffer.line, PROBE_LINE_SIZE), PROBE_LINE_SIZE - 1);
  EXPECT_EQ(std::string(buffer.guard, sizeof buffer.guard), std::string(sizeof buffer.guard, 'X'));
  EXPECT_EQ(std::string(buffer.line, 44), " 12:00am  up 24855 days,  3:14, 2000000000 u");
}

TEST(UptimeLine, CutInTheMiddleOfThePiecesStillEndsTheLine) {
  // Users long enough that the load piece starts right before the end.
  char line[PROBE_LINE_SIZE];
  // A ten-digit user count and a 1e100 load push the load value to the end of the buffer, so it is
  // cut partway through its digits and the line is still terminated.
  std::size_t length = probe_format_uptime_line(line, 0, 0, 0, 2000000000, 1e100, 0, 0);
  EXPECT_EQ(length, PROBE_LINE_SIZE - 1);
  EXPECT_EQ(std::string(line).rfind(" 12:00am  up 0 min, 2000000000 users,  load average: 1000000", 0), 0u)
      << line;
}

}  // namespace
