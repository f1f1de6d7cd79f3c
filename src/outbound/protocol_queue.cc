#include "outbound/protocol_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <optional>

#include "support/str.h"

namespace wavecall {

namespace {

// The size of the regular file at `path`, or nothing when it is no regular
// file or this process may not read it. Nothing is opened: a FIFO does not
// block, and neither a directory nor a device can be sent.
std::optional<int64_t> ReadableFileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
    return std::nullopt;
  }
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

bool TProtocolQueue::Add(bool OnlyIfReadable, const std::string& Dir,
                         const std::string& Name, const std::string& SendAs,
                         bool KeepFile) {
  const std::string name = StrStripB(StrStripB(Name, ' '), '\0');
  if (entries_.size() >= capacity_ || name.empty()) return false;

  const std::optional<int64_t> size = ReadableFileSize(Dir + name);
  if (!size && OnlyIfReadable) return false;

  RecQueueEntry& entry = entries_.emplace_back();
  entry.SourceDir = Dir;
  entry.SourceName = name;
  entry.SendAs = SendAs.empty() ? name : SendAs;
  entry.keep_file = KeepFile;
  if (!size) {
    entry.State = QueueState::kMissing;
    return true;
  }
  entry.Bytes = *size;
  entry.State = QueueState::kReady;
  total_bytes_ += *size;
  return true;
}

bool TProtocolQueue::Next() {
  while (current_ < EntryCount()) {
    ++current_;
    if (Entry(current_).State != QueueState::kMissing) return true;
  }
  return false;
}

void TProtocolQueue::Clear() {
  entries_.clear();
  total_bytes_ = 0;
  current_ = 0;
}

RecQueueEntry& TProtocolQueue::Entry(uint16_t Index) {
  assert(Index >= 1 && Index <= EntryCount());
  return entries_[Index - 1];
}

const RecQueueEntry& TProtocolQueue::Entry(uint16_t Index) const {
  assert(Index >= 1 && Index <= EntryCount());
  return entries_[Index - 1];
}

}  // namespace wavecall
