/*
 * Wraps the POSIX file calls with retries and error codes, and handles paths, copies, moves,
 * appends and listings. Many functions leave their outcome in the process-wide IoCode, where 0 is
 * success; retried operations go through IoRetried, which repeats them while the code is
 * kIoAccessDenied. FileReplace and FileCopy write to a temporary file from FileCreateTemp and hand
 * it to FinishTemp, which renames it over the target once the content is complete. FileMove tries
 * a plain rename first and copies when that fails.
 */
#include "support/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>

#include "support/date_time.h"
#include "support/interrupt.h"
#include "support/str.h"

namespace wavecall {

// Shared by the whole process with no lock, and overwritten by the next call that reports through
// it, so it must be read at once.
int IoCode = 0;
int IoRetryWaitMs = 100;

namespace {

constexpr int kIoNotOpen = 103;
// Long writes start the disk write-back every this many bytes.
constexpr int64_t kWriteBackStep = 8 << 20;
constexpr int kIoBadPosition = 131;
// The longest name of one directory entry.
constexpr size_t kNameMax = 255;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

size_t LastSeparator(std::string_view p) { return p.find_last_of("/\\"); }

bool HasWildcard(std::string_view s) {
  return s.find_first_of("*?") != std::string_view::npos;
}

int AccessFlags(uint8_t mode) {
  switch (mode & 0x0F) {
    case 0:
      return O_RDONLY;
    case 1:
      return O_WRONLY;
    default:
      return O_RDWR;
  }
}

}  // namespace

namespace {

// Opens `name` without waiting: an open of a pipe would wait for its other
// end, one of a device may never return. Only a regular file is kept open;
// anything else fails with errno EISDIR (a directory) or ENXIO. `st` gets
// what fstat says of it.
int OpenRegular(const std::string& name, int flags, mode_t mode,
                struct stat& st) {
  const int fd = ::open(name.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  // Cleared so that a failed fstat reads as neither regular file nor directory and ends as ENXIO.
  st = {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
  const int err = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
  ::close(fd);
  errno = err;
  return -1;
}

int OpenRegular(const std::string& name, int flags, mode_t mode) {
  struct stat st;
  return OpenRegular(name, flags, mode, st);
}

}  // namespace

// On failure fd is -1 and errno still holds the cause, which IoFile::OpenOnce reads right after.
int FileOpenOnce(const std::string& name, int flags, int& fd) {
  fd = OpenRegular(name, flags, 0666);
  return fd < 0 ? IoCodeFromErrno(errno) : 0;
}

// Starting from kIoAccessDenied lets the loop begin, and makes a call with no tries fail with that
// code. Another code ends the loop at once. The wait also follows the last failed try: 3 tries at
// 100 ms take at least 300 ms.
bool IoRetried(int tries, int wait_ms, const std::function<int()>& op) {
  IoCode = kIoAccessDenied;
  for (int done = 0; done < tries && IoCode == kIoAccessDenied; ++done) {
    IoCode = op();
    if (IoCode == kIoAccessDenied) WaitMS(static_cast<uint32_t>(wait_ms));
  }
  return IoCode == 0;
}

namespace {

bool Retried(const std::function<int()>& op) {
  return IoRetried(IoRetryCount, IoRetryWaitMs, op);
}

int32_t PackedLocalTime(time_t t) { return DateDT2Dos(UnixToLocalDT(t)); }

DirEntry EntryFromStat(std::string name, const struct stat& st) {
  DirEntry entry;
  entry.Name = std::move(name);
  entry.Size = static_cast<int64_t>(st.st_size);
  entry.MTime = static_cast<int64_t>(st.st_mtime);
  entry.Time = PackedLocalTime(st.st_mtime);
  entry.IsDir = S_ISDIR(st.st_mode);
  entry.IsRegular = S_ISREG(st.st_mode);
  return entry;
}

}  // namespace

// Several causes fold into kIoAccessDenied, and that makes IoRetried try them again: opening a
// directory (EISDIR) is retried, a pipe (ENXIO) fails at once. Callers that must tell EEXIST from
// the rest have to look at errno. Unlisted values pass through unchanged.
int IoCodeFromErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return kIoFileNotFound;
    case ENOTDIR:
      return kIoPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EEXIST:
    case EISDIR:
    case ENOTEMPTY:
    case ETXTBSY:
      return kIoAccessDenied;
    default:
      return err;
  }
}

std::string IoErrorText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be buf.
  return std::string(::strerror_r(err, buf, sizeof buf));
}

