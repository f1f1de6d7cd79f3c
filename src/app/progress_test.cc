/*
 * Checks the exact wording of progress and result lines, and whether a line is due at all, with
 * std::nullopt meaning nothing to show. Times come from At and are passed in, so no test waits and
 * every rate follows from fixed numbers. TransferProgress follows one transfer from its start
 * time. BothWaysProgress gets a FileProgress snapshot, built by File, with each call and remembers
 * earlier ones, so the order of calls in its tests matters.
 */
#include "app/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace wavecall {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using Clock = TransferProgress::Clock;

// Counts from the clock's epoch. The cast is explicit because a floating-point duration does not
// convert by itself to a clock that counts whole ticks.
Clock::time_point At(double seconds) {
  return Clock::time_point() +
         duration_cast<Clock::duration>(duration<double>(seconds));
}

TEST(TransferProgressTest, FirstAfterASecondThenFourTimesASecond) {
  TransferProgress p("Receiving", "big.pkt", 4 << 20, At(0));
  EXPECT_EQ(p.Line(100000, At(0.5)), std::nullopt);
  // 1,048,576 bytes in 2 s make 512 KB/s, a KB being 1,024 bytes; the 3,145,728 still to come take
  // 6 s at that rate.
  EXPECT_EQ(p.Line(1 << 20, At(2)),
            "Receiving big.pkt: 1,048,576 of 4,194,304 bytes, 25%, 512.0 "
            "KB/s, 0:06 left");
  EXPECT_EQ(p.Line(1100000, At(2.2)), std::nullopt);
  // The quarter second runs from the last line shown: 2.25 is just far enough from 2, while 2.4 is
  // only 0.15 s after 2.25.
  EXPECT_NE(p.Line(1200000, At(2.25)), std::nullopt);
  EXPECT_EQ(p.Line(3 << 20, At(2.4)), std::nullopt);
}

