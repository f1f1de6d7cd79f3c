// BinkP polls by the real binary against a scripted peer: the faults a real
// mailer will not produce on demand, seen from the sysop's side (console,
// log, inbound, outbound, node record).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/file.h"
#include "testing/scripted_binkp_peer.h"
#include "testing/temp_dir.h"
#include "tests/binkp_binkd.h"
#include "tests/e2e.h"

namespace wavecall {
namespace {

using e2e::FilesIn;
using e2e::RunWavecall;
using ::testing::HasSubstr;
using testing::Installation;
using testing::M_EOB;
using testing::M_ERR;
using testing::M_FILE;
using testing::M_GOT;
using testing::M_SKIP;
using ::testing::Not;
using testing::PeerFrame;
using testing::PeerLink;
using testing::ReadFile;
using testing::ScriptedBinkPPeer;
using testing::WriteFile;
constexpr char kHub[] = "2:5020/1234";
constexpr char kOurFlow[] = "139c04d2";

class BinkPFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.AddAka("2:5020/999@fidonet");
    inst_.Write();
    out_ = inst_.config().OutboundDir;
    unsecure_ = inst_.config().UnsecureInboundDir;
  }
  // Polls the node at `peer` and returns the console output.
  std::string Poll(const ScriptedBinkPPeer& peer, uint16_t timeout = 20,
                   uint8_t family = 0) {
    RecEchoMailNode node = inst_.MakeBinkPNode(kHub, peer.server());
    node.BinkPTimeOutSecs = timeout;
    node.IPFamily = family;
    id_ = inst_.AddNode(node).RecordID;
    const auto r = RunWavecall(inst_, {kHub});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
  }
  std::string Log() const {
    return ReadFile(inst_.config().LogDir + "wavecall.log");
  }
  // Queues files/a.zip and files/b.zip, in that order, by a flow file;
  // returns their paths.
  std::pair<std::string, std::string> QueueTwoFiles(const std::string& a,
                                                    const std::string& b) {
    const std::string files = inst_.root() + "files/";
    WriteFile(files + "a.zip", a);
    WriteFile(files + "b.zip", b);
    WriteFile(out_ + kOurFlow + ".flo",
              "^" + files + "a.zip\n^" + files + "b.zip\n");
    return {files + "a.zip", files + "b.zip"};
  }

  Installation inst_;
  std::string out_, unsecure_;
  int32_t id_ = 0;
};

// Greets the caller and takes its first two files whole; returns their
// M_FILE frames.
std::pair<PeerFrame, PeerFrame> TakeTwoFiles(PeerLink& link) {
  link.Greet({.address = kHub});
  const PeerFrame first = link.ReadUntil(M_FILE);
  link.ReceiveFile(first);
  const PeerFrame second = link.ReadUntil(M_FILE);
  link.ReceiveFile(second);
  return {first, second};
}

TEST_F(BinkPFaultTest, DropInTheMiddleOfAnIncomingFile) {
  ScriptedBinkPPeer peer("127.0.0.1", [](PeerLink& link) {
    link.Greet({.address = kHub});
    link.Command(M_FILE, "0000abcd.pkt 100000 1700000000 0");
    link.Data(std::string(30000, 'a'));
    link.Data(std::string(20000, 'b'));
    link.ReadUntil(M_EOB);  // ours, so that the close is a clean one
    link.Close();
  });
  ASSERT_TRUE(peer.ok());
  const std::string out = Poll(peer);
  EXPECT_THAT(out, HasSubstr("Receiving: 0000abcd.pkt (100,000 bytes)"));
  EXPECT_THAT(out, HasSubstr("Error receiving data (Msg=")) << out;
  EXPECT_THAT(out, Not(HasSubstr("Connection lost"))) << out;
  // What arrived is kept under a name no tosser takes, for the next poll.
  const auto files = FilesIn(unsecure_);
  ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
  EXPECT_THAT(files[0], ::testing::EndsWith(".wcpart"));
  EXPECT_EQ(ReadFile(unsecure_ + files[0]),
            std::string(30000, 'a') + std::string(20000, 'b'));
  EXPECT_FALSE(testing::Exists(inst_.config().SemaphoreDir + "echomail.in"));
  // The handshake was accepted: the node counts as polled.
  EXPECT_NE(inst_.Node(id_).LastPolled, 0);
  EXPECT_EQ(inst_.Node(id_).TotalRxFiles, 0);
}