// ---------------------------------------------------------------- IoFile

IoFile::~IoFile() { Close(); }

IoFile::IoFile(IoFile&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(other.fd_),
      rec_size_(other.rec_size_),
      unsynced_(other.unsynced_),
      sys_error_(other.sys_error_) {
  // Ownership of the descriptor moves; without this the source's destructor would close it under
  // the new owner.
  other.fd_ = -1;
}

IoFile& IoFile::operator=(IoFile&& other) noexcept {
  if (this != &other) {
    Close();
    name_ = std::move(other.name_);
    fd_ = other.fd_;
    rec_size_ = other.rec_size_;
    unsynced_ = other.unsynced_;
    sys_error_ = other.sys_error_;
    other.fd_ = -1;
  }
  return *this;
}

void IoFile::Assign(std::string name) {
  Close();
  name_ = std::move(name);
}

bool IoFile::Close() {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);
  if (rc != 0) sys_error_ = errno;
  // The descriptor is given up even when close fails: Linux has released the number by then, and a
  // second close could hit a file opened since.
  fd_ = -1;
  return rc == 0;
}

// Takes ownership of fd without the regular-file check of OpenRegular, so pipes can be attached.
// The name stays as it was.
void IoFile::Attach(int fd) {
  Close();
  fd_ = fd;
  rec_size_ = 1;
  unsynced_ = 0;
  sys_error_ = 0;
}

int IoFile::OpenOnce(int flags) {
  const int code = FileOpenOnce(name_, flags, fd_);
  if (code != 0) sys_error_ = errno;
  return code;
}

bool IoFile::Sync() {
  // Pipes and other special files cannot be synced and need not be.
  if (::fsync(fd_) == 0 || errno == EINVAL) return true;
  sys_error_ = errno;
  IoCode = IoCodeFromErrno(errno);
  return false;
}

// Repeats short reads until n bytes are there, so a smaller result means the end of the file. An
// error gives -1 even if some bytes had already arrived.
int64_t IoFile::Read(void* buf, size_t n) {
  auto* out = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd_, out + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      sys_error_ = errno;
      IoCode = kIoReadError;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

bool IoFile::Write(const void* buf, size_t n) {
  const iovec part{const_cast<void*>(buf), n};
  return Write(&part, 1);
}

// Writes the parts in order, with i and skip marking the next unwritten byte. With parts of 10 and
// 20 bytes and a first writev of 15, the inner loop finishes part 0, sets skip to 5 in part 1, and
// a plain write sends the remaining 15.
bool IoFile::Write(const iovec* parts, size_t count) {
  size_t done = 0;
  size_t i = 0;
  size_t skip = 0;  // bytes of parts[i] written already
  while (i < count) {
    // Also steps over empty parts; a write of one would return 0 and be taken for a full disk.
    if (skip == parts[i].iov_len) {
      ++i;
      skip = 0;
      continue;
    }
    // A part cut short goes on alone; whole parts go together.
    const ssize_t put =
        skip > 0
            ? ::write(fd_, static_cast<const char*>(parts[i].iov_base) + skip,
                      parts[i].iov_len - skip)
            : ::writev(fd_, parts + i,
                       static_cast<int>(std::min<size_t>(count - i, IOV_MAX)));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write of nothing means the disk is full.
      sys_error_ = put < 0 ? errno : ENOSPC;
      IoCode = kIoWriteError;
      return false;
    }
    done += static_cast<size_t>(put);
    for (size_t left = static_cast<size_t>(put); left > 0;) {
      const size_t rest = parts[i].iov_len - skip;
      if (left < rest) {
        skip += left;
        break;
      }
      left -= rest;
      ++i;
      skip = 0;
    }
  }
  unsynced_ += static_cast<int64_t>(done);
  // Starts the write-back without waiting for it, which leaves less for a later Sync to push out.
  if (unsynced_ >= kWriteBackStep) {
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    unsynced_ = 0;
  }
  return true;
}

bool IoFile::ReadToEnd(std::string& content) {
  char block[16384];
  for (;;) {
    const int64_t got = Read(block, sizeof block);
    if (got < 0) return false;
    content.append(block, static_cast<size_t>(got));
    if (got < static_cast<int64_t>(sizeof block)) return true;
  }
}