TEST(TransferProgressTest, LineForms) {
  // Percentages are cut, not rounded: 1 MB of 200 MB is 0.5% and reads 0%. Hours appear when
  // needed: 8,387,584 bytes left at 256 bytes a second take 32,764 s, which is 9:06:04.
  const struct {
    int64_t total, bytes;
    double at;
    const char* line;
  } cases[] = {
      // The size is not known: no percentage and no time left.
      {-1, 3 << 20, 2, "Sending x.pkt: 3,145,728 bytes, 1.5 MB/s"},
      {0, 0, 1, "Sending x.pkt: 0 of 0 bytes, 0.0 KB/s"},
      {200 << 20, 1 << 20, 1,
       "Sending x.pkt: 1,048,576 of 209,715,200 bytes, 0%, 1.0 MB/s, 3:19 "
       "left"},
      {8 << 20, 1024, 4,
       "Sending x.pkt: 1,024 of 8,388,608 bytes, 0%, 0.2 KB/s, 9:06:04 left"},
      // More than announced: no time left to tell.
      {10, 20, 1, "Sending x.pkt: 20 of 10 bytes, 200%, 0.0 KB/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new object for each case, so that no earlier line delays this one; each case is at least a
    // second old.
    TransferProgress p("Sending", "x.pkt", c.total, At(0));
    EXPECT_EQ(p.Line(c.bytes, At(c.at)), c.line);
  }
}

TEST(TransferProgressTest, ResultLines) {
  // The seconds lose decimals as they grow: 0.01, 0.4, 20. With no time elapsed, 1,024 bytes still
  // give 1000.0 KB/s, the rate of 1 KB in a millisecond.
  const struct {
    const char* verb;
    const char* name;
    int64_t bytes;
    double seconds;
    const char* line;
  } cases[] = {
      {"Received", "0000abcd.pkt", 26112, 0.3997,
       "Received 0000abcd.pkt (26,112 bytes) in 0.4 s, 63.8 KB/s"},
      {"Sent", "0ca59f8d.pkt", 85, 0.00977,
       "Sent 0ca59f8d.pkt (85 bytes) in 0.01 s, 8.5 KB/s"},
      {"Received", "big.zip", 200 << 20, 20.4,
       "Received big.zip (209,715,200 bytes) in 20 s, 9.8 MB/s"},
      {"Sent", "empty.pkt", 0, 0,
       "Sent empty.pkt (0 bytes) in 0.00 s, 0.0 KB/s"},
      // Within the clock's resolution: a rate all the same.
      {"Sent", "tiny.pkt", 1024, 0,
       "Sent tiny.pkt (1,024 bytes) in 0.00 s, "
       "1000.0 KB/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const TransferProgress p("Sending", c.name, c.bytes, At(0));
    EXPECT_EQ(p.Result(c.verb, c.bytes, At(c.seconds)), c.line);
  }
}

FileProgress File(const char* name, int64_t bytes, int64_t total, double start,
                  int64_t start_offset = 0) {
  // The aggregate takes start_offset before the start time, the reverse of this function's
  // parameters.
  return {name, bytes, total, start_offset, At(start)};
}

TEST(BothWaysProgressTest, SideBySideOnceBothHaveLastedASecond) {
  BothWaysProgress p;
  // Only the file coming in has lasted a second: it alone, in full.
  EXPECT_EQ(p.Moved(true, File("up.zip", 1000, 4000, 0.5), At(1.2)),
            std::nullopt);
  EXPECT_EQ(p.Moved(false, File("in.pkt", 2048, 8192, 0), At(1)),
            "Receiving in.pkt: 2,048 of 8,192 bytes, 25%, 2.0 KB/s, 0:03 left");
  // Not a quarter of a second later: nothing.
  EXPECT_EQ(p.Moved(true, File("up.zip", 2000, 4000, 0.5), At(1.2)),
            std::nullopt);
  // Each rate uses its own file's start: 3,072 bytes in the 1.5 s since 0.5 make 2.0 KB/s. The
  // 1,024 left need half a second, shown as 0:01.
  EXPECT_EQ(p.Moved(true, File("up.zip", 3072, 4096, 0.5), At(2)),
            "Receiving in.pkt: 25%, 1.0 KB/s, 0:06 left; "
            "Sending up.zip: 75%, 2.0 KB/s, 0:01 left");
  // The next file going out takes the place of the one waiting for its
  // confirmation, which then leaves nothing to clear.
  EXPECT_EQ(p.Moved(true, File("next.zip", 0, 4096, 2.1), At(2.25)),
            "Receiving in.pkt: 2,048 of 8,192 bytes, 25%, 0.9 KB/s, 0:07 left");
  // True means that a drawn line has to be cleared. up.zip was replaced and next.zip was too young
  // to be shown; in.pkt was on the last line, but only its first end counts.
  EXPECT_FALSE(p.Ended(true, File("up.zip", 4096, 4096, 0.5)));
  EXPECT_FALSE(p.Ended(true, File("next.zip", 4096, 4096, 2.1)));
  EXPECT_TRUE(p.Ended(false, File("in.pkt", 8192, 8192, 0)));
  EXPECT_FALSE(p.Ended(false, File("in.pkt", 8192, 8192, 0)));
}

TEST(BothWaysProgressTest, ResumedFilesCountOnlyWhatMovedNow) {
  BothWaysProgress p;
  // 6,144 of 10,240 bytes were there before; 1,024 came in two seconds.
  const FileProgress resumed = File("big.zip", 7168, 10240, 0, 6144);
  // The percentage covers the whole file, 7,168 of 10,240, but the rate covers only the 1,024 new
  // bytes: 512 a second, so the missing 3,072 take 6 s.
  EXPECT_EQ(p.Moved(false, resumed, At(2)),
            "Receiving big.zip: 7,168 of 10,240 bytes, 70%, 0.5 KB/s, 0:06 "
            "left");
  EXPECT_EQ(ResultLine("Received", resumed, At(2)),
            "Received big.zip (1,024 bytes) in 2.0 s, 0.5 KB/s");
}

TEST(TransferProgressTest, BytesBothWays) {
  EXPECT_EQ(BytesBothWays(200014, 25), "200,014 bytes received, 25 bytes sent");
}

}  // namespace
}  // namespace wavecall
