#ifndef WAVECALL_BINKP_INCOMING_FILE_H_
#define WAVECALL_BINKP_INCOMING_FILE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "binkp/file_progress.h"
#include "support/file.h"

namespace wavecall {

// The partial files of one receive directory (IncomingFile), listed once,
// when first asked, and kept up to date by the session's IncomingFiles, so
// that each announcement finds its own partial file and the stale ones of
// its name without another listing.
class PartialFiles {
 public:
  // `dir` ends with a separator.
  explicit PartialFiles(std::string dir);

  const std::string& dir() const { return dir_; }
  // The partial files of the announced name `wire_name`, whatever their
  // size and time.
  std::vector<std::string> Named(const std::string& wire_name);
  void Add(const std::string& name);
  // Erases the partial file `name`.
  void Erase(const std::string& name);

 private:
  std::set<std::string>& Names();

  std::string dir_;
  std::optional<std::set<std::string>> names_;
};

// One file the remote sends, from its announcement to its final name in
// the receive directory. Until it is complete it lives under a partial
// name derived from the announcement (PartialFileName), so an interrupted
// session leaves nothing under a final name and the next announcement of
// the same file resumes it. It needs no frames: the session hands it the
// announced values and the data.
class IncomingFile {
 public:
  // (level, text) of a status line.
  using Reporter = std::function<void(uint8_t Level, const std::string& Text)>;
  // What a local file in the way of the announcement means.
  enum class Verdict {
    kFree,  // name() is free (after renaming when something was in the way)
    kHave,  // an identical complete file is there already
    kSkip,  // something that is no regular file is in the way
  };

  // The file goes to partials.dir(); `local_name` is the safe local form of
  // `wire_name` (SafeLocalName). `partials` must outlive the file.
  IncomingFile(PartialFiles& partials, std::string wire_name,
               std::string local_name, int64_t size, int64_t time);
  // Closes the partial file, keeping what arrived.
  ~IncomingFile();
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  // Looks at the files of the local name: an identical complete one (same
  // size and time) is kHave, anything else makes the name move on to
  // name.1.ext, name.2.ext ... (each move reported at level 1).
  Verdict CheckLocal(const Reporter& report);
  // What an earlier session received of this announcement; partial files
  // of other announcements of the name go.
  int64_t PartialLength();
  // Opens the partial file, cut to `offset`, to write from there. False
  // when it cannot be opened; SysError() tells why.
  bool Open(int64_t offset);
  // Appends received data; false when writing failed (the file is then
  // closed, keeping what it holds).
  bool Write(const uint8_t* data, std::size_t size);
  // The same for the pieces parts[0..count), written straight from where
  // they lie with as few calls as the system takes.
  bool Write(const iovec* parts, std::size_t count);
  // Ends the data of a complete file: its time is set and the write-back
  // of its data started, so that storing it (StoreFiles) finds little left
  // to wait for. The file stays under its partial name.
  void Finish();
  // Finish, then StoreFiles for this file alone.
  bool Store();
  // Closes the partial file, keeping what arrived.
  void Close();
  // Removes the partial file.
  void Discard();

  const std::string& name() const { return name_; }  // the local name
  const std::string& wire_name() const { return wire_name_; }
  int64_t size() const { return size_; }
  int64_t time() const { return time_; }
  // Bytes held, from the start of the file.
  int64_t position() const { return position_; }
  FileProgress Progress() const {
    return {name_, position_, size_, start_offset_, start_time_};
  }
  bool complete() const { return position_ == size_; }
  // Where the file is written until it is stored.
  std::string PartialPath() const;
  bool is_open() const { return file_.IsOpen(); }
  // The errno value of the last failure.
  int SysError() const { return sys_error_; }

 private:
  friend std::vector<bool> StoreFiles(const std::vector<IncomingFile*>& files);

  // The steps of StoreFiles for this file; each false on failure.
  bool SyncData();
  bool Rename();
  std::string PartialName() const;
  bool Fail(int error);

  PartialFiles& partials_;
  std::string dir_, wire_name_, name_;
  int64_t size_, time_;
  int64_t position_ = 0;
  int64_t start_offset_ = 0;
  std::chrono::steady_clock::time_point start_time_;
  IoFile file_;
  int sys_error_ = 0;
};

// Stores finished files (IncomingFile::Finish) under their final names,
// each durable before the remote is told of it: the data of every file
// synced, one after the other, then each renamed without replacing
// anything (its name() moves on when a file appeared meanwhile), then each
// directory synced once for them all. Returns for every file whether it is
// stored; one that is not tells why by SysError().
std::vector<bool> StoreFiles(const std::vector<IncomingFile*>& files);

}  // namespace wavecall

#endif  // WAVECALL_BINKP_INCOMING_FILE_H_