bool IoFile::SeekBytes(int64_t pos) {
  if (pos < 0) {
    sys_error_ = EINVAL;
    return false;
  }
  if (::lseek(fd_, static_cast<off_t>(pos), SEEK_SET) >= 0) return true;
  sys_error_ = errno;
  return false;
}

int64_t IoFile::Position() const {
  return static_cast<int64_t>(::lseek(fd_, 0, SEEK_CUR));
}

int64_t IoFile::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// A position or size that cannot be had counts as the end, so a read loop on a closed file stops.
// Both are asked afresh, so a file that grows is no longer at its end.
bool IoFile::Eof() const {
  const int64_t pos = Position();
  const int64_t size = Size();
  return pos < 0 || size < 0 || pos >= size;
}

// -------------------------------------------------------- retried opens

bool IoReset(IoFile& f, uint16_t rec_size, uint8_t mode) {
  f.Close();
  // A record size of 0 would make IoSeek stay at the start and IoRead succeed without reading.
  f.rec_size_ = rec_size == 0 ? 1 : rec_size;
  const int flags = AccessFlags(mode);
  return Retried([&] { return f.OpenOnce(flags); });
}

bool IoRewrite(IoFile& f, uint16_t rec_size, uint8_t mode) {
  f.Close();
  f.rec_size_ = rec_size == 0 ? 1 : rec_size;
  int flags = AccessFlags(mode);
  if (flags == O_RDONLY) flags = O_RDWR;
  flags |= O_CREAT | O_TRUNC;
  return Retried([&] { return f.OpenOnce(flags); });
}

bool IoSeek(IoFile& f, int64_t pos) {
  return Retried([&] {
    if (!f.IsOpen()) return kIoNotOpen;
    if (pos < 0) return kIoBadPosition;
    // Positions count records: 3 with a record size of 128 seeks to byte 384. The cast comes
    // before the product so that it is computed in off_t.
    const off_t at = static_cast<off_t>(pos) * f.RecSize();
    return ::lseek(f.Fd(), at, SEEK_SET) < 0 ? IoCodeFromErrno(errno) : 0;
  });
}

bool IoRead(IoFile& f, void* buf) {
  return Retried([&] {
    if (!f.IsOpen()) return kIoNotOpen;
    const int64_t got = f.Read(buf, static_cast<size_t>(f.RecSize()));
    return got == f.RecSize() ? 0 : kIoReadError;
  });
}

std::optional<std::string> FileReadAll(const std::string& name) {
  IoFile f(name);
  std::string content;
  if (!IoReset(f, 1, kOpenReadOnly) || !f.ReadToEnd(content)) {
    return std::nullopt;
  }
  return content;
}

// ---------------------------------------------------------------- paths

std::string DirSlash(std::string_view p) {
  if (!p.empty() && IsSeparator(p.back())) return std::string(p);
  return std::string(p) + "/";
}

std::string DirLast(std::string_view p) {
  // Drops one trailing separator, then the last name: "/a/b/" becomes "/a/b" and then "/a/".
  if (!p.empty() && IsSeparator(p.back())) p.remove_suffix(1);
  while (!p.empty() && !IsSeparator(p.back())) p.remove_suffix(1);
  return DirSlash(p);
}

std::string JustPath(std::string_view p) {
  const size_t sep = LastSeparator(p);
  if (sep == std::string_view::npos) return std::string();
  return std::string(p.substr(0, sep + 1));
}

std::string JustFile(std::string_view p) {
  const size_t sep = LastSeparator(p);
  if (sep == std::string_view::npos) return std::string(p);
  return std::string(p.substr(sep + 1));
}

std::string JustFileName(std::string_view p) {
  // The last dot of the whole string counts, so a directory must be cut off first: "a.b/c" would
  // give "a".
  const size_t dot = p.rfind('.');
  if (dot == std::string_view::npos) return std::string(p);
  return std::string(p.substr(0, dot));
}

std::string JustFileExt(std::string_view p) {
  const size_t dot = p.rfind('.');
  if (dot == std::string_view::npos) return std::string();
  return std::string(p.substr(dot + 1));
}

