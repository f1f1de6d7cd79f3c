/*
 * Checks date conversion, date and zone text, timer marks and file times against fixed values, so
 * that an error shared by a function and its inverse still shows. Tests that depend on the local
 * zone put a ScopedTimeZone in a block of their own, which ends before the next zone is set. The
 * timer test sleeps for real, and the file test works on a file in a temporary directory.
 */
#include "support/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "support/file.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

DateTime DT(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return DateTime{static_cast<uint16_t>(y),  static_cast<uint16_t>(mo),
                  static_cast<uint16_t>(d),  static_cast<uint16_t>(h),
                  static_cast<uint16_t>(mi), static_cast<uint16_t>(s)};
}

// Sets TZ for the test's duration and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  // Tells a TZ that was unset from one set to an empty text; the destructor removes the first and
  // puts back the second.
  bool had_ = false;
};

TEST(DateTest, JulianDaysRoundTrip) {
  // Fixes the absolute count; the round trips below would also pass if both functions were off by
  // the same number of days.
  EXPECT_EQ(DateG2J(1970, 1, 1), 2440588);
  struct {
    int y, m, d;
  } const dates[] = {{1970, 1, 1},   {2000, 2, 29}, {2100, 3, 1},
                     {1999, 12, 31}, {2024, 1, 7},  {1600, 2, 29}};
  for (const auto& date : dates) {
    int16_t y, m, d;
    DateJ2G(DateG2J(date.y, date.m, date.d), y, m, d);
    EXPECT_EQ(y, date.y);
    EXPECT_EQ(m, date.m);
    EXPECT_EQ(d, date.d) << date.y << "-" << date.m;
  }
  EXPECT_EQ(DateG2J(2000, 3, 1) - DateG2J(2000, 2, 28), 2);  // leap year
  EXPECT_EQ(DateG2J(2100, 3, 1) - DateG2J(2100, 2, 28), 1);  // not leap
}

TEST(DateTest, UnixTimes) {
  EXPECT_EQ(DateDT2Unix(DT(2000, 1, 1)), 946684800);
  EXPECT_EQ(DateDT2Unix(DT(2024, 3, 5, 14, 7, 9)), 1709647629);
  EXPECT_EQ(DateUnix2DT(0), DT(1970, 1, 1));
  EXPECT_EQ(DateUnix2DT(1709647629), DT(2024, 3, 5, 14, 7, 9));
  // The largest 32-bit argument lies past 2038, so this fails if the seconds are handled as
  // signed.
  EXPECT_EQ(DateUnix2DT(4294967295u), DT(2106, 2, 7, 6, 28, 15));
}

TEST(DateTest, PackedDosTimes) {
  const int32_t packed = DateDT2Dos(DT(2024, 3, 5, 14, 7, 9));
  // The year field holds 2024 - 1980 = 44 and the seconds field 9 / 2 = 4, which unpacks to 8.
  EXPECT_EQ(static_cast<uint32_t>(packed), (44u << 25) | (3u << 21) |
                                               (5u << 16) | (14u << 11) |
                                               (7u << 5) | 4u);
  EXPECT_EQ(DateDos2DT(packed), DT(2024, 3, 5, 14, 7, 8));  // even seconds
  EXPECT_EQ(DateDos2Unix(packed), DateDT2Unix(DT(2024, 3, 5, 14, 7, 8)));
  // Years past 2043 set the sign bit and still round-trip.
  EXPECT_EQ(DateDos2DT(DateDT2Dos(DT(2107, 12, 31, 23, 59, 58))),
            DT(2107, 12, 31, 23, 59, 58));
  EXPECT_EQ(DayOfWeek(DateDT2Dos(DT(2024, 1, 7))), 0);  // Sunday
  EXPECT_EQ(DayOfWeek(DateDT2Dos(DT(2000, 1, 1))), 6);  // Saturday
}

