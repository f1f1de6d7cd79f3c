// The FTP session against the scripted server: the faults and listings a
// real server will not produce. The real server is met in tests/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "app/sessions.h"
#include "config/echo_node.h"
#include "outbound/protocol_queue.h"
#include "support/file.h"
#include "support/str.h"
#include "testing/installation.h"
#include "testing/process.h"
#include "testing/scripted_ftp_server.h"
#include "testing/status_recorder.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Exists;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ReadFile;
using testing::ScriptedFtpServer;
using testing::WriteFile;
using Session = ScriptedFtpServer::Session;

// A CRLF ends each name, an empty one included, so the "" a test puts in in_listing_ goes out as a
// blank line and still counts as a listed name.
std::string Listing(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += n + "\r\n";
  return out;
}

// Plays both ends of a poll: a real installation on disk with one FTP node, and a scripted server
// whose CWD and NLST handlers read the fields below. A test sets those fields and the files first,
// then calls Poll and compares the status lines, the disk and the commands the server saw.
class FtpPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Order matters here: the address goes into the configuration before Write stores it, and Load
    // comes before the directories are read from config().
    inst_.AddAka("2:5020/999@fidonet");
    inst_.Write();
    inst_.Load();
    node_ = inst_.MakeFtpNode("2:5020/1234", server_.address(), "user",
                              "secret", "in", "out");
    out_ = inst_.config().OutboundDir;
    inbound_ = inst_.config().InboundDir;
    // The remote in directory is the server's file store; the out
    // directory only lists out_names_.
    server_.On("CWD", [this](Session& s, const std::string& arg) {
      // Kept even when the reply is 550, because NLST carries no directory: its handler tells the
      // two listings apart by the last CWD alone.
      cwd_ = arg;
      s.Reply(missing_dir_ == arg ? "550 no such directory" : "250 ok");
    });
    server_.On("NLST", [this](Session& s, const std::string&) {
      std::vector<std::string> names = out_names_;
      // A filled in_listing_ replaces the store's names, so a test can list names that the store
      // lacks. Leaving it empty means "list the store", not "list nothing".
      if (cwd_ == "/in")
        names = in_listing_.empty() ? server_.FileNames() : in_listing_;
      // The order is that of an FTP transfer: a preliminary reply, the data, the close that marks
      // the end of the data, and the final reply.
      s.Reply("150 listing");
      if (s.OpenData()) s.SendData(Listing(names));
      s.CloseData();
      s.Reply("226 done");
    });
  }

  // True means that the server was reached, not that anything was transferred: the tests expect it
  // after a refused log-in and after failed transfers, and false when the node is busy, has no
  // server or refuses the connection.
  bool Poll(bool send_only = false) {
    return PollNodeFTP(send_only, queue_, node_);
  }
  // The tests expect one newline in this file for each file received and kept, and no file at all
  // when there was none.
  std::string Semaphore() const {
    return inst_.config().SemaphoreDir + "echomail.in";
  }
  std::vector<std::string> BusyFlags() const {
    std::vector<std::string> names;
    for (const DirEntry& e : DirList(out_ + "*.bsy")) names.push_back(e.Name);
    return names;
  }

  testing::Installation inst_;
  RecEchoMailNode node_;
  TProtocolQueue queue_;
  std::string out_, inbound_, cwd_, missing_dir_;
  // Names reported as present in the remote out and in directories. The handlers read them during
  // the session, so they must be set before Poll.
  std::vector<std::string> out_names_, in_listing_;
  testing::StatusRecorder status_;
  // Last, so that it stops before the state its handlers use goes away.
  ScriptedFtpServer server_;
};

