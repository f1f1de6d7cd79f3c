/*
 * Runs TFTPClient against a scripted FTP server on the loopback and checks its return codes, the
 * local files it leaves and the commands the server recorded. A test may replace the server's
 * answer to a verb through On; the handler then runs while the client call under test waits for
 * replies or data. Tests on the FTPClientTest fixture run twice, passive and active, and start
 * with LogIn. The others build their own server and client, because they test the log-in itself or
 * are tied to one data mode.
 */
#include "ftp/ftp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/line_socket.h"
#include "testing/process.h"
#include "testing/scripted_ftp_server.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::ScriptedFtpServer;
using Session = ScriptedFtpServer::Session;

using namespace std::chrono_literals;
using testing::DirNames;

// Waits up to `limit` for `done` to hold; returns whether it did.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit = 5s) {
  // A steady clock keeps the limit independent of changes to the system time. The condition is
  // tested before the deadline, so even a limit of zero checks it once.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The product alone repeats every 256 bytes, since 7919 is odd; i / 251 breaks that up, so a lost
// or swapped block shows. Byte 0 is 0, while byte 256 is 0 + 256 / 251 = 1.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return s;
}

// A reply, a data transfer of Data, and a closing reply.
ScriptedFtpServer::Handler Transfer(const std::string& first,
                                    const std::string& data,
                                    const std::string& last) {
  // Captures copies, because the handler outlives the temporary strings made from the caller's
  // literals. The data connection closes before the last reply: in stream mode the close is what
  // ends the data.
  return [=](Session& s, const std::string&) {
    s.Reply(first);
    if (s.OpenData()) s.SendData(data);
    s.CloseData();
    s.Reply(last);
  };
}

ScriptedFtpServer::Handler Answer(const std::string& reply) {
  return [=](Session& s, const std::string&) { s.Reply(reply); };
}

// The parameter is true for passive mode. Members are destroyed in reverse order, so client_ hangs
// up before server_ goes away.
class FTPClientTest : public ::testing::TestWithParam<bool> {
 protected:
  bool passive() const { return GetParam(); }
  void LogIn() {
    // A failed ASSERT leaves only LogIn, not the test that called it: the test counts as failed
    // but carries on.
    ASSERT_TRUE(client_.OpenConnection(server_.address()));
    ASSERT_TRUE(client_.Authenticate("user", "secret"));
  }

  ScriptedFtpServer server_;
  TFTPClient client_{"0.0.0.0"};
  testing::TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Modes, FTPClientTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "Passive" : "Active";
                         });

TEST_P(FTPClientTest, FilesTravelBothWaysIntact) {
  // 3145745 bytes: many blocks, and the odd 17 at the end make the last one a partial block.
  const std::string big = Pattern(3 * 1024 * 1024 + 17);
  testing::WriteFile(dir_.path() + "up.bin", big);
  LogIn();
  // Only the part after the last "/" of SendAs reaches the server, hence "remote.bin" below.
  EXPECT_EQ(
      client_.SendFile(passive(), dir_.path() + "up.bin", "/x/remote.bin"),
      kFtpTransferred);
  EXPECT_EQ(server_.File("remote.bin"), big);
  // GetFile takes the remote name from the local path, so this fetches back what was just
  // uploaded.
  EXPECT_EQ(client_.GetFile(passive(), dir_.path() + "remote.bin"),
            kFtpTransferred);
  EXPECT_EQ(testing::ReadFile(dir_.path() + "remote.bin"), big);
  EXPECT_EQ(client_.IsPassive, passive());
  // The exact list also proves that no temporary file stayed behind.
  EXPECT_EQ(DirNames(dir_.path()),
            (std::vector<std::string>{"remote.bin", "up.bin"}));
}

