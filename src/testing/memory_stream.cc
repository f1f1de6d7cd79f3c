#include "testing/memory_stream.h"

#include <algorithm>
#include <cstring>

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
  if (!Buffered()) {
    if (!closing_) return 0;
    Connected = false;
    return -1;
  }
  const std::size_t n =
      std::min<std::size_t>(std::max(Count, 0), input_.size() - pos_);
  std::memcpy(Buffer, input_.data() + pos_, n);
  const auto* read = reinterpret_cast<const uint8_t*>(input_.data() + pos_);
  pos_ += n;
  if (on_read) on_read(read, n);
  return static_cast<int32_t>(n);
}

int32_t MemoryStream::WriteBuf(const void* Buffer, int32_t Count) {
  if (!Connected) return -1;
  if (Count > 0 && on_write) {
    on_write(static_cast<const uint8_t*>(Buffer),
             static_cast<std::size_t>(Count));
  }
  return std::max(Count, 0);
}

int32_t MemoryStream::WriteStr(const std::string& Text) {
  return WriteBuf(Text.data(), static_cast<int32_t>(Text.size()));
}

int32_t MemoryStream::WaitForData(std::chrono::milliseconds Timeout,
                                  bool ForRead) {
  if (!ForRead) return Connected ? 1 : -1;
  return DataWaiting(Timeout) ? 1 : 0;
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