TEST_F(BinkPFaultTest, DropWhileSendingKeepsTheFileQueued) {
  const std::string file = inst_.root() + "files/big.zip";
  WriteFile(file, std::string(4 << 20, 'z'));
  WriteFile(out_ + kOurFlow + ".flo", "^" + file + "\n");
  ScriptedBinkPPeer peer("127.0.0.1", [](PeerLink& link) {
    link.Greet({.address = kHub});
    link.ReadUntil(M_FILE);
    link.Read();  // the first data frame, then the line goes
    link.Close();
  });
  const std::string out = Poll(peer);
  EXPECT_THAT(out, HasSubstr("Sending: big.zip (4,194,304 bytes)"));
  EXPECT_THAT(out, HasSubstr("Session ended (0 sent, 0 rcvd, 0 skip)"));
  EXPECT_EQ(ReadFile(out_ + kOurFlow + ".flo"), "^" + file + "\n");
  EXPECT_EQ(ReadFile(file).size(), 4u << 20);
  EXPECT_FALSE(testing::Exists(out_ + kOurFlow + ".bsy"));
}

TEST_F(BinkPFaultTest, HostileNamesStayInsideTheInbound) {
  ScriptedBinkPPeer peer("127.0.0.1", [](PeerLink& link) {
    link.Greet({.address = kHub, .info = {"LOC \x1b]0;owned\x07 here"}});
    link.Command(M_FILE, "..\\2f..\\2fescape.pkt 4 1700000000 0");
    link.Data("evil");
    link.Command(M_FILE, "bad\\1b[2Jname 4 1700000000 0");
    link.Command(M_FILE, "neg -1 1700000000 0");
    link.Command(M_EOB, "");
    for (int replies = 0; replies < 3;) {  // M_GOT, M_SKIP, M_SKIP
      const PeerFrame f = link.Read();
      if (!f.ok) break;
      if (!f.data && (f.command == M_GOT || f.command == M_SKIP)) ++replies;
    }
  });
  const std::string out = Poll(peer);
  EXPECT_THAT(out, HasSubstr("Refusing file bad?[2Jname (bad name)"));
  EXPECT_THAT(out, HasSubstr("Refusing file neg (bad size)"));
  EXPECT_THAT(out, HasSubstr("Location ?]0;owned? here"));
  EXPECT_EQ(FilesIn(unsecure_), std::vector<std::string>{"escape.pkt"});
  EXPECT_FALSE(testing::Exists(inst_.root() + "escape.pkt"));
  EXPECT_THAT(out + Log(), Not(HasSubstr("\x1b")));
  EXPECT_THAT(out, HasSubstr("Session ended (0 sent, 1 rcvd, 2 skip)"));
}

