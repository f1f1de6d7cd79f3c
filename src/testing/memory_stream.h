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
// on_write. A wait never sleeps. When the session waits for something that
// is not there (input, or room to write), on_wait is called first, so that
// the test can play the remote's next move (push more, read, or close);
// once closed and drained, the stream reads as a connection that failed.
//
// By default the remote reads everything at once. A Shape makes it take
// our bytes as a real peer may: only a window of them unread until the test
// calls Drain, a chunk at a time, or in records taken whole that wait
// inside the stream for room (as TLS does), so that the session's partial
// writes, its waits for room and its reading meanwhile are exercised.
//
//   MemoryStream stream;
//   stream.Push(EncodeCommandFrame(M_ADR, "2:5020/1234"));
//   stream.on_wait = [&](auto) { stream.Close(); };
//   TBinkP session(nullptr, stream, queue, 30);
class MemoryStream : public TSocketBase {
 public:
  using WriteHook = std::function<void(const uint8_t* data, std::size_t size)>;
  using WaitHook = std::function<void(std::chrono::milliseconds wait)>;

  // How the remote takes what the session writes; 0 is no limit.
  struct Shape {
    std::size_t window = 0;  // bytes it holds unread before the stream is full
    std::size_t chunk = 0;   // bytes one WriteSome takes at most
    // >0: WriteSome takes up to this many bytes whole while nothing waits
    // inside, and they move on as room allows (OutputPending meanwhile).
    std::size_t record = 0;
  };

  MemoryStream();

  // Bytes for the session to read, after those pushed before.
  void Push(std::string_view bytes);
  // The remote hangs up once the session has read what is buffered.
  void Close() { closing_ = true; }
  bool closing() const { return closing_; }
  // Returns true iff pushed bytes wait to be read.
  bool Buffered() const { return pos_ < input_.size(); }

  void SetShape(const Shape& shape);
  // The remote reads every byte that reached it: the window is empty again.
  void Drain() { unread_ = 0; }
  // Bytes that reached the remote and that it has not read.
  std::size_t Unread() const { return unread_; }

  // Everything the session writes, in order, in the pieces the stream takes.
  WriteHook on_write;
  // Called when the session waits up to `wait` for input or room that is
  // not there.
  WaitHook on_wait;
  // Every piece the session reads, as it reads it.
  WriteHook on_read;

  bool DataWaiting(std::chrono::milliseconds Timeout) override;
  // Takes every byte, whatever the shape: a blocking write.
  int32_t WriteBuf(const void* Buffer, int32_t Count) override;
  int32_t ReadBuf(void* Buffer, int32_t Count) override;
  int32_t WriteStr(const std::string& Text) override;
  // Writable while the window has room, or once the remote hung up (a write
  // then fails); readable as DataWaiting says.
  int32_t WaitForData(std::chrono::milliseconds Timeout, bool ForRead) override;
  int32_t WaitForIO(std::chrono::milliseconds Timeout, bool WantWrite) override;
  // Takes what the shape allows now.
  int32_t WriteSome(const void* Buffer, int32_t Count) override;
  bool OutputPending() const override { return !pending_.empty(); }
  // What was taken and has not reached the remote: a record waiting inside.
  int32_t UnsentBytes() const override {
    return static_cast<int32_t>(pending_.size());
  }
  std::unique_ptr<TSocketBase> CreateClient() override;
  void Disconnect() override { Connected = false; }
  bool Connect(const std::string& Host, uint16_t Port,
               std::chrono::milliseconds Timeout,
               const TSocketAbortFunction& AbortFunc) override;

 private:
  std::size_t Room() const;
  bool Writable() const;
  int32_t Ready(bool want_write) const;
  // Hands bytes on to the remote, as far as the window goes.
  std::size_t Deliver(const uint8_t* data, std::size_t size);
  void MovePending();

  std::string input_;
  std::size_t pos_ = 0;
  bool closing_ = false;
  Shape shape_;
  std::size_t unread_ = 0;
  std::string pending_;  // taken as a record, not yet delivered
};

}  // namespace wavecall::testing

#endif  // WAVECALL_TESTING_MEMORY_STREAM_H_