TEST_P(FTPClientTest, TransferResultsFollowTheReplies) {
  struct Case {
    const char* first;  // the reply to RETR or STOR
    const char* last;   // the closing reply after a transfer
    uint8_t result;
  };
  // Only 226 confirms a transfer: "250 odd" is a success code too, yet gives kFtpNotConfirmed. In
  // the last case a reply ends at the line with its code and a space, so "more" belongs to the 226
  // reply.
  const Case cases[] = {
      {"550 no such file", "", kFtpUnavailable},
      {"425 cannot open data connection", "", kFtpRefused},
      {"150 sending", "451 local error", kFtpNotConfirmed},
      {"150 sending", "250 odd", kFtpNotConfirmed},
      {"125 already open", "226 done", kFtpTransferred},
      {"150-a\r\n150 b", "226-ok\r\nmore\r\n226 end", kFtpTransferred},
  };
  LogIn();
  testing::WriteFile(dir_.path() + "out.pkt", "outgoing");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + std::string(" / ") + c.last);
    // The handlers refer to the table entry, which outlasts the two transfers they serve.
    auto handler = [&](bool download) {
      return [&c, download](Session& s, const std::string&) {
        s.Reply(c.first);
        // Only a 1xx reply announces a transfer. 550 and 425 are final, and a second reply after
        // them would be taken for the answer to the next command.
        if (c.first[0] != '1') return;
        if (s.OpenData())
          download ? s.SendData("whole") : (void)s.ReceiveData();
        s.CloseData();
        s.Reply(c.last);
      };
    };
    server_.On("RETR", handler(true));
    server_.On("STOR", handler(false));
    const std::string local = dir_.path() + "in.pkt";
    EXPECT_EQ(client_.GetFile(passive(), local), c.result);
    if (c.result == kFtpTransferred) {
      EXPECT_EQ(testing::ReadFile(local), "whole");
    }
    // Needed for the next round as well: GetFile refuses a name that already exists. When the
    // transfer failed there is no file, and remove just returns false.
    std::filesystem::remove(local);
    // Nothing else is left behind: no partial file under any name.
    EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"out.pkt"});
    EXPECT_EQ(client_.SendFile(passive(), dir_.path() + "out.pkt", "out.pkt"),
              c.result);
  }
}

TEST_P(FTPClientTest, LocalFileChecksComeFirst) {
  LogIn();
  testing::WriteFile(dir_.path() + "here.pkt", "mine");
  server_.SetFile("here.pkt", "theirs");
  // An unchanged count after both calls proves that they failed before sending anything.
  const size_t before = server_.Commands().size();
  EXPECT_EQ(client_.GetFile(passive(), dir_.path() + "here.pkt"),
            kFtpNotConfirmed);
  EXPECT_EQ(
      client_.SendFile(passive(), dir_.path() + "missing.pkt", "missing.pkt"),
      kFtpNotConfirmed);
  EXPECT_EQ(server_.Commands().size(), before);
  EXPECT_EQ(testing::ReadFile(dir_.path() + "here.pkt"), "mine");
}

TEST_P(FTPClientTest, UploadNeedsOnlyReadAccess) {
  // A running program cannot be opened for writing, not even by root.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  LogIn();
  EXPECT_EQ(client_.SendFile(passive(), self, "self.bin"), kFtpTransferred);
  // Compares inside EXPECT_TRUE, so a mismatch does not print two whole executables.
  EXPECT_TRUE(server_.File("self.bin") == testing::ReadFile(self));
}

TEST_P(FTPClientTest, DownloadTakesItsNameOnlyWhenConfirmed) {
  const std::string local = dir_.path() + "abc.pkt";
  // Starts as true so that the test fails if the handler never runs. The handler finishes with
  // these variables before it sends the 226 that GetFile waits for.
  bool visible_early = true;
  std::vector<std::string> during;
  const auto final_name_shows = [&](std::chrono::milliseconds limit) {
    return WaitFor([&] { return testing::Exists(local); }, limit);
  };
  server_.On("RETR", [&](Session& s, const std::string&) {
    s.Reply("150 sending");
    s.OpenData();
    s.SendData("first half ");
    // Sent bytes need not have been received yet, so this waits for the temporary file to appear.
    // With the second half held back, the download cannot be finished when the directory is read.
    WaitFor([&] { return !DirNames(dir_.path()).empty(); });
    visible_early = testing::Exists(local);
    during = DirNames(dir_.path());
    s.SendData("second half");
    s.CloseData();
    // A client that renames at the end of the data does so at once.
    visible_early = final_name_shows(100ms) || visible_early;
    s.Reply("226 done");
  });
  LogIn();
  EXPECT_EQ(client_.GetFile(passive(), local), kFtpTransferred);
  EXPECT_FALSE(visible_early);
  ASSERT_EQ(during.size(), 1u);
  // The partial file looks like neither a packet nor a bundle.
  EXPECT_EQ(during[0].front(), '.');
  // Relies on a name of at least four characters; for a shorter one the subtraction wraps and
  // substr throws.
  EXPECT_NE(during[0].substr(during[0].size() - 4), ".pkt");
  EXPECT_EQ(testing::ReadFile(local), "first half second half");
}

