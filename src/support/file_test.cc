/*
 * Checks the path, file and directory helpers against real files, nearly always inside a temporary
 * directory made for the test. Two kinds of error are told apart: IoCode, a shared variable that
 * calls overwrite and that is therefore checked right after the call, and the plain errno value
 * that SysError() and the append functions give. Calls that might hang, or that need a process
 * limit changed, run in a child through EXPECT_EXIT and report by exit code. File ages are set
 * with SetFileTime(), so no test waits for time to pass.
 */
#include "support/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/date_time.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::SetFileTime;
using testing::TempDir;
using testing::WriteFile;

// Sorting makes the result independent of the order in which the directory is listed. The order is
// by byte value, so ".hidden.flo" comes before "0001000a.flo", and the expected lists must be
// written that way.
std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> names;
  for (const DirEntry& e : entries) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  return names;
}

// Both slash and backslash separate directories in these cases. JustFileName and JustFileExt cut
// at the last dot of the whole string, even one in a directory name: "/a.b/c" gives "/a" and
// "b/c". DirLast goes up one level whether or not the path ends in a slash, and gives "/" when
// nothing is left above.
TEST(PathTest, Functions) {
  struct Case {
    const char* call;
    std::string got;
    const char* want;
  } const cases[] = {
      {"DirSlash()", DirSlash(""), "/"},
      {"DirSlash(a)", DirSlash("a"), "a/"},
      {"DirSlash(a/)", DirSlash("a/"), "a/"},
      {"DirSlash(a\\)", DirSlash("a\\"), "a\\"},
      {"DirLast(/a/b/c/)", DirLast("/a/b/c/"), "/a/b/"},
      {"DirLast(/a/b/c)", DirLast("/a/b/c"), "/a/b/"},
      {"DirLast(abc)", DirLast("abc"), "/"},
      {"DirLast(/)", DirLast("/"), "/"},
      {"DirLast(c:\\x\\y)", DirLast("c:\\x\\y"), "c:\\x\\"},
      {"JustPath(/a/b.c)", JustPath("/a/b.c"), "/a/"},
      {"JustPath(c:\\x\\y)", JustPath("c:\\x\\y"), "c:\\x\\"},
      {"JustPath(name)", JustPath("name"), ""},
      {"JustFile(/a/b)", JustFile("/a/b"), "b"},
      {"JustFile(a\\b)", JustFile("a\\b"), "b"},
      {"JustFile(name)", JustFile("name"), "name"},
      {"JustFile(dir/)", JustFile("dir/"), ""},
      {"JustFileName(name.)", JustFileName("name."), "name"},
      {"JustFileName(/a.b/c)", JustFileName("/a.b/c"), "/a"},
      {"JustFileName(x.tar.gz)", JustFileName("x.tar.gz"), "x.tar"},
      {"JustFileName(none)", JustFileName("none"), "none"},
      {"JustFileExt(name.)", JustFileExt("name."), ""},
      {"JustFileExt(/a.b/c)", JustFileExt("/a.b/c"), "b/c"},
      {"JustFileExt(x.tar.gz)", JustFileExt("x.tar.gz"), "gz"},
      {"JustFileExt(none)", JustFileExt("none"), ""},
      {"CleanPathName(c:\\bbs)", CleanPathName("c:\\bbs"), "c:/bbs/"},
      {"CleanPathName(/bbs/)", CleanPathName("/bbs/"), "/bbs/"},
      {"CleanPathName(\\)", CleanPathName("a\\"), "a/"},
  };
  // The got field was filled when the table was built; call is just the label that tells which row
  // failed. Since got is a std::string, the comparison is by content and not by pointer.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.call;
}

TEST(PathTest, LongPathsAreNotCut) {
  // The directory is 302 characters long, beyond the 255 that a fixed short string could hold.
  const std::string dir = "/" + std::string(300, 'd') + "/";
  EXPECT_EQ(JustPath(dir + "f.txt"), dir);
  EXPECT_EQ(DirSlash(dir + "x"), dir + "x/");
}

