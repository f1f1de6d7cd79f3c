/*
 * Exercises the outbound file queue against real files in a temporary directory, because adding an
 * entry examines the file on disk. Each test creates its files, adds them by directory and name,
 * then reads back entries, counters and the walk position. Entries are numbered from 1, while the
 * position starts at 0 and moves with Next. Refused files leave no entry, whereas those queued as
 * missing take a number but add no bytes and are passed over by the walk.
 */
#include "outbound/protocol_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::TempDir;
using testing::WriteFile;

// GoogleTest builds a new fixture for every test, so each one starts with its own directory and an
// empty queue at position 0.
class ProtocolQueueTest : public ::testing::Test {
 protected:
  // Creates a file of `size` bytes in the temporary directory.
  void MakeFile(const std::string& name, size_t size) {
    // The directory and name are joined without a separator, just as Add joins Dir and Name, so
    // both reach the same file.
    WriteFile(dir_.path() + name, std::string(size, 'x'));
  }

  TempDir dir_;
  TProtocolQueue queue_;
};

TEST_F(ProtocolQueueTest, AddStoresNamesSizesAndTotals) {
  MakeFile("0333bfa5.out", 100);
  MakeFile("abc.zip", 250);

  ASSERT_TRUE(queue_.Add(true, dir_.path(), " 0333bfa5.out ", "0333bfa5.pkt"));
  // The explicit length 9 (NUL, seven characters, NUL) keeps the NUL bytes; a plain literal would
  // end at the first one. The empty SendAs must fall back to the trimmed name, not the raw one.
  ASSERT_TRUE(queue_.Add(true, dir_.path(), std::string("\0abc.zip\0", 9), ""));

  ASSERT_EQ(queue_.EntryCount(), 2);
  EXPECT_EQ(queue_.TotalBytes(), 350);
  EXPECT_EQ(queue_.Current(), 0);
  const RecQueueEntry& packet = queue_.Entry(1);
  EXPECT_EQ(packet.SourceDir, dir_.path());
  EXPECT_EQ(packet.SourceName, "0333bfa5.out");
  EXPECT_EQ(packet.SendAs, "0333bfa5.pkt");
  EXPECT_EQ(packet.Bytes, 100);
  EXPECT_EQ(packet.State, QueueState::kReady);
  EXPECT_FALSE(packet.keep_file);
  const RecQueueEntry& bundle = queue_.Entry(2);
  EXPECT_EQ(bundle.SourceName, "abc.zip");
  EXPECT_EQ(bundle.SendAs, "abc.zip");
  EXPECT_EQ(bundle.Bytes, 250);
}

