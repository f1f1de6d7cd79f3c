#include "net/socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/interrupt.h"
#include "testing/process.h"

namespace wavecall {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// A listening TCP socket on a loopback address with a kernel-chosen port.
// Connections complete in the kernel's backlog, so a test can connect
// first and accept afterwards on the same thread.
class Listener {
 public:
  explicit Listener(bool ipv6 = false) {
    fd_ = testing::ListenOn(ipv6 ? "::1" : "127.0.0.1", &port_, 4);
    EXPECT_GE(fd_, 0);
  }
  ~Listener() {
    if (peer_ >= 0) close(peer_);
    close(fd_);
  }

  uint16_t port() const { return port_; }

  // Accepts one connection (waiting up to 5 s); returns its descriptor,
  // owned by the listener.
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return -1;
    peer_ = accept(fd_, nullptr, nullptr);
    return peer_;
  }
  void ClosePeer() {
    close(peer_);
    peer_ = -1;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

std::string RecvAll(int fd, size_t want) {
  std::string got;
  char buf[65536];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

struct Report {
  uint8_t level;
  char kind;
  std::string text;
};

// A socket of this program's size with a recording status hook.
struct TestSocket {
  TestSocket() : sock(34816, 34816, -1, -1) {
    sock.LogProc = [this](void*, TSocketBase* s, uint8_t level, char kind,
                          const std::string& text) {
      EXPECT_EQ(s, &sock);
      reports.push_back({level, kind, text});
    };
  }
  bool HasReport(const std::string& prefix) const {
    for (const Report& r : reports)
      if (r.text.rfind(prefix, 0) == 0) return true;
    return false;
  }
  TSocket sock;
  std::vector<Report> reports;
};

TEST(SocketTest, FreshSocketState) {
  TSocket s(100, 50, -1, 7);
  EXPECT_EQ(-1, s.Handle);
  EXPECT_EQ("Unknown", s.HostName);
  EXPECT_EQ("Unknown", s.PeerIP);
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(2, s.IPMode);
  EXPECT_EQ(100, s.ClientInSize);
  EXPECT_EQ(7, s.ClientOutSize);
  // A read or write that would block gives up after about 25 s.
  EXPECT_EQ(1000, s.MaxRetries);
  EXPECT_EQ(25ms, s.RetryWait);
  EXPECT_EQ(-1, s.SetBlocking(true));
  // Disconnect of a socket that never connected only clears Connected.
  s.Disconnect();
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(-1, s.Handle);
}

TEST(SocketTest, ConnectsAndExchangesBytes) {
  Listener l;
  TestSocket t;
  ASSERT_TRUE(t.sock.Connect("127.0.0.1", l.port(), 10s, nullptr));
  EXPECT_TRUE(t.sock.Connected);
  EXPECT_GE(t.sock.Handle, 0);
  EXPECT_EQ("127.0.0.1", t.sock.PeerIP);
  EXPECT_EQ("127.0.0.1", t.sock.IPv4Text);
  EXPECT_FALSE(t.sock.UseIPv6);
  EXPECT_TRUE(t.HasReport("Using address 127.0.0.1"));
  const int peer = l.Accept();
  ASSERT_GE(peer, 0);

  // Nothing there yet: the wait times out.
  EXPECT_FALSE(t.sock.DataWaiting(20ms));

  ASSERT_EQ(10, send(peer, "0123456789", 10, 0));
  ASSERT_TRUE(t.sock.DataWaiting(5s));
  char buf[100];
  EXPECT_EQ(4, t.sock.ReadBuf(buf, 4));
  EXPECT_EQ("0123", std::string(buf, 4));
  // The rest is served from the buffer, without waiting.
  EXPECT_TRUE(t.sock.DataWaiting(0ms));
  EXPECT_EQ(6, t.sock.ReadBuf(buf, 100));
  EXPECT_EQ("456789", std::string(buf, 6));

  EXPECT_EQ(5, t.sock.WriteBuf("hello", 5));
  EXPECT_EQ("hello", RecvAll(peer, 5));

  t.sock.Disconnect();
  EXPECT_FALSE(t.sock.Connected);
  EXPECT_EQ(-1, t.sock.Handle);
  EXPECT_EQ("", RecvAll(peer, 1));  // the peer sees the end of the stream
}

TEST(SocketTest, RefusedConnectionFails) {
  const int port = testing::FreePort();
  TestSocket t;
  EXPECT_FALSE(t.sock.Connect("127.0.0.1", port, 10s, nullptr));
  EXPECT_EQ(-1, t.sock.Handle);
  EXPECT_EQ(t.sock.ConnectError,
            "Connection refused (127.0.0.1 port " + std::to_string(port) + ")");
}

TEST(SocketTest, HostThatDoesNotResolveFailsBeforeTimeOut) {
  TestSocket t;
  t.sock.Resolver = [](const std::string&) { return TSocket::ResolveResult{}; };
  EXPECT_FALSE(t.sock.Connect("nowhere.invalid", 24554, 600s, nullptr));
  EXPECT_EQ(t.sock.ConnectError, "Name not found (nowhere.invalid port 24554)");
  EXPECT_FALSE(t.sock.Resolving);
  EXPECT_EQ(-1, t.sock.Handle);
  EXPECT_TRUE(t.reports.empty());
}

TEST(SocketTest, HangingResolverIsAbandonedSafely) {
  // The lookup outlives the socket; under AddressSanitizer any write of the
  // thread into the freed socket would be caught.
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> go = release->get_future().share();
  // Held by the lookup for as long as the thread keeps it.
  const auto held = std::make_shared<int>(0);
  {
    auto t = std::make_unique<TestSocket>();
    t->sock.Resolver = [go, finished, held](const std::string&) {
      go.wait();
      TSocket::ResolveResult r;
      r.HasIPv4 = true;
      r.IPv4Addr.s_addr = htonl(INADDR_LOOPBACK);
      finished->store(true);
      return r;
    };
    EXPECT_FALSE(t->sock.Connect("slow.example", 24554, 50ms, nullptr));
    EXPECT_EQ(t->sock.ConnectError,
              "Name lookup timed out (slow.example port 24554)");
    EXPECT_FALSE(t->sock.Resolving);
    EXPECT_FALSE(t->sock.HasIPv4);
  }
  release->set_value();
  // The thread is done with everything once it lets go of the lookup.
  for (int i = 0; i < 500 && held.use_count() > 1; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(1, held.use_count());
  EXPECT_TRUE(finished->load());
}

TEST(SocketTest, AbortFunctionStopsTheLookup) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  TestSocket t;
  t.sock.Resolver = [go](const std::string&) {
    go.wait();
    return TSocket::ResolveResult{};
  };
  int calls = 0;
  EXPECT_FALSE(t.sock.Connect("slow.example", 24554, 600s,
                              [&] { return ++calls == 2; }));
  EXPECT_EQ(2, calls);
  release.set_value();
}

// The family policy: which address is taken for what the lookup found.
TEST(SocketTest, IPModeChoosesTheFamily) {
  struct Case {
    uint8_t mode;
    bool v4, v6;
    int expect;  // 4, 6, or 0 for no connection
  } cases[] = {
      {0, true, true, 4},    {0, false, true, 0},  {1, true, true, 6},
      {1, true, false, 0},   {2, true, true, 4},   {2, false, true, 6},
      {3, true, true, 6},    {3, true, false, 4},  {7, true, true, 4},
      {255, false, true, 6}, {2, false, false, 0},
  };
  Listener l4;
  Listener l6(true);
  // Each family has its own listener; the port given is that of the family
  // the case expects, so a wrong choice finds nobody listening.
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " v4 " +
                 std::to_string(c.v4) + " v6 " + std::to_string(c.v6));
    TestSocket t;
    t.sock.IPMode = c.mode;
    t.sock.Resolver = [&c](const std::string&) {
      TSocket::ResolveResult r;
      r.HasIPv4 = c.v4;
      r.IPv4Addr.s_addr = htonl(INADDR_LOOPBACK);
      r.HasIPv6 = c.v6;
      r.IPv6Addr = in6addr_loopback;
      return r;
    };
    const uint16_t port = c.expect == 6 ? l6.port() : l4.port();
    const bool ok = t.sock.Connect("dual.example", port, 10s, nullptr);
    EXPECT_EQ(c.expect != 0, ok);
    if (!ok) {
      const char* why = !c.v4 && !c.v6 ? "Name not found"
                        : c.mode == 0  ? "No IPv4 address"
                                       : "No IPv6 address";
      EXPECT_EQ(t.sock.ConnectError, std::string(why) + " (dual.example port " +
                                         std::to_string(port) + ")");
      continue;
    }
    EXPECT_EQ(t.sock.ConnectError, "");
    EXPECT_EQ(c.expect == 6, t.sock.UseIPv6);
    EXPECT_EQ(c.expect == 6 ? "::1" : "127.0.0.1", t.sock.PeerIP);
    (c.expect == 6 ? l6 : l4).Accept();
  }
}

TEST(SocketTest, LiteralIPv6HostsWithAndWithoutBrackets) {
  Listener l6(true);
  for (const char* host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    TestSocket t;  // IPMode 2: IPv4 first, IPv6 when there is no IPv4
    ASSERT_TRUE(t.sock.Connect(host, l6.port(), 10s, nullptr));
    EXPECT_TRUE(t.sock.UseIPv6);
    EXPECT_EQ("::1", t.sock.PeerIP);
    EXPECT_EQ(host, t.sock.HostName);
    l6.Accept();
  }
  TestSocket t;
  t.sock.IPMode = 0;
  EXPECT_FALSE(t.sock.Connect("::1", l6.port(), 10s, nullptr));
}

TEST(SocketTest, ClosedPeerGivesThirtyEmptyReadsThenFailure) {
  Listener l;
  TestSocket t;
  ASSERT_TRUE(t.sock.Connect("localhost", l.port(), 10s, nullptr));
  ASSERT_GE(l.Accept(), 0);
  l.ClosePeer();
  char c;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(t.sock.DataWaiting(5s));
    ASSERT_EQ(0, t.sock.ReadBuf(&c, 1)) << "read " << i;
  }
  EXPECT_TRUE(t.sock.Connected);
  EXPECT_EQ(-1, t.sock.ReadBuf(&c, 1));
  EXPECT_FALSE(t.sock.Connected);
  EXPECT_EQ(-1, t.sock.ReadBuf(&c, 1));
}