// An empty result means the received name is refused. The directory part is dropped first and the
// rest is judged, so "../x" becomes "x" while "dir/.." is refused for its last part. Control
// characters refuse the whole name instead of being removed. The ending ".wcpart" is refused, but
// the same letters further inside, as in "x.wcpart.zip", are accepted. The rows with an explicit
// length need it so that the zero byte stays part of the string.
TEST(PathTest, SafeLocalName) {
  struct Case {
    std::string received;
    std::string local;
  } const cases[] = {
      {"0000abcd.pkt", "0000abcd.pkt"},
      {"dir/sub/file.zip", "file.zip"},
      {"../x", "x"},
      {"/etc/passwd", "passwd"},
      {"a\\b", "a\\b"},  // a backslash is an ordinary character here
      {"", ""},
      {".", ""},
      {"..", ""},
      {"dir/", ""},
      {"dir/..", ""},
      {std::string("a\x01z", 3), ""},
      {std::string("nul\0x", 5), ""},
      {"del\x7f", ""},
      {"esc\x1b[2J", ""},
      {"0123456789abcdef-5-6.wcpart", ""},
      {"x.wcpart.zip", "x.wcpart.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    EXPECT_EQ(SafeLocalName(c.received), c.local);
  }
}

// Several system errors share one code: refused access, a read-only file system, an existing
// target and a directory all give 5. ENOSPC has no code of its own in the table and comes through
// unchanged.
TEST(IoCodeTest, FromErrno) {
  const std::pair<int, int> cases[] = {
      {0, 0},     {ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5},      {EPERM, 5},
      {EROFS, 5}, {EEXIST, 5}, {EISDIR, 5},  {ENOSPC, ENOSPC},
  };
  for (auto [err, code] : cases) EXPECT_EQ(IoCodeFromErrno(err), code) << err;
  EXPECT_FALSE(IoErrorText(ENOENT).empty());
}

TEST(FileTest, ExistenceChecks) {
  TempDir tmp;
  WriteFile(tmp.path() + "f", "x");
  // 77 is a marker: if one of the three checks below set IoCode, the comparison after them would
  // fail.
  IoCode = 77;
  EXPECT_TRUE(FileExist(tmp.path() + "f"));
  EXPECT_TRUE(FileExist(tmp.path()));
  EXPECT_FALSE(FileExist(tmp.path() + "missing"));
  EXPECT_EQ(IoCode, 77);  // untouched

  // tmp.path() ends in a slash already, so this path ends in three; repeated slashes must not hide
  // the directory.
  EXPECT_TRUE(DirExists(tmp.path() + "//"));
  EXPECT_TRUE(DirExists("/tmp///"));
  EXPECT_TRUE(DirExists("/"));
  EXPECT_FALSE(DirExists(""));
  EXPECT_FALSE(DirExists(tmp.path() + "f"));
  EXPECT_FALSE(DirExists(tmp.path() + "missing"));
}

TEST(FileTest, EraseSetsIoCode) {
  TempDir tmp;
  WriteFile(tmp.path() + "f", "x");
  EXPECT_TRUE(FileErase(tmp.path() + "f"));
  EXPECT_EQ(IoCode, 0);
  EXPECT_FALSE(FileErase(tmp.path() + "f"));
  EXPECT_EQ(IoCode, 2);
  // A missing directory on the way gives the same code 2 as a missing file, because unlink reports
  // ENOENT for both.
  EXPECT_FALSE(FileErase(tmp.path() + "nodir/f"));
  EXPECT_EQ(IoCode, 2);
}

TEST(FileTest, RenameReplacesTargetAtomically) {
  TempDir tmp;
  WriteFile(tmp.path() + "old", "new content");
  WriteFile(tmp.path() + "new", "stale");
  // The return value is the code itself, 0 for success, unlike FileErase, which returns a bool and
  // leaves the code in IoCode.
  EXPECT_EQ(FileRename(tmp.path() + "old", tmp.path() + "new"), 0);
  EXPECT_EQ(ReadFile(tmp.path() + "new"), "new content");
  EXPECT_FALSE(Exists(tmp.path() + "old"));

  // A failed rename leaves an existing target alone.
  EXPECT_EQ(FileRename(tmp.path() + "missing", tmp.path() + "new"), 2);
  EXPECT_EQ(IoCode, 2);
  EXPECT_EQ(ReadFile(tmp.path() + "new"), "new content");
}

TEST(FileTest, CopyIsWholeAndKeepsTime) {
  TempDir tmp;
  std::string content;
  // Because 7 and 256 have no common factor, the bytes run through all 256 values before they
  // repeat, zero bytes included, so a copy that treated the data as text would be caught.
  for (int i = 0; i < 70000; ++i) content += static_cast<char>(i * 7);
  WriteFile(tmp.path() + "src", content);
  SetFileTime(tmp.path() + "src", 1000000000);
  mkdir((tmp.path() + "out").c_str(), 0755);
  // The target exists beforehand, so the copy has to replace it and not merely create it.
  WriteFile(tmp.path() + "out/dst", "old");

  ASSERT_TRUE(FileCopy(tmp.path() + "src", tmp.path() + "out/dst", true));
  EXPECT_EQ(ReadFile(tmp.path() + "out/dst"), content);
  auto entry = FileFind(tmp.path() + "out/dst");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->MTime, 1000000000);
  // No temporary file is left in the target directory.
  EXPECT_EQ(Names(DirList(tmp.path() + "out/*")),
            std::vector<std::string>{"dst"});

  // With false as the last argument the copy must not take over the old time set on the source;
  // with true, above, it had to.
  ASSERT_TRUE(FileCopy(tmp.path() + "src", tmp.path() + "out/dst2", false));
  EXPECT_NE(FileFind(tmp.path() + "out/dst2")->MTime, 1000000000);
}