TEST_P(FTPClientTest, DownloadNeverReplacesAFileThatAppearedMeanwhile) {
  const std::string local = dir_.path() + "abc.pkt";
  server_.On("RETR", [&](Session& s, const std::string&) {
    s.Reply("150 sending");
    s.OpenData();
    s.SendData("theirs");
    // RETR has arrived, so GetFile's early check for an existing file is over, and the open data
    // connection keeps it from renaming yet. Only the rename itself can notice this file.
    testing::WriteFile(local, "ours");
    s.CloseData();
    s.Reply("226 done");
  });
  LogIn();
  EXPECT_EQ(client_.GetFile(passive(), local), kFtpNotConfirmed);
  EXPECT_EQ(testing::ReadFile(local), "ours");
  EXPECT_EQ(DirNames(dir_.path()), std::vector<std::string>{"abc.pkt"});
  // rfind from position 0 is a prefix test. The temporary name is left open; only its directory is
  // checked.
  EXPECT_EQ(client_.Failure.rfind("Cannot rename " + dir_.path(), 0), 0u)
      << client_.Failure;
  EXPECT_NE(client_.Failure.find(" to " + local + ": "), std::string::npos)
      << client_.Failure;
}

TEST_P(FTPClientTest, ListingsHoldExactlyTheNames) {
  // The blank line must survive as an empty entry, while the final line end adds none: three
  // entries, not two or four.
  server_.On("NLST", Transfer("150 here", "a.pkt\r\n\r\nb.mo0\r\n",
                              "226-done\r\n and more\r\n226 ok"));
  server_.On("DELE", Answer("250-gone\r\n250 really"));
  LogIn();
  ASSERT_TRUE(client_.GetDirectoryList(passive(), true, "/in"));
  // Entries 0 to 3 are USER, PASS, TYPE and MODE, so the directory changes before the data
  // connection is prepared.
  EXPECT_EQ(server_.Commands()[4], "CWD /in");
  // A leftover line of the listing's closing reply would show up here as 226 instead of 250.
  EXPECT_EQ(client_.SendCommand("DELE a.pkt", ""), 250);
  EXPECT_EQ(client_.SendCommand("NOOP", ""),
            502);  // still in step after both multi-line replies
  ASSERT_EQ(client_.ResponseData.Count(), 3);
  EXPECT_EQ(client_.ResponseData.Strings(0), "a.pkt");
  EXPECT_EQ(client_.ResponseData.Strings(1), "");
  EXPECT_EQ(client_.ResponseData.Strings(2), "b.mo0");
}

TEST_P(FTPClientTest, EmptyAndFailedListings) {
  struct Case {
    const char* reply;
    bool result;
  };
  const Case cases[] = {
      {"550 no files", true},
      {"450 no files found", true},
      {"500 no", false},
      {"425 no data connection", false},
  };
  LogIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The stale entry tells the outcomes apart: an empty listing clears ResponseData, a failed one
    // leaves it as it was.
    client_.ResponseData.Add("old");
    server_.On("NLST", Answer(c.reply));
    EXPECT_EQ(client_.GetDirectoryList(passive(), false, ""), c.result);
    EXPECT_EQ(client_.ResponseData.Count(), c.result ? 0 : 1);
    client_.ResponseData.Clear();
  }
  server_.On("CWD", Answer("550 no such directory"));
  EXPECT_FALSE(client_.GetDirectoryList(passive(), true, "/missing"));
  // CWD as the last verb shows that neither a data connection nor NLST was tried after the
  // refusal.
  EXPECT_EQ(server_.Verbs().back(), "CWD");
}

TEST_P(FTPClientTest, LongNamesKeepTheControlConnectionInStep) {
  const std::string name(300, 'n');
  testing::WriteFile(dir_.path() + "f", "data");
  LogIn();
  EXPECT_EQ(client_.SendFile(passive(), dir_.path() + "f", name),
            kFtpTransferred);
  EXPECT_EQ(server_.Commands().back(), "STOR " + name);
  EXPECT_EQ(server_.File(name), "data");
  // Had the long STOR line been split in two, the server would have answered twice and this call
  // would read the wrong reply.
  EXPECT_TRUE(client_.ChangeDirectory("/next"));
}

