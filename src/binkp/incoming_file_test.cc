/*
 * These tests run IncomingFile against a real temporary directory and judge it by the names,
 * contents and times found there afterwards. The fixture's PartialFiles stands for one session,
 * and replacing it starts the next. Files written straight to the directory play other programs or
 * leftovers of earlier sessions, and they bypass the cached list of partial files.
 */
#include "binkp/incoming_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "binkp/file_names.h"
#include "support/file.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::DirNames;
using testing::Exists;
using testing::ReadFile;
using testing::SetFileTime;
using testing::TempDir;
using testing::WriteFile;

constexpr int64_t kTime = 1700000000;

class IncomingFileTest : public ::testing::Test {
 protected:
  // The name serves as both wire and local name, and the time is the same for every file, so two
  // announcements of one name differ only by size. The class cannot be copied; the return value is
  // built in place.
  IncomingFile Announced(const std::string& name, int64_t size) {
    return IncomingFile(*partials_, name, name, size, kTime);
  }
  // The next session lists the partial files afresh.
  void NextSession() {
    // The old list is destroyed here, so no IncomingFile that refers to it may still be alive.
    partials_ = std::make_unique<PartialFiles>(dir_.path());
  }
  bool Write(IncomingFile& f, const std::string& data) {
    return f.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  // Gives -1 for a missing file, which no expected time equals.
  static int64_t MTime(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
  }
  std::vector<std::string> Reports(IncomingFile& f,
                                   IncomingFile::Verdict* verdict) {
    std::vector<std::string> lines;
    *verdict = f.CheckLocal(
        [&](uint8_t, const std::string& line) { lines.push_back(line); });
    return lines;
  }

  TempDir dir_;
  std::unique_ptr<PartialFiles> partials_ =
      std::make_unique<PartialFiles>(dir_.path());
};

TEST_F(IncomingFileTest, LivesUnderAPartialNameUntilStored) {
  IncomingFile f = Announced("0000abcd.pkt", 6);
  ASSERT_TRUE(f.Open(0));
  ASSERT_TRUE(Write(f, "abc"));
  ASSERT_TRUE(Write(f, "def"));
  EXPECT_TRUE(f.complete());
  // The only entry is the partial file: even with all 6 bytes received, nothing bears the final
  // name before Store.
  EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{PartialFileName(
                                       "0000abcd.pkt", 6, kTime)});
  ASSERT_TRUE(f.Store());
  EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"0000abcd.pkt"});
  EXPECT_EQ(ReadFile(dir_.path() + "0000abcd.pkt"), "abcdef");
  EXPECT_EQ(MTime(dir_.path() + "0000abcd.pkt"), kTime);
}

// CheckLocal is not called here, so the rename alone has to notice the taken name and move on to
// a.1.zip.
TEST_F(IncomingFileTest, StoreNeverReplacesAFileThatAppeared) {
  IncomingFile f = Announced("a.zip", 3);
  ASSERT_TRUE(f.Open(0));
  ASSERT_TRUE(Write(f, "new"));
  WriteFile(dir_.path() + "a.zip", "old");  // another program, meanwhile
  ASSERT_TRUE(f.Store());
  EXPECT_EQ(f.name(), "a.1.zip");
  EXPECT_EQ(ReadFile(dir_.path() + "a.zip"), "old");
  EXPECT_EQ(ReadFile(dir_.path() + "a.1.zip"), "new");
}

TEST_F(IncomingFileTest, FilesStoredTogetherSucceedOrFailEachOnItsOwn) {
  IncomingFile a = Announced("a.pkt", 1), gone = Announced("gone.pkt", 1),
               c = Announced("c.pkt", 1);
  for (IncomingFile* f : {&a, &gone, &c}) {
    ASSERT_TRUE(f->Open(0));
    ASSERT_TRUE(Write(*f, "x"));
    f->Finish();
  }
  WriteFile(dir_.path() + "c.pkt", "old");  // another program, meanwhile
  // The descriptor is still open, so syncing the data works and the failure comes from the rename,
  // between two files that succeed.
  FileErase(dir_.path() + PartialFileName("gone.pkt", 1, kTime));
  EXPECT_EQ(StoreFiles({&a, &gone, &c}),
            (std::vector<bool>{true, false, true}));
  EXPECT_NE(gone.SysError(), 0);
  EXPECT_EQ(c.name(), "c.1.pkt");
  EXPECT_EQ(DirNames(dir_.path()),
            (std::vector<std::string>{"a.pkt", "c.1.pkt", "c.pkt"}));
  // The time was set on the partial file by Finish and must survive the rename to another name.
  EXPECT_EQ(MTime(dir_.path() + "c.1.pkt"), kTime);
}

