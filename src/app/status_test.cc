/*
 * Runs the status functions against a test installation and compares what reaches the console with
 * what reaches the log. The console side is read from status_.lines() and the log from
 * status_.Log(). Quiet mode and the held block are static state in the code under test, so a test
 * that changes them by hand also sets them back before it ends.
 */
#include "app/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>

#include "testing/fake_wall_clock.h"
#include "testing/installation.h"
#include "testing/status_recorder.h"

namespace wavecall {
namespace {

using ::testing::ElementsAre;

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PrintStatus builds the log's path from bbsCfg.LogDir for each line, so the installation has
    // to be in place before a test body logs anything.
    inst_.Write();
    inst_.Load();
  }

  testing::Installation inst_;
  testing::StatusRecorder status_;
};

TEST_F(StatusTest, TracesAreDropped) {
  PrintStatus(nullptr, 0, 3, "trace");
  PrintStatus(nullptr, 0, 200, "trace");
  // SocketStatus passes levels from 3 up on as 3, which PrintStatus drops before it touches
  // console or log.
  SocketStatus(nullptr, nullptr, 3, '+', "socket trace");
  EXPECT_TRUE(status_.lines().empty());
  EXPECT_EQ(status_.Log(), "");
}

TEST_F(StatusTest, LevelsZeroToTwoAreShownAndLogged) {
  for (uint8_t level : {0, 1, 2})
    PrintStatus(nullptr, 0, level, "Polling |152:5020/1234|99");
  // An empty text is still logged, as the stamp and the space after it, which the last part of the
  // pattern expects.
  PrintStatus(nullptr, 0, 1, "");
  EXPECT_THAT(status_.lines(),
              ElementsAre("Polling 2:5020/1234|99", "Polling 2:5020/1234|99",
                          "Polling 2:5020/1234|99", ""));
  // The colour code |15 is gone from both outputs, while |99 is not taken for one and stays.
  const std::regex line(
      "([A-Z][a-z]{2} [0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] Polling "
      "2:5020/1234\\|99\n){3}"
      "[A-Z][a-z]{2} [0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9] \n");
  EXPECT_TRUE(std::regex_match(status_.Log(), line)) << status_.Log();
}

// The moment of a local date and time.
std::time_t LocalMoment(int year, int month, int day, int hour, int min,
                        int sec) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so December 2023 is year 123, month 11.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // A negative value lets mktime find out whether daylight saving time applies on that date; 0
  // would shift summer dates by an hour where it does.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST_F(StatusTest, LogLinesAreStampedWithTheLocalTime) {
  const struct {
    std::time_t when;
    const char* stamp;
  } cases[] = {
      {LocalMoment(2023, 12, 31, 23, 59, 59), "Dec 31 23:59:59"},
      {LocalMoment(2024, 1, 1, 0, 0, 0), "Jan 01 00:00:00"},
      {LocalMoment(2024, 1, 7, 9, 5, 3), "Jan 07 09:05:03"},
  };
  std::string want;
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each fake clock is gone before the next is made.
    const testing::FakeWallClock clock(c.when);
    PrintStatus(nullptr, 0, 1, "---");
    want += std::string(c.stamp) + " ---\n";
  }
  EXPECT_EQ(status_.Log(), want);
}

TEST_F(StatusTest, SocketStatusLinesAreShown) {
  SocketStatus(nullptr, nullptr, 1, '!',
               "TLS certificate of hub:24554 pinned: 00");
  EXPECT_THAT(status_.lines(),
              ElementsAre("TLS certificate of hub:24554 pinned: 00"));
}

