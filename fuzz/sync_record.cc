/*
 * Takes the place of the C library's fsync and fdatasync, and notes what each successful call
 * covered. Record sorts descriptors into file sizes or directory entries, kept in two process-wide
 * sets; the queries stat a path and look for an exact match there.
 */
#include "fuzz/sync_record.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <set>
#include <string>
#include <tuple>

namespace wavecall::fuzz {
namespace {

// A file's inode and the size synced.
using FileSync = std::tuple<dev_t, ino_t, off_t>;
// A directory's inode, a name in it and the inode of that entry.
using EntrySync = std::tuple<dev_t, ino_t, std::string, ino_t>;

// Built on first use, so a sync during static initialization finds it ready.
std::set<FileSync>& FileSyncs() {
  static std::set<FileSync> syncs;
  return syncs;
}

std::set<EntrySync>& EntrySyncs() {
  static std::set<EntrySync> syncs;
  return syncs;
}

void RecordEntries(int fd, const struct stat& dir) {
  // closedir closes the descriptor it was given, so a copy keeps the caller's open.
  const int copy = ::dup(fd);
  if (copy < 0) return;
  DIR* entries = ::fdopendir(copy);
  if (entries == nullptr) {
    ::close(copy);
    return;
  }
  ::rewinddir(entries);
  // The copy shares its read position with the caller's descriptor; without the rewind, entries
  // already read would be missed.
  while (const dirent* e = ::readdir(entries)) {
    EntrySyncs().emplace(dir.st_dev, dir.st_ino, e->d_name, e->d_ino);
  }
  ::closedir(entries);
}

void Record(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return;
  if (S_ISDIR(st.st_mode)) return RecordEntries(fd, st);
  // A file synced at 100 bytes and then grown to 150 no longer matches.
  FileSyncs().emplace(st.st_dev, st.st_ino, st.st_size);
}

}  // namespace

void ForgetSyncs() {
  FileSyncs().clear();
  EntrySyncs().clear();
}

bool SyncedWhole(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 &&
         FileSyncs().count({st.st_dev, st.st_ino, st.st_size}) != 0;
}

bool NameSynced(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  const std::string name = path.substr(slash + 1);
  struct stat file;
  struct stat parent;
  return ::stat(path.c_str(), &file) == 0 &&
         ::stat(dir.c_str(), &parent) == 0 &&
         EntrySyncs().count(
             {parent.st_dev, parent.st_ino, name, file.st_ino}) != 0;
}

}  // namespace wavecall::fuzz

// Every sync of the program's code comes here.
extern "C" int fsync(int fd) {
  // A direct system call, since calling fsync by name would recurse into this function.
  const int result = static_cast<int>(::syscall(SYS_fsync, fd));
  if (result == 0) wavecall::fuzz::Record(fd);
  return result;
}

extern "C" int fdatasync(int fd) {
  const int result = static_cast<int>(::syscall(SYS_fdatasync, fd));
  if (result == 0) wavecall::fuzz::Record(fd);
  return result;
}
