#include "support/file_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr int kRec = 901;

// Record I of a test file: its number in the first byte, the rest a
// pattern that differs per record.
std::string Record(int i) {
  std::string rec(kRec, '\0');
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
  EXPECT_TRUE(FBOpen(fb, path, buf_size, kRec, TFileBuffer::kOpenExisting,
                     kOpenReadWrite, 0));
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
  while (!fb->Eof()) {
    ASSERT_TRUE(fb->ReadRecord(rec.data())) << count;
    EXPECT_EQ(rec, Record(count)) << count;
    ++count;
  }
  EXPECT_EQ(count, 20);
}

TEST(FileBufferTest, InPlaceRewriteChangesOnlyThatRecord) {
  TempDir tmp;
  const std::string path = tmp.path() + "recs";
  WriteFile(path, Records(20));
  {
    auto fb = Open(path, 8192);
    ASSERT_TRUE(fb);
    std::string rec(kRec, '\0');
    // Walk to record 12 (in the second buffer), change it, read on.
    for (int i = 0; i <= 12; ++i) ASSERT_TRUE(fb->ReadRecord(rec.data()));
    ASSERT_TRUE(fb->SeekRecord(fb->FilePosRecord() - 1));
    rec.replace(1, 5, "HELLO");
    fb->WriteRecord(rec.data());
    EXPECT_EQ(fb->FilePosRecord(), 13);
    EXPECT_TRUE(fb->ReadRecord(rec.data()));
    EXPECT_EQ(rec, Record(13));
  }
  std::string want = Records(20);
  want.replace(12 * kRec + 1, 5, "HELLO");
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

TEST(FileBufferTest, WritesPastTheBufferReachTheFile) {
  TempDir tmp;
  const std::string path = tmp.path() + "new";
  std::unique_ptr<TFileBuffer> fb;
  ASSERT_TRUE(
      FBOpen(fb, path, 8192, kRec, TFileBuffer::kCreate, kOpenReadWrite, 0));
  EXPECT_TRUE(fb->Created());
  for (int i = 0; i < 20; ++i) fb->WriteRecord(Record(i).data());
  fb.reset();
  EXPECT_EQ(ReadFile(path), Records(20));
}

TEST(FileBufferTest, OpenModes) {
  TempDir tmp;
  std::unique_ptr<TFileBuffer> fb;
  const std::string missing = tmp.path() + "missing";
  EXPECT_FALSE(FBOpen(fb, missing, 16384, kRec, TFileBuffer::kOpenExisting,
                      kOpenReadWrite, 0));
  EXPECT_EQ(fb, nullptr);
  EXPECT_EQ(IoCode, 2);

  ASSERT_TRUE(FBOpen(fb, missing, 16384, kRec, TFileBuffer::kOpenOrCreate,
                     kOpenReadWrite, 0));
  EXPECT_TRUE(fb->Created());
  EXPECT_TRUE(testing::Exists(missing));

  // Append mode positions at the end; a start position is a byte offset.
  const std::string path = tmp.path() + "recs";
  WriteFile(path, Records(2));
  ASSERT_TRUE(FBOpen(fb, path, 16384, kRec, TFileBuffer::kOpenAppend,
                     kOpenReadWrite, 0));
  EXPECT_FALSE(fb->Created());
  fb->WriteRecord(Record(2).data());
  fb.reset();
  EXPECT_EQ(ReadFile(path), Records(3));

  ASSERT_TRUE(FBOpen(fb, path, 16384, kRec, TFileBuffer::kOpenExisting,
                     kOpenReadWrite, kRec));
  EXPECT_EQ(fb->FilePosRecord(), 1);
  fb.reset();

  ASSERT_TRUE(
      FBOpen(fb, path, 16384, kRec, TFileBuffer::kCreate, kOpenReadWrite, 0));
  EXPECT_TRUE(fb->Eof());
  fb.reset();
  EXPECT_EQ(ReadFile(path), "");
}

}  // namespace
}  // namespace wavecall
