/*
 * Drives TIOSocket over real loopback connections, with one end in the test thread and the other
 * in a Peer helper that listens, accepts once and runs a scripted function. Each test builds its
 * sockets afresh, and most of them compare what one end sends with the lengths, text and Connected
 * flag seen at the other. The remaining tests cover failed connects, an interrupted run, a timed
 * accept and writes after the far end has closed. Results that a peer function stores in locals
 * are read once an echo or Join shows that the function got that far.
 */
#include "net/line_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/interrupt.h"
#include "testing/process.h"

namespace wavecall {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs `peer` on a background thread with the first connection accepted on
// 127.0.0.1:port, so a test can talk to it through a TIOSocket.
class Peer {
 public:
  explicit Peer(std::function<void(TIOSocket&)> peer)
      : port_(testing::FreePort()) {
    // Listening starts before the constructor returns, so a test may connect at once: the
    // connection waits in the backlog until the thread accepts it.
    EXPECT_EQ(listener_.WaitInit("127.0.0.1", port_), 0);
    thread_ = std::thread([this, peer = std::move(peer)] {
      // The limit lets the thread end, and Join return, even when the test never connects.
      std::unique_ptr<TIOSocket> conn = listener_.WaitConnection(10s);
      if (conn) peer(*conn);
    });
  }
  // The join comes before the members are destroyed, because the thread still uses listener_.
  ~Peer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  TIOSocket& listener() { return listener_; }

 private:
  uint16_t port_;
  TIOSocket listener_;
  std::thread thread_;
};

TEST(LineSocketTest, ReadLineSplitsAtLineFeedAndDropsCarriageReturns) {
  Peer peer([](TIOSocket& s) {
    // Five pieces for the reads below: 9 characters, 4, then 7 with a CR inside that count as 6,
    // an empty line, and "abc" without a line end.
    s.WriteStr("220 ready\r\nbare\nmid\rdle\r\n\r\nabc");
  });
  TIOSocket sock;
  ASSERT_TRUE(sock.Connect("127.0.0.1", peer.port()));
  std::string line;
  EXPECT_EQ(sock.ReadLine(line), 9);
  EXPECT_EQ(line, "220 ready");
  // The rest arrived in the same segment or soon after; once buffered it is
  // reported without any wait.
  ASSERT_TRUE(sock.DataWaiting(5s));
  const auto before = Clock::now();
  EXPECT_TRUE(sock.DataWaiting(0ms));
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(50));
  EXPECT_EQ(sock.ReadLine(line), 4);
  EXPECT_EQ(line, "bare");
  EXPECT_EQ(sock.ReadLine(line), 6);
  EXPECT_EQ(line, "middle");
  // An empty line gives 0, which keeps it distinct from the -1 of an ended stream.
  EXPECT_EQ(sock.ReadLine(line), 0);
  EXPECT_TRUE(sock.Connected);
  // "abc" has no line end before the peer closes.
  EXPECT_EQ(sock.ReadLine(line), -1);
  EXPECT_FALSE(sock.Connected);
  EXPECT_EQ(sock.ReadLine(line), -1);
}

TEST(LineSocketTest, ConnectAndAcceptRecordAddresses) {
  // Declared ahead of peer, so that they outlive its thread: locals go in reverse order, and ~Peer
  // joins first.
  std::string seen_peer_ip, seen_host_ip;
  Peer peer([&](TIOSocket& s) {
    seen_peer_ip = s.PeerIP;
    seen_host_ip = s.HostIP;
    std::string line;
    s.ReadLine(line);
    s.WriteLine("echo " + line);
  });
  TIOSocket sock;
  EXPECT_EQ(sock.PeerName, "Unknown");
  EXPECT_EQ(sock.PeerIP, "Unknown");
  EXPECT_EQ(sock.HostIP, "");
  ASSERT_TRUE(sock.Connect("localhost", peer.port()));
  // PeerName keeps the name as given, while PeerIP holds the address it resolved to.
  EXPECT_EQ(sock.PeerName, "localhost");
  EXPECT_EQ(sock.PeerIP, "127.0.0.1");
  EXPECT_EQ(sock.HostIP, "127.0.0.1");
  sock.WriteLine("hi");
  std::string line;
  EXPECT_EQ(sock.ReadLine(line), 7);
  EXPECT_EQ(line, "echo hi");
  sock.Disconnect();
  EXPECT_FALSE(sock.Connected);
  EXPECT_EQ(sock.SocketHandle, -1);
  EXPECT_EQ(seen_peer_ip, "127.0.0.1");
  EXPECT_EQ(seen_host_ip, "127.0.0.1");
  EXPECT_EQ(peer.listener().PeerIP, "127.0.0.1");
}

TEST(LineSocketTest, WriteLineSendsLongLinesWhole) {
  const std::string long_line(300, 'x');
  std::string received;
  int32_t length = 0;
  Peer peer([&](TIOSocket& s) { length = s.ReadLine(received); });
  TIOSocket sock;
  ASSERT_TRUE(sock.Connect("127.0.0.1", peer.port()));
  // The count includes the line end: 300 characters plus CR LF make 302, while the reader reports
  // 300.
  EXPECT_EQ(sock.WriteLine(long_line), 302);
  sock.Disconnect();
  // The peer thread writes length and received, so it must have ended before they are compared.
  peer.Join();
  EXPECT_EQ(length, 300);
  EXPECT_EQ(received, long_line);
}