TEST_F(FtpPollTest, FetchesThenSendsUnderFreeNames) {
  server_.SetFile("a.pkt", "first");
  server_.SetFile("b.pkt", "second");
  const std::string bundle = inst_.root() + "files/0000abcd.mo0";
  WriteFile(bundle, "bundle");
  // The flow file is named by net and node in hex: 5020 is 139c and 1234 is 04d2. The "^" asks for
  // the bundle to be deleted once it is sent, which is checked below.
  WriteFile(out_ + "139c04d2.flo", "^" + bundle + "\n");
  // The listed name differs from the bundle's only in case and still counts as taken, so the
  // bundle must go out as mo1.
  out_names_ = {"0000ABCD.MO0", "other.pkt"};

  EXPECT_TRUE(Poll());
  const std::string took = " in [0-9]+\\.[0-9]+ s, [0-9]+\\.[0-9] [KM]B/s";
  // ElementsAre pins the whole report and its order, with receiving ahead of sending. Only times
  // and rates vary, hence the patterns. The totals are 5 + 6 = 11 bytes in and 6 bytes out.
  EXPECT_THAT(
      status_.lines(),
      ElementsAre("---", "Scanning 2:5020/1234",
                  "Queued 1 files (6 bytes) to 2:5020/1234",
                  "Polling FTP node 2:5020/1234", "Connected",
                  "Listing In directory in", "Found 2 files to download",
                  "Receiving a.pkt",
                  MatchesRegex("Received a\\.pkt \\(5 bytes\\)" + took),
                  "Receiving b.pkt",
                  MatchesRegex("Received b\\.pkt \\(6 bytes\\)" + took),
                  "Listing Out directory out",
                  "Sending 0000abcd.mo0 as 0000abcd.mo1",
                  MatchesRegex("Sent 0000abcd\\.mo1 \\(6 bytes\\)" + took),
                  "Session complete (11 bytes received, 6 bytes sent)"));
  EXPECT_EQ(ReadFile(inbound_ + "a.pkt"), "first");
  EXPECT_EQ(ReadFile(inbound_ + "b.pkt"), "second");
  EXPECT_EQ(ReadFile(Semaphore()), "\n\n");
  EXPECT_EQ(server_.File("0000abcd.mo1"), "bundle");
  EXPECT_FALSE(server_.HasFile("a.pkt"));
  EXPECT_FALSE(server_.HasFile("b.pkt"));
  EXPECT_FALSE(Exists(bundle));
  EXPECT_FALSE(Exists(out_ + "139c04d2.flo"));
  EXPECT_TRUE(BusyFlags().empty());
  EXPECT_THAT(server_.Commands(),
              IsSupersetOf({"USER user", "PASS secret", "CWD /in", "CWD /out",
                            "RETR a.pkt", "DELE a.pkt", "STOR 0000abcd.mo1"}));
}

TEST_F(FtpPollTest, UnsafeListedNamesNeverLeaveTheInbound) {
  // Only the part after the last slash is used, so the first two names are fetched as evil.pkt and
  // ok.pkt. The rest have no usable name left and are skipped, though all six are counted as
  // found. The \x01 escape ends at the "n"; a following hex digit would become part of it.
  in_listing_ = {"../evil.pkt", "sub/ok.pkt", "..", ".", "bad\x01name.pkt", ""};
  server_.SetFile("evil.pkt", "evil");
  server_.SetFile("ok.pkt", "ok");
  EXPECT_TRUE(Poll());
  EXPECT_THAT(status_.lines(),
              IsSupersetOf({"Found 6 files to download", "Receiving evil.pkt",
                            "Receiving ok.pkt", "Skipping unsafe name ..",
                            "Skipping unsafe name .",
                            "Skipping unsafe name bad?name.pkt",
                            "Skipping unsafe name "}));
  EXPECT_EQ(ReadFile(inbound_ + "evil.pkt"), "evil");
  EXPECT_EQ(ReadFile(inbound_ + "ok.pkt"), "ok");
  EXPECT_FALSE(Exists(inst_.root() + "evil.pkt"));
  EXPECT_THAT(server_.Commands(), Contains("DELE evil.pkt"));
  // A refused name is dropped before any command is built from it, so the server never sees it in
  // a RETR or DELE.
  EXPECT_THAT(server_.Commands(), Not(Contains(HasSubstr("bad"))));
}