std::string CleanPathName(std::string_view p) {
  std::string out = DirSlash(p);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string SafeLocalName(std::string_view received) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name. An
  // empty result means the name is refused.
  const std::string_view name = received.substr(received.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return "";
  if (name.ends_with(kPartialFileSuffix)) return "";
  for (const char c : name) {
    if (IsControlChar(c)) return "";
  }
  return std::string(name);
}

// ---------------------------------------------------------------- files

bool FileExist(const std::string& name) {
  struct stat st;
  return !name.empty() && ::stat(name.c_str(), &st) == 0;
}

bool DirExists(const std::string& name) {
  // Without this test an empty name would become "/." below and report the root.
  if (name.empty()) return false;
  std::string path = name;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/.";
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileErase(const std::string& name) {
  IoCode = ::unlink(name.c_str()) == 0 ? 0 : IoCodeFromErrno(errno);
  return IoCode == 0;
}

int FileRename(const std::string& old_name, const std::string& new_name) {
  IoCode = ::rename(old_name.c_str(), new_name.c_str()) == 0
               ? 0
               : IoCodeFromErrno(errno);
  return IoCode;
}

bool FileRenameNoReplace(const std::string& old_name,
                         const std::string& new_name) {
  // The kernel checks and renames in one step, so a target made meanwhile by another process is
  // not overwritten.
  if (::renameat2(AT_FDCWD, old_name.c_str(), AT_FDCWD, new_name.c_str(),
                  RENAME_NOREPLACE) == 0) {
    IoCode = 0;
    return true;
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system that cannot refuse in the rename itself.
    struct stat st;
    if (::lstat(new_name.c_str(), &st) == 0) {
      err = EEXIST;
    } else if (::rename(old_name.c_str(), new_name.c_str()) == 0) {
      IoCode = 0;
      return true;
    } else {
      err = errno;
    }
  }
  IoCode = IoCodeFromErrno(err);
  // FileMove tells a taken name from other failures by errno, since IoCode merges them.
  errno = err;
  return false;
}

bool FileCreateTemp(const std::string& final_path, IoFile& f) {
  // Together with the process id this keeps names apart between threads and between running
  // processes; O_EXCL below catches a leftover with the same name, and the next number is tried.
  static std::atomic<unsigned> counter{0};
  // The temporary file shares the target's directory, so the final rename stays within one file
  // system.
  const std::string dir = JustPath(final_path);
  const std::string name = JustFile(final_path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string tag = "." + std::to_string(::getpid()) + "-" +
                            std::to_string(counter++) + ".tmp";
    // A name near the file system's limit is shortened, so that every
    // name that can be the target can also be written.
    const size_t room = kNameMax - 1 - tag.size();
    // With the 11-character tag ".1234-0.tmp", room is 255 - 1 - 11 = 243, and the full name comes
    // to at most 255.
    f.Assign(dir + "." + name.substr(0, room) + tag);
    f.rec_size_ = 1;
    f.fd_ =
        ::open(f.name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f.fd_ >= 0) {
      // Removed should a second signal end the run before it is done.
      RememberExitFile(f.name_);
      IoCode = 0;
      return true;
    }
    const int err = errno;
    f.sys_error_ = err;
    IoCode = IoCodeFromErrno(err);
    if (err != EEXIST) return false;
  }
  return false;
}

namespace {

// Ends a file written under a temporary name (FileCreateTemp): synced when
// `sync`, closed, and renamed to `final_name` only when everything went
// well; otherwise the temporary file goes and IoCode tells why.
bool FinishTemp(IoFile& out, bool ok, bool sync,
                const std::string& final_name) {
  // Synced before the rename, so that after a crash the final name does not stand for data that
  // was not written.
  if (ok && sync) ok = out.Sync();
  // Close comes first in the test because it must run after a failure too; its own error is
  // reported when nothing failed earlier.
  if (!out.Close() && ok) {
    IoCode = kIoWriteError;
    ok = false;
  }
  const std::string temp = out.Name();
  if (ok && FileRename(temp, final_name) == 0) {
    ForgetExitFile(temp);
    return true;
  }
  // Both values are kept across the clean-up, whose unlink may change errno.
  const int code = IoCode;
  const int error = out.SysError() != 0 ? out.SysError() : errno;
  FileDropTemp(temp);
  IoCode = code;
  errno = error;
  return false;
}

}  // namespace

bool FileReplace(const std::string& name, std::string_view content,
                 bool durable) {
  struct stat st;
  const bool have_old = ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  IoFile out;
  if (!FileCreateTemp(name, out)) return false;
  // Ownership goes first: changing it can clear the set-user-ID bits, which fchmod then restores
  // with the rest of the mode.
  if (have_old) {
    // The owner can only be kept by root; an ordinary user's file stays his.
    if (::fchown(out.Fd(), st.st_uid, st.st_gid) != 0) {
    }
    ::fchmod(out.Fd(), st.st_mode & 07777);
  }
  return FinishTemp(out, out.Write(content.data(), content.size()), durable,
                    name);
}

void FileDropTemp(const std::string& temp) {
  ::unlink(temp.c_str());
  ForgetExitFile(temp);
}

// dir needs its trailing separator, as names are joined to it directly. Each spelling of a
// directory is swept once per run.
void FileRemoveStaleTemps(const std::string& dir) {
  static std::set<std::string> swept;
  if (!swept.insert(dir).second) return;
  constexpr int64_t kDay = 24 * 60 * 60;
  const int64_t now = static_cast<int64_t>(WallClockSeconds());
  for (const DirEntry& e : DirList(dir + ".*.tmp")) {
    // More than a day of age is required because a younger file may belong to a copy still running
    // in another process.
    if (e.IsRegular && FileIsTemp(e.Name) && now - e.MTime > kDay)
      FileErase(dir + e.Name);
  }
}

bool FileIsTemp(std::string_view name) {
  // "." + final name + "." + pid + "-" + counter + ".tmp"
  constexpr std::string_view kSuffix = ".tmp";
  // The shortest name that passes has 10 characters, as in ".a.1-2.tmp".
  if (name.size() < 2 + kSuffix.size() + 4 || name[0] != '.' ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  name.remove_suffix(kSuffix.size());
  // The last dot is taken because the final name may hold dots: ".a.out.77-3.tmp" leaves the tag
  // "77-3".
  const size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  const std::string_view tag = name.substr(dot + 1);
  const size_t dash = tag.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == tag.size()) {
    return false;
  }
  for (size_t i = 0; i < tag.size(); ++i) {
    if (i != dash && (tag[i] < '0' || tag[i] > '9')) return false;
  }
  return true;
}

bool FileCopy(const std::string& source, const std::string& dest,
              bool keep_time) {
  IoFile in(source);
  // The source is only read: a file the mailer may read but not change (in
  // a file area, say) must still go out. Only a plain file opens: a pipe or
  // a device that somebody left in a shared directory has no end.
  if (!IoReset(in, 1, kOpenReadOnly)) return false;
  struct stat st;
  const bool have_stat = ::fstat(in.Fd(), &st) == 0;

  // A run that ended in the middle of a copy left its temporary file.
  FileRemoveStaleTemps(JustPath(dest));
  IoFile out;
  if (!FileCreateTemp(dest, out)) return false;
  std::string buffer(32768, '\0');
  bool ok = true;
  for (;;) {
    // An interrupted run does not wait for the rest of a long copy.
    if (Interrupted()) {
      IoCode = IoCodeFromErrno(EINTR);
      ok = false;
      break;
    }
    const int64_t got = in.Read(buffer.data(), buffer.size());
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    if (!out.Write(buffer.data(), static_cast<size_t>(got))) {
      ok = false;
      break;
    }
  }
  // Set after the last write, which would move the modification time again.
  if (ok && keep_time && have_stat) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1] = st.st_mtim;
    ::futimens(out.Fd(), times);
  }
  // The caller may erase the source once we return: the copy must be on
  // disk first, and only a complete one appears under the final name.
  return FinishTemp(out, ok, /*sync=*/true, dest);
}