TEST(SocketTest, WriteToClosedPeerFailsWithoutSignal) {
  Listener l;
  TestSocket t;
  ASSERT_TRUE(t.sock.Connect("127.0.0.1", l.port(), 10s, nullptr));
  ASSERT_GE(l.Accept(), 0);
  l.ClosePeer();
  const std::string block(65536, 'x');
  int32_t result = 0;
  for (int i = 0; i < 100 && result >= 0; ++i)
    result = t.sock.WriteBuf(block.data(), static_cast<int32_t>(block.size()));
  EXPECT_EQ(-1, result);
  EXPECT_FALSE(t.sock.Connected);
  EXPECT_TRUE(t.HasReport("WB Socket Write result "));
}

// A frame written in one call leaves whole even when the system takes only
// part of it per send: here the socket is non-blocking and the peer slow.
TEST(SocketTest, WriteBufContinuesPartialSends) {
  Listener l;
  TestSocket t;
  ASSERT_TRUE(t.sock.Connect("127.0.0.1", l.port(), 10s, nullptr));
  const int peer = l.Accept();
  ASSERT_GE(peer, 0);
  const int small = 4096;
  setsockopt(t.sock.Handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_EQ(0, t.sock.SetBlocking(false));

  std::string frame(1 << 20, '\0');
  for (size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<char>(i * 7 + i / 251);
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(milliseconds(50));
    got = RecvAll(peer, frame.size());
  });
  const int32_t sent =
      t.sock.WriteBuf(frame.data(), static_cast<int32_t>(frame.size()));
  reader.join();
  EXPECT_EQ(static_cast<int32_t>(frame.size()), sent);
  EXPECT_TRUE(got == frame) << "received " << got.size() << " bytes";
  EXPECT_TRUE(t.sock.Connected);
  // The system did refuse part of the frame at least once.
  EXPECT_TRUE(t.HasReport("WB Socket Write status "));
}