TEST(DateTest, FormatDate) {
  struct {
    DateTime dt;
    const char* mask;
    const char* want;
  } const cases[] = {
      {DT(2024, 3, 5, 14, 7, 9), "DDD, DD NNN YYYY HH:II:SS ",
       "Tue, 05 Mar 2024 14:07:09 "},
      {DT(2024, 3, 5, 14, 7, 9), "NNN DD HH:II:SS", "Mar 05 14:07:09"},
      {DT(2024, 3, 5, 0, 30, 0), "hh:II AA", "12:30 am"},
      {DT(2024, 3, 5, 12, 5, 0), "hh:II AA", "12:05 pm"},
      {DT(2024, 3, 5, 13, 0, 0), "hh:II AA", "01:00 pm"},
      {DT(2024, 4, 1, 9, 0, 0), "NNN YY-MM", "Apr 24-04"},
      {DT(2024, 8, 1, 9, 0, 0), "A NNN", "a Aug"},
      {DT(2024, 3, 5, 15, 0, 0), "Alarm", "plarm"},
  };
  // The order of replacement shows here: AA goes before A, and NNN last, so the A of a month name
  // such as Aug is not taken for a token.
  for (const auto& c : cases) EXPECT_EQ(FormatDate(c.dt, c.mask), c.want);
  EXPECT_EQ(FormatDate(DT(2024, 3, 5), std::string(300, 'x')).size(), 255u);
}

TEST(DateTest, TimeZoneText) {
  struct {
    long offset;
    bool plus;
    const char* want;
  } const cases[] = {
      {3600, true, "+0100"},      {0, true, "0000"},
      {-5 * 3600, true, "-0500"}, {-12600, true, "-0330"},
      {3600, false, "0100"},      {19800, true, "+0530"},
      {-12659, true, "-0330"},  // whole minutes, cut towards zero
  };
  for (const auto& c : cases) {
    // -12659 seconds are -210 minutes and 59 seconds; rounding down would give -211 minutes, or
    // -0331.
    EXPECT_EQ(TimeZoneStr(c.offset, c.plus), c.want) << c.offset;
  }
  {
    // POSIX TZ offsets count westwards, so 3:30 here means behind UTC and -1 below means ahead.
    ScopedTimeZone tz("XXX3:30");
    EXPECT_EQ(GetTimeZoneStr(true), "-0330");
  }
  {
    ScopedTimeZone tz("UTC0");
    EXPECT_EQ(GetTimeZoneStr(true), "0000");
    // Local time counted as UTC equals real Unix time only at UTC.
    const int32_t now = CurDateUnix();
    // The two clocks are read one after the other, so a second may turn in between.
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(::time(nullptr)),
                2.0);
  }
  {
    ScopedTimeZone tz("YYY-1");
    EXPECT_EQ(GetTimeZoneStr(false), "0100");
    EXPECT_EQ(UnixToLocalDT(0), DT(1970, 1, 1, 1, 0, 0));
  }
}

TEST(TimerTest, MarksWorkForLongIntervals) {
  EXPECT_TRUE(TimerUp(TimerSet(0)));
  // A mark further ahead than 655 seconds is not reached at once.
  EXPECT_FALSE(TimerUp(TimerSet(70000)));
  EXPECT_FALSE(TimerUp(TimerSet(360000 * 24)));
  // 5 hundredths are 50 ms, which leaves 10 ms to spare in the sleep.
  const int64_t mark = TimerSet(5);
  WaitMS(60);
  EXPECT_TRUE(TimerUp(mark));
}

TEST(FileTimeTest, GetAndSet) {
  testing::TempDir tmp;
  testing::WriteFile(tmp.path() + "f", "x");
  IoFile f(tmp.path() + "f");
  ASSERT_TRUE(IoReset(f, 1, kOpenReadWrite));
  SetUnixFileTime(f, 1234567890);
  EXPECT_EQ(GetUnixFileTime(f), 1234567890);
  // Close keeps the file's name, which the second SetUnixFileTime relies on.
  f.Close();
  EXPECT_EQ(GetUnixFileTime(f), 0);  // not open
  SetUnixFileTime(f, 1000000000);    // by name when closed
  EXPECT_EQ(FileFind(tmp.path() + "f")->MTime, 1000000000);
}

}  // namespace
}  // namespace wavecall
