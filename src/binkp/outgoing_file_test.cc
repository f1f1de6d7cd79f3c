/*
 * Files of known content are read through OutgoingFile in batches, and the resulting bytes are
 * parsed back into frames. Frames checks one batch and ReadAll repeats it until the file reports
 * its end, so the tests can compare frame sizes and data separately. The last test covers paths
 * that Open must refuse.
 */
#include "binkp/outgoing_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "binkp/frame_parser.h"
#include "support/file.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::TempDir;
using testing::WriteFile;

// The data frames in `bytes`, as their sizes; their data appended to `data`.
std::vector<size_t> Frames(const std::vector<uint8_t>& bytes,
                           std::string* data) {
  FrameParser parser;
  std::vector<size_t> sizes;
  size_t used = 0;
  while (used < bytes.size()) {
    // Feed returns how many bytes it took, so the next call goes on right behind them.
    used += parser.Feed(bytes.data() + used, bytes.size() - used);
    if (!parser.Ready()) break;
    EXPECT_TRUE(parser.IsData());
    sizes.push_back(parser.Length());
    data->append(reinterpret_cast<const char*>(parser.Body()), parser.Length());
    parser.Consume();
  }
  EXPECT_EQ(used, bytes.size()) << "whole frames only";
  return sizes;
}

// Reads the whole file in batches of `capacity` bytes of frames.
std::vector<size_t> ReadAll(OutgoingFile& file, size_t capacity, uint16_t block,
                            std::string* data) {
  std::vector<size_t> sizes;
  // The limit keeps a reader that makes no progress from looping forever; the check after the loop
  // then fails.
  for (int batch = 0; batch < 1000 && !file.finished(); ++batch) {
    std::vector<uint8_t> out(capacity);
    // The buffer is cut to what was written, so unused room is not parsed as frames.
    out.resize(file.ReadFrames(out.data(), out.size(), block));
    for (size_t n : Frames(out, data)) sizes.push_back(n);
  }
  EXPECT_TRUE(file.finished());
  return sizes;
}

TEST(OutgoingFileTest, DataFramesEndWithAShortOne) {
  // A file that fills its last block needs an empty frame to mark the end: 100 bytes in blocks of
  // 100 give 100 and 0. With 205 bytes of room, two frames of 100 and their 2-byte headers take
  // 204, so the third frame and the empty one go into the next batch.
  struct Case {
    size_t size;
    uint16_t block;
    size_t capacity;
    std::vector<size_t> frames;
  } const cases[] = {
      {0, 100, 1000, {0}},
      {100, 100, 1000, {100, 0}},
      {250, 100, 1000, {100, 100, 50}},
      // Batches too small for a whole frame more stop before it.
      {250, 100, 150, {100, 100, 50}},
      {300, 100, 205, {100, 100, 100, 0}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.block) +
                 ", batches of " + std::to_string(c.capacity));
    std::string content;
    // The period of 251 is no multiple of the block size, so blocks swapped or sent twice would
    // show in the data.
    for (size_t i = 0; i < c.size; ++i) content += static_cast<char>(i % 251);
    WriteFile(dir.path() + "f", content);
    OutgoingFile file("f");
    ASSERT_TRUE(file.Open(dir.path() + "f"));
    std::string data;
    EXPECT_EQ(ReadAll(file, c.capacity, c.block, &data), c.frames);
    EXPECT_EQ(data, content);
    EXPECT_EQ(file.position(), static_cast<int64_t>(c.size));
  }
}

TEST(OutgoingFileTest, SeekSendsFromThereAndAShrunkFileEndsEarly) {
  TempDir dir;
  WriteFile(dir.path() + "a b.zip", "0123456789");
  OutgoingFile file("a b.zip");
  ASSERT_TRUE(file.Open(dir.path() + "a b.zip"));
  // The space is escaped as its hex code, since a space separates the words of Args.
  EXPECT_EQ(file.word(), "a\\20b.zip");
  EXPECT_EQ(file.Args(), "a\\20b.zip 10 " + std::to_string(file.time()));
  EXPECT_FALSE(file.Seek(11));
  ASSERT_TRUE(file.Seek(6));
  std::string data;
  // From offset 6 exactly one block of 4 is left, so an empty frame must follow.
  EXPECT_EQ(ReadAll(file, 100, 4, &data), (std::vector<size_t>{4, 0}));
  EXPECT_EQ(data, "6789");
  // Announced with 10 bytes, it now holds 3: what is there goes, and the
  // file ends at once.
  ASSERT_TRUE(file.Seek(0));
  // The file is cut after Open, which took the size, so frames of 4, 4 and 2 are planned. The read
  // brings 3 bytes, and the first frame, now shorter than the block, ends the file.
  ASSERT_EQ(truncate((dir.path() + "a b.zip").c_str(), 3), 0);
  data.clear();
  EXPECT_EQ(ReadAll(file, 100, 4, &data), (std::vector<size_t>{3}));
  EXPECT_EQ(data, "012");
}

TEST(OutgoingFileTest, OnlyRegularFilesOpenAndNothingWaits) {
  TempDir dir;
  const std::string fifo = dir.path() + "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  DirCreate(dir.path() + "sub");
  // The directory can be opened for reading and is refused by its type afterwards, while the
  // missing path already fails in the open, hence the different codes.
  struct Case {
    std::string path;
    int code;
  } const cases[] = {
      {fifo, kIoAccessDenied},  // no writer: a blocking open would hang
      {dir.path() + "sub", kIoAccessDenied},
      {dir.path() + "missing", kIoFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    OutgoingFile file("x");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(file.Open(c.path));
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(1));
    EXPECT_EQ(IoCode, c.code);
  }
}

}  // namespace
}  // namespace wavecall