TEST(FTPClientLoginTest, LogInSequenceAndItsRefusals) {
  ScriptedFtpServer server;
  std::vector<std::string> trace;
  {
    TFTPClient client("0.0.0.0");
    // Set before connecting, so the greeting is traced too: entry 0 is the greeting, 1 USER, 2 its
    // reply and 3 PASS.
    client.LogProc = [&](bool sent, const std::string& line, void*) {
      trace.push_back((sent ? "S:" : "R:") + line);
    };
    ASSERT_TRUE(client.OpenConnection(server.address()));
    EXPECT_TRUE(client.Authenticate("sysop", "hunter2"));
  }
  EXPECT_EQ(server.Commands(),
            (std::vector<std::string>{"USER sysop", "PASS hunter2", "TYPE I",
                                      "MODE S"}));
  EXPECT_EQ(trace[3], "S:PASS <not shown>");
  for (const std::string& t : trace)
    EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;

  // The server serves one connection at a time: each client goes away
  // before the next one comes.
  server.On("USER", Answer("230 come in"));
  {
    TFTPClient no_password("0.0.0.0");
    ASSERT_TRUE(no_password.OpenConnection(server.address()));
    // Authenticate insists on 331 after USER, so even a server that needs no password counts as a
    // failed log-in.
    EXPECT_FALSE(no_password.Authenticate("sysop", "hunter2"));
  }
  server.On("USER", Answer("331 ok"));
  server.On("PASS", Answer("530 wrong"));
  {
    TFTPClient wrong("0.0.0.0");
    ASSERT_TRUE(wrong.OpenConnection(server.address()));
    EXPECT_FALSE(wrong.Authenticate("sysop", "bad"));
  }
  // After the 530 the client stops: TYPE and MODE are not sent.
  EXPECT_EQ(server.Verbs().back(), "PASS");
}

TEST(FTPClientLoginTest, PortIsTakenModulo65536) {
  ScriptedFtpServer server;
  TFTPClient client("0.0.0.0");
  // A server on port 40000 would be addressed as 105536, and 105536 mod 65536 is 40000 again. The
  // greeting checked next proves that the right port was reached.
  ASSERT_TRUE(client.OpenConnection("127.0.0.1:" +
                                    std::to_string(server.port() + 65536)));
  EXPECT_EQ(client.ResponseStr, "220 scripted");
  TFTPClient refused("0.0.0.0");
  EXPECT_FALSE(refused.OpenConnection("127.0.0.1:" +
                                      std::to_string(testing::FreePort())));
}

TEST(FTPClientDataTest, PassiveReplyIsParsedButTheControlPeerIsUsed) {
  ScriptedFtpServer server;
  TFTPClient client("0.0.0.0");
  ASSERT_TRUE(client.OpenConnection(server.address()));
  // The last two numbers are the port's high and low byte: 195 * 256 + 80 = 50000.
  server.On("PASV", Answer("227 Entering Passive Mode (10,0,0,5,195,80)"));
  ASSERT_TRUE(client.SetPassive(true));
  EXPECT_EQ(client.DataIP, "10.0.0.5");
  EXPECT_EQ(client.DataPort, 50000);
  EXPECT_TRUE(client.IsPassive);

  server.On("PASV", Answer("502 no passive here"));
  EXPECT_FALSE(client.SetPassive(true));
  // A refused PASV leaves the address of the earlier reply in place.
  EXPECT_EQ(client.DataIP, "10.0.0.5");

  // The server's data listener is bound to 127.0.0.1 only, and its reply
  // names 127.0.0.2: the transfer works only if the client ignores the
  // address given.
  server.On("PASV", nullptr);
  // Without a handler the server answers PASV itself, naming this host, written with commas as in
  // the reply.
  server.SetPassiveHost("127,0,0,2");
  server.SetFile("in.pkt", "payload");
  testing::TempDir dir;
  EXPECT_EQ(client.GetFile(true, dir.path() + "in.pkt"), kFtpTransferred);
  EXPECT_EQ(client.DataIP, "127.0.0.2");
  EXPECT_EQ(testing::ReadFile(dir.path() + "in.pkt"), "payload");
}

