/*
 * Received data is appended to a partial file, which takes its final name only after its data is
 * synced. CheckLocal settles the local name, PartialLength gives the resume offset, Open cuts the
 * partial file there, Write appends, and Finish and StoreFiles move the result into place. The
 * files of one directory share a PartialFiles list, so creating or dropping a partial file also
 * updates that list. A failed step closes the file and leaves its errno value in sys_error_.
 */
#include "binkp/incoming_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "binkp/file_names.h"
#include "support/date_time.h"
#include "support/str.h"

namespace wavecall {
namespace {

// Makes the entries of `dir` (a rename into it) durable; 0 or errno.
int SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // EINVAL means the directory cannot be synced at all, which counts as success. The value is
  // taken before close, which may change errno.
  const int result = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return result;
}

}  // namespace

PartialFiles::PartialFiles(std::string dir) : dir_(std::move(dir)) {}

std::set<std::string>& PartialFiles::Names() {
  // An empty optional means not listed yet, an empty set means nothing was found, so a directory
  // without partial files is still listed only once.
  if (!names_) {
    names_.emplace();
    const std::string pattern = "*" + std::string(kPartialFileSuffix);
    for (const DirEntry& e : DirList(dir_ + pattern)) {
      if (!e.IsDir) names_->insert(e.Name);
    }
  }
  return *names_;
}

// Returns copies, so that PartialLength can call Erase, which changes the set, while it walks the
// result.
std::vector<std::string> PartialFiles::Named(const std::string& wire_name) {
  const std::string pattern = PartialFilePattern(wire_name);
  std::vector<std::string> named;
  for (const std::string& name : Names()) {
    if (WildMatch(pattern, name)) named.push_back(name);
  }
  return named;
}

// When this is the first use, the listing already holds the file just created, and inserting it
// again changes nothing.
void PartialFiles::Add(const std::string& name) { Names().insert(name); }

void PartialFiles::Erase(const std::string& name) {
  FileErase(dir_ + name);
  Names().erase(name);
}

IncomingFile::IncomingFile(PartialFiles& partials, std::string wire_name,
                           std::string local_name, int64_t size, int64_t time)
    : partials_(partials),
      dir_(partials.dir()),
      wire_name_(std::move(wire_name)),
      name_(std::move(local_name)),
      size_(size),
      time_(time),
      start_time_(std::chrono::steady_clock::now()) {}

IncomingFile::~IncomingFile() { Close(); }

// Built from values that stay fixed, so the partial file is still found after name_ has moved on.
std::string IncomingFile::PartialName() const {
  return PartialFileName(wire_name_, size_, time_);
}

std::string IncomingFile::PartialPath() const { return dir_ + PartialName(); }

IncomingFile::Verdict IncomingFile::CheckLocal(const Reporter& report) {
  // Each new name is derived from the first one: a.zip, a.1.zip, a.2.zip, not a.1.1.zip.
  const std::string base = name_;
  int counter = 0;
  struct stat st;
  while (::stat((dir_ + name_).c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Verdict::kSkip;
    if (st.st_mtime == time_ && st.st_size == size_) {
      // A partial file of this announcement is a leftover of a session cut
      // between storing the file and confirming it; it is not needed now.
      partials_.Erase(PartialName());
      return Verdict::kHave;
    }
    // A complete file is never written to again, so anything else is
    // stored beside it.
    name_ = RenamedFileName(base, ++counter);
    report(1, "Renaming file " + CleanStatusText(wire_name_) + " to " + name_);
  }
  return Verdict::kFree;
}

// With 10 bytes announced, a partial file of 5 gives 5 and one of 10 gives 10, leaving nothing to
// receive. One of 11 cannot belong to this announcement, so it is erased and the result is 0.
int64_t IncomingFile::PartialLength() {
  const std::string partial = PartialName();
  for (const std::string& name : partials_.Named(wire_name_)) {
    if (name != partial) partials_.Erase(name);
  }
  struct stat st;
  if (::stat(PartialPath().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (st.st_size <= size_) return st.st_size;
  partials_.Erase(partial);
  return 0;
}

// The error comes in by value, so closing the file cannot overwrite it.
bool IncomingFile::Fail(int error) {
  sys_error_ = error;
  Close();
  return false;
}

bool IncomingFile::Open(int64_t offset) {
  Close();
  const int fd =
      ::open(PartialPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(errno);
  partials_.Add(PartialName());
  file_.Attach(fd);
  // The open leaves out O_TRUNC to keep the resumed bytes, and the cut happens here: a partial
  // file of 5 bytes opened at 3 keeps its first 3.
  if (::ftruncate(fd, offset) != 0 || !file_.SeekBytes(offset)) {
    return Fail(errno);
  }
  // The position counts from the start of the file, not of the session, so 5 resumed and 5 new
  // bytes complete a file of 10.
  position_ = start_offset_ = offset;
  start_time_ = std::chrono::steady_clock::now();
  return true;
}

bool IncomingFile::Write(const uint8_t* data, std::size_t size) {
  const iovec part{const_cast<uint8_t*>(data), size};
  return Write(&part, 1);
}

bool IncomingFile::Write(const iovec* parts, std::size_t count) {
  if (!file_.Write(parts, count)) return Fail(file_.SysError());
  for (std::size_t i = 0; i < count; ++i) {
    position_ += static_cast<int64_t>(parts[i].iov_len);
  }
  return true;
}

void IncomingFile::Finish() {
  // The time is set after the last write, which would change it again. CheckLocal later compares
  // it to recognise the file as already held.
  SetUnixFileTime(file_, time_);
  // The disk starts on the data now; other files arrive meanwhile.
  ::sync_file_range(file_.Fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool IncomingFile::Store() {
  Finish();
  return StoreFiles({this}).front();
}

bool IncomingFile::SyncData() {
  // The remote drops its copy on our M_GOT: the data must be on disk first.
  if (!file_.Sync()) return Fail(file_.SysError());
  file_.Close();
  return true;
}

bool IncomingFile::Rename() {
  // Never over a file that appeared meanwhile: the next free name instead.
  const std::string base = name_;
  int counter = 0;
  while (!FileRenameNoReplace(PartialPath(), dir_ + name_)) {
    // Only a taken name is worth another try; any other error would repeat for every name.
    if (errno != EEXIST) return Fail(errno);
    name_ = RenamedFileName(base, ++counter);
  }
  return true;
}

std::vector<bool> StoreFiles(const std::vector<IncomingFile*>& files) {
  std::vector<bool> stored(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    stored[i] = files[i]->SyncData();
  }
  std::set<std::string> dirs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Only files whose data was synced are renamed, and a failure here takes out that file alone.
    if (stored[i] && (stored[i] = files[i]->Rename())) {
      dirs.insert(files[i]->dir_);
    }
  }
  // And the names must survive a power loss too.
  for (const std::string& dir : dirs) {
    const int error = SyncDir(dir);
    if (error == 0) continue;
    // A file counts as stored only if its name is durable, so a failed directory sync fails every
    // file renamed into it, although they already bear their final names.
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (stored[i] && files[i]->dir_ == dir) {
        files[i]->sys_error_ = error;
        stored[i] = false;
      }
    }
  }
  return stored;
}

void IncomingFile::Close() { file_.Close(); }

void IncomingFile::Discard() {
  file_.Close();
  partials_.Erase(PartialName());
}

}  // namespace wavecall
