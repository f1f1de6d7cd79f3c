#ifndef WAVECALL_NET_SOCKET_H_
#define WAVECALL_NET_SOCKET_H_

#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wavecall {

class TSocketBase;

// The socket status hook: (Owner, the socket, level, kind, text). Kind is
// '!' for errors and '+' for information; level 3 is a trace. Any context
// the receiver needs is captured by the callable itself.
using TSocketLogProc =
    std::function<void(void* Owner, TSocketBase* Socket, uint8_t Level,
                       char Kind, const std::string& Text)>;

// Polled while connecting; returning true stops the attempt.
using TSocketAbortFunction = std::function<bool()>;

// A buffered byte stream with a status hook. Reads are served from InBuf,
// which one receive fills as far as it can; buffered writes collect in
// OutBuf until it is full or BufFlush is called.
class TSocketBase {
 public:
  // ClientIn/ClientOut of -1 take InSize/OutSize.
  TSocketBase(int32_t InSize, int32_t OutSize, int32_t ClientIn,
              int32_t ClientOut);
  virtual ~TSocketBase();
  TSocketBase(const TSocketBase&) = delete;
  TSocketBase& operator=(const TSocketBase&) = delete;

  // Returns true iff unread bytes are in InBuf or input arrives within
  // Timeout. This is the way to wait for input without sleeping: it returns
  // as soon as the descriptor becomes readable.
  virtual bool DataWaiting(std::chrono::milliseconds Timeout) = 0;
  // Sends Count bytes; returns the count sent or -1 when the connection
  // failed.
  virtual int32_t WriteBuf(const void* Buffer, int32_t Count) = 0;
  // Copies up to Count bytes; returns the count copied, 0 when nothing
  // could be read this time, -1 when the connection failed.
  virtual int32_t ReadBuf(void* Buffer, int32_t Count) = 0;
  // Append to OutBuf, flushing whenever it becomes full.
  virtual void BufWriteChar(char Ch);
  virtual void BufWriteStr(const std::string& Text);
  // Sends what OutBuf holds through WriteBuf and empties it.
  virtual void BufFlush();
  virtual int32_t WriteStr(const std::string& Text) = 0;
  // Waits up to Timeout until the descriptor is readable (ForRead) or
  // writable; returns 1 when it is, 0 on time-out, -1 on error.
  virtual int32_t WaitForData(std::chrono::milliseconds Timeout,
                              bool ForRead) = 0;
  // The bits WaitForIO returns.
  static constexpr int32_t kReadable = 1;
  static constexpr int32_t kWritable = 2;
  // Waits up to Timeout until input is there or, when WantWrite, there is
  // room to write, so that a caller can serve both directions at once;
  // returns the kReadable and kWritable bits of what is ready (0 on
  // time-out), -1 on error. Input already in InBuf is ready at once. This
  // one waits for input only while there is nothing to write, and takes
  // the stream as always writable.
  virtual int32_t WaitForIO(std::chrono::milliseconds Timeout, bool WantWrite);
  // Sends what of Count bytes goes without waiting; returns that count (0
  // when there is no room now), or -1 when the connection failed. The bytes
  // taken follow those of earlier calls on the wire. This one is WriteBuf.
  virtual int32_t WriteSome(const void* Buffer, int32_t Count);
  // True while bytes WriteSome took still wait inside the socket for room;
  // WriteSome (with any Count, 0 too) moves them on.
  virtual bool OutputPending() const { return false; }
  // Bytes taken that the peer has not acknowledged yet, as far as the
  // system tells: how far behind the writes the transfer is. This one: 0.
  virtual int32_t UnsentBytes() const { return 0; }
  // A new, unconnected socket of the same kind with the client sizes.
  virtual std::unique_ptr<TSocketBase> CreateClient() = 0;
  // Closes the connection; always leaves Connected false.
  virtual void Disconnect() = 0;
  // Timeout covers name resolution and connection together.
  virtual bool Connect(const std::string& Host, uint16_t Port,
                       std::chrono::milliseconds Timeout,
                       const TSocketAbortFunction& AbortFunc) = 0;

  // Passes a report to LogProc when one is set.
  void Log(void* Owner, uint8_t Level, char Kind, const std::string& Text);

  void* Owner = nullptr;
  std::vector<uint8_t> InBuf;
  std::vector<uint8_t> OutBuf;
  int32_t InBufSize;
  int32_t InBufPos = 0;
  int32_t InBufEnd = 0;
  int32_t OutBufPos = 0;
  int32_t OutBufSize;
  int32_t ClientInSize;
  int32_t ClientOutSize;
  bool Connected = true;
  TSocketLogProc LogProc;
  // The last fatal receive error, at most 60 characters; for reports.
  std::string LastError;
};

