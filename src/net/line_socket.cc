/*
 * Buffered line and block input over a byte stream, and the IPv4 TCP socket that supplies the
 * stream. TIOBase serves reads from InBuf and refills it through the virtual Receive, while writes
 * bypass the buffer and go straight to WriteBuf or WriteStr. TIOSocket owns one descriptor, which
 * Connect turns into an outgoing connection and WaitInit into a listener; WaitConnection needs
 * WaitInit first and hands out a new TIOSocket for the caller it accepts. Waits go through a poll
 * that also ends when the run is interrupted. A read that yields nothing clears Connected, as
 * Disconnect does.
 */
#include "net/line_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "net/fd_util.h"
#include "support/file.h"

namespace wavecall {
namespace {

using fd_util::Clock;
using fd_util::DeadlineIn;
using fd_util::MillisLeft;
using std::chrono::milliseconds;

// How long a read or write waits for a socket that is not ready before it
// gives up: 1000 pauses of 25 milliseconds. It holds for blocking and
// non-blocking sockets alike, so a stalled peer cannot hang a session.
constexpr milliseconds kIoPatience(25 * 1000);
// Longest single poll inside WriteBuf and Receive. With 900 ms of patience left a poll lasts at
// most 25 ms, with 10 ms left at most 10.
constexpr milliseconds kIoPause(25);
constexpr auto kDrainLimit = std::chrono::seconds(30);

// EINTR counts as well: a signal that cut the call short moved no bytes, so the call can be
// repeated. An interruption of the run itself is caught by the poll that follows.
bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Polls one descriptor: 1 ready, 0 time-out, -1 error or interrupted run.
int PollOne(int fd, short events, int timeout_ms) {
  pollfd p = {fd, events, 0};
  return fd_util::PollOne(p, timeout_ms);
}

std::string DottedAddress(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) == nullptr)
    return "Unknown";
  return text;
}

// Close-on-exec keeps the descriptor from leaking into programs this process starts.
int NewStreamSocket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Connects the blocking socket `fd` to `peer` as connect(2) would, waiting
// as long as the system lets the attempt run, but not past an interruption
// of the run. Returns 0 once connected, else the system error.
int ConnectInterruptibly(int fd, const sockaddr_in& peer) {
  // Non-blocking makes connect return at once with EINPROGRESS, so that the waiting happens in a
  // poll an interruption can end.
  fd_util::SetBlocking(fd, /*block=*/false);
  int error =
      connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0
          ? 0
          : errno;
  if (error == EINPROGRESS || error == EINTR) {
    socklen_t len = sizeof error;
    // A refused attempt also makes the socket ready, so readiness alone does not mean connected.
    // SO_ERROR decides: it overwrites error with 0 on success or, for example, ECONNREFUSED.
    if (PollOne(fd, POLLOUT, -1) <= 0) {
      error = EINTR;
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
      error = errno;
    }
  }
  // WriteStr sends without MSG_DONTWAIT and relies on a blocking socket to take a whole line.
  fd_util::SetBlocking(fd, /*block=*/true);
  return error;
}

}  // namespace

// The buffer starts uninitialised; only the bytes from InBufPos up to InBufEnd hold input.
TIOBase::TIOBase() : InBuf(new char[kInBufSize]) {}

TIOBase::~TIOBase() = default;

// A TimeOut of zero drops just the buffered bytes. Otherwise arriving input is read and dropped
// until a pause of Wait or the deadline. The deadline is tested after the wait, so the call can
// overrun it by about one Wait.
void TIOBase::PurgeInputData(milliseconds TimeOut, milliseconds Wait) {
  InBufPos = 0;
  InBufEnd = 0;
  if (TimeOut <= TimeOut.zero()) return;
  const auto deadline = DeadlineIn(TimeOut);
  char scratch[2048];
  while (DataWaiting(Wait) && Clock::now() < deadline) {
    if (ReadBuf(scratch, sizeof(scratch)) < 0) return;
  }
}

bool TIOBase::DataWaiting(milliseconds TimeOut) {
  // Buffered bytes have already left the kernel, so a poll would not see them and could report
  // silence with a full line at hand.
  if (!BufferEmpty()) return true;
  return WaitForData(TimeOut, /*ForRead=*/true) > 0;
}