TEST_F(ProtocolQueueTest, UnreadableFilesAreLeftOutOrQueuedAsMissing) {
  mkdir((dir_.path() + "subdir").c_str(), 0755);
  mkfifo((dir_.path() + "fifo").c_str(), 0644);

  // Neither a missing file, nor a directory, nor a FIFO (which must not
  // block the open) can be sent.
  for (const char* name : {"missing.zip", "subdir", "fifo"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(queue_.Add(true, dir_.path(), name, ""));
    EXPECT_EQ(queue_.EntryCount(), 0);
  }

  // The same name refused above is accepted once OnlyIfReadable is false, with zero bytes, so the
  // total does not move.
  ASSERT_TRUE(queue_.Add(false, dir_.path(), "missing.zip", ""));
  ASSERT_EQ(queue_.EntryCount(), 1);
  EXPECT_EQ(queue_.Entry(1).State, QueueState::kMissing);
  EXPECT_EQ(queue_.Entry(1).Bytes, 0);
  EXPECT_EQ(queue_.TotalBytes(), 0);
}

// A file this process may not read, as another user's packet would be:
// tested in a child that, started as root, takes an unprivileged user as
// its effective one, as only that counts for reading.
TEST_F(ProtocolQueueTest, FileThisProcessMayNotReadIsLeftOutOrMissing) {
  MakeFile("theirs.pkt", 5);
  MakeFile("ours.pkt", 3);
  // Mode 0200 denies reading even to the owner, so the child need not change user when the tests
  // run unprivileged. Root would bypass the mode.
  ASSERT_EQ(chmod((dir_.path() + "theirs.pkt").c_str(), 0200), 0);
  ASSERT_EQ(chmod((dir_.path() + "ours.pkt").c_str(), 0644), 0);
  // The unprivileged user must be able to search the directory; otherwise ours.pkt would be
  // unreachable too and the readable case would fail.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // The user change stays in the child, so the parent keeps its own identity for later tests.
  const pid_t pid = fork();
  if (pid == 0) {
    constexpr uid_t kNobody = 65534;
    // Only the effective user changes here, which is what Add's AT_EACCESS check consults. Status
    // 9 tells a failed switch apart from a failed expectation, which exits with 1.
    if (geteuid() == 0 && seteuid(kNobody) != 0) _exit(9);
    TProtocolQueue queue;
    const bool left_out = !queue.Add(true, dir_.path(), "theirs.pkt", "");
    const bool readable = queue.Add(true, dir_.path(), "ours.pkt", "");
    // The first Add left no entry, so ours.pkt is number 1 and this one number 2. The total stays
    // at the 3 bytes of ours.pkt.
    const bool missing = queue.Add(false, dir_.path(), "theirs.pkt", "") &&
                         queue.Entry(2).State == QueueState::kMissing &&
                         queue.TotalBytes() == 3;
    // The result travels as an exit status, since expectations recorded in the child would not
    // reach the parent. _exit also keeps the child from returning into the test runner and
    // destroying the fixture.
    _exit(left_out && readable && missing ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Spaces are trimmed before NULs, so " \0 " becomes a lone NUL and then nothing. Such names are
// refused even with OnlyIfReadable false, which would otherwise queue them as missing.
TEST_F(ProtocolQueueTest, EmptyNamesAreRefused) {
  for (const std::string& name :
       {std::string(), std::string("   "), std::string(" \0 ", 3)}) {
    EXPECT_FALSE(queue_.Add(false, dir_.path(), name, ""));
  }
  EXPECT_EQ(queue_.EntryCount(), 0);
}

// Sending needs read permission alone, so mode 0444 is enough.
TEST_F(ProtocolQueueTest, ReadOnlyFileIsQueued) {
  MakeFile("readonly.zip", 7);
  chmod((dir_.path() + "readonly.zip").c_str(), 0444);
  ASSERT_TRUE(queue_.Add(true, dir_.path(), "readonly.zip", ""));
  EXPECT_EQ(queue_.Entry(1).Bytes, 7);
}

// Duplicates are not merged: the same one-byte file fills all 200 places, and the total counts it
// 200 times. The refused 201st Add changes neither counter.
TEST_F(ProtocolQueueTest, HoldsAtMost200Entries) {
  MakeFile("a.pkt", 1);
  for (int i = 0; i < TProtocolQueue::kMaxEntries; ++i) {
    ASSERT_TRUE(queue_.Add(true, dir_.path(), "a.pkt", "")) << i;
  }
  EXPECT_FALSE(queue_.Add(true, dir_.path(), "a.pkt", ""));
  EXPECT_EQ(queue_.EntryCount(), 200);
  EXPECT_EQ(queue_.TotalBytes(), 200);
}

// Four directories of 41 characters each, separator included, and a 154-character name exceed 255
// characters together, while each component stays below that length. The levels are made one by
// one because mkdir creates just the last component.
TEST_F(ProtocolQueueTest, LongPathsAreKeptWhole) {
  std::string dir = dir_.path();
  for (int i = 0; i < 4; ++i) {
    dir += std::string(40, 'd' + i) + "/";
    mkdir(dir.c_str(), 0755);
  }
  const std::string name = std::string(150, 'n') + ".zip";
  WriteFile(dir + name, "12345");

  ASSERT_TRUE(queue_.Add(true, dir, name, ""));
  const RecQueueEntry& entry = queue_.Entry(1);
  EXPECT_EQ(entry.SourceDir, dir);
  EXPECT_EQ(entry.SourceName, name);
  EXPECT_EQ(entry.SendAs, name);
  EXPECT_EQ(entry.Bytes, 5);
}

TEST_F(ProtocolQueueTest, KeepFileIsRecorded) {
  MakeFile("shared.tic", 3);
  ASSERT_TRUE(queue_.Add(true, dir_.path(), "shared.tic", "", true));
  EXPECT_TRUE(queue_.Entry(1).keep_file);
}

TEST_F(ProtocolQueueTest, NextWalksReadyEntriesAndSkipsMissingOnes) {
  MakeFile("a", 1);
  MakeFile("c", 1);
  ASSERT_TRUE(queue_.Add(false, dir_.path(), "a", ""));
  ASSERT_TRUE(queue_.Add(false, dir_.path(), "b", ""));  // missing
  ASSERT_TRUE(queue_.Add(false, dir_.path(), "c", ""));

  ASSERT_TRUE(queue_.Next());
  EXPECT_EQ(queue_.Current(), 1);
  ASSERT_TRUE(queue_.Next());
  EXPECT_EQ(queue_.Current(), 3);
  // Calling Next again at the end neither wraps round nor moves the position.
  EXPECT_FALSE(queue_.Next());
  EXPECT_FALSE(queue_.Next());
  EXPECT_EQ(queue_.Current(), 3);
}

// The second Next has to step over entries 2 and 3 before it can report the end, unlike a walk
// whose last entry is ready.
TEST_F(ProtocolQueueTest, NextEndsAtTrailingMissingEntries) {
  MakeFile("a", 1);
  ASSERT_TRUE(queue_.Add(false, dir_.path(), "a", ""));
  ASSERT_TRUE(queue_.Add(false, dir_.path(), "gone1", ""));
  ASSERT_TRUE(queue_.Add(false, dir_.path(), "gone2", ""));
  ASSERT_TRUE(queue_.Next());
  EXPECT_FALSE(queue_.Next());
}

TEST_F(ProtocolQueueTest, ClearEmptiesTheQueue) {
  MakeFile("a", 10);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(queue_.Add(true, dir_.path(), "a", ""));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(queue_.Next());
    EXPECT_EQ(queue_.Current(), i);
  }
  EXPECT_FALSE(queue_.Next());

  queue_.Clear();
  EXPECT_EQ(queue_.EntryCount(), 0);
  EXPECT_EQ(queue_.TotalBytes(), 0);
  EXPECT_EQ(queue_.Current(), 0);
  // With position and count both 0, Next has nothing to step to. Had Clear kept the old position
  // 3, the entry added below would be passed by.
  EXPECT_FALSE(queue_.Next());

  // A cleared queue fills up again from number 1.
  ASSERT_TRUE(queue_.Add(true, dir_.path(), "a", ""));
  ASSERT_TRUE(queue_.Next());
  EXPECT_EQ(queue_.Current(), 1);
}

}  // namespace
}  // namespace wavecall
