#ifndef WAVECALL_NET_LINE_SOCKET_H_
#define WAVECALL_NET_LINE_SOCKET_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace wavecall {

// A byte stream with a receive buffer, read in blocks or line by line.
// Connected is true from creation until a read sees the end of the stream
// (or an error), or the connection is closed. The reading is done here; a
// derived class supplies the transport: Receive, the writes and the wait.
class TIOBase {
 public:
  static constexpr int32_t kInBufSize = 16384;

  TIOBase();
  virtual ~TIOBase();
  TIOBase(const TIOBase&) = delete;
  TIOBase& operator=(const TIOBase&) = delete;

  // Returns true iff unread bytes are buffered or data arrives within
  // TimeOut.
  virtual bool DataWaiting(std::chrono::milliseconds TimeOut);
  // Sends up to Len bytes; returns the count sent or -1.
  virtual int32_t WriteBuf(const void* Buf, int32_t Len) = 0;
  // Copies up to Len buffered bytes (refilling an empty buffer first);
  // returns the count copied, or -1 when the stream has ended.
  virtual int32_t ReadBuf(void* Buf, int32_t Len);
  virtual int32_t WriteStr(const std::string& Str) = 0;
  // Sends Str followed by CR LF.
  virtual int32_t WriteLine(const std::string& Str);
  // Reads one line ended by LF, with every CR dropped; returns its length,
  // or -1 when the stream ended before a line end.
  virtual int32_t ReadLine(std::string& Str);
  // Waits up to TimeOut for the stream to become readable (ForRead) or
  // writable; returns 1 when ready, 0 on time-out, -1 on error.
  virtual int32_t WaitForData(std::chrono::milliseconds TimeOut,
                              bool ForRead) = 0;

  // Drops buffered input, then for up to TimeOut reads and drops whatever
  // else arrives, waiting up to Wait for each further piece (0: only what
  // has already arrived).
  void PurgeInputData(
      std::chrono::milliseconds TimeOut,
      std::chrono::milliseconds Wait = std::chrono::milliseconds(1));

  bool Connected = true;
  // The dotted IPv4 addresses of the far end and of this end, once known.
  std::string PeerIP = "Unknown";
  std::string HostIP;

 protected:
  // One receive of up to len bytes, waiting for data as long as the
  // transport allows: the count, 0 at the end of the stream, -1 on failure.
  virtual ssize_t Receive(void* dest, size_t len) = 0;
  bool BufferEmpty() const { return InBufPos >= InBufEnd; }

  std::unique_ptr<char[]> InBuf;
  int32_t InBufPos = 0;
  int32_t InBufEnd = 0;

 private:
  // Refills the empty buffer; false when the stream has ended.
  bool Fill();
};

// A plain IPv4 TCP connection, made outwards (Connect) or accepted from a
// listener (WaitInit, then WaitConnection). Closing shuts the connection
// down and drains it first, so that no reset loses data already sent.
class TIOSocket : public TIOBase {
 public:
  TIOSocket();
  ~TIOSocket() override;

  // Shuts down, drains (at most 30 seconds) and closes the socket.
  void Disconnect();
  // Resolves Address (host name or dotted IPv4) and connects, blocking.
  // On failure ConnectError says why.
  bool Connect(const std::string& Address, uint16_t Port);
  // Returns the first IPv4 address of Address in network byte order, or
  // INADDR_NONE when it neither resolves nor reads as dotted text.
  static uint32_t ResolveAddress(const std::string& Address);
  // Binds a listener to NetInterface (dotted IPv4) and Port and starts
  // listening; returns 0, or -1 on failure.
  int32_t WaitInit(const std::string& NetInterface, uint16_t Port);
  // Accepts one connection on the listener, waiting up to TimeOut (forever
  // when TimeOut <= 0); returns none on time-out or failure. Sets this
  // listener's PeerIP, PeerName and HostIP, and the returned socket carries
  // copies of them.
  std::unique_ptr<TIOSocket> WaitConnection(std::chrono::milliseconds TimeOut);
  // Clears (Block) or sets the non-blocking mode; -1 without a socket.
  int32_t SetBlocking(bool Block);
  // The bytes written that the far end has not acknowledged yet; 0 without
  // a socket.
  int32_t UnsentBytes() const;

  int32_t WriteBuf(const void* Buf, int32_t Len) override;
  int32_t WriteStr(const std::string& Str) override;
  int32_t WaitForData(std::chrono::milliseconds TimeOut, bool ForRead) override;

  int32_t SocketHandle = -1;
  std::string PeerName = "Unknown";
  // Why the last Connect failed, with the address (or host) and port
  // tried: "Connection refused (127.0.0.1 port 21)"; empty after one that
  // succeeded.
  std::string ConnectError;

 protected:
  // Waits for a socket that would block as the writes do, about 25 s.
  ssize_t Receive(void* dest, size_t len) override;
};

}  // namespace wavecall

#endif  // WAVECALL_NET_LINE_SOCKET_H_
