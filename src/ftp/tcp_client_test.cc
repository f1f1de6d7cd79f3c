#include "ftp/tcp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "net/line_socket.h"
#include "testing/scripted_ftp_server.h"

namespace wavecall {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedFtpServer;
using Session = ScriptedFtpServer::Session;

struct Traced {
  bool sent;
  std::string line;
};

class TCPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.LogProc = [](bool sent, const std::string& line, void* data) {
      static_cast<std::vector<Traced>*>(data)->push_back({sent, line});
    };
    client_.LogData = &trace_;
  }
  void ConnectAndGreet() {
    ASSERT_TRUE(client_.Connect("127.0.0.1", server_.port()));
    ASSERT_EQ(client_.GetResponse(), 220);
  }

  ScriptedFtpServer server_;
  TTCPClient client_{"0.0.0.0"};
  std::vector<Traced> trace_;
};

TEST_F(TCPClientTest, MultiLineReplyIsReadWholeAndOnlyItsFirstLineKept) {
  server_.On("PASS", [](Session& s, const std::string&) {
    s.Reply("230-Welcome\r\n second line\r\n230 done");
  });
  server_.On("NOOP", [](Session& s, const std::string&) { s.Reply("200"); });
  ConnectAndGreet();
  client_.ResponseData.Add("kept");
  EXPECT_EQ(client_.SendCommand("PASS x", ""), 230);
  EXPECT_EQ(client_.ResponseStr, "230-Welcome");
  EXPECT_EQ(client_.ResponseCode, 230);
  // A bare code is a complete reply, and it is this command's own.
  EXPECT_EQ(client_.SendCommand("NOOP", ""), 200);
  EXPECT_EQ(client_.ResponseStr, "200");
  ASSERT_EQ(client_.ResponseData.Count(), 1);
  EXPECT_EQ(client_.ResponseData.Strings(0), "kept");
  std::vector<std::string> lines;
  for (const Traced& t : trace_)
    lines.push_back((t.sent ? "S:" : "R:") + t.line);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"R:220 scripted", "S:PASS x",
                                      "R:230-Welcome", "S:NOOP", "R:200"}));
}

TEST_F(TCPClientTest, LateLinesOfAnEarlierReplyAreDiscarded) {
  server_.On("USER", [](Session& s, const std::string&) {
    s.Reply("331 ok\r\n500 stale");
  });
  ConnectAndGreet();
  EXPECT_EQ(client_.SendCommand("USER a", ""), 331);
  ASSERT_TRUE(client_.Client->DataWaiting(
      std::chrono::seconds(2)));  // the stale line is buffered
  EXPECT_EQ(client_.SendCommand("CWD /in", ""), 250);
}

TEST_F(TCPClientTest, LogTextReplacesTheCommandInTheTraceOnly) {
  ConnectAndGreet();
  EXPECT_EQ(client_.SendCommand("PASS secret", "PASS <not shown>"), 230);
  EXPECT_EQ(server_.Commands().back(), "PASS secret");
  ASSERT_GE(trace_.size(), 2u);
  EXPECT_TRUE(trace_[1].sent);
  EXPECT_EQ(trace_[1].line, "PASS <not shown>");
  for (const Traced& t : trace_)
    EXPECT_EQ(t.line.find("secret"), std::string::npos);
}