TEST(FileTest, CopyNeedsOnlyReadAccessToTheSource) {
  // A running program cannot be opened for writing, not even by root.
  TempDir tmp;
  // /proc/self/exe is a link to the test program itself, which is running and so is refused to
  // writers.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  ASSERT_TRUE(FileCopy(self, tmp.path() + "copy", false)) << IoCode;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole binaries into the test
  // log.
  EXPECT_TRUE(ReadFile(tmp.path() + "copy") == ReadFile(self));
}

TEST(FileTest, CopyFailuresLeaveTargetAlone) {
  TempDir tmp;
  WriteFile(tmp.path() + "dst", "keep");
  EXPECT_FALSE(FileCopy(tmp.path() + "missing", tmp.path() + "dst", true));
  EXPECT_EQ(IoCode, 2);
  EXPECT_EQ(ReadFile(tmp.path() + "dst"), "keep");

  WriteFile(tmp.path() + "src", "data");
  // The source is readable here; it is the target's directory that is missing, and that also gives
  // code 2.
  EXPECT_FALSE(FileCopy(tmp.path() + "src", tmp.path() + "nodir/dst", true));
  EXPECT_EQ(IoCode, 2);
}

TEST(FileTest, CopyWorksForNamesAtTheLengthLimit) {
  TempDir tmp;
  // 255 bytes is the usual Linux limit for one name. A temporary name made by adding to the full
  // target name would be too long to create, so part of the target name has to give way.
  const std::string name(255, 'n');
  WriteFile(tmp.path() + "src", "data");
  ASSERT_TRUE(FileCopy(tmp.path() + "src", tmp.path() + name, true)) << IoCode;
  EXPECT_EQ(ReadFile(tmp.path() + name), "data");
  IoFile f;
  // The temporary name is checked directly as well: it must still be recognised by FileIsTemp
  // after shortening, or the sweep for leftovers would pass it by.
  ASSERT_TRUE(FileCreateTemp(tmp.path() + name, f));
  EXPECT_TRUE(FileIsTemp(JustFile(f.Name()))) << f.Name();
  EXPECT_LE(JustFile(f.Name()).size(), 255u);
}

