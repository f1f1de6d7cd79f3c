/*
 * Checks the scripted peer against bytes written out by hand, so that a framing mistake in it
 * can't be hidden by the same mistake in the test. The peer's script runs on its own thread while
 * the test plays the caller over a plain socket, and both must follow the same frame order or one
 * waits for the other. What the peer recorded is checked after Wait(), once the script has ended.
 */
#include "testing/scripted_binkp_peer.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace wavecall::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A caller on a plain socket that writes and reads bytes laid out by hand.
class RawCaller {
 public:
  explicit RawCaller(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawCaller() { close(fd_); }

  void Write(const std::string& bytes) {
    EXPECT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads `size` bytes, or fewer when the peer closes or stays silent.
  std::string Read(size_t size) {
    // Never asks for more than is still missing, so bytes of a following frame stay in the socket
    // for the next call. The five seconds apply to each wait, not to the whole read.
    std::string got;
    char buffer[4096];
    pollfd p{fd_, POLLIN, 0};
    while (got.size() < size && poll(&p, 1, 5000) == 1) {
      const ssize_t n =
          recv(fd_, buffer, std::min(sizeof buffer, size - got.size()), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

// Appending byte by byte keeps zero bytes, which a string built from a literal would end at.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (const int b : bytes) out += static_cast<char>(b);
  return out;
}

TEST(ScriptedBinkPPeerTest, FramesOnTheWireAndTheRecord) {
  // Written on the script's thread and read here only after Wait().
  bool expected = false;
  std::string data;
  ScriptedBinkPPeer peer("127.0.0.1", [&](PeerLink& link) {
    link.Greet();
    expected = link.Expect(M_FILE, "a 5 1 0");
    data = link.ReadData(5);  // the M_GOT on the way is kept
    expected = expected && link.Expect(M_GOT, "x 1 2");
    link.SendFile({"b", "xyz", 2});
  });
  ASSERT_TRUE(peer.ok());
  RawCaller caller(peer.port());
  // The length counts the command byte too: 0x12 is 1 + 17 for the SYS line. In all 20 + 9 + 22 =
  // 51 bytes.
  EXPECT_EQ(caller.Read(51), Bytes({0x80, 0x12, 0}) + "SYS Scripted Peer" +
                                 Bytes({0x80, 0x07, 0}) + "OPT NR" +
                                 Bytes({0x80, 0x14, 1}) +
                                 "2:5020/1234@fidonet");
  caller.Write(Bytes({0x80, 0x03, 2}) + "pw");
  EXPECT_EQ(caller.Read(9), Bytes({0x80, 0x07, 4}) + "secure");
  // The M_GOT splits the five data bytes into 2 and 3, which makes ReadData set a command aside.
  caller.Write(Bytes({0x80, 0x08, 3}) + "a 5 1 0" + Bytes({0, 2}) + "ab" +
               Bytes({0x80, 0x06, 6}) + "x 1 2" + Bytes({0, 3}) + "cde");
  EXPECT_EQ(caller.Read(15),
            Bytes({0x80, 0x08, 3}) + "b 3 2 0" + Bytes({0, 3}) + "xyz");
  peer.Wait();

  EXPECT_TRUE(expected);
  EXPECT_EQ(data, "abcde");
  EXPECT_THAT(peer.Received(), ElementsAre("M_PWD pw", "M_FILE a 5 1 0",
                                           "data 2", "M_GOT x 1 2", "data 3"));
  EXPECT_THAT(peer.Arguments(M_GOT), ElementsAre("x 1 2"));
  EXPECT_FALSE(peer.tls());
}

TEST(ScriptedBinkPPeerTest, TransferConfirmsWhatComesWhole) {
  ScriptedBinkPPeer peer("127.0.0.1", [](PeerLink& link) {
    link.Greet();
    link.Transfer();
  });
  RawCaller caller(peer.port());
  caller.Read(51);  // the greeting
  caller.Write(Bytes({0x80, 0x01, 2}) + Bytes({0x80, 0x0d, 3}) +
               "in.pkt 4 9 0" + Bytes({0, 4}) + "data" +
               Bytes({0x80, 0x01, 5}));
  // With no files of its own to send, the peer's M_EOB comes before the M_GOT.
  EXPECT_EQ(caller.Read(25), Bytes({0x80, 0x07, 4}) + "secure" +
                                 Bytes({0x80, 0x01, 5}) +
                                 Bytes({0x80, 0x0b, 6}) + "in.pkt 4 9");
  peer.Wait();
  EXPECT_THAT(peer.Files(), ElementsAre(Pair("in.pkt", "data")));
  EXPECT_EQ(caller.Read(1), "");  // closed when the script ended
}

}  // namespace
}  // namespace wavecall::testing
