#include "support/file_buffer.h"

#include <algorithm>
#include <cstring>

namespace wavecall {

namespace {
constexpr int kIoInvalidMode = 12;
}  // namespace

TFileBuffer::TFileBuffer(int32_t buf_size)
    : buf_size_(buf_size > 0 ? buf_size : 1) {}

TFileBuffer::~TFileBuffer() { CloseStream(); }

bool TFileBuffer::OpenStream(const std::string& file_name, int32_t rec_size,
                             uint8_t open_mode, uint8_t share_mode,
                             int64_t start_pos) {
  CloseStream();
  rec_size_ = rec_size > 0 ? rec_size : 1;
  created_ = false;
  file_.Assign(file_name);
  switch (open_mode) {
    case kOpenExisting:
      if (!IoReset(file_, 1, share_mode)) return false;
      break;
    case kOpenOrCreate:
    case kOpenAppend:
      if (!IoReset(file_, 1, share_mode)) {
        if (FileExist(file_name)) return false;
        if (!IoRewrite(file_, 1, share_mode)) return false;
        created_ = true;
      }
      if (open_mode == kOpenAppend) IoSeek(file_, file_.Size());
      break;
    case kCreate:
      if (!IoRewrite(file_, 1, share_mode)) return false;
      created_ = true;
      break;
    default:
      IoCode = kIoInvalidMode;
      return false;
  }
  if (start_pos != 0 && !IoSeek(file_, start_pos)) {
    const int code = IoCode;
    file_.Close();
    IoCode = code;
    return false;
  }
  buffer_.assign(static_cast<size_t>(buf_size_), 0);
  FillBuffer();
  dirty_ = false;
  is_open_ = true;
  return true;
}

void TFileBuffer::CloseStream() {
  if (!is_open_) return;
  if (dirty_) FlushBuffer();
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
  at_eof_ = file_.Eof();
}

void TFileBuffer::FlushBuffer() {
  if (file_.SeekBytes(buf_start_)) {
    file_.Write(buffer_.data(), static_cast<size_t>(buf_valid_));
  }
  dirty_ = false;
}

void TFileBuffer::ReadBlock(void* buf, int32_t size, int32_t& count) {
  count = 0;
  if (!is_open_ || size <= 0) return;
  if (buf_pos_ + size > buf_valid_) {
    if (dirty_) FlushBuffer();
    if (at_eof_) {
      size = std::max(0, buf_valid_ - buf_pos_);
    } else {
      size = std::min(size, buf_size_);
      file_.SeekBytes(static_cast<int64_t>(buf_start_) + buf_pos_);
      FillBuffer();
      size = std::min(size, buf_valid_);
    }
  }
  if (size > 0) std::memcpy(buf, buffer_.data() + buf_pos_, size);
  buf_pos_ += size;
  count = size;
}

void TFileBuffer::WriteBlock(const void* buf, int32_t size) {
  if (!is_open_ || size <= 0) return;
  const auto* in = static_cast<const uint8_t*>(buf);
  // A block that does not fit fills the buffer, which is written out, and
  // the rest starts a new buffer at the following file position.
  while (buf_pos_ + size > buf_size_) {
    const int32_t room = buf_size_ - buf_pos_;
    if (room > 0) std::memcpy(buffer_.data() + buf_pos_, in, room);
    buf_valid_ = buf_size_;
    FlushBuffer();
    in += room;
    size -= room;
    const int64_t pos = file_.Position();
    buf_start_ = pos > 0 ? static_cast<int32_t>(pos) : 0;
    buf_end_ = buf_start_;
    buf_pos_ = 0;
    buf_valid_ = 0;
    at_eof_ = file_.Eof();
  }
  if (size > 0) std::memcpy(buffer_.data() + buf_pos_, in, size);
  buf_pos_ += size;
  if (buf_start_ + buf_pos_ > buf_end_) buf_end_ = buf_start_ + buf_pos_;
  if (buf_pos_ > buf_valid_) buf_valid_ = buf_pos_;
  dirty_ = true;
}

bool TFileBuffer::SeekRaw(int32_t pos) {
  if (!is_open_) return false;
  if (buf_start_ <= pos && pos < buf_end_) {
    buf_pos_ = pos - buf_start_;
    return true;
  }
  if (dirty_) FlushBuffer();
  const bool ok = file_.SeekBytes(pos);
  FillBuffer();
  return ok;
}

bool TFileBuffer::ReadRecord(void* rec) {
  int32_t count = 0;
  ReadBlock(rec, rec_size_, count);
  return count == rec_size_;
}

void TFileBuffer::WriteRecord(const void* rec) { WriteBlock(rec, rec_size_); }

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
            int32_t buf_size, int32_t rec_size, uint8_t open_mode,
            uint8_t share_mode, int64_t start_pos) {
  fb = std::make_unique<TFileBuffer>(buf_size);
  if (fb->OpenStream(file_name, rec_size, open_mode, share_mode, start_pos)) {
    return true;
  }
  fb.reset();
  return false;
}

}  // namespace wavecall