int FileMove(const std::string& old_name, const std::string& new_name,
             const std::function<void()>& before_copy) {
  if (FileRenameNoReplace(old_name, new_name)) return 0;
  if (errno == EEXIST) return IoCode;
  // The rename can fail for another reason, such as a different file system, with the name taken
  // as well; FileCopy would replace that file.
  if (FileExist(new_name)) {
    errno = EEXIST;
    return IoCode = IoCodeFromErrno(EEXIST);
  }
  if (before_copy) before_copy();
  if (!FileCopy(old_name, new_name, /*keep_time=*/true)) return IoCode;
  // A source that cannot be erased does not undo the move: the copy is complete, 0 is returned and
  // the source stays.
  FileErase(old_name);
  IoCode = 0;
  return 0;
}

bool DirCreate(std::string_view p) {
  std::string rest = DirSlash(p);
  if (DirExists(rest)) return true;
  std::string built;
  // Works down from the top: "/a/b/" tries "/", "/a/" and "/a/b/". On failure the levels made so
  // far remain.
  for (size_t slash; (slash = rest.find('/')) != std::string::npos;) {
    built.append(rest, 0, slash + 1);
    rest.erase(0, slash + 1);
    if (DirExists(built)) continue;
    // Another process may have made the directory between the test and mkdir; that is success too.
    if (::mkdir(built.c_str(), 0777) != 0 && !DirExists(built)) return false;
  }
  return true;
}

