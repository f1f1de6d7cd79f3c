#include "ftp/tcp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/line_socket.h"
#include "testing/scripted_ftp_server.h"

namespace wavecall {
namespace {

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

TEST_F(TCPClientTest, SilentServerTimesOutAfterTenSeconds) {
  server_.On("NOOP", [](Session& s, const std::string&) { s.Pause(12000); });
  ConnectAndGreet();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(client_.SendCommand("NOOP", ""), -1);
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, std::chrono::milliseconds(9900));
  EXPECT_LT(waited, std::chrono::seconds(20));
}

}  // namespace
}  // namespace wavecall
