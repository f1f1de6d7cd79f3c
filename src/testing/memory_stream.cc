/*
 * Plays both ends of a connection in memory, driven by the test's hooks instead of a network.
 * Pushed bytes queue in a buffer with a read position; written bytes are reported to the write
 * hook and counted as unread against the window. In record mode a write first enters a pending
 * buffer and moves on as room appears. Waits call the wait hook at most once and then look at the
 * state again, so the hook decides whether they succeed.
 */
#include "testing/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace wavecall::testing {

MemoryStream::MemoryStream() : TSocketBase(34816, 34816, -1, -1) {}

void MemoryStream::Push(std::string_view bytes) {
  // Drop what was read, so a long session does not keep it all.
  if (pos_ == input_.size()) {
    input_.clear();
    pos_ = 0;
  }
  input_.append(bytes);
}

bool MemoryStream::DataWaiting(std::chrono::milliseconds Timeout) {
  if (!Buffered() && !closing_ && on_wait) on_wait(Timeout);
  // A closed connection is readable: the read then fails, as a socket's.
  return Buffered() || closing_;
}

int32_t MemoryStream::ReadBuf(void* Buffer, int32_t Count) {
  // An open stream without input returns 0; a closed one delivers its remaining input first and
  // only then fails.
  if (!Buffered()) {
    if (!closing_) return 0;
    Connected = false;
    return -1;
  }
  const std::size_t n =
      std::min<std::size_t>(std::max(Count, 0), input_.size() - pos_);
  std::memcpy(Buffer, input_.data() + pos_, n);
  const auto* read = reinterpret_cast<const uint8_t*>(input_.data() + pos_);
  // The position moves before the hook runs, so a hook that pushes more or asks Buffered() sees
  // the state after this read.
  pos_ += n;
  if (on_read) on_read(read, n);
  return static_cast<int32_t>(n);
}

void MemoryStream::SetShape(const Shape& shape) {
  shape_ = shape;
  if (shape_.record == 0) MovePending();
}

std::size_t MemoryStream::Room() const {
  if (shape_.window == 0) return std::numeric_limits<std::size_t>::max();
  // WriteBuf ignores the window, so unread_ can exceed it; with a window of 100 and 150 unread the
  // plain difference would wrap around.
  return shape_.window > unread_ ? shape_.window - unread_ : 0;
}

// A remote that hung up is ready too: a write then fails, as on a reset
// connection.
bool MemoryStream::Writable() const {
  return Connected && (closing_ || Room() > 0);
}

int32_t MemoryStream::Ready(bool want_write) const {
  return (Buffered() || closing_ ? kReadable : 0) |
         (want_write && Writable() ? kWritable : 0);
}

std::size_t MemoryStream::Deliver(const uint8_t* data, std::size_t size) {
  const std::size_t n = std::min(size, Room());
  if (n > 0 && on_write) on_write(data, n);
  unread_ += n;
  return n;
}

void MemoryStream::MovePending() {
  // No hook is called here, because the record was reported when it was taken.
  const std::size_t n = std::min(pending_.size(), Room());
  unread_ += n;
  pending_.erase(0, n);
}

int32_t MemoryStream::WriteBuf(const void* Buffer, int32_t Count) {
  if (!Connected) return -1;
  if (Count > 0 && on_write) {
    on_write(static_cast<const uint8_t*>(Buffer),
             static_cast<std::size_t>(Count));
  }
  // The waiting record was taken earlier, so it counts as arrived together with the new bytes.
  unread_ += pending_.size() + static_cast<std::size_t>(std::max(Count, 0));
  pending_.clear();
  return std::max(Count, 0);
}

int32_t MemoryStream::WriteSome(const void* Buffer, int32_t Count) {
  if (!Connected) return -1;
  MovePending();
  // After a hang-up, writes still succeed while the window has room and fail once it is full.
  if (closing_ && Room() == 0) {
    Connected = false;
    return -1;
  }
  const auto* data = static_cast<const uint8_t*>(Buffer);
  std::size_t size = static_cast<std::size_t>(std::max(Count, 0));
  if (shape_.chunk > 0) size = std::min(size, shape_.chunk);
  if (shape_.record == 0) return static_cast<int32_t>(Deliver(data, size));
  // Only one record waits at a time; 0 tells the caller to try again after the remote has drained.
  if (!pending_.empty()) return 0;
  size = std::min(size, shape_.record);
  if (size > 0 && on_write) on_write(data, size);
  pending_.assign(reinterpret_cast<const char*>(data), size);
  MovePending();
  // The record counts as taken even if part of it still waits. With a window of 100, 80 unread and
  // a record limit of 50, a write of 60 returns 50: 20 bytes move on and 30 stay pending.
  return static_cast<int32_t>(size);
}

int32_t MemoryStream::WriteStr(const std::string& Text) {
  return WriteBuf(Text.data(), static_cast<int32_t>(Text.size()));
}

int32_t MemoryStream::WaitForData(std::chrono::milliseconds Timeout,
                                  bool ForRead) {
  // A closed stream gives 1 here, so the caller learns of the end from the failing read.
  if (ForRead) return DataWaiting(Timeout) ? 1 : 0;
  if (!Connected) return -1;
  if (!Writable() && on_wait) on_wait(Timeout);
  return Writable() ? 1 : 0;
}

int32_t MemoryStream::WaitForIO(std::chrono::milliseconds Timeout,
                                bool WantWrite) {
  if (Ready(WantWrite) == 0 && on_wait) on_wait(Timeout);
  return Ready(WantWrite);
}

std::unique_ptr<TSocketBase> MemoryStream::CreateClient() {
  return std::make_unique<MemoryStream>();
}

bool MemoryStream::Connect(const std::string& /*Host*/, uint16_t /*Port*/,
                           std::chrono::milliseconds /*Timeout*/,
                           const TSocketAbortFunction& /*AbortFunc*/) {
  Connected = true;
  return true;
}

}  // namespace wavecall::testing
