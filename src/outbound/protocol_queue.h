#ifndef WAVECALL_OUTBOUND_PROTOCOL_QUEUE_H_
#define WAVECALL_OUTBOUND_PROTOCOL_QUEUE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace wavecall {

// The state of one queued file.
enum class QueueState : uint8_t {
  kReady = 0,    // waiting to be sent
  kSent = 1,     // the remote side confirmed it
  kMissing = 5,  // could not be opened when queued
};

// One file to send.
struct RecQueueEntry {
  std::string SourceDir;   // local directory, with trailing separator
  std::string SourceName;  // local file name
  std::string SendAs;      // name the remote side receives it under
  int64_t Bytes = 0;       // size when queued; 0 when it could not be opened
  QueueState State = QueueState::kReady;
  // True when the file must stay where it is after delivery (only its
  // flow-file line is struck): a delivering session deletes or moves the
  // file only when this is false, and copies instead of moving when it is
  // true.
  bool keep_file = false;
};

// The files to send to one node in one session, at most kMaxEntries of
// them, numbered from 1 in the order they were added. The queue owns its
// entries; they live until Clear or the queue's end.
class TProtocolQueue {
 public:
  static constexpr uint16_t kMaxEntries = 200;

  // A queue of at most `capacity` entries: kMaxEntries for a session, more
  // for looking at all that waits.
  explicit TProtocolQueue(uint16_t capacity = kMaxEntries)
      : capacity_(capacity) {}
  TProtocolQueue(const TProtocolQueue&) = delete;
  TProtocolQueue& operator=(const TProtocolQueue&) = delete;

  // Appends the file Dir + Name (Name is trimmed of spaces, then of NUL
  // bytes, at both ends), sent as SendAs or, when that is empty, as Name.
  // A file that cannot be opened for reading as a regular file is left out
  // when OnlyIfReadable, else queued as kMissing. Returns true iff an entry
  // was added; false for an empty name or a full queue.
  bool Add(bool OnlyIfReadable, const std::string& Dir, const std::string& Name,
           const std::string& SendAs, bool KeepFile = false);

  // Advances Current() to the next entry that is not kMissing; returns
  // false when there is none.
  bool Next();

  // Drops every entry; all counters return to 0.
  void Clear();

  // Sum of Bytes over the entries added as ready.
  int64_t TotalBytes() const { return total_bytes_; }
  uint16_t EntryCount() const { return static_cast<uint16_t>(entries_.size()); }
  // Number of the entry last returned by Next; 0 before the first.
  uint16_t Current() const { return current_; }

  // Entry Index, 1 <= Index <= EntryCount().
  RecQueueEntry& Entry(uint16_t Index);
  const RecQueueEntry& Entry(uint16_t Index) const;

 private:
  uint16_t capacity_;
  std::vector<RecQueueEntry> entries_;
  int64_t total_bytes_ = 0;
  uint16_t current_ = 0;
};

}  // namespace wavecall

#endif  // WAVECALL_OUTBOUND_PROTOCOL_QUEUE_H_