TEST_F(IncomingFileTest, AnInterruptedFileResumesWhereItStopped) {
  {
    IncomingFile f = Announced("big.zip", 10);
    ASSERT_TRUE(f.Open(0));
    ASSERT_TRUE(Write(f, "01234"));
  }  // the session ends: what arrived stays
  // Another announcement of the name leaves a partial file of its own,
  // which the next one of this name drops.
  WriteFile(dir_.path() + PartialFileName("big.zip", 99, kTime), "stale");
  // The first Open had already listed the directory, so the stale file written since is unknown to
  // that list. Only a new listing can find it.
  NextSession();
  IncomingFile again = Announced("big.zip", 10);
  // The size is part of the partial name, so the 5 bytes of the 10-byte announcement are found and
  // the 99-byte one is dropped.
  EXPECT_EQ(again.PartialLength(), 5);
  EXPECT_FALSE(Exists(dir_.path() + PartialFileName("big.zip", 99, kTime)));
  ASSERT_TRUE(again.Open(5));
  ASSERT_TRUE(Write(again, "56789"));
  ASSERT_TRUE(again.Store());
  EXPECT_EQ(ReadFile(dir_.path() + "big.zip"), "0123456789");
  // One left earlier in the same session goes as well.
  {
    IncomingFile cut = Announced("big.zip", 20);
    ASSERT_TRUE(cut.Open(0));
    ASSERT_TRUE(Write(cut, "abc"));
  }
  // Open added the 20-byte announcement's partial file to the list, so it is found without a new
  // listing. It belongs to another size, so the result is 0, not its 3 bytes.
  EXPECT_EQ(Announced("big.zip", 30).PartialLength(), 0);

  IncomingFile dropped = Announced("gone.zip", 10);
  ASSERT_TRUE(dropped.Open(0));
  ASSERT_TRUE(Write(dropped, "abc"));
  dropped.Discard();
  // This also shows that the partial file of 20 was erased above, not merely ignored.
  EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"big.zip"});
}

// Each case announces 5 bytes at kTime. old.zip matches in size only and old.1.zip in time only,
// so both are passed over and the name ends at old.2.zip, with one report for each move.
TEST_F(IncomingFileTest, LocalFilesInTheWay) {
  WriteFile(dir_.path() + "same.zip", "12345");
  SetFileTime(dir_.path() + "same.zip", kTime);
  WriteFile(dir_.path() + PartialFileName("same.zip", 5, kTime), "12");
  WriteFile(dir_.path() + "old.zip", "12345");   // another time
  WriteFile(dir_.path() + "old.1.zip", "1234");  // another size
  SetFileTime(dir_.path() + "old.1.zip", kTime);
  // A directory ends the check at once: no other name is tried and nothing is reported.
  DirCreate(dir_.path() + "dir.zip");
  struct Case {
    const char* name;
    IncomingFile::Verdict verdict;
    const char* local;
    std::vector<std::string> reports;
  } const cases[] = {
      {"same.zip", IncomingFile::Verdict::kHave, "same.zip", {}},
      {"old.zip",
       IncomingFile::Verdict::kFree,
       "old.2.zip",
       {"Renaming file old.zip to old.1.zip",
        "Renaming file old.zip to old.2.zip"}},
      {"dir.zip", IncomingFile::Verdict::kSkip, "dir.zip", {}},
      {"free.zip", IncomingFile::Verdict::kFree, "free.zip", {}},
  };
  // The file is never opened here, so CheckLocal decides from what lies in the directory alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingFile f = Announced(c.name, 5);
    IncomingFile::Verdict verdict;
    EXPECT_EQ(Reports(f, &verdict), c.reports);
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(f.name(), c.local);
  }
  // The leftover of a session cut between storing and confirming goes.
  EXPECT_FALSE(Exists(dir_.path() + PartialFileName("same.zip", 5, kTime)));
}

}  // namespace
}  // namespace wavecall
