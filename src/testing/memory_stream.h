#ifndef WAVECALL_TESTING_MEMORY_STREAM_H_
#define WAVECALL_TESTING_MEMORY_STREAM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/socket.h"

namespace wavecall::testing {

// A connection in memory for a session under test, with no time passing:
// the session reads what the test pushed, and what it writes goes to
// on_write. A wait for input never sleeps. When the session waits and
// nothing is buffered, on_wait is called first, so that the test can play
// the remote's next move (push more, or close); once closed and drained,
// the stream reads as a connection that failed.
//
//   MemoryStream stream;
//   stream.Push(EncodeCommandFrame(M_ADR, "2:5020/1234"));
//   stream.on_wait = [&](auto) { stream.Close(); };
//   TBinkP session(nullptr, stream, queue, 30);
class MemoryStream : public TSocketBase {
 public:
  using WriteHook = std::function<void(const uint8_t* data, std::size_t size)>;
  using WaitHook = std::function<void(std::chrono::milliseconds wait)>;

  MemoryStream();

  // Bytes for the session to read, after those pushed before.
  void Push(std::string_view bytes);
  // The remote hangs up once the session has read what is buffered.
  void Close() { closing_ = true; }
  bool closing() const { return closing_; }
  // Returns true iff pushed bytes wait to be read.
  bool Buffered() const { return pos_ < input_.size(); }

  // Everything the session writes, in order, in the pieces it writes.
  WriteHook on_write;
  // Called when the session waits up to `wait` for input that is not there.
  WaitHook on_wait;
  // Every piece the session reads, as it reads it.
  WriteHook on_read;

  bool DataWaiting(std::chrono::milliseconds Timeout) override;
  int32_t WriteBuf(const void* Buffer, int32_t Count) override;
  int32_t ReadBuf(void* Buffer, int32_t Count) override;
  int32_t WriteStr(const std::string& Text) override;
  // Always writable; readable as DataWaiting says.
  int32_t WaitForData(std::chrono::milliseconds Timeout, bool ForRead) override;
  std::unique_ptr<TSocketBase> CreateClient() override;
  void Disconnect() override { Connected = false; }
  bool Connect(const std::string& Host, uint16_t Port,
               std::chrono::milliseconds Timeout,
               const TSocketAbortFunction& AbortFunc) override;

 private:
  std::string input_;
  std::size_t pos_ = 0;
  bool closing_ = false;
};

}  // namespace wavecall::testing

#endif  // WAVECALL_TESTING_MEMORY_STREAM_H_