// Listed names become local names by the rule received BinkP names follow:
// a backslash belongs to the name, here and on the server, and a name
// like our own partial files is refused.
TEST_F(FtpPollTest, ListedNamesFollowTheReceivedNameRule) {
  server_.SetFile("dos\\name.pkt", "dos");
  server_.SetFile("x.wcpart", "part");
  EXPECT_TRUE(Poll());
  EXPECT_EQ(ReadFile(inbound_ + "dos\\name.pkt"), "dos");
  EXPECT_FALSE(server_.HasFile("dos\\name.pkt"));
  EXPECT_THAT(status_.lines(), Contains("Skipping unsafe name x.wcpart"));
  EXPECT_TRUE(server_.HasFile("x.wcpart"));
  EXPECT_FALSE(Exists(inbound_ + "x.wcpart"));
}

// Three files fail at three stages: dup.pkt before the transfer because the local name is taken,
// gone.pkt at RETR, and kept.pkt at the DELE after a complete transfer. None of them ends the
// session, so Poll still returns true.
TEST_F(FtpPollTest, ReceiveFailuresLeaveTheFileOnTheServer) {
  server_.SetFile("gone.pkt", "x");
  server_.SetFile("kept.pkt", "y");
  server_.SetFile("dup.pkt", "remote");
  WriteFile(inbound_ + "dup.pkt", "local");
  server_.On("RETR", [](Session& s, const std::string& arg) {
    if (arg == "gone.pkt") return s.Reply("550 vanished");
    s.Reply("150 sending");
    if (s.OpenData()) s.SendData("data");
    s.CloseData();
    s.Reply("226 done");
  });
  server_.On("DELE", [](Session& s, const std::string&) {
    s.Reply("550 permission denied");
  });
  EXPECT_TRUE(Poll());
  // This text needs dup.pkt to be listed directly before gone.pkt, although it was stored last, so
  // it depends on the order in which the server lists its store.
  EXPECT_THAT(status_.Text(),
              HasSubstr("Receiving dup.pkt\nFailed\n" + inbound_ +
                        "dup.pkt exists already\n"
                        "Receiving gone.pkt\nFailed\n"
                        "Server replied: 550 vanished\n"));
  EXPECT_THAT(status_.Text(),
              HasSubstr("Unable to delete from server kept.pkt\n"
                        "Server replied: 550 permission denied\n"));
  EXPECT_EQ(ReadFile(inbound_ + "dup.pkt"), "local");
  EXPECT_FALSE(Exists(inbound_ + "gone.pkt"));
  // Fetched but not deleted remotely: it would come again, so it goes.
  EXPECT_FALSE(Exists(inbound_ + "kept.pkt"));
  EXPECT_FALSE(Exists(Semaphore()));
  EXPECT_THAT(server_.Commands(), Not(Contains("RETR dup.pkt")));
}

