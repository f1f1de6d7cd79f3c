#include "outbound/busy_flag.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "outbound/busy_flag_internal.h"
#include "support/date_time.h"
#include "support/interrupt.h"

namespace wavecall {

namespace {

// What every flag holds: a NUL and a line feed. Readers only look for the
// name.
constexpr char kFlagContent[] = {'\0', '\n'};

// The mark of a flag this program made. The BBS's other programs know
// nothing of it; for them the flag is a flag as any other.
constexpr char kOwnerAttribute[] = "user.wavecall";

// Closes a descriptor when it goes away.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool TryLock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool IsMarked(int fd) {
  char value[8];
  return fgetxattr(fd, kOwnerAttribute, value, sizeof value) >= 0;
}

// Creates `path` exclusively: locked, marked as ours and with the flag
// content. Returns the descriptor, or minus the errno value.
int CreateLockedFile(const std::string& path) {
  const int fd = open(path.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return -errno;
  TryLock(fd);  // nobody else knows the file yet
  // Without the mark (a file system without extended attributes) the flag
  // counts by its age alone, as another program's would.
  fsetxattr(fd, kOwnerAttribute, "1", 1, 0);
  // A short write still leaves a flag: only its presence counts.
  [[maybe_unused]] const ssize_t written =
      write(fd, kFlagContent, sizeof(kFlagContent));
  return fd;
}

// This thread's part of its side names, made once per thread; a forked
// child, whose process and thread differ, makes its own.
std::string& SideSuffix() {
  thread_local std::string suffix;
  return suffix;
}

void ForgetSideSuffix() { SideSuffix().clear(); }

// A name beside `flag` that no other process or thread uses.
std::string SideName(const std::string& flag) {
  static const bool forgotten_in_children =
      pthread_atfork(nullptr, nullptr, ForgetSideSuffix) == 0;
  std::string& suffix = SideSuffix();
  if (suffix.empty() || !forgotten_in_children) {
    suffix = ".take." + std::to_string(getpid()) + "." +
             std::to_string(static_cast<long>(gettid()));
  }
  return flag + suffix;
}

// Creates the side file `side` as CreateLockedFile does. A file under this
// thread's own side name can only be left over from a crash: it goes.
int CreateSideFile(const std::string& side) {
  const int fd = CreateLockedFile(side);
  if (fd != -EEXIST) return fd;
  unlink(side.c_str());
  return CreateLockedFile(side);
}

bool LinkUnsupported(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

// Gives the locked file `side` (descriptor `fd`) the name `flag`, unless a
// flag exists: so the flag is locked from its first moment on. Returns
// `fd`, or minus the errno value (-EEXIST when a flag exists) with `fd`
// closed.
int Publish(const std::string& side, int fd, const std::string& flag) {
  const int linked = link(side.c_str(), flag.c_str()) == 0 ? 0 : errno;
  unlink(side.c_str());
  if (linked == 0) return fd;
  close(fd);
  // A file system without hard links: a plain exclusive create, whose flag
  // goes unlocked for the moment between its creation and its lock.
  if (LinkUnsupported(linked)) return CreateLockedFile(flag);
  return -linked;
}

// Makes the flag `flag`, which did not exist a moment ago. Returns the
// descriptor holding its lock, or minus the errno value.
int NewFlag(const std::string& flag) {
  const std::string side = SideName(flag);
  const int fd = CreateSideFile(side);
  if (fd < 0) return fd;
  return Publish(side, fd, flag);
}

// True iff `path` is still the stale flag `seen` describes: the same file,
// unchanged, and (when it was judged by its age) still stale.
bool IsSeenStaleFlag(const std::string& path, const struct stat& seen,
                     std::time_t now, bool by_age) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_dev == seen.st_dev &&
         st.st_ino == seen.st_ino && st.st_mtime == seen.st_mtime &&
         (!by_age || BusyFlagStale(st.st_mtime, now));
}

// Swaps a fresh flag in for the stale one in one step, so the flag never
// vanishes while it changes hands. Returns the new flag's descriptor, -1
// when it could not be taken, or nothing when the file system cannot swap.
std::optional<int> TakeByExchange(const std::string& flag,
                                  const struct stat& seen, std::time_t now,
                                  bool by_age) {
  const std::string fresh = SideName(flag);
  const int fd = CreateSideFile(fresh);
  if (fd < 0) return -1;
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, flag.c_str(),
                RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::max(Publish(fresh, fd, flag), -1);
    unlink(fresh.c_str());
    close(fd);
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      return std::nullopt;
    }
    return -1;
  }
  // `fresh` now names what the flag was.
  if (IsSeenStaleFlag(fresh, seen, now, by_age)) {
    unlink(fresh.c_str());
    return fd;
  }
  // Somebody took the node a moment ago: give the flag back.
  renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, flag.c_str(), RENAME_EXCHANGE);
  unlink(fresh.c_str());
  close(fd);
  return -1;
}

