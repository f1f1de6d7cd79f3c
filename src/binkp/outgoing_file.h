#ifndef WAVECALL_BINKP_OUTGOING_FILE_H_
#define WAVECALL_BINKP_OUTGOING_FILE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "binkp/file_progress.h"

namespace wavecall {

// One queued file on its way to the remote: opened at send time, read in
// batches of data frames from its position, and remembered as announced
// (name word, size, time), which the remote's replies must name. It needs
// no socket: the session hands it a buffer to fill with frames.
class OutgoingFile {
 public:
  // `send_as` is the name the remote receives the file under.
  explicit OutgoingFile(std::string send_as);
  ~OutgoingFile();
  OutgoingFile(const OutgoingFile&) = delete;
  OutgoingFile& operator=(const OutgoingFile&) = delete;

  // Opens `path` for reading without waiting, only when it is a regular
  // file; takes its size and time as announced. False with IoCode set (5
  // for anything but a regular file).
  bool Open(const std::string& path);
  // Moves the position to `offset`; false when that lies beyond the
  // announced size.
  bool Seek(int64_t offset);
  // Fills `out` (room for `capacity` bytes) with whole data frames of at
  // most `block` bytes each, read from the position on; returns the bytes
  // of frames written. The file ends with a frame shorter than `block`
  // (one of length 0 when its size is a multiple of it, or it is empty);
  // once that frame is out, finished() holds. A file that shrank ends
  // where its data does.
  std::size_t ReadFrames(uint8_t* out, std::size_t capacity, uint16_t block);
  bool finished() const { return finished_; }
  void Close();

  const std::string& send_as() const { return send_as_; }
  // The name word announced (EscapeFilename of send_as).
  const std::string& word() const { return word_; }
  int64_t size() const { return size_; }
  int64_t time() const { return time_; }
  int64_t position() const { return position_; }
  // Its data began at 0, or at the offset of the last M_GET.
  FileProgress Progress() const {
    return {send_as_, position_, size_, start_offset_, start_time_};
  }
  // "word size time", the file's part of M_FILE, M_GOT and M_SKIP.
  std::string Args() const;

 private:
  std::string send_as_, word_;
  int fd_ = -1;
  int64_t size_ = 0;
  int64_t time_ = 0;
  int64_t position_ = 0;
  int64_t start_offset_ = 0;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_time_;
};

}  // namespace wavecall

#endif  // WAVECALL_BINKP_OUTGOING_FILE_H_