// A download cut in the middle is kept as the node's partial file, which
// the next poll continues with REST where it ended, or begins anew when the
// server will not restart.
TEST_F(FtpPollTest, CutDownloadsResume) {
  const std::string content = "0123456789abcdefghij";
  // The partial file's name holds the remote name, the full size of 20 bytes and the node's
  // address as zone, net, node and point. A change to the length of content must be repeated here.
  const std::string partial = inbound_ + ".big.pkt.20.2-5020-1234-0.wcpart";
  server_.SetRestartable(true);
  for (const bool restarts : {true, false}) {
    SCOPED_TRACE(restarts ? "REST taken" : "REST refused");
    // Stored anew in each pass, since the completed download of the pass before deleted it from
    // the server.
    server_.SetFile("big.pkt", content);
    server_.On("RETR", [&](Session& s, const std::string&) {
      s.Reply("150 sending");
      // Sends 8 of the 20 bytes and then reports 426. The next poll must therefore ask for REST 8
      // and fetch the other 12 bytes, or all 20 if REST is refused.
      if (s.OpenData()) s.SendData(content.substr(0, 8));
      s.CloseData();
      s.Reply("426 connection lost; transfer aborted");
    });
    status_.Clear();
    EXPECT_TRUE(Poll());
    EXPECT_THAT(status_.lines(), Contains("Failed"));
    EXPECT_EQ(ReadFile(partial), content.substr(0, 8));
    EXPECT_FALSE(Exists(inbound_ + "big.pkt"));

    // Takes the cutting handler off, so that the second poll is served the complete file from the
    // store.
    server_.On("RETR", nullptr);
    if (!restarts) {
      server_.On("REST", [](Session& s, const std::string&) {
        s.Reply("502 not here");
      });
    }
    EXPECT_TRUE(Poll());
    EXPECT_EQ(ReadFile(inbound_ + "big.pkt"), content);
    EXPECT_FALSE(Exists(partial));
    EXPECT_FALSE(server_.HasFile("big.pkt"));
    EXPECT_THAT(server_.Commands(), Contains("REST 8"));
    server_.On("REST", nullptr);
    // Without this the next pass would find the name taken in the inbound, and such a file is
    // refused before it is fetched.
    FileErase(inbound_ + "big.pkt");
  }
}

// At the start of a session, what earlier sessions left that is of no use
// any more goes: partial files of names the server no longer lists or
// holds at another size, and temporary files more than a day old. Partial
// files of other links, and BinkP's, stay.
TEST_F(FtpPollTest, LeftoversOfEarlierSessionsAreCleared) {
  server_.SetRestartable(true);
  server_.SetFile("a.pkt", "fresh");
  // Ages are in seconds. The server holds a.pkt at 5 bytes, so the partial file made for 99 bytes
  // is stale. Address 4321 belongs to another link, and the name without a leading dot is BinkP's.
  // Of the temporary files only the one two days old goes; .notes.txt is as old but matches
  // neither pattern.
  const struct {
    const char* name;
    int age;
    bool stays;
  } files[] = {
      {".gone.pkt.10.2-5020-1234-0.wcpart", 60, false},
      {".a.pkt.99.2-5020-1234-0.wcpart", 60, false},
      {".gone.pkt.10.2-5020-4321-0.wcpart", 60, true},
      {"0123456789abcdef-10-1700000000.wcpart", 60, true},
      {".x.pkt.123-0.tmp", 2 * 86400, false},
      {".y.pkt.123-1.tmp", 3600, true},
      {".notes.txt", 2 * 86400, true},
  };
  for (const auto& f : files) {
    WriteFile(inbound_ + f.name, "left");
    // The time is set after the write, which would otherwise make the file look new.
    testing::SetFileTime(inbound_ + f.name, std::time(nullptr) - f.age);
  }
  EXPECT_TRUE(Poll());
  EXPECT_EQ(ReadFile(inbound_ + "a.pkt"), "fresh");
  for (const auto& f : files)
    EXPECT_EQ(Exists(inbound_ + f.name), f.stays) << f.name;
}

TEST_F(FtpPollTest, UnansweredDeleteKeepsTheFetchedFile) {
  server_.SetFile("a.pkt", "packet");
  // Hanging up leaves the fate of the remote copy unknown, unlike a 550, which says that it is
  // still there. The local file may be the last copy, so it is kept and counted in the semaphore.
  server_.On("DELE", [](Session& s, const std::string&) { s.Hangup(); });
  Poll();
  EXPECT_THAT(status_.Text(), HasSubstr("Unable to delete from server a.pkt\n"
                                        "The server closed the connection\n"));
  // The server may have deleted its copy before the line went dead.
  EXPECT_EQ(ReadFile(inbound_ + "a.pkt"), "packet");
  EXPECT_EQ(ReadFile(Semaphore()), "\n");
}