TEST_F(TCPClientTest, NoUsableReplyGivesMinusOne) {
  TTCPClient unconnected("0.0.0.0");
  EXPECT_EQ(unconnected.SendCommand("NOOP", ""), -1);
  EXPECT_EQ(unconnected.GetResponse(), -1);

  server_.On("EMPTY", [](Session& s, const std::string&) { s.Reply(""); });
  server_.On("QUIT", [](Session& s, const std::string&) {
    s.Reply("221-going");
    s.Hangup();
  });
  ConnectAndGreet();
  EXPECT_EQ(client_.SendCommand("EMPTY", ""), -1);
  // A multi-line reply cut short by the end of the stream keeps its code;
  // after that the closed connection answers nothing, at once.
  EXPECT_EQ(client_.SendCommand("QUIT", ""), 221);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(client_.SendCommand("NOOP", ""), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

TEST_F(TCPClientTest, SilentServerTimesOutAfterTheReplyWait) {
  EXPECT_EQ(client_.ReplyWait, 10s);
  client_.ReplyWait = 200ms;
  server_.On("NOOP", [](Session& s, const std::string&) { s.Pause(12000); });
  ConnectAndGreet();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(client_.SendCommand("NOOP", ""), -1);
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, client_.ReplyWait);
  EXPECT_LT(waited, 10s);
}

// A control connection played from a script, for what a server shows only
// by chance: how the replies are cut into reads, and silence. The first
// reply arrives at once, each further one when a command has been written;
// a reply arrives one piece per receive.
class ScriptedLine : public TIOBase {
 public:
  explicit ScriptedLine(std::vector<std::vector<std::string>> replies)
      : replies_(replies.begin(), replies.end()) {
    Release();
  }

  int32_t WriteBuf(const void* Buf, int32_t Len) override {
    return WriteStr(std::string(static_cast<const char*>(Buf), Len));
  }
  int32_t WriteStr(const std::string& Str) override {
    written.push_back(Str);
    Release();
    return static_cast<int32_t>(Str.size());
  }
  int32_t WaitForData(std::chrono::milliseconds TimeOut, bool) override {
    if (!arrived_.empty()) return 1;
    if (TimeOut > 0ms) silences.push_back(TimeOut);
    return 0;
  }

  std::vector<std::string> written;
  // The time-outs of the waits that saw nothing arrive.
  std::vector<std::chrono::milliseconds> silences;
  // Receives with nothing arrived: on a socket each would block.
  int blocked_reads = 0;

 protected:
  ssize_t Receive(void* dest, size_t len) override {
    if (arrived_.empty()) {
      ++blocked_reads;
      return -1;
    }
    std::string& piece = arrived_.front();
    const size_t n = std::min(len, piece.size());
    piece.copy(static_cast<char*>(dest), n);
    piece.erase(0, n);
    if (piece.empty()) arrived_.pop_front();
    return static_cast<ssize_t>(n);
  }

 private:
  void Release() {
    if (replies_.empty()) return;
    for (const std::string& piece : replies_.front()) arrived_.push_back(piece);
    replies_.pop_front();
  }

  std::deque<std::vector<std::string>> replies_;
  std::deque<std::string> arrived_;
};

// A command client connected to a ScriptedLine.
struct ScriptedClient {
  explicit ScriptedClient(std::vector<std::vector<std::string>> replies) {
    client.Connector = [this, replies = std::move(replies)](const std::string&,
                                                            uint16_t) {
      auto stream = std::make_unique<ScriptedLine>(replies);
      line = stream.get();
      return stream;
    };
    EXPECT_TRUE(client.Connect("ftp.example", 21));
  }
  TTCPClient client{"0.0.0.0"};
  ScriptedLine* line = nullptr;
};

TEST(TCPClientScriptTest, RepliesCutAnywhereAreReadWhole) {
  ScriptedClient s({
      {"2", "20 hel", "lo\r", "\n"},
      {"230-Wel", "come\r\n 230 not the end\r\n230", "-nor this\r\n2",
       "30 done\r", "\n"},
      {"200 ok\r\n"},
  });
  EXPECT_EQ(s.client.GetResponse(), 220);
  EXPECT_EQ(s.client.ResponseStr, "220 hello");
  EXPECT_EQ(s.client.SendCommand("PASS x", ""), 230);
  EXPECT_EQ(s.client.ResponseStr, "230-Welcome");
  EXPECT_EQ(s.client.SendCommand("NOOP", ""), 200);
  EXPECT_EQ(s.line->written,
            (std::vector<std::string>{"PASS x\r\n", "NOOP\r\n"}));
  EXPECT_EQ(s.line->blocked_reads, 0);
}

// Silence ends a reply after one reply wait, also in the middle of a
// multi-line reply, where the client must not read without waiting: on a
// socket that read would block.
TEST(TCPClientScriptTest, SilenceIsWaitedForTheReplyWaitOnly) {
  ScriptedClient s({{"220 hi\r\n"}, {"230-first line only\r\n"}, {}});
  ASSERT_EQ(s.client.GetResponse(), 220);
  EXPECT_EQ(s.client.SendCommand("PASS x", ""), 230);
  EXPECT_EQ(s.client.SendCommand("NOOP", ""), -1);
  EXPECT_EQ(s.line->silences, (std::vector<std::chrono::milliseconds>{
                                  s.client.ReplyWait, s.client.ReplyWait}));
  EXPECT_EQ(s.line->blocked_reads, 0);
}

}  // namespace
}  // namespace wavecall
