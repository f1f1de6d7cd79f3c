#ifndef WAVECALL_SUPPORT_FILE_H_
#define WAVECALL_SUPPORT_FILE_H_

// Path and file helpers. Both "/" and "\" count as separators in the path
// functions; those that add a separator add "/". File operations set the
// global result code IoCode where documented.

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wavecall {

// The result code of the last file operation that sets it: 0 success,
// 2 file not found, 3 path not found, 5 access refused (also a read-only
// file system, an existing target or a directory), 100 read error, 101
// write error; other platform errors pass through as their errno value.
extern int IoCode;

inline constexpr int kIoFileNotFound = 2;
inline constexpr int kIoPathNotFound = 3;
inline constexpr int kIoAccessDenied = 5;
inline constexpr int kIoReadError = 100;
inline constexpr int kIoWriteError = 101;

inline constexpr int IoRetryCount = 20;
// The wait between two tries, 100 ms; tests that meet refused files set a
// shorter one.
extern int IoRetryWaitMs;

// Open modes: the low nibble is the access (0 read, 1 write, 2 read-write),
// the high nibble the sharing wish (advisory here; not enforced).
inline constexpr uint8_t kOpenReadWrite = 66;  // read-write, share all
inline constexpr uint8_t kOpenReadOnly = 64;   // read, share all
inline constexpr uint8_t kOpenReadWriteDenyWrite = 34;
inline constexpr uint8_t kOpenReadWriteExclusive = 18;
// The mode every open of an existing file uses unless it passes its own.
inline constexpr uint8_t kDefaultOpenMode = kOpenReadWrite;

// The one place where an errno value becomes an IoCode.
int IoCodeFromErrno(int err);
// The one place where an errno value becomes text.
std::string IoErrorText(int err);

// One attempt to open `name` with the open(2) `flags`; returns the IoCode
// (a directory is "access denied") and stores the descriptor in `fd`.
// Never waits, and opens only a regular file: a pipe, a socket or a device
// fails with the code of ENXIO, which is not retried.
int FileOpenOnce(const std::string& name, int flags, int& fd);

// A file handle with a bound name and a record size (1 for byte files).
// Closes itself when it goes away.
class IoFile {
 public:
  IoFile() = default;
  explicit IoFile(std::string name) : name_(std::move(name)) {}
  ~IoFile();
  IoFile(const IoFile&) = delete;
  IoFile& operator=(const IoFile&) = delete;
  IoFile(IoFile&& other) noexcept;
  IoFile& operator=(IoFile&& other) noexcept;

  // Binds a name; a file still open is closed first.
  void Assign(std::string name);
  const std::string& Name() const { return name_; }
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  int RecSize() const { return rec_size_; }
  // Closes the file; false when the close reported an error.
  bool Close();
  // Takes over the open descriptor `fd` of a byte file, closing the one it
  // had.
  void Attach(int fd);

  // Reads up to n bytes; returns the count (0 at the end) or -1 with
  // IoCode 100.
  int64_t Read(void* buf, size_t n);
  // Appends everything from the position to the end to `content`; false
  // with IoCode 100 on a read error.
  bool ReadToEnd(std::string& content);
  // Writes n bytes whole; false with IoCode 101 (or the errno code) else.
  // Long writes start the disk write-back as they go, so that a final Sync
  // finds little left to do.
  bool Write(const void* buf, size_t n);
  // The same for the pieces parts[0..count), one after the other, written
  // with as few calls as the system takes.
  bool Write(const iovec* parts, size_t count);
  // Returns true iff everything written has reached the disk. A file another
  // program deletes its own copy of on our word must be synced first.
  bool Sync();
  // Positions at a byte offset; true on success.
  bool SeekBytes(int64_t pos);
  // Current byte offset, or -1.
  int64_t Position() const;
  // Size in bytes, or -1.
  int64_t Size() const;
  // True when the position is at or past the end.
  bool Eof() const;
  // The system error (an errno value) of the last operation on this file
  // that failed, 0 while none has; IoErrorText makes it text.
  int SysError() const { return sys_error_; }

 private:
  friend bool IoReset(IoFile& f, uint16_t rec_size, uint8_t mode);
  friend bool IoRewrite(IoFile& f, uint16_t rec_size, uint8_t mode);
  friend bool FileCreateTemp(const std::string& final_path, IoFile& f);

  // One attempt to open the bound name with the open(2) `flags`; returns
  // the IoCode.
  int OpenOnce(int flags);

  std::string name_;
  int fd_ = -1;
  int rec_size_ = 1;
  int64_t unsynced_ = 0;  // bytes written since write-back was last started
  int sys_error_ = 0;
};

// Runs Op, which makes one attempt and returns its IoCode, until the code
// is not 5 (access refused), at most Tries times, waiting WaitMs after every
// refused attempt. IoCode is the last code; true when it is 0.
bool IoRetried(int tries, int wait_ms, const std::function<int()>& op);

// Opens the existing file F (already assigned) with records of RecSize
// bytes; an open refused with code 5 is retried IoRetryCount times,
// IoRetryWaitMs apart. True when IoCode is 0.
bool IoReset(IoFile& f, uint16_t rec_size, uint8_t mode);
// Creates or truncates F, retried like IoReset. True when IoCode is 0.
bool IoRewrite(IoFile& f, uint16_t rec_size, uint8_t mode);
// Positions F at record Pos (from 0), retried. True when IoCode is 0.
bool IoSeek(IoFile& f, int64_t pos);
// Reads one whole record into Buf, retried. True when IoCode is 0.
bool IoRead(IoFile& f, void* buf);

// The whole content of the file Name, opened for reading with the retry
// rule of IoReset; nothing, with IoCode set, when it cannot be opened or
// read.
std::optional<std::string> FileReadAll(const std::string& name);

// Path functions.
std::string DirSlash(std::string_view p);
std::string DirLast(std::string_view p);
std::string JustPath(std::string_view p);
std::string JustFile(std::string_view p);
std::string JustFileName(std::string_view p);
std::string JustFileExt(std::string_view p);
std::string CleanPathName(std::string_view p);

// The suffix of the partial files that hold incoming files until they are
// complete; no tosser takes such a file for a packet or a bundle.
inline constexpr std::string_view kPartialFileSuffix = ".wcpart";
// The local file name that a file name received from a remote system (a
// BinkP announcement, an FTP listing line) is stored under: its part after
// the last "/" (a backslash is an ordinary character). Empty when that is
// no plain file name: empty, ".", "..", holding a control character, or
// ending in kPartialFileSuffix, which only our own partial files may.
std::string SafeLocalName(std::string_view received);

// True when the name exists (file, directory, ...; links followed). Does
// not touch IoCode.
bool FileExist(const std::string& name);
// True when the name (trailing "/" ignored) is an existing directory.
bool DirExists(const std::string& name);
// Deletes the file; sets IoCode; true on success.
bool FileErase(const std::string& name);
// Renames Old to New in one step, replacing an existing New atomically.
// Returns the result code (0 success); sets IoCode.
int FileRename(const std::string& old_name, const std::string& new_name);
// Copies Source to Dest in 32768-byte blocks, through a temporary file in
// Dest's directory renamed into place, so Dest never holds a partial copy.
// With KeepTime Dest gets Source's modification time. The first copy into a
// directory sweeps it (FileRemoveStaleTemps). False with IoCode set
// when Source cannot be opened, any step fails or the run is interrupted
// (support/interrupt.h); Dest is then untouched.
bool FileCopy(const std::string& source, const std::string& dest,
              bool keep_time);
// Renames Old to New unless New exists, in one step where the file system
// allows it (a received file never replaces one already there). True on
// success; false with IoCode set, and errno kept, otherwise.
bool FileRenameNoReplace(const std::string& old_name,
                         const std::string& new_name);
// Moves Old to New unless New exists: FileRenameNoReplace, or when that
// fails for another reason (another file system) a FileCopy followed by
// erasing Old once the copy is complete. Returns 0 when the file was
// moved, else IoCode, with errno EEXIST when New exists. BeforeCopy, when
// given, runs just before a copy starts.
int FileMove(const std::string& old_name, const std::string& new_name,
             const std::function<void()>& before_copy = nullptr);
// Creates and opens (read-write) a new, uniquely named temporary file in
// the directory of FinalPath, for writing a file that is then renamed into
// place; F is bound to the temporary name. False with IoCode set. The file
// is remembered for removal on an abrupt end of the run (RememberExitFile).
bool FileCreateTemp(const std::string& final_path, IoFile& f);
// Removes the temporary file Temp (made by FileCreateTemp) that is not
// wanted after all. A temporary file renamed into place is forgotten with
// ForgetExitFile (support/interrupt.h) instead.
void FileDropTemp(const std::string& temp);
// True when Name (a file name without directory) has the form of the names
// FileCreateTemp makes, so listings can pass over files still being written.
bool FileIsTemp(std::string_view name);
// Removes the temporary files (FileIsTemp names) in Dir that were last
// written more than a day ago: left by runs that ended abruptly, since
// no run takes that long to write one. Each directory is swept once in a
// process: a sweep later in the same run would find nothing more.
void FileRemoveStaleTemps(const std::string& dir);
// Replaces the file Name with Content in one step: a temporary file beside
// it, given the old file's permission bits (and owner, where allowed),
// synced first when Durable, renamed over it. Readers see the old file or
// the new one, never half of either. False with IoCode set and errno
// telling why (IoErrorText); the old file is then untouched.
bool FileReplace(const std::string& name, std::string_view content,
                 bool durable);
// Creates P and every missing parent; true when P exists at the end.
bool DirCreate(std::string_view p);
// Appends Text and a line feed, creating the file when missing. Returns 0
// or the errno value of the failed open; like FileOpenOnce it never waits
// and writes only to a regular file (ENXIO for anything else).
int AppendText(const std::string& name, std::string_view text);

// A file that lines are appended to one after the other, as AppendText
// appends them, but kept open from one line to the next: a log. Every line
// reaches the file in one write before Append returns. Before a line the
// name is looked up again (one stat) when Recheck has passed since the last
// look (zero: before every line), and the file is reopened, or created,
// when the name no longer leads to the open file: a log that was rotated
// meanwhile goes on in the new file, and one removed is made anew. Lines
// written within Recheck of a rotation still reach the old file.
class AppendFile {
 public:
  explicit AppendFile(std::chrono::milliseconds Recheck = {})
      : recheck_(Recheck) {}
  ~AppendFile() { Close(); }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Appends Text and a line feed to the file Name; returns what AppendText
  // returns. Another name than the last one closes the file first.
  int Append(const std::string& name, std::string_view text);
  void Close();

 private:
  // True iff the name still leads to the open file, or it was looked up
  // less than recheck_ ago.
  bool StillNamed();

  std::chrono::milliseconds recheck_;
  std::chrono::steady_clock::time_point checked_;  // the last look
  std::string name_;
  int fd_ = -1;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

// One entry of a directory listing.
struct DirEntry {
  std::string Name;
  int64_t Size = 0;
  // Modification time as a packed DOS date-time of local time (two-second
  // resolution), the form the listing gives to file-age checks.
  int32_t Time = 0;
  // Modification time in seconds since 1970 (UTC, file-system time).
  int64_t MTime = 0;
  bool IsDir = false;
  bool IsRegular = false;  // a plain file: no directory, pipe or device
};

// True when Name matches Pattern: "*" matches any run of characters, "?"
// exactly one, everything else itself (case-sensitive).
bool WildMatch(std::string_view pattern, std::string_view name);

// Lists the directory part of Pattern (JustPath) for names matching its
// last part (JustFile), in the directory's own order, every kind of entry
// included but "." and "..". A missing directory gives an empty list. Only
// matching entries are looked up, so big directories list fast.
std::vector<DirEntry> DirList(const std::string& pattern);
// As DirList, but only names that also pass Keep are looked up and listed:
// a caller that wants a few entries of a big directory pays for those.
std::vector<DirEntry> DirList(
    const std::string& pattern,
    const std::function<bool(std::string_view name)>& keep);

// The entry for one path, without wildcards; nothing when it does not
// exist.
std::optional<DirEntry> FileFind(const std::string& path);

}  // namespace wavecall

#endif  // WAVECALL_SUPPORT_FILE_H_