TEST_F(FtpPollTest, QueuedFilesOfOneNameDoNotOverwriteEachOther) {
  const std::string a = inst_.root() + "a/0000abcd.mo0";
  const std::string b = inst_.root() + "b/0000ABCD.MO0";
  WriteFile(a, "from a");
  WriteFile(b, "from b");
  // The out directory is listed as empty, so the clash arises within the session: the first file
  // sent makes its name taken for the second, whatever the case. Only the last character is
  // searched for anew, which gives 0000ABCD.mo1.
  WriteFile(out_ + "139c04d2.flo", "^" + a + "\n^" + b + "\n");
  EXPECT_TRUE(Poll());
  EXPECT_THAT(status_.lines(),
              IsSupersetOf({"Sending 0000abcd.mo0 as 0000abcd.mo0",
                            "Sending 0000ABCD.MO0 as 0000ABCD.mo1"}));
  EXPECT_EQ(server_.File("0000abcd.mo0"), "from a");
  EXPECT_EQ(server_.File("0000ABCD.mo1"), "from b");
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
}

TEST_F(FtpPollTest, SendFailuresKeepTheOutbound) {
  const std::string files = inst_.root() + "files/";
  WriteFile(files + "0000abcd.mo0", "taken");
  WriteFile(files + "0000abcd.tu0", "refused");
  WriteFile(out_ + "139c04d2.flo",
            "^" + files + "0000abcd.mo0\n^" + files + "0000abcd.tu0\n");
  // Every name of the cycle is taken for the first bundle.
  for (const char c : std::string("0123456789abcdefghijklmnopqrstuvwxy")) {
    out_names_.push_back(std::string("0000abcd.mo") + c);
  }
  server_.On("STOR",
             [](Session& s, const std::string&) { s.Reply("451 disk full"); });
  EXPECT_TRUE(Poll());
  EXPECT_THAT(status_.Text(),
              HasSubstr("Cannot send 0000abcd.mo0; already exists\n"
                        "Sending 0000abcd.tu0 as 0000abcd.tu0\nFailed\n"
                        "Server replied: 451 disk full\n"));
  EXPECT_TRUE(Exists(files + "0000abcd.mo0"));
  EXPECT_TRUE(Exists(files + "0000abcd.tu0"));
  // The flow file must stay as it was, with both entries unmarked, so that the next poll tries
  // both files again.
  EXPECT_EQ(ReadFile(out_ + "139c04d2.flo"),
            "^" + files + "0000abcd.mo0\n^" + files + "0000abcd.tu0\n");
}

TEST_F(FtpPollTest, UnlistableDirectories) {
  WriteFile(out_ + "139c04d2.out", "packet");
  server_.SetFile("a.pkt", "first");
  missing_dir_ = "/in";
  EXPECT_TRUE(Poll());
  EXPECT_THAT(status_.Text(),
              HasSubstr("Listing In directory in\nUnable to list\n"
                        "Server replied: 550 no such directory\n"
                        "Listing Out directory out\n"));
  EXPECT_THAT(server_.Verbs(), Contains("STOR"));
  EXPECT_TRUE(server_.HasFile("a.pkt"));
  EXPECT_FALSE(Exists(Semaphore()));  // nothing was received

  status_.Clear();
  // Queued again because the first poll has sent its packet. This one must stay: without a listing
  // the client cannot tell which names are taken, so it sends nothing.
  WriteFile(out_ + "139c04d2.out", "packet");
  missing_dir_ = "/out";
  EXPECT_TRUE(Poll());
  // The second poll fetches what the first uploaded (the scripted server
  // has one flat store), then cannot list the out directory.
  EXPECT_THAT(status_.lines(),
              IsSupersetOf({"Receiving a.pkt", "Listing Out directory out"}));
  // The 11 bytes are "first" (5) and the "packet" (6) that the first poll uploaded.
  EXPECT_THAT(
      status_.Text(),
      ::testing::EndsWith("Unable to list\n"
                          "Server replied: 550 no such directory\n"
                          "Session complete (11 bytes received, 0 bytes "
                          "sent)\n"));
  const std::vector<std::string> verbs = server_.Verbs();
  // The server's record runs over both polls, so the one STOR is the first poll's.
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), "STOR"), 1);
  EXPECT_TRUE(Exists(out_ + "139c04d2.out"));
}

