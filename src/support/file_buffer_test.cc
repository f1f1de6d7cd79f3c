/*
 * Runs a record buffer against real files in a temporary directory, with records built so that a
 * wrong offset or a mixed-up record shows as a content mismatch. Records() makes the file, Open()
 * puts a buffer over it, and the tests read, seek and rewrite through that buffer, comparing with
 * Record() or with the bytes ReadFile() finds on disk. Record numbers count from 0, and
 * FilePosRecord() gives the number of the next record to be read.
 */
#include "support/file_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Neither buffer size used here is a multiple of 901: 8192 is 9 records and 83 bytes, 16384 is 18
// records and 166 bytes, so a full buffer ends inside a record.
constexpr int kRec = 901;

// Record I of a test file: its number in the first byte, the rest a
// pattern that differs per record.
std::string Record(int i) {
  std::string rec(kRec, '\0');
  // The sum is cut to one byte, so the pattern wraps about every 256 bytes; record 2 has 63 at
  // index 1, record 3 has 94.
  for (int j = 0; j < kRec; ++j) rec[j] = static_cast<char>(i * 31 + j);
  rec[0] = static_cast<char>(i);
  return rec;
}

std::string Records(int count) {
  std::string all;
  for (int i = 0; i < count; ++i) all += Record(i);
  return all;
}

std::unique_ptr<TFileBuffer> Open(const std::string& path, int buf_size) {
  std::unique_ptr<TFileBuffer> fb;
  // A failed open is reported here without ending the test, so callers must check the pointer
  // before they use it. The last argument is the byte offset to start at.
  EXPECT_TRUE(FBOpen(fb, path, buf_size, kRec, kOpenReadWrite, 0));
  return fb;
}

TEST(FileBufferTest, EmptyFileIsAtEndAtOnce) {
  TempDir tmp;
  WriteFile(tmp.path() + "empty", "");
  auto fb = Open(tmp.path() + "empty", 16384);
  ASSERT_TRUE(fb);
  EXPECT_TRUE(fb->Eof());
  std::string rec(kRec, 'x');
  EXPECT_FALSE(fb->ReadRecord(rec.data()));
}

TEST(FileBufferTest, ReadsRecordsAndCountsPosition) {
  TempDir tmp;
  WriteFile(tmp.path() + "recs", Records(3));
  auto fb = Open(tmp.path() + "recs", 16384);
  ASSERT_TRUE(fb);
  std::string rec(kRec, '\0');
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(fb->Eof()) << i;
    ASSERT_TRUE(fb->ReadRecord(rec.data())) << i;
    EXPECT_EQ(rec, Record(i)) << i;
    // Records 0 and 1 have been read by now, so the position is 2, the next record.
    if (i == 1) {
      EXPECT_EQ(fb->FilePosRecord(), 2);
    }
  }
  EXPECT_TRUE(fb->Eof());
  EXPECT_FALSE(fb->ReadRecord(rec.data()));
}

TEST(FileBufferTest, RecordsStraddlingRefillsAreReadWhole) {
  TempDir tmp;
  WriteFile(tmp.path() + "recs", Records(20));  // 18020 bytes
  auto fb = Open(tmp.path() + "recs", 8192);
  ASSERT_TRUE(fb);
  std::string rec(kRec, '\0');
  int count = 0;
  // Record 9 starts at byte 8109 and ends at 9010, across the first 8192 bytes. The ASSERT inside
  // the loop also ends the test if a read fails before Eof() turns true.
  while (!fb->Eof()) {
    ASSERT_TRUE(fb->ReadRecord(rec.data())) << count;
    EXPECT_EQ(rec, Record(count)) << count;
    ++count;
  }
  EXPECT_EQ(count, 20);
}

TEST(FileBufferTest, RewriteChangesOnlyThatRecord) {
  TempDir tmp;
  const std::string path = tmp.path() + "recs";
  WriteFile(path, Records(20));
  std::string want = Records(20);
  {
    auto fb = Open(path, 8192);
    ASSERT_TRUE(fb);
    std::string rec(kRec, '\0');
    // Walk to record 12 (in the second buffer) and change it; meanwhile
    // another program changes record 13, which the buffer holds too.
    for (int i = 0; i <= 12; ++i) ASSERT_TRUE(fb->ReadRecord(rec.data()));
    std::string other = Record(13);
    other.replace(1, 5, "OTHER");
    std::string file = ReadFile(path);
    // Record 13 starts at byte 13 * 901 = 11713.
    file.replace(13 * kRec, kRec, other);
    WriteFile(path, file);
    want.replace(13 * kRec, kRec, other);

    rec.replace(1, 5, "HELLO");
    // Thirteen reads leave the position at 13, so minus 1 names record 12, the one held in rec.
    ASSERT_TRUE(fb->RewriteRecord(fb->FilePosRecord() - 1, rec.data()));
    want.replace(12 * kRec + 1, 5, "HELLO");
    // Writing the whole buffer back would undo the other program's change to record 13, so this
    // comparison holds only if the rewrite touches record 12 alone.
    EXPECT_EQ(ReadFile(path), want);
    // The buffer holds the new record, and reading goes on after it.
    EXPECT_EQ(fb->FilePosRecord(), 13);
    EXPECT_TRUE(fb->ReadRecord(rec.data()));
    EXPECT_EQ(rec, Record(13));  // as buffered before the other change
    ASSERT_TRUE(fb->SeekRecord(12));
    EXPECT_TRUE(fb->ReadRecord(rec.data()));
    EXPECT_EQ(rec, want.substr(12 * kRec, kRec));
  }
  EXPECT_EQ(ReadFile(path), want);
}

TEST(FileBufferTest, TrailingPartialRecordIsNotARecord) {
  TempDir tmp;
  WriteFile(tmp.path() + "recs", Records(2) + "tail");
  auto fb = Open(tmp.path() + "recs", 16384);
  ASSERT_TRUE(fb);
  std::string rec(kRec, '\0');
  EXPECT_TRUE(fb->ReadRecord(rec.data()));
  EXPECT_TRUE(fb->ReadRecord(rec.data()));
  EXPECT_FALSE(fb->ReadRecord(rec.data()));
  EXPECT_EQ(rec.substr(0, 4), "tail");  // the bytes there are still copied
}

TEST(FileBufferTest, OpenFailsForMissingFilesAndStartsAtAByteOffset) {
  TempDir tmp;
  std::unique_ptr<TFileBuffer> fb;
  EXPECT_FALSE(
      FBOpen(fb, tmp.path() + "missing", 16384, kRec, kOpenReadWrite, 0));
  EXPECT_EQ(fb, nullptr);
  EXPECT_EQ(IoCode, 2);

  const std::string path = tmp.path() + "recs";
  WriteFile(path, Records(2));
  // Offset 901 is one whole record, so the position starts at 1 and not at 0.
  ASSERT_TRUE(FBOpen(fb, path, 16384, kRec, kOpenReadWrite, kRec));
  EXPECT_EQ(fb->FilePosRecord(), 1);
}

}  // namespace
}  // namespace wavecall