// The outgoing TCP connection of a BinkP session. Connect resolves the host
// on a short-lived detached thread while this thread keeps the time-out;
// the thread shares only its own result state with the socket, so a lookup
// given up on never touches the socket, which may be freed at once.
class TSocket : public TSocketBase {
 public:
  // The result of one name lookup.
  struct ResolveResult {
    bool HasIPv4 = false;
    bool HasIPv6 = false;
    in_addr IPv4Addr{};
    in6_addr IPv6Addr{};
  };
  // Looks a host name up; runs on the resolver thread.
  using ResolveFunc = std::function<ResolveResult(const std::string& Host)>;

  TSocket(int32_t InSize, int32_t OutSize, int32_t ClientIn, int32_t ClientOut);
  // Disconnects when DisconnectOnFree. A derived class that must close more
  // than the descriptor calls its own Disconnect in its destructor.
  ~TSocket() override;

  bool DataWaiting(std::chrono::milliseconds Timeout) override;
  // Continues a partial send until every byte is out or the connection
  // fails, so a frame written in one call leaves whole. Never blocks for
  // good: a peer that takes nothing for MaxRetries waits of RetryWait
  // fails the write.
  int32_t WriteBuf(const void* Buffer, int32_t Count) override;
  // Never blocks for good either: with nothing arriving for MaxRetries
  // waits of RetryWait it returns -1 and leaves Connected as it was. A read
  // of at least InBufSize bytes with InBuf empty receives straight into
  // Buffer.
  int32_t ReadBuf(void* Buffer, int32_t Count) override;
  int32_t WriteStr(const std::string& Text) override;
  int32_t WaitForData(std::chrono::milliseconds Timeout, bool ForRead) override;
  int32_t WaitForIO(std::chrono::milliseconds Timeout, bool WantWrite) override;
  // One send that never waits.
  int32_t WriteSome(const void* Buffer, int32_t Count) override;
  int32_t UnsentBytes() const override;
  std::unique_ptr<TSocketBase> CreateClient() override;
  void Disconnect() override;
  // Host is a name, an IPv4 literal or an IPv6 literal, the latter also in
  // brackets ("[::1]"). Returns false silently when the name does not
  // resolve to an address IPMode allows, or on time-out or abort; then
  // ConnectError says why.
  bool Connect(const std::string& Host, uint16_t Port,
               std::chrono::milliseconds Timeout,
               const TSocketAbortFunction& AbortFunc) override;

  // Switches the descriptor between blocking and non-blocking mode; returns
  // the result of the mode change, or -1 when there is no descriptor.
  int32_t SetBlocking(bool Block);

  // The system resolver (getaddrinfo, any family, stream sockets); the last
  // address of each family in its answer wins.
  static ResolveResult SystemResolve(const std::string& Host);

  int32_t Handle = -1;
  std::string HostName = "Unknown";  // as given to Connect, at most 160
  std::string PeerIP = "Unknown";    // the address connected to
  bool DisconnectOnFree = true;
  bool UseIPv6 = false;
  bool Resolving = false;  // a lookup was started and has not been seen end
  bool HasIPv4 = false;
  bool HasIPv6 = false;
  // 0 IPv4 only, 1 IPv6 only, 2 IPv4 then IPv6, 3 IPv6 then IPv4; any
  // other value acts as 2.
  uint8_t IPMode = 2;
  uint8_t ZeroReads = 0;
  sockaddr_in Addr4{};
  sockaddr_in6 Addr6{};
  std::string IPv4Text;
  in_addr IPv4Addr{};
  std::string IPv6Text;
  in6_addr IPv6Addr{};
  uint16_t Port = 0;  // the port given to Connect
  // Why the last Connect failed, with the address (or host) and port
  // tried: "Connection refused (127.0.0.1 port 24554)"; empty after one
  // that succeeded.
  std::string ConnectError;

  // How often, and how long each time, a read or write waits for a socket
  // that would block before it gives up (about 25 s in all); settings for
  // tests.
  int MaxRetries = 1000;
  std::chrono::milliseconds RetryWait{25};

  // Test seam: the lookup run on the resolver thread (SystemResolve when
  // empty). It is copied to the thread, so it may outlive the socket.
  ResolveFunc Resolver;

 private:
  bool SetIPv4(uint16_t port);
  bool SetIPv6(uint16_t port);
  bool ChooseAddress(uint16_t port);
  // Sets ConnectError to `why` at `address` and returns false.
  bool ConnectFailed(const std::string& why, const std::string& address);
  // Polls Handle for fd.events up to Timeout; returns 1 when it is ready
  // (fd.revents tells how), 0 on time-out, and -1 after ending the
  // connection when the wait failed or the run was interrupted.
  int PollHandle(pollfd& fd, std::chrono::milliseconds Timeout);
  // Reports an errno value as "<prefix><number>" (level 3, '!').
  void LogErrno(const std::string& prefix, int error);
};

}  // namespace wavecall

#endif  // WAVECALL_NET_SOCKET_H_