TEST(FileTest, CopyRefusesPipesAndDevices) {
  TempDir tmp;
  const std::string fifo = tmp.path() + "fifo";
  // Nobody opens the other end of this pipe, so a plain blocking open for reading would wait
  // without end. In the child the alarm then kills the process, which is not an exit with code 0,
  // and the test fails instead of hanging.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // A copy that waits for the pipe's end is stopped by the alarm.
  EXPECT_EXIT(
      {
        ::alarm(5);
        const bool copied = FileCopy(fifo, tmp.path() + "dst", true);
        std::_Exit(!copied && IoCode == IoCodeFromErrno(ENXIO) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(Exists(tmp.path() + "dst"));
  EXPECT_FALSE(FileCopy("/dev/null", tmp.path() + "dst", false));
  EXPECT_FALSE(Exists(tmp.path() + "dst"));
}

// Opens never wait for the other end of a pipe, nor touch a device: only a
// regular file is opened, for reading, writing or appending.
TEST(FileTest, OnlyRegularFilesAreOpenedAndNoneWaits) {
  TempDir tmp;
  const std::string fifo = tmp.path() + "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // An open that waits for the pipe's other end is stopped by the alarm.
  EXPECT_EXIT(
      {
        ::alarm(5);
        const auto refused = [&] {
          // The lambda tries the four ways to open the pipe and is run twice in the child: first
          // with no other end, then with a reader open. The second run matters because a
          // non-blocking open for writing fails by itself with ENXIO when there is no reader, but
          // succeeds when there is one, so the file type must be checked too.
          int fd = -1;
          IoFile f(fifo);
          // FileOpenOnce gives a mapped code, so ENXIO goes through IoCodeFromErrno for the
          // comparison, while AppendText gives the errno value directly.
          return FileOpenOnce(fifo, O_RDONLY, fd) == IoCodeFromErrno(ENXIO) &&
                 !IoReset(f, 1, kOpenReadWrite) && !IoRewrite(f, 1, 1) &&
                 AppendText(fifo, "line") == ENXIO;
        };
        const bool alone = refused();
        // With a reader there, a write would go through, or fill the pipe.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        const bool with_reader = refused();
        char buf[8];
        const bool nothing_written = ::read(reader, buf, sizeof buf) <= 0;
        std::_Exit(alone && with_reader && nothing_written ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(AppendText("/dev/null", "line"), ENXIO);
  int fd = -1;
  // A directory could be opened for reading by the system call, so this refusal has to come from a
  // check of the file type.
  EXPECT_EQ(FileOpenOnce(tmp.path(), O_RDONLY, fd), kIoAccessDenied);
  // After the refusals, an ordinary file must still be created and written, with a newline added
  // to the line.
  EXPECT_EQ(AppendText(tmp.path() + "log", "line"), 0);
  EXPECT_EQ(ReadFile(tmp.path() + "log"), "line\n");
}

TEST(FileTest, TempNamesAreRecognised) {
  TempDir tmp;
  IoFile f;
  ASSERT_TRUE(FileCreateTemp(tmp.path() + "0001000a.flo", f));
  // The temporary file has to lie in the target's own directory, since a rename works only within
  // one file system.
  EXPECT_EQ(JustPath(f.Name()), tmp.path());
  EXPECT_TRUE(FileIsTemp(JustFile(f.Name()))) << f.Name();
  // Near misses of the form ".name.number-number.tmp". In order, the later ones lack the numbers,
  // lack the second number, have a letter for the first, lack the leading dot, and have no name
  // between the dots. Accepting one of these would let the sweep delete a file that is not its
  // own.
  for (const char* name : {"0001000a.flo", ".hidden", ".a.tmp", ".a.1-.tmp",
                           ".a.x-2.tmp", "a.1-2.tmp", "..1-2.tmp"}) {
    EXPECT_FALSE(FileIsTemp(name)) << name;
  }
}

// Only temporary files older than a day go, and a directory is swept once:
// a run over many links that share it does not list it again for each.
TEST(FileTest, StaleTempsAreSweptOncePerDirectory) {
  TempDir tmp;
  // One reading of the clock serves the whole test, so the ages below are exact relative to each
  // other.
  const int64_t now = std::time(nullptr);
  const struct {
    const char* name;
    int64_t age;
    bool stays;
  } files[] = {
      {".a.pkt.12-0.tmp", 2 * 86400, false},
      {".b.pkt.12-1.tmp", 3600, true},
      {".notes.txt", 2 * 86400, true},
      {"c.pkt", 2 * 86400, true},
  };
  // The four files separate the two conditions: the first is old and has a temporary name, the
  // second has such a name but is an hour old, and the last two are two days old but named
  // otherwise. Just the first meets both conditions and goes.
  for (const auto& f : files) {
    WriteFile(tmp.path() + f.name, "left");
    SetFileTime(tmp.path() + f.name, now - f.age);
  }
  FileRemoveStaleTemps(tmp.path());
  for (const auto& f : files)
    EXPECT_EQ(Exists(tmp.path() + f.name), f.stays) << f.name;

  // This file would qualify by name and age, but it appears after the directory was swept, so the
  // second call must leave it.
  WriteFile(tmp.path() + ".d.pkt.12-2.tmp", "left");
  SetFileTime(tmp.path() + ".d.pkt.12-2.tmp", now - 2 * 86400);
  FileRemoveStaleTemps(tmp.path());
  EXPECT_TRUE(Exists(tmp.path() + ".d.pkt.12-2.tmp")) << "swept once";
}

// A copy sweeps the directory it copies into: only a copy leaves a
// temporary file behind when its run ends abruptly.
TEST(FileTest, CopySweepsItsDirectory) {
  TempDir tmp;
  mkdir((tmp.path() + "in").c_str(), 0755);
  // The file must be in place and aged before the copy, as the first copy into a directory is the
  // one that sweeps it.
  const std::string stale = tmp.path() + "in/.a.pkt.12-0.tmp";
  const std::string fresh = tmp.path() + "in/.b.pkt.12-1.tmp";
  WriteFile(stale, "left");
  WriteFile(fresh, "being written");
  SetFileTime(stale, std::time(nullptr) - 2 * 86400);
  WriteFile(tmp.path() + "a.pkt", "packet");
  // The source lies in the parent directory, so the sweep seen below concerns the target's
  // directory.
  ASSERT_TRUE(FileCopy(tmp.path() + "a.pkt", tmp.path() + "in/a.pkt", false));
  EXPECT_FALSE(Exists(stale));
  EXPECT_TRUE(Exists(fresh));
  EXPECT_EQ(ReadFile(tmp.path() + "in/a.pkt"), "packet");
}

TEST(FileTest, MoveWithinFileSystem) {
  TempDir tmp;
  WriteFile(tmp.path() + "a", "payload");
  EXPECT_EQ(FileMove(tmp.path() + "a", tmp.path() + "b"), 0);
  EXPECT_EQ(ReadFile(tmp.path() + "b"), "payload");
  EXPECT_FALSE(Exists(tmp.path() + "a"));
  // The source went with the first move, so this gives 2, and the failed move must not leave an
  // empty target behind.
  EXPECT_EQ(FileMove(tmp.path() + "a", tmp.path() + "c"), 2);
  EXPECT_FALSE(Exists(tmp.path() + "c"));
  // A file already there is never replaced.
  WriteFile(tmp.path() + "c", "other");
  EXPECT_NE(FileMove(tmp.path() + "b", tmp.path() + "c"), 0);
  // errno is checked before the ReadFile calls, which may change it. Both files are then compared,
  // because a refused move has to leave source and target as they were.
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(tmp.path() + "c"), "other");
  EXPECT_EQ(ReadFile(tmp.path() + "b"), "payload");
}

TEST(FileTest, MoveAcrossFileSystemsCopiesThenErases) {
  TempDir tmp;
  struct stat shm, here;
  // A rename between two file systems fails, which is what forces the copying path. The test needs
  // /dev/shm to be writable and on a different device from the temporary directory; otherwise it
  // would repeat the plain move, and it is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system";
  }
  // The process id in the name keeps test runs going on at the same time from using the same
  // source file, as /dev/shm is shared by them.
  const std::string source =
      "/dev/shm/wavecall_move_" + std::to_string(::getpid());
  WriteFile(source, std::string(100000, 'z'));
  SetFileTime(source, 1200000000);
  mkdir((tmp.path() + "in").c_str(), 0755);

  // The refusal comes first, while the source is still there; the successful move after it also
  // proves that the refused one did not erase the source.
  WriteFile(tmp.path() + "in/taken", "other");
  EXPECT_NE(FileMove(source, tmp.path() + "in/taken"), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(tmp.path() + "in/taken"), "other");
  EXPECT_EQ(FileMove(source, tmp.path() + "in/file"), 0);
  EXPECT_FALSE(Exists(source));
  EXPECT_EQ(ReadFile(tmp.path() + "in/file"), std::string(100000, 'z'));
  EXPECT_EQ(FileFind(tmp.path() + "in/file")->MTime, 1200000000);
  // Listing the directory shows that the copy left no temporary file beside its result.
  EXPECT_EQ(Names(DirList(tmp.path() + "in/*")),
            (std::vector<std::string>{"file", "taken"}));
}

TEST(FileTest, DirCreateMakesParents) {
  TempDir tmp;
  EXPECT_TRUE(DirCreate(tmp.path() + "a/b/c"));
  EXPECT_TRUE(DirExists(tmp.path() + "a/b/c"));
  EXPECT_TRUE(DirCreate(tmp.path() + "a/b/c/"));  // already there

  WriteFile(tmp.path() + "file", "");
  // A regular file stands where a parent directory is needed, so the path cannot be made.
  EXPECT_FALSE(DirCreate(tmp.path() + "file/sub/"));

  // Relative paths are made below the current directory.
  char old_cwd[4096];
  // The current directory belongs to the whole process, so it is saved here and restored before
  // the absolute path is checked. Checking from the old directory also proves that "rel/sub" was
  // made below tmp.
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  EXPECT_TRUE(DirCreate("rel/sub"));
  ASSERT_EQ(::chdir(old_cwd), 0);
  EXPECT_TRUE(DirExists(tmp.path() + "rel/sub"));
}

TEST(FileTest, AppendTextCreatesAndAppends) {
  TempDir tmp;
  EXPECT_EQ(AppendText(tmp.path() + "log", "one"), 0);
  // An empty line still gets its newline, which is where the blank line in the expected text comes
  // from.
  EXPECT_EQ(AppendText(tmp.path() + "log", ""), 0);
  EXPECT_EQ(AppendText(tmp.path() + "log", "two"), 0);
  EXPECT_EQ(ReadFile(tmp.path() + "log"), "one\n\ntwo\n");
  // The result here is the errno value, not a mapped IoCode, and the missing directory is not
  // created.
  EXPECT_EQ(AppendText(tmp.path() + "nodir/log", "x"), ENOENT);
}

TEST(FileTest, AppendFileFollowsALogThatIsRotatedOrRemoved) {
  TempDir tmp;
  const std::string log = tmp.path() + "log";
  // One object is used for all the steps, so whatever it keeps from an earlier append must not
  // send a later line to the renamed or removed file.
  AppendFile file;
  EXPECT_EQ(file.Append(log, "one"), 0);
  EXPECT_EQ(ReadFile(log), "one\n");  // there before the next step
  // Rotated: the next line starts a new log.
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  EXPECT_EQ(file.Append(log, "two"), 0);
  EXPECT_EQ(ReadFile(log + ".1"), "one\n");
  EXPECT_EQ(ReadFile(log), "two\n");
  // Removed: made anew.
  ASSERT_EQ(::unlink(log.c_str()), 0);
  EXPECT_EQ(file.Append(log, "three"), 0);
  EXPECT_EQ(file.Append(log, "four"), 0);
  EXPECT_EQ(ReadFile(log), "three\nfour\n");
  // Another name is another file.
  EXPECT_EQ(file.Append(log + ".2", "five"), 0);
  EXPECT_EQ(ReadFile(log + ".2"), "five\n");
  // A failed append must not spoil the object: the next line goes to the first log again and lands
  // after "four".
  EXPECT_EQ(file.Append(tmp.path() + "nodir/log", "x"), ENOENT);
  EXPECT_EQ(file.Append(log, "six"), 0);
  EXPECT_EQ(ReadFile(log), "three\nfour\nsix\n");
}

TEST(FileTest, ResetRewriteSeekRead) {
  TempDir tmp;
  IoFile f(tmp.path() + "recs");
  // The second argument is the record size, 4 here, which IoSeek and IoRead count in; Write below
  // takes a plain byte count.
  ASSERT_TRUE(IoRewrite(f, 4, kOpenReadWrite));
  ASSERT_TRUE(f.Write("aaaabbbbcc", 10));
  f.Close();

  ASSERT_TRUE(IoReset(f, 4, kOpenReadWrite));
  char rec[4];
  // Record 1 of size 4 starts at byte 4, where "bbbb" stands.
  ASSERT_TRUE(IoSeek(f, 1));
  ASSERT_TRUE(IoRead(f, rec));
  EXPECT_EQ(std::string(rec, 4), "bbbb");
  EXPECT_FALSE(IoRead(f, rec));  // only two bytes left
  EXPECT_EQ(IoCode, kIoReadError);
  // Size() counts bytes: 10, not two and a half records.
  EXPECT_EQ(f.Size(), 10);

  // Rewrite truncates.
  ASSERT_TRUE(IoRewrite(f, 1, kOpenReadWrite));
  EXPECT_EQ(f.Size(), 0);
}

TEST(FileTest, ResetMissingFailsAtOnce) {
  TempDir tmp;
  IoFile f(tmp.path() + "missing");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(IoReset(f, 1, kOpenReadWrite));
  EXPECT_EQ(IoCode, 2);
  // A missing file is not worth a retry, so the answer must come without the waits that a refused
  // open goes through. The limit of one second is generous, to bear a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  IoFile g(tmp.path() + "nodir/file");
  EXPECT_FALSE(IoReset(g, 1, kOpenReadWrite));
  EXPECT_EQ(IoCode, 2);
}

// Sets the wait between retried tries for as long as it lives.
class ScopedRetryWait {
 public:
  // The old wait is saved in the initialiser, before the body changes the shared variable, and the
  // destructor puts it back even when an ASSERT leaves the test early.
  explicit ScopedRetryWait(int ms) : saved_(IoRetryWaitMs) {
    IoRetryWaitMs = ms;
  }
  ~ScopedRetryWait() { IoRetryWaitMs = saved_; }

 private:
  const int saved_;
};

TEST(FileTest, ResetRefusedIsRetriedThenGivesCode5) {
  // A directory cannot be opened read-write, even by root.
  TempDir tmp;
  IoFile f(tmp.path());
  // Five milliseconds keep the test short while leaving a delay that can be measured: the time
  // must come to at least IoRetryCount times 5 ms.
  const ScopedRetryWait wait(5);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(IoReset(f, 1, kOpenReadWrite));
  EXPECT_EQ(IoCode, 5);
  // Every try, the last included, is followed by the wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(IoRetryCount * IoRetryWaitMs));
  EXPECT_FALSE(f.IsOpen());
  // IoCode has the mapped 5, while the file object still tells the exact reason.
  EXPECT_EQ(f.SysError(), EISDIR);
}

// Writes three pieces of 2 bytes to a file that may not grow beyond 5
// (run in a child: it sets the limit); true iff the write fails there with
// EFBIG and the file holds the first 5 bytes.
bool ShortWriteStopsWhereTheFileMayNotGrow(const std::string& path) {
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored above, since it would otherwise kill the process at the limit; ignored, it
  // leaves write to fail with EFBIG. The limit holds for the rest of the process, hence the child.
  const struct rlimit five { 5, 5 };
  ::setrlimit(RLIMIT_FSIZE, &five);
  IoFile f(path);
  char ab[] = "ab", cd[] = "cd", ef[] = "ef";
  // The six bytes cross the limit inside the third piece. The system takes five of them and
  // reports a short write; trying again with the remaining "f" is what brings EFBIG.
  const iovec three[] = {{ab, 2}, {cd, 2}, {ef, 2}};
  const bool stopped = IoRewrite(f, 1, kOpenReadWrite) && !f.Write(three, 3) &&
                       f.SysError() == EFBIG;
  f.Close();
  return stopped && ReadFile(path) == "abcde";
}

TEST(FileTest, PiecesAreWrittenInOrder) {
  TempDir tmp;
  // More pieces than one system call takes, empty ones among them.
  std::string want;
  std::vector<std::string> pieces;
  // Linux takes at most 1024 pieces in one call, so 3000 need several. Each seventh piece is
  // empty, starting with piece 0, and the number in the others shows at once where an order went
  // wrong.
  for (int i = 0; i < 3000; ++i) {
    pieces.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
    want += pieces.back();
  }
  // The entries point into the strings of pieces, so that vector must not grow or change from here
  // until the write is done.
  std::vector<iovec> parts;
  for (std::string& p : pieces) parts.push_back({p.data(), p.size()});
  IoFile f(tmp.path() + "pieces");
  ASSERT_TRUE(IoRewrite(f, 1, kOpenReadWrite));
  ASSERT_TRUE(f.Write(parts.data(), parts.size()));
  f.Close();
  EXPECT_EQ(ReadFile(tmp.path() + "pieces"), want);

  // A write cut short goes on from where it stopped.
  EXPECT_EXIT(
      std::_Exit(
          ShortWriteStopsWhereTheFileMayNotGrow(tmp.path() + "short") ? 0 : 1),
      ::testing::ExitedWithCode(0), "");
}

// SysError() follows the latest failure of its own file object. In the child it is 0 after a good
// open, EFBIG after the refused write, and EINVAL after the seek to -1, which shows that a later
// failure replaces an earlier one. The child ignores SIGXFSZ for the same reason as in the short
// write above.
TEST(FileTest, FailuresKeepTheirSystemError) {
  TempDir tmp;
  IoFile missing(tmp.path() + "missing");
  EXPECT_FALSE(IoReset(missing, 1, kOpenReadWrite));
  EXPECT_EQ(missing.SysError(), ENOENT);

  // A file that may not grow, as on a full disk.
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit none {};
        ::setrlimit(RLIMIT_FSIZE, &none);
        IoFile full(tmp.path() + "full");
        const bool opened = IoRewrite(full, 1, kOpenReadWrite);
        const bool kept = opened && full.SysError() == 0 &&
                          !full.Write("x", 1) && IoCode == kIoWriteError &&
                          full.SysError() == EFBIG && !full.SeekBytes(-1) &&
                          full.SysError() == EINVAL;
        std::_Exit(kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FileTest, ReadAllGivesTheWholeFile) {
  TempDir tmp;
  // Longer than one read, and not a multiple of it.
  std::string content;
  // The numbers 0 to 9999 give 38890 digits, and 222 more of five digits bring the text to exactly
  // 40000. Running numbers make a lost or repeated block visible.
  for (int i = 0; content.size() < 40000; ++i) content += std::to_string(i);
  WriteFile(tmp.path() + "big", content);
  EXPECT_EQ(FileReadAll(tmp.path() + "big"), content);
  WriteFile(tmp.path() + "empty", "");
  // An empty file gives an empty string and a missing one gives no value, so callers can tell the
  // two apart.
  EXPECT_EQ(FileReadAll(tmp.path() + "empty"), "");
  EXPECT_EQ(FileReadAll(tmp.path() + "missing"), std::nullopt);
  EXPECT_EQ(IoCode, kIoFileNotFound);
}

// The whole name must match, so "exact" refuses "exacter", and case counts. A star may stand for
// nothing, but a question mark needs one character: "x.lo" fails against "*.?lo" because after the
// dot only "lo" is left. In "aXbYbc" the second star has to take "Yb", past another b, to reach
// the final c.
TEST(WildMatchTest, Patterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } const cases[] = {
      {"*.?lo", "0001000a.flo", true},
      {"*.?lo", "0001000a.hlo", true},
      {"*.?lo", "0001000a.FLO", false},
      {"*.?lo", "x.lo", false},
      {"*.?lo", "a.b.clo", true},
      {"*", "", true},
      {"*", "anything", true},
      {"?", "", false},
      {"a*b*c", "aXbYbc", true},
      {"a*b*c", "aXbYbd", false},
      {"0001000a.?lo", "0001000a.dlo", true},
      {"0001000a.?lo", "0001000A.flo", false},
      {"exact", "exact", true},
      {"exact", "exacter", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildMatch(c.pattern, c.name), c.match)
        << c.pattern << " vs " << c.name;
  }
}

TEST(DirListTest, MatchesAndDescribesEntries) {
  TempDir tmp;
  WriteFile(tmp.path() + "0001000a.flo", "12345");
  WriteFile(tmp.path() + "0001000a.hlo", "");
  WriteFile(tmp.path() + "0001000a.out", "");
  WriteFile(tmp.path() + "upper.FLO", "");
  WriteFile(tmp.path() + ".hidden.flo", "");
  mkdir((tmp.path() + "dir.xlo").c_str(), 0755);
  SetFileTime(tmp.path() + "0001000a.flo", 1700000001);

  // The star also matches a leading dot, unlike in a shell, so ".hidden.flo" is found. Directories
  // are listed too, and "upper.FLO" is left out for its case.
  EXPECT_EQ(Names(DirList(tmp.path() + "*.?lo")),
            (std::vector<std::string>{".hidden.flo", "0001000a.flo",
                                      "0001000a.hlo", "dir.xlo"}));
  // Six are the four names above plus "0001000a.out" and "upper.FLO".
  EXPECT_EQ(Names(DirList(tmp.path() + "*")).size(), 6u);  // no "." or ".."

  for (const DirEntry& e : DirList(tmp.path() + "*.?lo")) {
    SCOPED_TRACE(e.Name);
    EXPECT_EQ(e.IsDir, e.Name == "dir.xlo");
    if (e.Name != "0001000a.flo") continue;
    EXPECT_EQ(e.Size, 5);
    EXPECT_EQ(e.MTime, 1700000001);
    // The packed time is local time with even seconds.
    EXPECT_EQ(e.Time, DateDT2Dos(UnixToLocalDT(1700000001)));
    // 1700000001 falls on second 21 in UTC; the packed form has no room for odd seconds, so it
    // must come back even.
    EXPECT_EQ(DateDos2DT(e.Time).Sec % 2, 0);
  }
}

TEST(DirListTest, ExactNamesAndMissingDirectories) {
  TempDir tmp;
  // The length is given because the text begins with a zero byte; without it the file would be
  // empty and the size check of 2 would fail.
  WriteFile(tmp.path() + "node.bsy", std::string("\0\n", 2));
  const auto found = DirList(tmp.path() + "node.bsy");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, "node.bsy");
  EXPECT_EQ(found[0].Size, 2);
  // A name that matches nothing and a directory that does not exist both give an empty list, so a
  // caller cannot tell them apart by the result.
  EXPECT_TRUE(DirList(tmp.path() + "other.bsy").empty());
  EXPECT_TRUE(DirList(tmp.path() + "missing/*").empty());
  EXPECT_FALSE(FileFind(tmp.path() + "other.bsy"));
  // A dangling link is still listed.
  ASSERT_EQ(::symlink("nowhere", (tmp.path() + "link").c_str()), 0);
  // The link points to a file that does not exist, so asking for the target's details fails; the
  // entry must not be dropped for that.
  EXPECT_EQ(Names(DirList(tmp.path() + "l*")),
            std::vector<std::string>{"link"});
}

}  // namespace
}  // namespace wavecall