// For file systems that cannot swap: moves the stale flag aside, checks that
// it was the stale one, and makes the new flag.
int TakeByRenameAside(const std::string& flag, const struct stat& seen,
                      std::time_t now, bool by_age) {
  const std::string aside = SideName(flag);
  if (rename(flag.c_str(), aside.c_str()) != 0) {
    // Gone already: whoever removed it may be taking it right now.
    return errno == ENOENT ? std::max(NewFlag(flag), -1) : -1;
  }
  if (!IsSeenStaleFlag(aside, seen, now, by_age)) {
    // Somebody took the node a moment ago: put the flag back.
    rename(aside.c_str(), flag.c_str());
    return -1;
  }
  unlink(aside.c_str());
  return std::max(NewFlag(flag), -1);
}

// Keeps the lock of a flag taken for as long as the run holds the flag. A
// lock that finds no room in the registry stays until the process ends.
void Hold(const std::string& flag, int fd) { RememberExitFile(flag, fd); }

// Judges the existing flag `flag` (as `st` shows it). Returns nothing when
// it is busy; otherwise whether it is stale by its age alone (false: it is
// ours or the instance lock, and no live run holds its lock). `fd` is then
// the open flag whose lock this caller holds, or -1.
std::optional<bool> JudgeStale(const std::string& flag, struct stat& st,
                               bool unlocked_is_stale, std::time_t now,
                               int& fd) {
  fd = -1;
  // Only a file can be deleted as a stale flag.
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  const bool by_age = BusyFlagStale(st.st_mtime, now);
  // Anything but a plain file (a link, a pipe, a device) is not opened:
  // its age alone counts.
  if (!S_ISREG(st.st_mode)) {
    if (by_age) return true;
    return std::nullopt;
  }
  fd = open(flag.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened;
  if (fd < 0 || fstat(fd, &opened) != 0) {
    if (by_age) return true;
    return std::nullopt;
  }
  // Held by a live run, whatever its age.
  if (!TryLock(fd)) return std::nullopt;
  st = opened;
  if (unlocked_is_stale || IsMarked(fd)) return false;
  if (BusyFlagStale(st.st_mtime, now)) return true;
  return std::nullopt;
}

bool TakeFlag(const std::string& BaseName, bool unlocked_is_stale) {
  const std::string flag = BusyFlagName(BaseName);
  for (int look = 0; look < 2; ++look) {
    // Mostly there is no flag: it is made before anything is looked at.
    const int made = NewFlag(flag);
    if (made >= 0) {
      Hold(flag, made);
      return true;
    }
    struct stat st;
    if (lstat(flag.c_str(), &st) != 0) {
      // A flag that cannot be written at all does not stop the caller; one
      // that was there a moment ago is looked for again.
      if (made != -EEXIST) return true;
      continue;
    }
    const std::time_t now = WallClockSeconds();
    int open_fd = -1;
    const std::optional<bool> by_age =
        JudgeStale(flag, st, unlocked_is_stale, now, open_fd);
    // The old flag's lock is held until the new flag is in place, so no
    // other run takes the same flag over at the same time.
    const ScopedFd old_flag(open_fd);
    if (!by_age) {
      // Released between our two looks: look again.
      if (lstat(flag.c_str(), &st) != 0) continue;
      return false;
    }
    const int fd = busy_flag_internal::TakeStaleFlag(
        flag, st, now, *by_age, busy_flag_internal::Takeover::kExchange);
    if (fd < 0) return false;
    Hold(flag, fd);
    return true;
  }
  return false;
}

}  // namespace

bool BusyFlagStale(std::time_t flag_mtime, std::time_t now) {
  return static_cast<int64_t>(now) - static_cast<int64_t>(flag_mtime) >
         kBusyFlagStaleSecs;
}

namespace busy_flag_internal {

int TakeStaleFlag(const std::string& flag, const struct stat& seen,
                  std::time_t now, bool by_age, Takeover how) {
  if (how == Takeover::kExchange) {
    if (const std::optional<int> fd = TakeByExchange(flag, seen, now, by_age))
      return *fd;
  }
  return TakeByRenameAside(flag, seen, now, by_age);
}

}  // namespace busy_flag_internal

std::string BusyFlagName(const std::string& BaseName) {
  return BaseName + ".bsy";
}

bool CreateBusyRights(uint8_t /*OwnerKind*/, const std::string& BaseName,
                      bool CheckOnly) {
  if (CheckOnly) {
    struct stat st;
    return lstat(BusyFlagName(BaseName).c_str(), &st) != 0;
  }
  return TakeFlag(BaseName, /*unlocked_is_stale=*/false);
}

bool TakeInstanceLock(const std::string& BaseName) {
  return TakeFlag(BaseName, /*unlocked_is_stale=*/true);
}

std::optional<int64_t> BusyFlagAge(const std::string& flag) {
  struct stat st;
  if (lstat(flag.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(WallClockSeconds()) -
         static_cast<int64_t>(st.st_mtime);
}

void ReleaseBusyFlag(const std::string& flag) {
  const int fd = ExitFileFd(flag);
  struct stat held;
  struct stat named;
  // A flag that somebody else has put in place of ours meanwhile (after a
  // KILLBUSY) is theirs and stays.
  const bool ours =
      fd < 0 || fstat(fd, &held) != 0 || lstat(flag.c_str(), &named) != 0 ||
      (held.st_dev == named.st_dev && held.st_ino == named.st_ino);
  // Deleted before its lock goes: an unlocked flag of ours is stale.
  if (ours) unlink(flag.c_str());
  ForgetExitFile(flag);
}

}  // namespace wavecall