// Must be called with the buffer used up, since it discards what is left. End of stream, an error
// and a peer silent for the whole of kIoPatience all count as a lost connection.
bool TIOBase::Fill() {
  InBufPos = 0;
  InBufEnd = 0;
  const ssize_t got = Receive(InBuf.get(), kInBufSize - 1);
  if (got <= 0) {
    Connected = false;
    return false;
  }
  InBufEnd = static_cast<int32_t>(got);
  return true;
}

int32_t TIOBase::ReadBuf(void* Buf, int32_t Len) {
  if (BufferEmpty()) {
    // A read at least as large as the buffer goes straight to the caller:
    // bulk data need not pass through the buffer.
    if (Len >= kInBufSize - 1) {
      InBufPos = 0;
      InBufEnd = 0;
      const ssize_t got = Receive(Buf, Len);
      if (got > 0) return static_cast<int32_t>(got);
      Connected = false;
      return -1;
    }
    if (!Fill()) return -1;
  }
  // Buffered bytes are returned without waiting for more, so short counts are normal: asking for
  // 100 with 30 buffered gives 30.
  const int32_t count = std::min(Len, InBufEnd - InBufPos);
  if (count <= 0) return 0;
  std::memcpy(Buf, InBuf.get() + InBufPos, count);
  InBufPos += count;
  return count;
}

// Returns the length without the line end: "220 hi\r\n" gives 6, and a bare "\r\n" gives 0, which
// is not a failure. On -1 the stream ended before a line feed, and Str keeps the partial text.
int32_t TIOBase::ReadLine(std::string& Str) {
  Str.clear();
  for (;;) {
    if (BufferEmpty() && !Fill()) return -1;
    const char ch = InBuf[InBufPos++];
    if (ch == '\n') return static_cast<int32_t>(Str.size());
    if (ch != '\r') Str.push_back(ch);
  }
}

int32_t TIOBase::WriteLine(const std::string& Str) {
  // The whole line goes out: a command cut short of its line end would
  // leave the server waiting and every later reply out of step.
  return WriteStr(Str + "\r\n");
}

TIOSocket::TIOSocket() = default;

TIOSocket::~TIOSocket() { Disconnect(); }

// Can take up to kDrainLimit while the peer finishes, and so can the destructor. Calling it again
// is harmless, as the handle is then -1.
void TIOSocket::Disconnect() {
  if (SocketHandle != -1) {
    fd_util::DrainAndClose(SocketHandle, kDrainLimit);
    SocketHandle = -1;
  }
  Connected = false;
}

uint32_t TIOSocket::ResolveAddress(const std::string& Address) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (!Address.empty() &&
      getaddrinfo(Address.c_str(), nullptr, &hints, &found) == 0) {
    uint32_t result = INADDR_NONE;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        result =
            reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        break;
      }
    }
    freeaddrinfo(found);
    if (result != INADDR_NONE) return result;
  }
  in_addr parsed = {};
  if (inet_pton(AF_INET, Address.c_str(), &parsed) == 1) return parsed.s_addr;
  return INADDR_NONE;
}

bool TIOSocket::Connect(const std::string& Address, uint16_t Port) {
  Disconnect();
  Connected = true;
  ConnectError.clear();
  PeerName = Address.substr(0, 255);
  // The reason is built before Disconnect runs, whose system calls may change errno.
  const auto failed = [&](const std::string& why, const std::string& where) {
    ConnectError = fd_util::ConnectFailure(why, where, Port);
    Disconnect();
    return false;
  };
  const int fd = NewStreamSocket();
  if (fd < 0) return failed(IoErrorText(errno), Address);
  SocketHandle = fd;
  const uint32_t ip = ResolveAddress(Address);
  if (ip == INADDR_NONE) return failed("Name not found", Address);
  sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(Port);
  peer.sin_addr.s_addr = ip;
  PeerIP = DottedAddress(peer);
  if (const int error = ConnectInterruptibly(fd, peer); error != 0)
    return failed(IoErrorText(error), PeerIP);
  sockaddr_in local = {};
  socklen_t len = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    HostIP = DottedAddress(local);
  return true;
}

int32_t TIOSocket::WaitInit(const std::string& NetInterface, uint16_t Port) {
  Disconnect();
  Connected = true;
  const int fd = NewStreamSocket();
  if (fd < 0) return -1;
  SocketHandle = fd;
  const int on = 1;
  // Lets the port be bound again while connections of an earlier listener still linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(Port);
  // Only a dotted IPv4 address is accepted here; host names are not looked up. The descriptor
  // stays with this object on failure, until Disconnect.
  if (inet_pton(AF_INET, NetInterface.c_str(), &addr.sin_addr) != 1) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return -1;
  listen(fd, 5);
  SetBlocking(/*Block=*/true);
  return 0;
}

