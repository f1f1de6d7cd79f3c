/*
 * Serves fixed-size records from a memory window over a file. The window covers file offsets
 * buf_start_ up to buf_end_, and buf_pos_ is the read position inside it. Reads and seeks move
 * that position and refill the window when they leave it, while rewrites go to the file and patch
 * the overlapping window bytes. OpenStream must succeed first; until then reads give zero bytes
 * and seeks fail.
 */
#include "support/file_buffer.h"

#include <algorithm>
#include <cstring>

namespace wavecall {

TFileBuffer::TFileBuffer(int32_t buf_size)
    : buf_size_(buf_size > 0 ? buf_size : 1) {}

TFileBuffer::~TFileBuffer() { CloseStream(); }

bool TFileBuffer::OpenStream(const std::string& file_name, int32_t rec_size,
                             uint8_t share_mode, int64_t start_pos) {
  CloseStream();
  rec_size_ = rec_size > 0 ? rec_size : 1;
  file_.Assign(file_name);
  // Record size 1 makes IoSeek count in bytes, as start_pos does.
  if (!IoReset(file_, 1, share_mode)) return false;
  if (start_pos != 0 && !IoSeek(file_, start_pos)) {
    const int code = IoCode;
    // CloseStream would return early here, since is_open_ is not set yet.
    file_.Close();
    IoCode = code;
    return false;
  }
  buffer_.assign(static_cast<size_t>(buf_size_), 0);
  FillBuffer();
  is_open_ = true;
  return true;
}

void TFileBuffer::CloseStream() {
  if (!is_open_) return;
  file_.Close();
  buffer_.clear();
  buffer_.shrink_to_fit();
  buf_valid_ = buf_start_ = buf_end_ = buf_pos_ = 0;
  at_eof_ = false;
  is_open_ = false;
}

void TFileBuffer::FillBuffer() {
  const int64_t pos = file_.Position();
  const int64_t got = file_.Read(buffer_.data(), buffer_.size());
  buf_valid_ = got > 0 ? static_cast<int32_t>(got) : 0;
  buf_start_ = pos > 0 ? static_cast<int32_t>(pos) : 0;
  buf_end_ = buf_start_ + buf_valid_;
  buf_pos_ = 0;
  // This can become true while the window still holds unread bytes, so Eof also checks the
  // position.
  at_eof_ = file_.Eof();
}

void TFileBuffer::ReadBlock(void* buf, int32_t size, int32_t& count) {
  count = 0;
  if (!is_open_ || size <= 0) return;
  if (buf_pos_ + size > buf_valid_) {
    if (at_eof_) {
      size = std::max(0, buf_valid_ - buf_pos_);
    } else {
      size = std::min(size, buf_size_);
      // Steps back to the first unread byte, so a record split by the window's end is read whole.
      // With a 100-byte buffer and 30-byte records, the fourth read finds buf_pos_ 90 and refills
      // from offset 90.
      file_.SeekBytes(static_cast<int64_t>(buf_start_) + buf_pos_);
      FillBuffer();
      size = std::min(size, buf_valid_);
    }
  }
  if (size > 0) std::memcpy(buf, buffer_.data() + buf_pos_, size);
  buf_pos_ += size;
  count = size;
}

bool TFileBuffer::SeekRaw(int32_t pos) {
  if (!is_open_) return false;
  if (buf_start_ <= pos && pos < buf_end_) {
    buf_pos_ = pos - buf_start_;
    return true;
  }
  const bool ok = file_.SeekBytes(pos);
  FillBuffer();
  return ok;
}

bool TFileBuffer::ReadRecord(void* rec) {
  int32_t count = 0;
  ReadBlock(rec, rec_size_, count);
  return count == rec_size_;
}

bool TFileBuffer::RewriteRecord(int32_t n, const void* rec) {
  if (!is_open_) return false;
  const int64_t pos = static_cast<int64_t>(n) * rec_size_;
  // This moves the file position but not buf_pos_; later refills seek first, so sequential reading
  // is not disturbed.
  if (!file_.SeekBytes(pos) ||
      !file_.Write(rec, static_cast<size_t>(rec_size_))) {
    return false;
  }
  // The buffer's copy of the record, or of the part of it the buffer holds.
  const int64_t from = std::max<int64_t>(pos, buf_start_);
  // For a window of 90 to 190 and 30-byte records, record 6 spans 180 to 210, so 10 bytes are
  // patched.
  const int64_t to = std::min<int64_t>(pos + rec_size_, buf_end_);
  if (from < to) {
    std::memcpy(buffer_.data() + (from - buf_start_),
                static_cast<const uint8_t*>(rec) + (from - pos),
                static_cast<size_t>(to - from));
  }
  return true;
}

bool TFileBuffer::SeekRecord(int32_t n) {
  return SeekRaw(static_cast<int32_t>(static_cast<int64_t>(n) * rec_size_));
}

int32_t TFileBuffer::FilePosRecord() const {
  return (buf_start_ + buf_pos_) / rec_size_;
}

bool TFileBuffer::Eof() const {
  return buf_start_ + buf_pos_ >= buf_end_ && at_eof_;
}

bool FBOpen(std::unique_ptr<TFileBuffer>& fb, const std::string& file_name,
            int32_t buf_size, int32_t rec_size, uint8_t share_mode,
            int64_t start_pos) {
  fb = std::make_unique<TFileBuffer>(buf_size);
  if (fb->OpenStream(file_name, rec_size, share_mode, start_pos)) {
    return true;
  }
  fb.reset();
  return false;
}

}  // namespace wavecall
