#include "outbound/busy_flag.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// Creates `path` exclusively with the flag content. Returns 0, or the errno
// value when the file could not be created.
int CreateFlagFile(const std::string& path) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  // A short write still leaves a flag: only its presence counts.
  [[maybe_unused]] const ssize_t written =
      write(fd, kFlagContent, sizeof(kFlagContent));
  close(fd);
  return 0;
}

// True iff `path` is still the stale flag `seen` describes: the same file,
// unchanged and still stale.
bool IsSeenStaleFlag(const std::string& path, const struct stat& seen,
                     std::time_t now) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_dev == seen.st_dev &&
         st.st_ino == seen.st_ino && st.st_mtime == seen.st_mtime &&
         BusyFlagStale(st.st_mtime, now);
}

// A name beside `flag` that no other process or thread uses.
std::string SideName(const std::string& flag) {
  return flag + ".take." + std::to_string(getpid()) + "." +
         std::to_string(static_cast<long>(syscall(SYS_gettid)));
}

// Swaps a fresh flag in for the stale one in one step, so the flag never
// vanishes while it changes hands. Returns nothing when the file system
// cannot swap.
std::optional<bool> TakeByExchange(const std::string& flag,
                                   const struct stat& seen, std::time_t now) {
  const std::string fresh = SideName(flag);
  // A file under our own side name can only be left over from a crash.
  unlink(fresh.c_str());
  if (CreateFlagFile(fresh) != 0) return false;
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, flag.c_str(),
                RENAME_EXCHANGE) != 0) {
    const int err = errno;
    unlink(fresh.c_str());
    if (err == ENOENT) return CreateFlagFile(flag) != EEXIST;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      return std::nullopt;
    }
    return false;
  }
  // `fresh` now names what the flag was.
  if (IsSeenStaleFlag(fresh, seen, now)) {
    unlink(fresh.c_str());
    return true;
  }
  // Somebody took the node a moment ago: give the flag back.
  renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, flag.c_str(), RENAME_EXCHANGE);
  unlink(fresh.c_str());
  return false;
}

// For file systems that cannot swap: moves the stale flag aside, checks that
// it was the stale one, and creates the new flag exclusively.
bool TakeByRenameAside(const std::string& flag, const struct stat& seen,
                       std::time_t now) {
  const std::string aside = SideName(flag);
  if (rename(flag.c_str(), aside.c_str()) != 0) {
    // Gone already: whoever removed it may be taking it right now.
    if (errno == ENOENT) return CreateFlagFile(flag) != EEXIST;
    return false;
  }
  if (!IsSeenStaleFlag(aside, seen, now)) {
    // Somebody took the node a moment ago: put the flag back.
    rename(aside.c_str(), flag.c_str());
    return false;
  }
  unlink(aside.c_str());
  return CreateFlagFile(flag) != EEXIST;
}

}  // namespace

bool BusyFlagStale(std::time_t flag_mtime, std::time_t now) {
  return static_cast<int64_t>(now) - static_cast<int64_t>(flag_mtime) >
         kBusyFlagStaleSecs;
}

namespace busy_flag_internal {

bool TakeStaleFlag(const std::string& flag, const struct stat& seen,
                   std::time_t now, Takeover how) {
  if (how == Takeover::kExchange) {
    if (const std::optional<bool> taken = TakeByExchange(flag, seen, now)) {
      return *taken;
    }
  }
  return TakeByRenameAside(flag, seen, now);
}

}  // namespace busy_flag_internal

std::string BusyFlagName(const std::string& BaseName) {
  return BaseName + ".bsy";
}

bool CreateBusyRights(uint8_t /*OwnerKind*/, const std::string& BaseName,
                      bool CheckOnly) {
  const std::string flag = BusyFlagName(BaseName);
  struct stat st;
  if (lstat(flag.c_str(), &st) != 0) {
    if (CheckOnly) return true;
    // A flag that cannot be written at all does not stop the caller; one
    // that somebody created a moment ago does.
    const int created = CreateFlagFile(flag);
    if (created == 0) RememberExitFile(flag);
    return created != EEXIST;
  }
  if (CheckOnly) return false;
  const std::time_t now = WallClockSeconds();
  if (!BusyFlagStale(st.st_mtime, now)) return false;
  // Only a file can be deleted as a stale flag.
  if (S_ISDIR(st.st_mode)) return false;
  if (!busy_flag_internal::TakeStaleFlag(
          flag, st, now, busy_flag_internal::Takeover::kExchange))
    return false;
  RememberExitFile(flag);
  return true;
}

void ReleaseBusyFlag(const std::string& flag) {
  unlink(flag.c_str());
  ForgetExitFile(flag);
}

}  // namespace wavecall