// The reason of a refused log-in is the server's reply, never with the
// password in it.
TEST_F(FtpPollTest, RefusedLogInSaysWhyWithoutThePassword) {
  server_.On("PASS", [](Session& s, const std::string& arg) {
    // The reply repeats the password twice, to show that every occurrence is masked and not just
    // the first.
    s.Reply("530 Password " + arg + " is wrong; " + arg);
  });
  EXPECT_TRUE(Poll());
  EXPECT_THAT(status_.Text(),
              HasSubstr("Connected\nUnable to authenticate\nServer replied: "
                        "530 Password <not shown> is wrong; <not shown>\n"
                        "Session complete (0 bytes received, 0 bytes sent)\n"));
  EXPECT_THAT(status_.Log(), Not(HasSubstr("secret")));
}

TEST_F(FtpPollTest, RemoteDirectoriesAreChangedToFromTheRoot) {
  // A relative name gets a leading slash; one that already starts with a slash or a backslash is
  // sent unchanged.
  const struct {
    const char* stored;
    const char* sent;
  } cases[] = {{"in", "CWD /in"},
               {"/abs", "CWD /abs"},
               {"\\dos", "CWD \\dos"},
               {"", "CWD "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    node_.FtpRemoteInDir = c.stored;
    EXPECT_TRUE(Poll());
    EXPECT_THAT(server_.Commands(), Contains(c.sent));
  }
}

TEST_F(FtpPollTest, NodesThatAreNotContacted) {
  struct Case {
    const char* name;
    bool send_only;
    std::string server;
    bool busy;
    std::vector<std::string> tail;  // the reports after "Queued ..."
  };
  // A free port has no listener, so the connection is refused at once rather than timing out.
  const std::string refused =
      "127.0.0.1:" + std::to_string(testing::FreePort());
  const Case cases[] = {
      {"send only, nothing queued", true, server_.address(), false, {}},
      {"no server",
       false,
       "",
       false,
       {"No FTP hostname defined for 2:5020/1234"}},
      {"refused",
       false,
       refused,
       false,
       {"Polling FTP node 2:5020/1234", "Unable to connect",
        "Connection refused (" + StrReplace(refused, ":", " port ") + ")",
        "Session complete (0 bytes received, 0 bytes sent)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status_.Clear();
    node_.FtpServer = c.server;
    EXPECT_FALSE(Poll(c.send_only));
    std::vector<std::string> expected = {
        "---", "Scanning 2:5020/1234",
        "Queued 0 files (0 bytes) to 2:5020/1234"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(status_.lines(), expected);
    EXPECT_TRUE(BusyFlags().empty());
  }
  // The send-only case had the scripted server's real address, so this also shows that an empty
  // queue opens no connection.
  EXPECT_TRUE(server_.Commands().empty());

  status_.Clear();
  // The flag bears the node's hex name, as its flow file would. It is found before the outbound is
  // queued, so no "Queued" line appears.
  WriteFile(out_ + "139c04d2.bsy", "other poller");
  node_.FtpServer = server_.address();
  EXPECT_FALSE(Poll());
  EXPECT_THAT(status_.lines(), ElementsAre("---", "Scanning 2:5020/1234",
                                           "2:5020/1234 is busy; skipping"));
  EXPECT_TRUE(server_.Commands().empty());
}

}  // namespace
}  // namespace wavecall
