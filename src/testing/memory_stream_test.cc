/*
 * Exercises MemoryStream from both ends: the test pushes bytes for ReadBuf to return, and bytes
 * the stream accepts for writing reach on_write. No second thread is needed, because a wait that
 * finds nothing ready calls on_wait, where the test can make the remote act before the wait gives
 * its answer. The last two tests also limit with SetShape how much the stream accepts, and make
 * room again with Drain.
 */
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
    // Only the first wait brings data, so the wait after "later" has been read finds nothing and
    // returns false.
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
  // One of the three pushed bytes is left, and the read returns it rather than waiting for eight.
  EXPECT_EQ(stream.ReadBuf(buffer, 8), 1);
  EXPECT_EQ(waits, 0);
  // Dry: the hook plays the remote's next move.
  EXPECT_TRUE(stream.DataWaiting(milliseconds(100)));
  EXPECT_EQ(stream.ReadBuf(buffer, 8), 5);
  EXPECT_FALSE(stream.DataWaiting(milliseconds(100)));
  // A dry stream that is still open reads 0 and stays connected; a closed one reads -1.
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

TEST(MemoryStreamTest, ShapedRemoteTakesAWindowInChunks) {
  MemoryStream stream;
  stream.SetShape({.window = 5, .chunk = 3});
  std::string written;
  stream.on_write = [&](const uint8_t* p, std::size_t n) {
    written.append(reinterpret_cast<const char*>(p), n);
  };
  int waits = 0;
  stream.on_wait = [&](milliseconds) {
    if (++waits == 1) stream.Drain();
  };
  EXPECT_EQ(stream.WaitForIO(milliseconds(100), true), TSocketBase::kWritable);
  // The chunk caps the first write at 3, the window of 5 then has room for 2, and after that for
  // none.
  EXPECT_EQ(stream.WriteSome("abcdefgh", 8), 3);
  EXPECT_EQ(stream.WriteSome("defgh", 5), 2);
  EXPECT_EQ(stream.WriteSome("fgh", 3), 0);
  EXPECT_EQ(stream.Unread(), 5u);
  // Full: the wait lets the remote read, and then there is room again.
  EXPECT_EQ(stream.WaitForIO(milliseconds(100), true), TSocketBase::kWritable);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(stream.WriteSome("fgh", 3), 3);
  EXPECT_EQ(written, "abcdefgh");
  // Full, and the remote reads no more: nothing is ready.
  EXPECT_EQ(stream.WriteSome("ijk", 3), 2);
  EXPECT_EQ(stream.WaitForData(milliseconds(100), false), 0);
  EXPECT_EQ(stream.WaitForIO(milliseconds(100), true), 0);
  stream.Push("x");
  // Five unread bytes still fill the window, so only the readable flag comes back.
  EXPECT_EQ(stream.WaitForIO(milliseconds(100), true), TSocketBase::kReadable);
  // Once the remote hung up, a write that finds no room fails.
  stream.Close();
  EXPECT_EQ(stream.WriteSome("k", 1), -1);
  EXPECT_FALSE(stream.Connected);
}

TEST(MemoryStreamTest, RecordsWaitInsideUntilThereIsRoom) {
  MemoryStream stream;
  stream.SetShape({.window = 4, .record = 6});
  std::string written;
  stream.on_write = [&](const uint8_t* p, std::size_t n) {
    written.append(reinterpret_cast<const char*>(p), n);
  };
  // The record of 6 is larger than the window of 4: four bytes reach the remote at once and two
  // stay inside as pending output.
  EXPECT_EQ(stream.WriteSome("abcdefgh", 8), 6);
  EXPECT_EQ(written, "abcdef");  // taken whole
  EXPECT_TRUE(stream.OutputPending());
  EXPECT_EQ(stream.WriteSome("gh", 2), 0);  // nothing more while one waits
  stream.Drain();
  EXPECT_EQ(stream.WriteSome(nullptr, 0), 0);  // moves the rest on
  EXPECT_FALSE(stream.OutputPending());
  EXPECT_EQ(stream.Unread(), 2u);
  EXPECT_EQ(stream.WriteSome("gh", 2), 2);
  EXPECT_EQ(written, "abcdefgh");
}

}  // namespace
}  // namespace wavecall::testing
