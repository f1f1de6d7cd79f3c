#ifndef WAVECALL_SUPPORT_FILE_BUFFER_H_
#define WAVECALL_SUPPORT_FILE_BUFFER_H_

// TFileBuffer reads a file of fixed-size records through one memory
// buffer, so a scan costs one system read per buffer. A record is rewritten
// straight to the file, never through the buffer: bytes of other records
// the buffer holds are never written back over what another program wrote
// meanwhile.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/file.h"

namespace wavecall {

class TFileBuffer {
 public:
  explicit TFileBuffer(int32_t buf_size);
  // Closes an open file.
  ~TFileBuffer();
  TFileBuffer(const TFileBuffer&) = delete;
  TFileBuffer& operator=(const TFileBuffer&) = delete;

  // Opens the existing file FileName (closing a file still open), retrying
  // a locked one; ShareMode is the IoReset open mode. False with IoCode set
  // when the open or the seek to the byte offset StartPos fails.
  bool OpenStream(const std::string& file_name, int32_t rec_size,
                  uint8_t share_mode, int64_t start_pos);
  // Closes the file and releases the buffer.
  void CloseStream();

  // Reads one record; true when a whole record was read (the bytes of a
  // trailing partial record are still copied).
  bool ReadRecord(void* rec);
  bool SeekRecord(int32_t n);
  // The number of the next record: k + 1 after reading record k.
  int32_t FilePosRecord() const;
  // True at the end of the file.
  bool Eof() const;
  // Writes record N straight to the file, and into the buffer where it
  // holds that record; no other byte is written. True when the whole record
  // was written.
  bool RewriteRecord(int32_t n, const void* rec);

  void ReadBlock(void* buf, int32_t size, int32_t& count);
  bool SeekRaw(int32_t pos);
  void FillBuffer();
  // The system error (errno) of the last failed operation on the file, 0
  // while none has failed.
  int SysError() const { return file_.SysError(); }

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
  bool is_open_ = false;
};

// FB := a new instance with BufSize, opened by OpenStream; on failure FB is
// reset to null. Returns the result of OpenStream.
bool FBOpen(std::unique_ptr<TFileBuffer>& fb, const std::string& file_name,
            int32_t buf_size, int32_t rec_size, uint8_t share_mode,
            int64_t start_pos);

}  // namespace wavecall

#endif  // WAVECALL_SUPPORT_FILE_BUFFER_H_