TEST(FTPClientDataTest, ActiveModeAcceptsOnlyTheServer) {
  ScriptedFtpServer server;
  server.On("RETR", [](Session& s, const std::string&) {
    s.Reply("150 sending");
    // An intruder on another loopback address gets in first.
    const std::string& port_address = s.PortAddress();
    sockaddr_in from = {}, to = {};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // PortAddress holds "host:port" from the client's PORT command; the port goes into the socket
    // address in network byte order.
    to.sin_port =
        htons(std::stoi(port_address.substr(port_address.find(':') + 1)));
    const int intruder = socket(AF_INET, SOCK_STREAM, 0);
    // Binding fixes the source address, so the client sees a peer other than the server. Port 0
    // lets the system pick the port.
    ASSERT_EQ(bind(intruder, reinterpret_cast<sockaddr*>(&from), sizeof(from)),
              0);
    if (connect(intruder, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
      // The client may have closed the connection already; without MSG_NOSIGNAL the write could
      // then raise SIGPIPE and end the test process.
      send(intruder, "EVIL", 4, MSG_NOSIGNAL);
    }
    // Until the client has turned the intruder away.
    pollfd turned_away{intruder, POLLIN, 0};
    // A close by the client wakes poll, as end of stream or as an error. The five seconds keep a
    // client that never closes from hanging the test.
    poll(&turned_away, 1, 5000);
    // The server connects to the same port second, so the client must go on accepting after it
    // dropped the first caller.
    if (s.OpenData()) s.SendData("GOOD");
    s.CloseData();
    close(intruder);
    s.Reply("226 done");
  });
  TFTPClient client("0.0.0.0");
  ASSERT_TRUE(client.OpenConnection(server.address()));
  testing::TempDir dir;
  EXPECT_EQ(client.GetFile(false, dir.path() + "in.pkt"), kFtpTransferred);
  EXPECT_EQ(testing::ReadFile(dir.path() + "in.pkt"), "GOOD");
  EXPECT_EQ(server.Commands()[0].rfind("PORT 127,0,0,1,", 0), 0u);
}

// Listeners on every port of a range of `count` ports below the ephemeral
// ones, so that no other program's connection takes one of them meanwhile.
class HeldPorts {
 public:
  // Tries one block of ports after another and keeps the first it can hold completely; a single
  // busy port releases the whole block. If none works, nothing is held and first ends too high,
  // which the user must check.
  explicit HeldPorts(uint16_t count) {
    for (first = 20000; first + count < 32768; first += count) {
      uint16_t port = first;
      while (port < first + count && Hold(port)) ++port;
      if (port == first + count) return;
      Release();
    }
  }
  ~HeldPorts() { Release(); }
  // Frees the last port of the range; returns it.
  uint16_t FreeLast() {
    // The range must still hold a port. Hold appends in ascending order, so the last entry is the
    // highest port; the binding is a copy and stays valid after pop_back.
    const auto [port, fd] = fds_.back();
    close(fd);
    fds_.pop_back();
    return port;
  }
  uint16_t first = 0;

 private:
  bool Hold(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // The zeroed address means all interfaces. Listening matters too: on Linux, two sockets with
    // SO_REUSEADDR may share a port as long as neither listens.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 1) != 0) {
      close(fd);
      return false;
    }
    fds_.push_back({port, fd});
    return true;
  }
  void Release() {
    for (const auto& [port, fd] : fds_) close(fd);
    fds_.clear();
  }
  // The held ports in ascending order, each with the listening descriptor this object owns and
  // closes.
  std::vector<std::pair<uint16_t, int>> fds_;
};

// On a busy host most data ports may be held by closing connections: an
// active transfer finds a listener while one port of the range is free.
TEST(FTPClientDataTest, ActiveModeFindsTheLastFreePort) {
  ScriptedFtpServer server;
  TFTPClient client("0.0.0.0");
  ASSERT_TRUE(client.OpenConnection(server.address()));
  constexpr uint16_t kRange = 64;
  HeldPorts held(kRange);
  // With 64 ports the last block tried starts at 32672; a search without success ends at 32736,
  // which is not below 32704.
  ASSERT_LT(held.first, 32768 - kRange);
  client.PortMin = held.first;
  // One above the held ports: for first = 20000 these are 20000 to 20063 and PortMax is 20064.
  // That port is not held, so the failure expected next relies on PortMax being exclusive.
  client.PortMax = static_cast<uint16_t>(held.first + kRange);
  EXPECT_FALSE(client.SetPassive(false));
  EXPECT_EQ(client.Failure, "Cannot listen for a data connection");
  const uint16_t free = held.FreeLast();
  // One port in 64 is free, so a few random guesses would often miss it; the search has to cover
  // the range.
  EXPECT_TRUE(client.SetPassive(false));
  EXPECT_EQ(client.DataPort, free);
}

TEST(FTPClientDataTest, ActiveConnectionThatNeverComesIsARefusal) {
  ScriptedFtpServer server;
  server.On("RETR", Answer("150 sending, but never connecting"));
  TFTPClient client("0.0.0.0");
  EXPECT_EQ(client.DataWait, 10s);
  // Shortened after the default was checked, so that the wait for a connection that never comes
  // takes 100 ms instead of ten seconds.
  client.DataWait = 100ms;
  ASSERT_TRUE(client.OpenConnection(server.address()));
  testing::TempDir dir;
  EXPECT_EQ(client.GetFile(false, dir.path() + "in.pkt"), kFtpRefused);
  EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{});
  EXPECT_TRUE(client.ChangeDirectory("/next"));  // still in step
}

}  // namespace
}  // namespace wavecall