// A quiet run shows failures only, each poll's heading before its first
// one; the log has every line.
TEST_F(StatusTest, QuietRunsShowFailuresUnderTheirHeading) {
  SetQuiet(true);
  HeadingLine("---");
  HeadingLine("Scanning 1:1/1");
  StatusLine("Queued 0 files (0 bytes) to 1:1/1");
  // A heading that follows an ordinary line starts a new group and discards the held one, so
  // 1:1/1, which had no failure, never shows.
  HeadingLine("---");
  HeadingLine("Scanning 1:1/2");
  StatusLine("Polling FTP node 1:1/2");
  // The first failure brings out the held heading and empties it, so the second one follows
  // without repeating it.
  FailureLine("Unable to connect");
  FailureLine("Connection refused (127.0.0.1 port 21)");
  ConsoleLine("");
  ConsoleFailure("Unable to find configured address to poll 0:1/2");
  // The setting would otherwise carry over into later tests of the same process.
  SetQuiet(false);
  EXPECT_THAT(status_.lines(),
              ElementsAre("---", "Scanning 1:1/2", "Unable to connect",
                          "Connection refused (127.0.0.1 port 21)",
                          "Unable to find configured address to poll 0:1/2"));
  const std::string log = status_.Log();
  // Eight lines went through PrintStatus; ConsoleLine and ConsoleFailure write to the console
  // only.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 8);
}

// Held lines come out together when asked and at the end, console and log
// alike and in order; released, lines go out at once until resumed. Lines
// held already by an outer block stay there.
TEST_F(StatusTest, HeldLinesComeOutTogether) {
  {
    const StatusLinesHeld held;
    StatusLine("one");
    FailureLine("two");
    EXPECT_TRUE(status_.lines().empty());
    EXPECT_EQ(status_.Log(), "");
    // Flushing writes the block and goes on holding, so "three" stays back; releasing writes it
    // and lets "four" straight through.
    FlushStatusLines();
    EXPECT_THAT(status_.lines(), ElementsAre("one", "two"));
    StatusLine("three");
    EXPECT_EQ(status_.lines().size(), 2u);
    ReleaseStatusLines();
    EXPECT_EQ(status_.lines().size(), 3u);
    StatusLine("four");
    EXPECT_EQ(status_.lines().size(), 4u);
    ResumeStatusLines();
    StatusLine("five");
    EXPECT_EQ(status_.lines().size(), 4u);
  }
  EXPECT_THAT(status_.lines(),
              ElementsAre("one", "two", "three", "four", "five"));
  const std::string log = status_.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5);

  StatusBlock outer;
  HoldStatusLines(&outer);
  {
    // Finds a block in place and creates no holder, so the flush and release below have nothing to
    // act on and "six" stays in outer.
    const StatusLinesHeld held;
    StatusLine("six");
    FlushStatusLines();
    ReleaseStatusLines();
  }
  HoldStatusLines(nullptr);
  EXPECT_EQ(outer.console, "six\n");
  // outer is never passed to WriteStatusBlock, so the console still has the five earlier lines.
  EXPECT_EQ(status_.lines().size(), 5u);
}

// A big block goes out before the end.
TEST_F(StatusTest, HeldLinesComeOutWhenMany) {
  const StatusLinesHeld held;
  const std::string line(1000, 'x');
  // Each line adds 1,001 bytes to the console part and 1,017 with its stamp to the log part, so
  // the 33rd passes 64 KiB at the latest; the block's age may send it out sooner.
  for (int i = 0; i < 100 && status_.lines().empty(); ++i) StatusLine(line);
  EXPECT_FALSE(status_.lines().empty());
  EXPECT_LT(status_.lines().size(), 100u);
}

TEST(SessionStr, NamesTheTypes) {
  EXPECT_EQ(GetSessionStr(0), "BINKP");
  EXPECT_EQ(GetSessionStr(1), "FTP");
  EXPECT_EQ(GetSessionStr(2), "DIR");
  // 3 is the first index past the table of names, and 255 the largest a uint8_t can hold.
  EXPECT_EQ(GetSessionStr(3), "?");
  EXPECT_EQ(GetSessionStr(255), "?");
}

}  // namespace
}  // namespace wavecall