TEST_F(BinkPFaultTest, RemoteErrorEndsTheSessionAtOnce) {
  const std::string file = inst_.root() + "files/a.zip";
  WriteFile(file, "keep me");
  WriteFile(out_ + kOurFlow + ".flo", "^" + file + "\n");
  ScriptedBinkPPeer peer("127.0.0.1", [](PeerLink& link) {
    link.Greet({.address = kHub});
    link.ReadUntil(M_FILE);
    link.Command(M_ERR, "Disk full");
    link.Read();  // keep the line open; the caller must not wait for it
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string out = Poll(peer, 30);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_THAT(out, HasSubstr("Remote error: Disk full\nSession ended"));
  EXPECT_EQ(ReadFile(file), "keep me");
  EXPECT_NE(inst_.Node(id_).LastPolled, 0);
}

TEST_F(BinkPFaultTest, SilentPeerTimesOut) {
  ScriptedBinkPPeer peer("127.0.0.1", [](PeerLink& link) {
    link.Greet({.address = kHub});
    link.Drain();  // says nothing more; the caller gives up first
  });
  const std::string out = Poll(peer, 1);
  EXPECT_THAT(out, HasSubstr("Session timeout\nSession ended"));
}

TEST_F(BinkPFaultTest, StallInTheMiddleOfAFrameTimesOut) {
  ScriptedBinkPPeer peer("127.0.0.1", [](PeerLink& link) {
    link.Greet({.address = kHub});
    link.Command(M_FILE, "0000abcd.pkt 100 1700000000 0");
    link.Raw(std::string("\x00\x64", 2) + std::string(40, 'a'));  // 40 of 100
    link.Drain();
  });
  const std::string out = Poll(peer, 1);
  EXPECT_THAT(out, HasSubstr("Data frame timeout")) << out;
  EXPECT_THAT(out, Not(HasSubstr("Error receiving data"))) << out;
}

TEST_F(BinkPFaultTest, IPv6LiteralInBrackets) {
  ScriptedBinkPPeer peer("::1", [](PeerLink& link) {
    link.Greet({.address = kHub});
    link.Command(M_EOB, "");
    link.ReadUntil(M_EOB);
  });
  if (!peer.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string out = Poll(peer, 20, 1);
  EXPECT_THAT(out, HasSubstr("Polling BINKP node 2:5020/1234 () by IPV6\n"
                             "Connecting to [::1]:"));
  EXPECT_THAT(out, HasSubstr("Connected IPV6 to ::1\n"));
  EXPECT_THAT(out, HasSubstr("Session ended (0 sent, 0 rcvd, 0 skip)"));
}

TEST_F(BinkPFaultTest, RemoteAlreadyHasTheFile) {
  const std::string file = inst_.root() + "files/dup.zip";
  // Big enough that the answer comes while the file is still going out.
  WriteFile(file, std::string(20 << 20, 'd'));
  WriteFile(out_ + kOurFlow + ".flo", "^" + file + "\n");
  ScriptedBinkPPeer peer("127.0.0.1", [](PeerLink& link) {
    link.Greet({.address = kHub});
    PeerFrame f = link.ReadUntil(M_FILE);
    link.Command(M_GOT, testing::GotArgument(f.body));
    link.Command(M_EOB, "");
    link.ReadUntil(M_EOB);  // the data before it is read and dropped
  });
  const std::string out = Poll(peer);
  EXPECT_THAT(out, HasSubstr("Remote already has file"));
  EXPECT_THAT(out, HasSubstr("Session ended (0 sent, 0 rcvd, 1 skip)"));
  EXPECT_FALSE(testing::Exists(file));
  EXPECT_FALSE(testing::Exists(out_ + kOurFlow + ".flo"));
  EXPECT_EQ(inst_.Node(id_).TotalTxFiles, 0);
}

// A remote that sends a large file with blocking writes and reads nothing
// until it is out, while we send one as large: both directions at once.
TEST_F(BinkPFaultTest, BothWaysAtOnceAgainstAPeerThatWritesBlocking) {
  std::string ours(20 << 20, '\0'), theirs(20 << 20, '\0');
  for (size_t i = 0; i < ours.size(); ++i) {
    ours[i] = static_cast<char>(i * 131 + i / 4099);
    theirs[i] = static_cast<char>(i * 7 + i / 8191);
  }
  const std::string file = inst_.root() + "files/up.zip";
  WriteFile(file, ours);
  WriteFile(out_ + kOurFlow + ".flo", "^" + file + "\n");
  ScriptedBinkPPeer peer("127.0.0.1", [&theirs](PeerLink& link) {
    link.Greet({.address = kHub});
    link.Transfer({{.name = "down.zip", .content = theirs}});
  });
  const std::string out = Poll(peer);
  EXPECT_THAT(out, HasSubstr("Session ended (1 sent, 1 rcvd, 0 skip)")) << out;
  EXPECT_TRUE(peer.Files()["up.zip"] == ours);
  EXPECT_TRUE(ReadFile(unsecure_ + "down.zip") == theirs);
  EXPECT_FALSE(testing::Exists(file));
}

// Replies that name no file in flight change nothing: a second M_GOT, an
// M_GOT and an M_SKIP for files never sent, an M_GOT of another size.
TEST_F(BinkPFaultTest, RepliesForNoFileInFlightChangeNothing) {
  const auto [a, b] = QueueTwoFiles("first", "second");
  ScriptedBinkPPeer peer("127.0.0.1", [](PeerLink& link) {
    const auto [fa, fb] = TakeTwoFiles(link);
    const std::string got_a = testing::GotArgument(fa.body);
    link.Command(M_SKIP, "c.zip 5 1700000000");
    link.Command(M_GOT, got_a);
    link.Command(M_GOT, got_a);
    link.Command(M_GOT, "c.zip 5 1700000000");
    link.Command(M_GOT, "b.zip 7 " + testing::GotArgument(fb.body).substr(8));
    link.Command(M_EOB, "");
    link.ReadUntil(M_EOB);
    link.Close();
  });
  const std::string out = Poll(peer);
  EXPECT_THAT(out, HasSubstr("Ignoring M_SKIP for a file not in flight: "
                             "c.zip 5 1700000000\n"));
  EXPECT_THAT(out, HasSubstr("Ignoring M_GOT for a file not in flight: a.zip"));
  EXPECT_THAT(out,
              HasSubstr("Ignoring M_GOT for a file not in flight: b.zip 7"));
  EXPECT_THAT(out, HasSubstr("Session ended (1 sent, 0 rcvd, 0 skip)")) << out;
  EXPECT_FALSE(testing::Exists(a));
  EXPECT_EQ(ReadFile(b), "second");
  EXPECT_EQ(ReadFile(out_ + kOurFlow + ".flo"), "^" + b + "\n");
  EXPECT_EQ(inst_.Node(id_).TotalTxFiles, 1);
}

// With several files in flight, a file's "Sent" line comes with the
// confirmation that names it, whatever the order, and its time runs until
// then.
TEST_F(BinkPFaultTest, SentLinesComeWithTheirOwnConfirmations) {
  QueueTwoFiles(std::string(1000, 'a'), std::string(2000, 'b'));
  ScriptedBinkPPeer peer("127.0.0.1", [](PeerLink& link) {
    const auto [fa, fb] = TakeTwoFiles(link);
    link.Command(M_GOT, testing::GotArgument(fb.body));
    link.Pause(std::chrono::milliseconds(300));
    link.Command(M_GOT, testing::GotArgument(fa.body));
    link.Command(M_EOB, "");
    link.ReadUntil(M_EOB);
    link.Close();
  });
  const std::string out = Poll(peer);
  std::smatch sent;
  ASSERT_TRUE(std::regex_search(
      out, sent,
      std::regex(
          "Sent b\\.zip \\(2,000 bytes\\) in [0-9.]+ s, [0-9.]+ [KM]B/s\n"
          "Sent a\\.zip \\(1,000 bytes\\) in ([0-9.]+) s, ")))
      << out;
  EXPECT_GE(std::stod(sent[1]), 0.3) << sent[0];
  EXPECT_THAT(out, HasSubstr("Session ended (2 sent, 0 rcvd, 0 skip), 0 bytes "
                             "received, 3,000 bytes sent\n"));
}

// A flow-file line whose path holds a NUL names no file a peer could take:
// it is refused at queue time and stays; the rest of the queue goes.
TEST_F(BinkPFaultTest, FlowLineWithANulIsRefusedAndTheRestGoes) {
  const std::string good = inst_.root() + "files/good.zip";
  WriteFile(good, "good");
  WriteFile(inst_.root() + "files/bad", "before the NUL");
  const std::string bad_line =
      "^" + inst_.root() + std::string("files/bad\0.zip", 14);
  const std::string flo = out_ + kOurFlow + ".flo";
  WriteFile(flo, bad_line + "\n^" + good + "\n");
  ScriptedBinkPPeer peer("127.0.0.1", [](PeerLink& link) {
    link.Greet({.address = kHub});
    link.Transfer();
  });
  const std::string out = Poll(peer);
  EXPECT_THAT(out, HasSubstr("Refusing flow line 1 of " + flo + ": ^" +
                             inst_.root() + "files/bad?.zip\n"));
  EXPECT_THAT(out, HasSubstr("Queued 1 files (4 bytes)"));
  EXPECT_THAT(out, HasSubstr("Session ended (1 sent, 0 rcvd, 0 skip)")) << out;
  EXPECT_EQ(peer.Files()["good.zip"], "good");
  EXPECT_EQ(ReadFile(flo), bad_line + "\n");
  EXPECT_THAT(Log(), HasSubstr("Refusing flow line 1 of "));
}

}  // namespace
}  // namespace wavecall