std::unique_ptr<TIOSocket> TIOSocket::WaitConnection(milliseconds TimeOut) {
  if (SocketHandle == -1) return nullptr;
  if (TimeOut > TimeOut.zero()) {
    // A caller may give up between the poll and accept4; on a blocking listener accept4 would then
    // wait for the next one, past TimeOut.
    SetBlocking(/*Block=*/false);
    if (listen(SocketHandle, 5) != 0 ||
        WaitForData(TimeOut, /*ForRead=*/true) <= 0) {
      SetBlocking(/*Block=*/true);
      return nullptr;
    }
  } else {
    listen(SocketHandle, 5);
  }
  sockaddr_in caller = {};
  socklen_t len = sizeof(caller);
  int fd;
  do {
    fd = accept4(SocketHandle, reinterpret_cast<sockaddr*>(&caller), &len,
                 SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;

  PeerIP = DottedAddress(caller);
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes the lookup fail when the address has no name, giving "Unknown" rather than
  // the digits.
  PeerName = getnameinfo(reinterpret_cast<const sockaddr*>(&caller), len, host,
                         sizeof(host), nullptr, 0, NI_NAMEREQD) == 0
                 ? std::string(host).substr(0, 255)
                 : "Unknown";
  sockaddr_in local = {};
  socklen_t local_len = sizeof(local);
  if (getsockname(SocketHandle, reinterpret_cast<sockaddr*>(&local),
                  &local_len) == 0) {
    HostIP = DottedAddress(local);
  }
  auto accepted = std::make_unique<TIOSocket>();
  // From here the new object owns the descriptor and closes it; the listener keeps its own.
  accepted->SocketHandle = fd;
  accepted->PeerName = PeerName;
  accepted->PeerIP = PeerIP;
  accepted->HostIP = HostIP;
  return accepted;
}

int32_t TIOSocket::UnsentBytes() const {
  return fd_util::UnsentBytes(SocketHandle);
}

int32_t TIOSocket::SetBlocking(bool Block) {
  return fd_util::SetBlocking(SocketHandle, Block);
}

int32_t TIOSocket::WaitForData(milliseconds TimeOut, bool ForRead) {
  if (SocketHandle == -1) return -1;
  const int r = PollOne(SocketHandle, ForRead ? POLLIN : POLLOUT,
                        MillisLeft(DeadlineIn(TimeOut)));
  int err = 0;
  socklen_t len = sizeof(err);
  // Reading SO_ERROR also clears it, so the loss is recorded in Connected. An orderly close by the
  // peer sets no error and shows up in the next read instead.
  if (getsockopt(SocketHandle, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
      (err == ESHUTDOWN || err == ECONNRESET)) {
    Connected = false;
  }
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// May take fewer than Len bytes; the caller sends the rest. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that could end the process.
int32_t TIOSocket::WriteBuf(const void* Buf, int32_t Len) {
  if (SocketHandle == -1) return -1;
  const auto deadline = DeadlineIn(kIoPatience);
  for (;;) {
    const ssize_t sent =
        send(SocketHandle, Buf, Len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<int32_t>(sent);
    if (!WouldBlock(errno) || Clock::now() >= deadline) return -1;
    if (PollOne(SocketHandle, POLLOUT, MillisLeft(deadline, kIoPause)) < 0)
      return -1;
  }
}

int32_t TIOSocket::WriteStr(const std::string& Str) {
  if (SocketHandle == -1) return -1;
  const ssize_t sent = send(SocketHandle, Str.data(), Str.size(), MSG_NOSIGNAL);
  return sent < 0 ? -1 : static_cast<int32_t>(sent);
}

// Passes on 0 when the peer has closed, and -1 on an error, an interrupted run or spent patience.
// MSG_DONTWAIT keeps recv from blocking whatever mode the socket is in.
ssize_t TIOSocket::Receive(void* dest, size_t len) {
  if (SocketHandle == -1) return -1;
  const auto deadline = DeadlineIn(kIoPatience);
  for (;;) {
    const ssize_t got = recv(SocketHandle, dest, len, MSG_DONTWAIT);
    if (got >= 0 || !WouldBlock(errno) || Clock::now() >= deadline) return got;
    if (PollOne(SocketHandle, POLLIN, MillisLeft(deadline, kIoPause)) < 0)
      return -1;
  }
}

}  // namespace wavecall
