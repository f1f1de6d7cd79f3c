#include "support/dir_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::TempDir;
using testing::WriteFile;

// The names DirListStem gives, sorted.
std::vector<std::string> Listed(const std::string& dir, const char* stem,
                                const Masks& masks) {
  std::vector<std::string> names = DirListStem(dir, stem, masks);
  std::sort(names.begin(), names.end());
  return names;
}

using Names = std::vector<std::string>;

// A shared outbound of two nodes and a stranger, listed with and without
// an index: both give the node's own files whatever their case, and no
// directory, not even through a link.
TEST(DirListStemTest, TheNodesOwnFilesWithOrWithoutAnIndex) {
  TempDir tmp;
  for (const char* name :
       {"0001000a.out", "0001000A.hut", "0001000a.flo", "0001000b.out",
        "0001000a.bsy", "x0001000a.out", "0001000a"})
    WriteFile(tmp.path() + name, "x");
  ASSERT_EQ(mkdir((tmp.path() + "0001000a.dut").c_str(), 0755), 0);
  ASSERT_EQ(symlink("0001000a.dut", (tmp.path() + "0001000a.cut").c_str()), 0);
  ASSERT_EQ(symlink("0001000a.out", (tmp.path() + "0001000a.lut").c_str()), 0);
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "fresh");
    std::unique_ptr<DirIndexScope> scope;
    if (indexed) scope = std::make_unique<DirIndexScope>();
    EXPECT_EQ(Listed(tmp.path(), "0001000a", {"*.?ut"}),
              (Names{"0001000A.hut", "0001000a.lut", "0001000a.out"}));
    EXPECT_EQ(Listed(tmp.path(), "0001000A", {"*.?lo"}), Names{"0001000a.flo"});
    EXPECT_EQ(Listed(tmp.path(), "0001000a", {"*.?lo", "*.o?t"}),
              (Names{"0001000a.flo", "0001000a.out"}));
    EXPECT_EQ(Listed(tmp.path(), "0001000c", {"*.?ut"}), Names{});
    EXPECT_EQ(Listed(tmp.path() + "missing/", "0001000a", {"*"}), Names{});
  }
}

// What other programs do to an indexed directory between two lookups is
// seen by the second, as a fresh listing would see it.
TEST(DirListStemTest, AnIndexSeesEveryChangeMadeMeanwhile) {
  TempDir tmp;
  const std::string& dir = tmp.path();
  WriteFile(dir + "0001000a.out", "x");
  WriteFile(dir + "0001000a.cut", "x");
  const DirIndexScope scope;
  ASSERT_EQ(Listed(dir, "0001000a", {"*.?ut"}),
            (Names{"0001000a.cut", "0001000a.out"}));

  WriteFile(dir + "0001000a.flo", "^/x\n");                   // a new flow file
  WriteFile(dir + "0001000a.dut", "x");                       // a new packet
  ASSERT_EQ(mkdir((dir + "0001000a.mut").c_str(), 0755), 0);  // no packets
  ASSERT_EQ(symlink("0001000a.mut", (dir + "0001000a.kut").c_str()), 0);
  ASSERT_EQ(unlink((dir + "0001000a.cut").c_str()), 0);  // sent by another
  ASSERT_EQ(rename((dir + "0001000a.out").c_str(),       // renamed away
                   (dir + "0001000b.out").c_str()),
            0);
  EXPECT_EQ(Listed(dir, "0001000a", {"*.?ut"}), Names{"0001000a.dut"});
  EXPECT_EQ(Listed(dir, "0001000a", {"*.?lo"}), Names{"0001000a.flo"});
  EXPECT_EQ(Listed(dir, "0001000b", {"*.?ut"}), Names{"0001000b.out"});

  // Gone and made again under the same name: listed once.
  ASSERT_EQ(unlink((dir + "0001000a.dut").c_str()), 0);
  WriteFile(dir + "0001000a.dut", "y");
  EXPECT_EQ(Listed(dir, "0001000a", {"*.?ut"}), Names{"0001000a.dut"});
}

// A directory that is removed and made again while indexed is read afresh.
TEST(DirListStemTest, AnIndexedDirectoryMadeAgainIsReadAfresh) {
  TempDir tmp;
  const std::string dir = tmp.path() + "out/";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  WriteFile(dir + "0001000a.out", "x");
  const DirIndexScope scope;
  ASSERT_EQ(Listed(dir, "0001000a", {"*.?ut"}), Names{"0001000a.out"});
  ASSERT_EQ(unlink((dir + "0001000a.out").c_str()), 0);
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  EXPECT_EQ(Listed(dir, "0001000a", {"*.?ut"}), Names{});
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  WriteFile(dir + "0001000a.hut", "x");
  EXPECT_EQ(Listed(dir, "0001000a", {"*.?ut"}), Names{"0001000a.hut"});
}

}  // namespace
}  // namespace wavecall
