/*
 * Checks the console output and log of a finished wavecall run and supplies the file contents and
 * locks that tests set up beforehand. Console text and log both go through Lines, after which the
 * banner or the time stamps are cut off. Failed expectations in here are reported against the
 * calling test without ending it.
 */
#include "tests/e2e.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "support/file.h"
#include "testing/temp_dir.h"

namespace wavecall::e2e {

HeldFlag::HeldFlag(const std::string& path)
    : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  EXPECT_GE(fd_, 0) << path;
  // LOCK_NB makes a flag that is already held fail the test instead of blocking it.
  EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
}

HeldFlag::~HeldFlag() {
  // Closing releases the lock; the flag file itself stays.
  if (fd_ >= 0) close(fd_);
}

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  // The state must not become 0, as xorshift would then yield only zeros. A size of 10 takes three
  // steps, copying 4, 4 and 2 bytes.
  uint32_t x = 2463534242u + seed;
  for (size_t i = 0; i < size; i += sizeof x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    std::memcpy(s.data() + i, &x, std::min(sizeof x, size - i));
  }
  return s;
}

int64_t Largest(const std::string& dir, const std::string& pattern) {
  int64_t largest = 0;
  for (const DirEntry& e : DirList(dir + pattern)) {
    if (!e.IsDir) largest = std::max(largest, e.Size);
  }
  return largest;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> LogMessages(const testing::Installation& inst) {
  const std::string log = inst.config().LogDir + "wavecall.log";
  std::vector<std::string> messages;
  if (!FileExist(log)) return messages;
  for (const std::string& line : Lines(testing::ReadFile(log))) {
    messages.push_back(line.size() >= 16 ? line.substr(16) : line);
  }
  return messages;
}

std::vector<std::string> CommandOutput(const std::string& out) {
  std::vector<std::string> lines = Lines(out);
  EXPECT_GE(lines.size(), 4u) << out;
  // Keeps the iterators below within range; exactly four lines give an empty result.
  if (lines.size() < 4) return lines;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"", kVersionLine, ""}))
      << out;
  EXPECT_EQ(lines.back(), "");
  return std::vector<std::string>(lines.begin() + 3, lines.end() - 1);
}

}  // namespace wavecall::e2e
