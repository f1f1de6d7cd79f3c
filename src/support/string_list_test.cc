/*
 * Exercises the string list against real files in temporary directories. The tests cover index
 * bounds, line splitting, control character conversion and the hold that ties a load to the next
 * save. The save tests compare inode, permissions and directory entries as well as content,
 * because a rewrite in place would give the same text.
 */
#include "support/string_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/file.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::vector<std::string> Lines(const TNoxStringList& list) {
  std::vector<std::string> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list.Strings(i));
  return lines;
}

// A file replaced by a rename has a different inode, while one rewritten in place keeps its own.
ino_t Inode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST(StringListTest, AddDeleteAndRanges) {
  TNoxStringList list;
  list.Add("a");
  list.Add("b");
  list.Add("a");
  // Count() is one past the last index, so this delete and the next must change nothing.
  list.Delete(list.Count());
  list.Delete(-1);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"a", "b", "a"}));
  list.Delete(1);
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(list.Strings(-1), "");
  EXPECT_EQ(list.Strings(list.Count()), "");
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(StringListTest, LoadMissingFile) {
  TempDir tmp;
  const std::string path = tmp.path() + "x.flo";
  TNoxStringList list;
  // Without keep_open the load reports file not found and creates nothing.
  EXPECT_EQ(list.LoadFile(path, true, false, false), 2);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_FALSE(Exists(path));

  EXPECT_EQ(list.LoadFile(path, true, false, true), 0);
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(list.Opened());
  EXPECT_EQ(list.Count(), 0);

  // With the parent directory missing the creation fails too, so keep_open does not hide the
  // error.
  EXPECT_EQ(list.LoadFile(tmp.path() + "nodir/x", true, false, true), 2);
}

TEST(StringListTest, LineEndsAndBlankLines) {
  TempDir tmp;
  // The last line has no line end and must still be loaded.
  WriteFile(tmp.path() + "f", "a\n\n  \nb");
  TNoxStringList skip;
  EXPECT_EQ(skip.LoadFile(tmp.path() + "f", true, false, false), 0);
  EXPECT_EQ(Lines(skip), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(skip.Opened());

  TNoxStringList keep;
  EXPECT_EQ(keep.LoadFile(tmp.path() + "f", false, false, false), 0);
  EXPECT_EQ(Lines(keep), (std::vector<std::string>{"a", "", "  ", "b"}));

  // CR LF counts as one end, so the final CR LF closes one empty line and adds no fifth.
  WriteFile(tmp.path() + "g", "dos\r\nmac\runix\n\r\n");
  TNoxStringList ends;
  EXPECT_EQ(ends.LoadFile(tmp.path() + "g", false, false, false), 0);
  EXPECT_EQ(Lines(ends), (std::vector<std::string>{"dos", "mac", "unix", ""}));

  // A second load appends.
  EXPECT_EQ(ends.LoadFile(tmp.path() + "f", true, false, false), 0);
  // Four lines from "g" plus "a" and "b" from "f".
  EXPECT_EQ(ends.Count(), 6);
}

TEST(StringListTest, ControlCharactersConvertBothWays) {
  TempDir tmp;
  // The carets before a space, before "q" and at the line's end belong to no pair and must survive
  // both directions.
  WriteFile(tmp.path() + "in", "x\ty\fz\x1b!\n^ ^q end^\n");
  TNoxStringList list;
  EXPECT_EQ(list.LoadFile(tmp.path() + "in", false, true, false), 0);
  EXPECT_EQ(Lines(list),
            (std::vector<std::string>{"x        y^Lz^[!", "^ ^q end^"}));
  // The form feed and escape come back, but the tab stays eight spaces.
  EXPECT_EQ(list.SaveFile(tmp.path() + "out", true), 0);
  EXPECT_EQ(ReadFile(tmp.path() + "out"), "x        y\fz\x1b!\n^ ^q end^\n");
  EXPECT_EQ(list.SaveFile(tmp.path() + "raw", false), 0);
  EXPECT_EQ(ReadFile(tmp.path() + "raw"), "x        y^Lz^[!\n^ ^q end^\n");
}

TEST(StringListTest, SaveAfterKeepOpenReplacesTheLoadedFile) {
  TempDir tmp;
  const std::string path = tmp.path() + "0001000a.flo";
  WriteFile(path, "^/out/a.zip\n\n#/out/b.mo0\n");
  // Under the usual umask of 022 a new file would get 0644, so 0640 shows that the mode was
  // carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const ino_t before = Inode(path);

  TNoxStringList list;
  ASSERT_EQ(list.LoadFile(path, true, false, true), 0);
  ASSERT_TRUE(list.Opened());
  // The load dropped the blank line, so after this delete only the "#" line remains.
  list.Delete(0);
  EXPECT_EQ(list.SaveFile(tmp.path() + "other.flo", false), 0);
  EXPECT_FALSE(list.Opened());
  EXPECT_FALSE(Exists(tmp.path() + "other.flo"));
  EXPECT_EQ(ReadFile(path), "#/out/b.mo0\n");

  // Replaced by a rename, with its permissions, and nothing left beside it.
  EXPECT_NE(Inode(path), before);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const auto entries = DirList(tmp.path() + "*");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Name, "0001000a.flo");
}

TEST(StringListTest, SaveFailureLeavesFileAndState) {
  TempDir tmp;
  TNoxStringList list;
  list.Add("x");
  // No file is held here, so the given name is used and its missing directory gives the code.
  EXPECT_EQ(list.SaveFile(tmp.path() + "nodir/f", false), 2);

  const std::string path = tmp.path() + "f";
  WriteFile(path, "old\n");
  ASSERT_EQ(list.LoadFile(path, true, false, true), 0);
  // The file's directory goes away: the save fails, the hold stays.
  const std::string dir = tmp.path().substr(0, tmp.path().size() - 1);
  const std::string moved = dir + "-moved";
  ASSERT_EQ(::rename(dir.c_str(), moved.c_str()), 0);
  EXPECT_NE(list.SaveFile("", false), 0);
  EXPECT_TRUE(list.Opened());
  // Moving the directory back makes the old path valid again for the content check.
  ASSERT_EQ(::rename(moved.c_str(), dir.c_str()), 0);
  EXPECT_EQ(ReadFile(path), "old\n");
}

}  // namespace
}  // namespace wavecall