// The full-duplex pair: a wait for either direction, and a write that
// takes what fits and never waits.
TEST(SocketTest, WaitForIOAndWriteSomeServeBothDirections) {
  Listener l;
  TestSocket t;
  ASSERT_TRUE(t.sock.Connect("127.0.0.1", l.port(), 10s, nullptr));
  const int peer = l.Accept();
  ASSERT_GE(peer, 0);
  EXPECT_EQ(t.sock.WaitForIO(0ms, /*WantWrite=*/false), 0);
  EXPECT_EQ(t.sock.WaitForIO(1000ms, /*WantWrite=*/true),
            TSocketBase::kWritable);

  // Fill the line while the peer reads nothing: the write stops taking
  // bytes at once instead of waiting.
  const std::string chunk(1 << 20, 'w');
  int64_t taken = 0;
  for (int i = 0; i < 1000; ++i) {
    const int32_t n = t.sock.WriteSome(chunk.data(), 1 << 20);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    taken += n;
  }
  EXPECT_GT(taken, 0);
  EXPECT_EQ(t.sock.WriteSome(chunk.data(), 1 << 20), 0);
  EXPECT_EQ(t.sock.WaitForIO(0ms, /*WantWrite=*/true), 0);

  // Input is seen while the line is full, and once read it is there at
  // once, buffered, without the descriptor.
  ASSERT_EQ(send(peer, "hello", 5, 0), 5);
  EXPECT_EQ(t.sock.WaitForIO(1000ms, /*WantWrite=*/true),
            TSocketBase::kReadable);
  char two[2];
  ASSERT_EQ(t.sock.ReadBuf(two, 2), 2);
  EXPECT_EQ(t.sock.WaitForIO(1000ms, /*WantWrite=*/false),
            TSocketBase::kReadable);
  EXPECT_EQ(RecvAll(peer, static_cast<size_t>(taken)).size(),
            static_cast<size_t>(taken));
  EXPECT_EQ(t.sock.WaitForIO(1000ms, /*WantWrite=*/true),
            TSocketBase::kReadable | TSocketBase::kWritable);

  l.ClosePeer();
  for (int i = 0; i < 100 && t.sock.Connected; ++i) {
    t.sock.WriteSome(chunk.data(), 1 << 20);
  }
  EXPECT_FALSE(t.sock.Connected);
  EXPECT_EQ(t.sock.WriteSome(chunk.data(), 10), -1);
}