int AppendText(const std::string& name, std::string_view text) {
  return AppendFile().Append(name, text);
}

int AppendFile::Append(const std::string& name, std::string_view text) {
  // A kept descriptor would go on writing to a file that has since been renamed or replaced, so
  // the name is checked against it.
  if (fd_ >= 0 && (name != name_ || !StillNamed())) Close();
  if (fd_ < 0) {
    struct stat st;
    fd_ = OpenRegular(name, O_WRONLY | O_APPEND, 0, st);
    if (fd_ < 0 && errno == ENOENT)
      fd_ = OpenRegular(name, O_WRONLY | O_APPEND | O_CREAT, 0666, st);
    if (fd_ < 0) return errno;
    name_ = name;
    checked_ = std::chrono::steady_clock::now();
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  // The line and its line feed in one write: appends of other processes
  // never come between them.
  char line_feed = '\n';
  struct iovec line[2] = {{const_cast<char*>(text.data()), text.size()},
                          {&line_feed, 1}};
  const ssize_t written = ::writev(fd_, line, 2);
  (void)written;  // a failed write is not reported
  return 0;
}

void AppendFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AppendFile::StillNamed() {
  const auto now = std::chrono::steady_clock::now();
  // Saves a stat per line; the price is that after a rename, lines may go to the old file until
  // recheck_ has passed.
  if (now - checked_ < recheck_) return true;
  checked_ = now;
  struct stat st;
  return ::stat(name_.c_str(), &st) == 0 && st.st_dev == device_ &&
         st.st_ino == inode_;
}

// -------------------------------------------------------------- listing

bool WildMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0;
  size_t n = 0;
  // star marks the last '*' and resume the place in the name where it stops absorbing. On a
  // mismatch that '*' takes one more character and matching restarts behind it. With "*.out" on
  // "a.b.out", the '.' after a matches, b does not, and the star grows until ".out" fits at the
  // end.
  size_t star = std::string_view::npos;
  size_t resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<DirEntry> FileFind(const std::string& path) {
  struct stat st;
  // A link to a missing target is described by itself, so it is still found, as neither file nor
  // directory.
  if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return EntryFromStat(JustFile(path), st);
}

std::vector<DirEntry> DirList(const std::string& pattern) {
  return DirList(pattern, [](std::string_view) { return true; });
}

std::vector<DirEntry> DirList(
    const std::string& pattern,
    const std::function<bool(std::string_view name)>& keep) {
  std::vector<DirEntry> entries;
  const std::string dir = JustPath(pattern);
  const std::string mask = JustFile(pattern);
  if (!HasWildcard(mask)) {
    if (mask.empty() || mask == "." || mask == "..") return entries;
    if (!keep(mask)) return entries;
    if (auto entry = FileFind(pattern)) entries.push_back(std::move(*entry));
    return entries;
  }
  DIR* handle = ::opendir(dir.empty() ? "." : dir.c_str());
  if (handle == nullptr) return entries;
  const int dir_fd = ::dirfd(handle);
  while (const struct dirent* ent = ::readdir(handle)) {
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Both name tests run before the stat, which is the costly step in a large directory.
    if (!WildMatch(mask, name) || !keep(name)) continue;
    struct stat st;
    if (::fstatat(dir_fd, ent->d_name, &st, 0) != 0 &&
        ::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone since the directory was read
    }
    entries.push_back(EntryFromStat(std::string(name), st));
  }
  ::closedir(handle);
  return entries;
}

}  // namespace wavecall