TEST(LineSocketTest, ConnectFailures) {
  TIOSocket sock;
  EXPECT_FALSE(sock.Connect("no such host", 21));
  // PeerName is set even though the lookup failed.
  EXPECT_EQ(sock.PeerName, "no such host");
  EXPECT_EQ(sock.SocketHandle, -1);
  EXPECT_EQ(sock.ConnectError, "Name not found (no such host port 21)");
  // Nothing listens on a port that was free a moment ago.
  const int port = testing::FreePort();
  EXPECT_FALSE(sock.Connect("127.0.0.1", port));
  EXPECT_EQ(sock.ConnectError,
            "Connection refused (127.0.0.1 port " + std::to_string(port) + ")");
  EXPECT_EQ(sock.ReadBuf(nullptr, 0), -1);
  EXPECT_EQ(sock.WriteBuf("x", 1), -1);
}

// A connect that the far end leaves waiting, and a read from a silent
// peer, end once the run is interrupted.
TEST(LineSocketTest, InterruptionEndsConnectsAndReads) {
  // With its backlog full, the listener's kernel drops further connection
  // requests, so the next connect waits for good.
  uint16_t full_port = 0;
  const int full = testing::ListenOn("127.0.0.1", &full_port, 0);
  ASSERT_GE(full, 0);
  std::vector<TIOSocket> fillers(4);
  for (TIOSocket& filler : fillers) {
    // Non-blocking, so that the connect below returns at once even when the queue is already full.
    filler.SocketHandle = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(full_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // In progress at once; completed or not, it takes a place in the queue.
    (void)connect(filler.SocketHandle, reinterpret_cast<sockaddr*>(&addr),
                  sizeof addr);
  }
  // This peer sends nothing, which leaves the reader below waiting for a line.
  Peer silent([](TIOSocket& s) { s.DataWaiting(30s); });
  TIOSocket reader;
  ASSERT_TRUE(reader.Connect("127.0.0.1", silent.port()));

  TIOSocket connecting;
  auto connect = std::async(std::launch::async, [&] {
    return connecting.Connect("127.0.0.1", full_port);
  });
  std::string line;
  auto read =
      std::async(std::launch::async, [&] { return reader.ReadLine(line); });
  // Gives both threads time to get into their waits, so that the interruption meets them there.
  std::this_thread::sleep_for(100ms);
  NoteInterrupt(SIGINT);
  // One absolute limit serves both futures, so the two waits together take 60 s at most.
  const auto limit = Clock::now() + 60s;
  EXPECT_EQ(connect.wait_until(limit), std::future_status::ready);
  EXPECT_EQ(read.wait_until(limit), std::future_status::ready);
  // Cleared only after both waits have been observed; clearing it sooner could let a wait miss it.
  ClearInterrupt();
  EXPECT_FALSE(connect.get());
  EXPECT_EQ(read.get(), -1);
  EXPECT_FALSE(reader.Connected);
  close(full);
}

TEST(LineSocketTest, WaitConnectionTimesOutAndStaysBlocking) {
  TIOSocket listener;
  ASSERT_EQ(listener.WaitInit("127.0.0.1", testing::FreePort()), 0);
  const auto before = Clock::now();
  EXPECT_EQ(listener.WaitConnection(100ms), nullptr);
  // The 10 ms below the requested 100 ms leave room for timer rounding.
  EXPECT_GE(Clock::now() - before, 90ms);
  // A timed accept must not leave the listener in non-blocking mode.
  EXPECT_EQ(fcntl(listener.SocketHandle, F_GETFL, 0) & O_NONBLOCK, 0);
  EXPECT_EQ(listener.WaitInit("not an address", 0), -1);
}

TEST(LineSocketTest, WriteToClosedPeerFailsWithoutKillingTheProcess) {
  Peer peer([](TIOSocket&) {});  // accepts and closes at once
  TIOSocket sock;
  ASSERT_TRUE(sock.Connect("127.0.0.1", peer.port()));
  std::string line;
  // The -1 shows that the peer's close has arrived, so the writes below go to a closed connection.
  EXPECT_EQ(sock.ReadLine(line), -1);
  const std::string block(65536, 'z');
  int32_t result = 0;
  // The first sends can still succeed, since the kernel takes the bytes before the far end's reset
  // comes back. Up to 50 blocks of 65536 bytes give the failure time to show.
  for (int i = 0; i < 50 && result >= 0; ++i)
    result = sock.WriteBuf(block.data(), block.size());
  EXPECT_EQ(result, -1);
}

TEST(LineSocketTest, PurgeInputDataDropsWhatIsBufferedAndWhatArrives) {
  Peer peer([](TIOSocket& s) {
    s.WriteStr("old reply\r\nlate line\r\n");
    std::string line;
    // The peer holds "fresh" back until it has read a line, so the purge cannot swallow it.
    s.ReadLine(line);
    s.WriteLine("fresh");
  });
  TIOSocket sock;
  ASSERT_TRUE(sock.Connect("127.0.0.1", peer.port()));
  ASSERT_TRUE(sock.DataWaiting(5s));
  // The purge starts with at least the first bytes buffered and has to catch any that follow.
  sock.PurgeInputData(500ms);
  EXPECT_FALSE(sock.DataWaiting(0ms));
  sock.WriteLine("go");
  std::string line;
  EXPECT_EQ(sock.ReadLine(line), 5);
  EXPECT_EQ(line, "fresh");
}

}  // namespace
}  // namespace wavecall