// A peer that stops reading, or stalls in the middle of what it sends,
// fails the call after the retries (shortened here) instead of holding the
// session forever.
TEST(SocketTest, StalledPeerFailsReadsAndWritesInTime) {
  Listener l_read, l_write;
  TestSocket t_read, t_write;
  for (TSocket* s : {&t_read.sock, &t_write.sock}) {
    s->MaxRetries = 20;
    s->RetryWait = 5ms;
  }
  ASSERT_TRUE(t_read.sock.Connect("127.0.0.1", l_read.port(), 10s, nullptr));
  ASSERT_TRUE(t_write.sock.Connect("127.0.0.1", l_write.port(), 10s, nullptr));
  const int reader_peer = l_read.Accept();
  const int writer_peer = l_write.Accept();
  ASSERT_GE(reader_peer, 0);
  ASSERT_GE(writer_peer, 0);

  // Part of a frame arrives, then nothing.
  ASSERT_EQ(3, send(reader_peer, "abc", 3, 0));
  char buf[8];
  ASSERT_TRUE(t_read.sock.DataWaiting(5s));
  ASSERT_EQ(3, t_read.sock.ReadBuf(buf, 3));
  // The peer reads nothing of a frame larger than every buffer between us.
  const int small = 4096;
  setsockopt(t_write.sock.Handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(writer_peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string frame(16 << 20, 'x');

  auto read = std::async(std::launch::async,
                         [&] { return t_read.sock.ReadBuf(buf, 1); });
  auto write = std::async(std::launch::async, [&] {
    return t_write.sock.WriteBuf(frame.data(),
                                 static_cast<int32_t>(frame.size()));
  });
  const auto limit =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const bool read_in_time = read.wait_until(limit) == std::future_status::ready;
  const bool write_in_time =
      write.wait_until(limit) == std::future_status::ready;
  // Closing the peers releases a call that would block for good.
  if (!read_in_time) l_read.ClosePeer();
  if (!write_in_time) l_write.ClosePeer();
  EXPECT_TRUE(read_in_time);
  EXPECT_TRUE(write_in_time);

  EXPECT_EQ(-1, read.get());
  EXPECT_TRUE(t_read.sock.Connected);  // used-up retries are no failure yet
  EXPECT_TRUE(t_read.HasReport("RB Socket read status 11"));
  EXPECT_EQ(-1, write.get());
  EXPECT_FALSE(t_write.sock.Connected);
  EXPECT_TRUE(t_write.HasReport("WB Socket Write result 11"));
}

// Every wait of a socket ends once the run is interrupted: for a silent
// peer, a write to one that reads nothing, a lookup that hangs, and
// the drain of a peer that keeps the connection open.
TEST(SocketTest, InterruptionEndsEveryWait) {
  Listener l_read, l_write, l_drain;
  TestSocket t_read, t_write, t_drain, t_lookup;
  ASSERT_TRUE(t_read.sock.Connect("127.0.0.1", l_read.port(), 10s, nullptr));
  ASSERT_TRUE(t_write.sock.Connect("127.0.0.1", l_write.port(), 10s, nullptr));
  ASSERT_TRUE(t_drain.sock.Connect("127.0.0.1", l_drain.port(), 10s, nullptr));
  ASSERT_GE(l_read.Accept(), 0);
  const int writer_peer = l_write.Accept();
  ASSERT_GE(writer_peer, 0);
  ASSERT_GE(l_drain.Accept(), 0);
  const int small = 4096;
  setsockopt(t_write.sock.Handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(writer_peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string frame(16 << 20, 'x');
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  t_lookup.sock.Resolver = [go](const std::string&) {
    go.wait();
    return TSocket::ResolveResult{};
  };

  auto waiting = std::async(std::launch::async,
                            [&] { return t_read.sock.DataWaiting(1h); });
  auto write = std::async(std::launch::async, [&] {
    return t_write.sock.WriteBuf(frame.data(),
                                 static_cast<int32_t>(frame.size()));
  });
  auto lookup = std::async(std::launch::async, [&] {
    return t_lookup.sock.Connect("slow.example", 24554, 600s, nullptr);
  });
  std::this_thread::sleep_for(100ms);  // all three are waiting by now
  auto drain = std::async(std::launch::async, [&] {
    t_drain.sock.Disconnect();
    return true;
  });
  NoteInterrupt(SIGTERM);
  const auto limit = std::chrono::steady_clock::now() + 60s;
  for (std::future<bool>* f : {&waiting, &lookup, &drain})
    EXPECT_EQ(f->wait_until(limit), std::future_status::ready);
  EXPECT_EQ(write.wait_until(limit), std::future_status::ready);
  ClearInterrupt();
  release.set_value();

  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(t_read.sock.Connected);
  EXPECT_EQ(-1, write.get());
  EXPECT_FALSE(t_write.sock.Connected);
  EXPECT_FALSE(lookup.get());
  EXPECT_TRUE(drain.get());
  EXPECT_EQ(-1, t_drain.sock.Handle);
}

TEST(SocketTest, BufferedWritesLeaveInChunks) {
  Listener l;
  TSocket s(64, 8, -1, -1);
  ASSERT_TRUE(s.Connect("127.0.0.1", l.port(), 10s, nullptr));
  const int peer = l.Accept();
  ASSERT_GE(peer, 0);

  // Exactly OutBufSize characters go out at once as one chunk.
  s.BufWriteStr("ABCDEFGH");
  EXPECT_EQ(0, s.OutBufPos);
  EXPECT_EQ("ABCDEFGH", RecvAll(peer, 8));

  s.BufWriteStr("0123456789");
  s.BufWriteChar('!');
  EXPECT_EQ(3, s.OutBufPos);
  EXPECT_EQ("01234567", RecvAll(peer, 8));
  s.BufFlush();
  EXPECT_EQ(0, s.OutBufPos);
  EXPECT_EQ("89!", RecvAll(peer, 3));
}

}  // namespace
}  // namespace wavecall
