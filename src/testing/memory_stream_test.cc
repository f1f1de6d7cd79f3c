#include "testing/memory_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace wavecall::testing {
namespace {

using std::chrono::milliseconds;

TEST(MemoryStreamTest, ReadsWhatWasPushedAndAsksOnlyWhenDry) {
  MemoryStream stream;
  int waits = 0;
  stream.on_wait = [&](milliseconds wait) {
    ++waits;
    EXPECT_EQ(wait, milliseconds(100));
    if (waits == 1) stream.Push("later");
  };
  std::string read;
  stream.on_read = [&](const uint8_t* p, std::size_t n) {
    read.append(reinterpret_cast<const char*>(p), n);
  };
  stream.Push("abc");
  char buffer[8] = {};
  EXPECT_TRUE(stream.DataWaiting(milliseconds(100)));
  EXPECT_EQ(stream.ReadBuf(buffer, 2), 2);
  EXPECT_EQ(stream.ReadBuf(buffer, 8), 1);
  EXPECT_EQ(waits, 0);
  // Dry: the hook plays the remote's next move.
  EXPECT_TRUE(stream.DataWaiting(milliseconds(100)));
  EXPECT_EQ(stream.ReadBuf(buffer, 8), 5);
  EXPECT_FALSE(stream.DataWaiting(milliseconds(100)));
  EXPECT_EQ(stream.ReadBuf(buffer, 8), 0);
  EXPECT_TRUE(stream.Connected);
  EXPECT_EQ(read, "abclater");
}

TEST(MemoryStreamTest, ClosedStreamFailsOnceDrained) {
  MemoryStream stream;
  std::string written;
  stream.on_write = [&](const uint8_t* p, std::size_t n) {
    written.append(reinterpret_cast<const char*>(p), n);
  };
  EXPECT_EQ(stream.WriteBuf("hello", 5), 5);
  stream.Push("x");
  stream.Close();
  char c = 0;
  EXPECT_EQ(stream.ReadBuf(&c, 1), 1);
  EXPECT_TRUE(stream.DataWaiting(milliseconds(0)));  // readable, as on EOF
  EXPECT_EQ(stream.ReadBuf(&c, 1), -1);
  EXPECT_FALSE(stream.Connected);
  EXPECT_EQ(stream.WriteBuf("more", 4), -1);
  EXPECT_EQ(written, "hello");
}

}  // namespace
}  // namespace wavecall::testing
