#ifndef WAVECALL_SUPPORT_FILE_BUFFER_H_
#define WAVECALL_SUPPORT_FILE_BUFFER_H_

// TFileBuffer reads and rewrites a file of fixed-size records through one
// memory buffer: a scan costs one system read per buffer, and a record
// changed in place reaches the file when the buffer is flushed (a read past
// the valid data, a seek outside the buffer, a block that does not fit, or
// CloseStream / destruction).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/file.h"

namespace wavecall {

class TFileBuffer {
 public:
  explicit TFileBuffer(int32_t buf_size);
  // Flushes and closes an open file.
  ~TFileBuffer();
  TFileBuffer(const TFileBuffer&) = delete;
  TFileBuffer& operator=(const TFileBuffer&) = delete;

  // Open modes of OpenStream.
  static constexpr uint8_t kOpenExisting = 1;
  static constexpr uint8_t kOpenOrCreate = 2;
  static constexpr uint8_t kOpenAppend = 3;
  static constexpr uint8_t kCreate = 4;

  // Opens FileName (closing a file still open); ShareMode is the IoReset
  // open mode. False with IoCode set when the open or the start seek fails.
  bool OpenStream(const std::string& file_name, int32_t rec_size,
                  uint8_t open_mode, uint8_t share_mode, int64_t start_pos);
  // Writes a dirty buffer, closes the file and releases the buffer.
  void CloseStream();

  // Reads one record; true when a whole record was read (the bytes of a
  // trailing partial record are still copied).
  bool ReadRecord(void* rec);
  void WriteRecord(const void* rec);
  bool SeekRecord(int32_t n);
  // The number of the next record: k + 1 after reading record k.
  int32_t FilePosRecord() const;
  // True at the end of the file.
  bool Eof() const;

  void ReadBlock(void* buf, int32_t size, int32_t& count);
  void WriteBlock(const void* buf, int32_t size);
  bool SeekRaw(int32_t pos);
  void FillBuffer();
  void FlushBuffer();

  int32_t RecSize() const { return rec_size_; }
  int32_t BufSize() const { return buf_size_; }
  bool IsOpen() const { return is_open_; }
  // True when OpenStream created the file.
  bool Created() const { return created_; }
  bool Dirty() const { return dirty_; }

 private:
  int32_t rec_size_ = 1;
  int32_t buf_size_;
  std::vector<uint8_t> buffer_;
  int32_t buf_valid_ = 0;
  int32_t buf_start_ = 0;
  int32_t buf_end_ = 0;
  int32_t buf_pos_ = 0;
  IoFile file_;
  bool at_eof_ = false;
  bool dirty_ = false;
  bool is_open_ = false;
  bool created_ = false;
};

// FB := a new instance with BufSize, opened by OpenStream; on failure FB is
// reset to null. Returns the result of OpenStream.
bool FBOpen(std::unique_ptr<TFileBuffer>& fb, const std::string& file_name,
            int32_t buf_size, int32_t rec_size, uint8_t open_mode,
            uint8_t share_mode, int64_t start_pos);

}  // namespace wavecall

#endif  // WAVECALL_SUPPORT_FILE_BUFFER_H_
