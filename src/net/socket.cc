/*
 * Moves bytes between buffers and a TCP descriptor, and sets up that connection under a single
 * deadline. Connect hands the name lookup to a detached thread, picks one address by IPMode, and
 * then polls a non-blocking connect so that an abort or interruption can end it. Reads come out of
 * InBuf, refilled by one receive, while the BufWrite methods collect in OutBuf and need a BufFlush
 * before the peer sees the last bytes. Fatal errors in the polls, reads and writes clear
 * Connected, the state they share. Disconnect drains and closes the descriptor but leaves OutBuf
 * unsent, so a flush has to come before it.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/fd_util.h"
#include "support/file.h"
#include "support/interrupt.h"

namespace wavecall {

namespace {

using fd_util::Clock;
using fd_util::DeadlineIn;
using fd_util::MillisLeft;
using std::chrono::milliseconds;

// The longest pause between two looks at the abort function during the lookup.
constexpr milliseconds kAbortPoll{250};
constexpr milliseconds kDrainTime{30000};
constexpr size_t kHostNameMax = 160;
constexpr size_t kLastErrorMax = 60;

// The reason for an address the lookup of `r` did not give under `mode`.
std::string NoAddress(const TSocket::ResolveResult& r, uint8_t mode) {
  // Modes 2 and 3 accept either family, so they fail only when both are absent; the last line
  // therefore serves modes 0 and 1.
  if (!r.HasIPv4 && !r.HasIPv6) return "Name not found";
  return mode == 0 ? "No IPv4 address" : "No IPv6 address";
}

// Separates the errors worth a wait and another try from those that end the connection.
bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == 11 ||
         error == 10035;
}

// What the resolver thread and the socket share. The thread holds its own
// reference, so a socket that gave up on the lookup (and may be gone) is
// never touched by it.
struct ResolveState {
  // Guards result. The flag done is atomic as well, so that Connect can test it after letting go
  // of the lock.
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  TSocket::ResolveResult result;
};

}  // namespace

// --- TSocketBase ---------------------------------------------------------

TSocketBase::TSocketBase(int32_t InSize, int32_t OutSize, int32_t ClientIn,
                         int32_t ClientOut)
    : InBuf(std::max(InSize, 1)),
      OutBuf(std::max(OutSize, 1)),
      InBufSize(std::max(InSize, 1)),
      OutBufSize(std::max(OutSize, 1)),
      ClientInSize(ClientIn == -1 ? InSize : ClientIn),
      ClientOutSize(ClientOut == -1 ? OutSize : ClientOut) {}

TSocketBase::~TSocketBase() = default;

// Relies on OutBufPos being below OutBufSize on entry. The constructor's minimum size of 1 and the
// flush at the full mark keep that true.
void TSocketBase::BufWriteChar(char Ch) {
  OutBuf[OutBufPos++] = static_cast<uint8_t>(Ch);
  if (OutBufPos >= OutBufSize) BufFlush();
}

// Fills OutBuf piece by piece. With a size of 8 and 6 bytes held, a text of 5 copies 2, flushes,
// then copies 3 and leaves OutBufPos at 3.
void TSocketBase::BufWriteStr(const std::string& Text) {
  size_t done = 0;
  while (done < Text.size()) {
    const size_t room = static_cast<size_t>(OutBufSize - OutBufPos);
    const size_t n = std::min(room, Text.size() - done);
    std::memcpy(OutBuf.data() + OutBufPos, Text.data() + done, n);
    OutBufPos += static_cast<int32_t>(n);
    done += n;
    if (OutBufPos >= OutBufSize) BufFlush();
  }
}

void TSocketBase::BufFlush() {
  if (OutBufPos <= 0) return;
  // OutBuf is emptied whatever the result. With TSocket, a failed write shows in Connected, not in
  // a return value here.
  WriteBuf(OutBuf.data(), OutBufPos);
  OutBufPos = 0;
}

int32_t TSocketBase::WaitForIO(milliseconds Timeout, bool WantWrite) {
  if (WantWrite)
    return kWritable | (DataWaiting(milliseconds(0)) ? kReadable : 0);
  return DataWaiting(Timeout) ? kReadable : 0;
}

int32_t TSocketBase::WriteSome(const void* Buffer, int32_t Count) {
  return WriteBuf(Buffer, Count);
}

void TSocketBase::Log(void* Owner, uint8_t Level, char Kind,
                      const std::string& Text) {
  if (LogProc) LogProc(Owner, this, Level, Kind, Text.substr(0, 255));
}

// --- TSocket -------------------------------------------------------------

TSocket::TSocket(int32_t InSize, int32_t OutSize, int32_t ClientIn,
                 int32_t ClientOut)
    : TSocketBase(InSize, OutSize, ClientIn, ClientOut) {}

TSocket::~TSocket() {
  // Virtual calls in a destructor no longer reach a derived class, and the qualified name makes
  // that plain.
  if (DisconnectOnFree) TSocket::Disconnect();
}

// Takes the error as an argument because calls made since the failure, the log hook included, may
// have changed errno.
void TSocket::LogErrno(const std::string& prefix, int error) {
  Log(Owner, 3, '!', prefix + std::to_string(error));
}

TSocket::ResolveResult TSocket::SystemResolve(const std::string& Host) {
  ResolveResult r;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // On failure there is no list to free, and r goes back with both flags false.
  if (getaddrinfo(Host.c_str(), nullptr, &hints, &list) != 0) return r;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET &&
        ai->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
      r.IPv4Addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      r.HasIPv4 = true;
    } else if (ai->ai_family == AF_INET6 &&
               ai->ai_addrlen >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
      r.IPv6Addr =
          reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
      r.HasIPv6 = true;
    }
  }
  freeaddrinfo(list);
  return r;
}

bool TSocket::SetIPv4(uint16_t port) {
  // A missing address returns false before any field is touched, which lets ChooseAddress go on to
  // the other family.
  if (IPv4Text.empty()) return false;
  // Set before the connect, so that a failure message can name the address tried.
  PeerIP = IPv4Text;
  UseIPv6 = false;
  Addr4 = sockaddr_in{};
  Addr4.sin_family = AF_INET;
  Addr4.sin_port = htons(port);
  Addr4.sin_addr = IPv4Addr;
  return true;
}

bool TSocket::SetIPv6(uint16_t port) {
  if (IPv6Text.empty()) return false;
  PeerIP = IPv6Text;
  UseIPv6 = true;
  Addr6 = sockaddr_in6{};
  Addr6.sin6_family = AF_INET6;
  Addr6.sin6_port = htons(port);
  Addr6.sin6_addr = IPv6Addr;
  return true;
}

// The order applies to what the lookup found, not to what answers. In mode 3 with only an IPv4
// address, SetIPv6 returns false and IPv4 is used; but if both exist and the IPv6 connect is
// refused, IPv4 is not tried.
bool TSocket::ChooseAddress(uint16_t port) {
  switch (IPMode) {
    case 0:
      return SetIPv4(port);
    case 1:
      return SetIPv6(port);
    case 3:
      return SetIPv6(port) || SetIPv4(port);
    default:  // 2, and any value a valid record would not hold
      return SetIPv4(port) || SetIPv6(port);
  }
}

// Reads the Port member, so Connect has to store the port before its first failure return.
bool TSocket::ConnectFailed(const std::string& why,
                            const std::string& address) {
  ConnectError = fd_util::ConnectFailure(why, address, Port);
  return false;
}

bool TSocket::Connect(const std::string& Host, uint16_t Port,
                      milliseconds Timeout,
                      const TSocketAbortFunction& AbortFunc) {
  HostName = Host.substr(0, kHostNameMax);
  this->Port = Port;
  ConnectError.clear();
  // Computed once for both phases: with a Timeout of 10 s, a lookup that takes 4 s leaves 6 s for
  // the connection.
  const auto deadline = DeadlineIn(Timeout);

  auto state = std::make_shared<ResolveState>();
  Resolving = true;
  try {
    // The lookup thread never takes a signal meant for the run.
    const InterruptSignalsBlocked blocked;
    // The lambda holds copies of the host, the resolver and the shared pointer and no reference to
    // this, as the thread may outlive the socket.
    std::thread([state, host = fd_util::StripBrackets(HostName),
                 resolve = Resolver ? Resolver : ResolveFunc(SystemResolve)] {
      // Runs without the lock, so the waiting side can keep checking its deadline during a slow
      // lookup.
      ResolveResult r = resolve(host);
      std::lock_guard<std::mutex> lock(state->mutex);
      state->result = r;
      // Set under the mutex, so the change cannot fall between the waiter's check and its sleep
      // and lose the notification.
      state->done.store(true, std::memory_order_release);
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    Resolving = false;
    return ConnectFailed("Cannot start the name lookup", HostName);
  }

  // Wait for the lookup, polling the abort function and the interruption
  // every 250 ms.
  bool aborted = false;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->done.load(std::memory_order_acquire)) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      if (Interrupted()) {
        aborted = true;
        break;
      }
      if (AbortFunc) {
        // The callback runs unlocked, so it cannot hold up the resolver thread. A result stored
        // meanwhile is noticed by the predicate below before any sleep.
        lock.unlock();
        aborted = AbortFunc();
        lock.lock();
        if (aborted) break;
      }
      // Ends at whichever comes first: the result, the deadline or the next 250 ms poll.
      state->cv.wait_until(lock, std::min(deadline, now + kAbortPoll), [&] {
        return state->done.load(std::memory_order_acquire);
      });
    }
  }
  // Given up: the thread keeps only its own reference to `state`.
  Resolving = false;
  // Tested before done, so an abort wins over a result that arrived at the same moment.
  if (aborted) return ConnectFailed("Stopped", HostName);
  // Read again after the loop, so a lookup that finished just at the deadline still counts.
  if (!state->done.load(std::memory_order_acquire))
    return ConnectFailed("Name lookup timed out", HostName);

  ResolveResult r;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    r = state->result;
  }
  HasIPv4 = r.HasIPv4;
  HasIPv6 = r.HasIPv6;
  IPv4Addr = r.IPv4Addr;
  IPv6Addr = r.IPv6Addr;
  IPv4Text.clear();
  IPv6Text.clear();
  // The IPv6 length is the larger one, so the same array serves both families.
  char text[INET6_ADDRSTRLEN] = {};
  if (HasIPv4 && inet_ntop(AF_INET, &IPv4Addr, text, sizeof text))
    IPv4Text = text;
  if (HasIPv6 && inet_ntop(AF_INET6, &IPv6Addr, text, sizeof text))
    IPv6Text = text;

  if (!ChooseAddress(Port))
    return ConnectFailed(NoAddress(r, IPMode), HostName);
  Log(Owner, 3, '+', "Using address " + PeerIP);

  Handle = socket(UseIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Handle < 0) {
    // Saved first, because the logging below may change errno.
    const int error = errno;
    LogErrno("Cannot create socket ", error);
    Handle = -1;
    return ConnectFailed(IoErrorText(error), PeerIP);
  }

  // In this mode connect returns at once with EINPROGRESS, which leaves the waiting to the loop
  // below, where the deadline and the abort function are checked.
  SetBlocking(/*Block=*/false);
  const sockaddr* addr = UseIPv6 ? reinterpret_cast<const sockaddr*>(&Addr6)
                                 : reinterpret_cast<const sockaddr*>(&Addr4);
  const socklen_t addr_len =
      UseIPv6 ? sizeof(Addr6) : static_cast<socklen_t>(sizeof(Addr4));
  bool made = connect(Handle, addr, addr_len) == 0;
  const int connect_error = made ? 0 : errno;
  std::string why = made ? "" : IoErrorText(connect_error);
  // A connect interrupted by a signal carries on in the background, so EINTR is waited for like
  // EINPROGRESS instead of calling connect again.
  if (!made && (connect_error == EINPROGRESS || connect_error == EINTR)) {
    for (;;) {
      const int ready = WaitForData(
          milliseconds(MillisLeft(deadline, kAbortPoll)), /*ForRead=*/false);
      if (ready == 1) {
        int error = 0;
        socklen_t len = sizeof error;
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
        // otherwise the errno of the failure, such as ECONNREFUSED.
        if (getsockopt(Handle, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
          error = errno;
        made = error == 0;
        why = IoErrorText(error);
        break;
      }
      // Also the way an interrupted run ends the attempt, since PollHandle returns -1 for it.
      if (ready < 0) {
        why = "Cannot wait for the connection";
        break;
      }
      if (AbortFunc && AbortFunc()) {
        why = "Stopped";
        break;
      }
      if (Clock::now() >= deadline) {
        why = "Timed out";
        break;
      }
    }
  }
  // The reads and writes pass MSG_DONTWAIT themselves, so they do not depend on this mode.
  SetBlocking(/*Block=*/true);

  if (!made) {
    // Closed directly, without the drain of Disconnect, because no data has been exchanged.
    close(Handle);
    Handle = -1;
    return ConnectFailed(why, PeerIP);
  }
  // Needed when the object is used again, as an earlier Disconnect or failed wait left it false.
  Connected = true;
  const int on = 1;
  // A failure here is only reported; the connection stays usable without keepalive.
  if (setsockopt(Handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
    Log(Owner, 3, '!', "Cannot set keepalive");
  return true;
}

int32_t TSocket::SetBlocking(bool Block) {
  return fd_util::SetBlocking(Handle, Block);
}

int TSocket::PollHandle(pollfd& fd, milliseconds Timeout) {
  fd.fd = Handle;
  int result = -1;
  // Preset so that a socket without a descriptor takes the same error path as a failed poll.
  int error = EBADF;
  if (Handle >= 0) {
    result = fd_util::PollOne(fd, MillisLeft(DeadlineIn(Timeout)));
    error = errno;
  }
  // poll counts an invalid descriptor as ready, so this turns that result into an error.
  if (result > 0 && (fd.revents & POLLNVAL)) {
    result = -1;
    error = EBADF;
  }
  if (result >= 0) return result;
  // A failed wait, or an interrupted run: either way the session is over.
  Connected = false;
  LogErrno("WFD result ", error);
  return -1;
}

int32_t TSocket::WaitForData(milliseconds Timeout, bool ForRead) {
  pollfd fd{};
  fd.events = ForRead ? POLLIN : POLLOUT;
  // A hang-up or error also makes poll report the descriptor, so 1 can mean that the next receive
  // finds the end of the stream.
  return PollHandle(fd, Timeout);
}

int32_t TSocket::WaitForIO(milliseconds Timeout, bool WantWrite) {
  const bool buffered = InBufPos < InBufEnd;
  if (buffered && !WantWrite) return kReadable;
  pollfd fd{};
  fd.events =
      static_cast<short>((buffered ? 0 : POLLIN) | (WantWrite ? POLLOUT : 0));
  // With input already buffered, this only checks for room to write and does not wait. The result
  // is then 1 when the send buffer is full and 3 when it has room.
  if (PollHandle(fd, buffered ? milliseconds(0) : Timeout) < 0) return -1;
  int32_t ready = buffered ? kReadable : 0;
  // A hang-up or an error is for the next read to find.
  if (fd.revents & (POLLIN | POLLHUP | POLLERR)) ready |= kReadable;
  if (fd.revents & POLLOUT) ready |= kWritable;
  return ready;
}

bool TSocket::DataWaiting(milliseconds Timeout) {
  if (InBufPos < InBufEnd) return true;
  return WaitForData(Timeout, /*ForRead=*/true) > 0;
}

int32_t TSocket::ReadBuf(void* Buffer, int32_t Count) {
  // Buffered bytes are still handed out after Connected has become false; only a refill needs the
  // connection.
  if (InBufPos >= InBufEnd) {
    if (!Connected) return -1;
    InBufPos = 0;
    InBufEnd = 0;
    // A read as large as InBuf goes straight to the caller's buffer.
    const bool direct = Count >= InBufSize;
    ssize_t n = 0;
    int error = 0;
    for (int retries = 0;;) {
      // Never blocking: a peer that stalls in the middle of a frame ends the
      // read after the retries instead of holding it forever.
      n = recv(Handle, direct ? Buffer : InBuf.data(),
               static_cast<size_t>(direct ? Count : InBufSize), MSG_DONTWAIT);
      error = errno;
      if (n >= 0) break;
      // A signal costs no retry, as nothing was learned about the peer.
      if (error == EINTR) continue;
      ZeroReads = 0;
      if (retries >= MaxRetries) return -1;
      LogErrno("RB Socket read status ", error);
      if (!WouldBlock(error)) {
        Connected = false;
        // Here n is -1, so an errno of 104 gives "RB Socket read buffer result -1 104".
        LastError = ("RB Socket read buffer result " + std::to_string(n) + " " +
                     std::to_string(error))
                        .substr(0, kLastErrorMax);
        if (error != 0) LogErrno("RB Socket read result ", error);
        return -1;
      }
      ++retries;
      // A time-out returns 0 and simply leads to the next receive; only a failed or interrupted
      // wait stops the read.
      if (WaitForData(RetryWait, /*ForRead=*/true) < 0) return -1;
    }
    if (n == 0) {
      if (Count <= 0) return 0;
      // The end of the stream is reported as 0 for the first 30 reads in a row. The 31st clears
      // Connected and returns -1, and a receive that brings data starts the count again.
      if (++ZeroReads > 30) {
        Connected = false;
        return -1;
      }
      return 0;
    }
    ZeroReads = 0;
    // The bytes are already in the caller's buffer, and InBuf stays empty.
    if (direct) return static_cast<int32_t>(n);
    InBufEnd = static_cast<int32_t>(n);
  }
  // A negative Count copies nothing. With 10 bytes buffered and a Count of 4, 4 are copied and 6
  // stay for the next call.
  const int32_t n = std::min(std::max(Count, 0), InBufEnd - InBufPos);
  if (n > 0) std::memcpy(Buffer, InBuf.data() + InBufPos, n);
  InBufPos += n;
  return n;
}

int32_t TSocket::WriteBuf(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  const char* data = static_cast<const char*>(Buffer);
  int32_t sent = 0;
  int retries = 0;
  while (sent < Count) {
    // Never blocking, for the same reason as the receive: a peer that stops
    // reading fails the write after the retries without progress.
    const ssize_t n =
        send(Handle, data + sent, static_cast<size_t>(Count - sent),
             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<int32_t>(n);
      // Progress resets the count, so a slow peer that keeps taking bytes can stretch a write well
      // beyond the limit for a stalled one.
      retries = 0;
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    LogErrno("WB Socket Write status ", error);
    // The comparison comes after the increment, so MaxRetries waits are allowed and the next
    // refusal in a row fails the write.
    if (!WouldBlock(error) || ++retries > MaxRetries) {
      // Part of a frame may be out already: the stream is unusable.
      Connected = false;
      LogErrno("WB Socket Write result ", error);
      return -1;
    }
    if (WaitForData(RetryWait, /*ForRead=*/false) < 0) return -1;
  }
  return sent;
}

int32_t TSocket::UnsentBytes() const { return fd_util::UnsentBytes(Handle); }

int32_t TSocket::WriteSome(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  for (;;) {
    const ssize_t n = send(Handle, Buffer, static_cast<size_t>(Count),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int32_t>(n);
    const int error = errno;
    if (error == EINTR) continue;
    // A full send buffer is no failure: Connected stays true and the caller keeps the bytes to
    // offer again.
    if (WouldBlock(error)) return 0;
    Connected = false;
    LogErrno("WB Socket Write result ", error);
    return -1;
  }
}

int32_t TSocket::WriteStr(const std::string& Text) {
  // Counts are 32-bit, so a longer text is refused before any of it is sent.
  if (Text.size() > static_cast<size_t>(INT32_MAX)) return -1;
  return WriteBuf(Text.data(), static_cast<int32_t>(Text.size()));
}

std::unique_ptr<TSocketBase> TSocket::CreateClient() {
  // The two -1 values make the new socket's own client sizes equal to its buffer sizes. Owner and
  // LogProc are not carried over.
  return std::make_unique<TSocket>(ClientInSize, ClientOutSize, -1, -1);
}

void TSocket::Disconnect() {
  // Makes a second call harmless, such as the destructor's after an explicit Disconnect.
  if (Handle != -1) {
    fd_util::DrainAndClose(Handle, kDrainTime);
    Handle = -1;
  }
  Connected = false;
}

}  // namespace wavecall
