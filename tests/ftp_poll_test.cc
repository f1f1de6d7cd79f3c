// FTP links polled end to end by the real binary against a real FTP
// server (pyftpdlib), in passive and active mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/file.h"
#include "testing/temp_dir.h"
#include "tests/e2e.h"
#include "tests/ftp_server.h"

namespace wavecall {
namespace {

using e2e::LogMessages;
using e2e::PyFtpServer;
using e2e::RunWavecall;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using testing::Exists;
using ::testing::HasSubstr;
using testing::Installation;
using ::testing::IsSupersetOf;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ReadFile;
using testing::WriteFile;

// Shared by the server and the node, and also the text searched for in the log.
constexpr char kPassword[] = "s3cr3t-pw";

using testing::DirNames;

// Runs a real FTP server over a directory inside the installation, so tests can prepare and
// inspect the remote side as plain files. As with the directory links, node_ is built here but
// added by each test after its changes.
class FtpLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = inst_.root() + "ftphome/";
    // Both directories must be there before a session lists them. A failed ASSERT in SetUp makes
    // GoogleTest skip the test body, so no test runs against a server that did not start.
    ASSERT_TRUE(DirCreate(home_ + "in"));
    ASSERT_TRUE(DirCreate(home_ + "out"));
    server_ = std::make_unique<PyFtpServer>(home_, "link", kPassword);
    ASSERT_TRUE(server_->ok()) << "pyftpdlib did not start";
    inst_.AddAka("2:5020/999@fidonet");
    inst_.Write();
    // One remote directory is relative and the other absolute, so both ways of naming a place
    // below the login's home are used.
    node_ = inst_.MakeFtpNode("2:5020/1234", server_->address(), "link",
                              kPassword, "in", "/out");
    out_ = inst_.config().OutboundDir;
    inbound_ = inst_.config().InboundDir;
  }

  std::string Semaphore() const {
    return inst_.config().SemaphoreDir + "echomail.in";
  }
  void ExpectNoPasswordInLog() {
    EXPECT_THAT(ReadFile(inst_.config().LogDir + "wavecall.log"),
                Not(HasSubstr(kPassword)));
  }

  Installation inst_;
  std::string home_, out_, inbound_;
  // Declared after inst_ and therefore destroyed before it, so the server goes before the
  // directory tree it serves.
  std::unique_ptr<PyFtpServer> server_;
  RecEchoMailNode node_;
};

// The parameter is the value of FtpPassiveMode: true for passive and false for active data
// connections.
class FtpModeTest : public FtpLinkTest,
                    public ::testing::WithParamInterface<bool> {};

// The generator puts the mode's name in place of an index in the test's name, so a failure shows
// which mode broke.
INSTANTIATE_TEST_SUITE_P(Modes, FtpModeTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "Passive" : "Active";
                         });

TEST_P(FtpModeTest, ExchangesFilesBothWays) {
  node_.FtpPassiveMode = GetParam();
  WriteFile(home_ + "in/aaaa0001.pkt", "inbound packet");
  WriteFile(home_ + "in/0000beef.su1", std::string(200000, 'b'));
  // Already on the server under the same name in other letter case.
  WriteFile(home_ + "out/0000ABCD.MO0", "earlier bundle");
  const std::string bundle = inst_.root() + "files/0000abcd.mo0";
  WriteFile(bundle, "new bundle");
  WriteFile(out_ + "139c04d2.flo", "^" + bundle + "\n");
  WriteFile(out_ + "139c04d2.out", "outbound packet");
  // AddNode returns the stored record, and its RecordID is what finds the node again after the
  // run.
  const int32_t id = inst_.AddNode(node_).RecordID;

  const auto r = RunWavecall(inst_, {"FORCED", "FTP"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Polling FTP node 2:5020/1234\nConnected\n"
                               "Listing In directory in\n"
                               "Found 2 files to download\n"));
  // Each file gets its result line, the session's end what moved.
  const std::string took = " in [0-9]+\\.[0-9]+ s, [0-9]+\\.[0-9] [KM]B/s\n";
  // Duration and rate differ from run to run, so they are matched as patterns while names and
  // sizes are exact. Sizes are shown with a comma between thousands.
  EXPECT_THAT(r.out, ContainsRegex("\nReceiving 0000beef\\.su1\n"
                                   "Received 0000beef\\.su1 \\(200,000 "
                                   "bytes\\)" +
                                   took));
  // The comparison of names ignores letter case: 0000ABCD.MO0 already occupies .mo0, so the bundle
  // is sent as .mo1 and the earlier one is not overwritten.
  EXPECT_THAT(r.out, ContainsRegex("\nSending 0000abcd\\.mo0 as "
                                   "0000abcd\\.mo1\nSent 0000abcd\\.mo1 "
                                   "\\(10 bytes\\)" +
                                   took));
  EXPECT_THAT(r.out,
              ContainsRegex("\nSent [0-9a-f]{8}\\.pkt \\(15 bytes\\)" + took));
  // Received are 14 + 200,000 = 200,014 bytes, sent are 10 for the bundle and 15 for the packet,
  // which makes 25.
  EXPECT_THAT(r.out, HasSubstr("Session complete (200,014 bytes received, 25 "
                               "bytes sent)\n"));
  EXPECT_THAT(
      LogMessages(inst_),
      Contains(MatchesRegex("Received aaaa0001\\.pkt \\(14 bytes\\).*")));
  EXPECT_THAT(r.out, HasSubstr("Polled 1 nodes"));

  EXPECT_EQ(ReadFile(inbound_ + "aaaa0001.pkt"), "inbound packet");
  EXPECT_EQ(ReadFile(inbound_ + "0000beef.su1"), std::string(200000, 'b'));
  // One line feed for each of the two files received.
  EXPECT_EQ(ReadFile(Semaphore()), "\n\n");
  EXPECT_TRUE(DirNames(home_ + "in/").empty());
  const std::vector<std::string> remote_out = DirNames(home_ + "out/");
  // The earlier bundle, the new one and the packet. This is an ASSERT because the search below
  // relies on the packet being there.
  ASSERT_EQ(remote_out.size(), 3u) << ::testing::PrintToString(remote_out);
  EXPECT_EQ(ReadFile(home_ + "out/0000ABCD.MO0"), "earlier bundle");
  EXPECT_EQ(ReadFile(home_ + "out/0000abcd.mo1"), "new bundle");
  // The packet gets a new name made of eight hexadecimal digits, so it can only be found by its
  // extension.
  const auto packet_it = std::find_if(
      remote_out.begin(), remote_out.end(),
      [](const std::string& n) { return JustFileExt(n) == "pkt"; });
  ASSERT_NE(packet_it, remote_out.end());
  const std::string& packet = *packet_it;
  EXPECT_EQ(ReadFile(home_ + "out/" + packet), "outbound packet");

  EXPECT_FALSE(Exists(bundle));
  // The flow file held a single line, and once that is sent the file goes too, as does the packet.
  EXPECT_TRUE(DirNames(out_).empty())
      << ::testing::PrintToString(DirNames(out_));
  EXPECT_NE(inst_.Node(id).LastPolled, 0);
  ExpectNoPasswordInLog();
}

// The server accepts the connection but refuses the login. The session then ends in the normal way
// with zero totals and exit code 0, so the exit code alone does not show that mail was exchanged.
TEST_F(FtpLinkTest, WrongPasswordIsAPollWithoutTransfers) {
  node_.FtpUserPassword = "wrong";
  WriteFile(home_ + "in/aaaa0001.pkt", "waiting");
  WriteFile(out_ + "139c04d2.out", "outbound packet");
  inst_.AddNode(node_);
  const auto r = RunWavecall(inst_, {"2:5020/1234"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("Connected\nUnable to authenticate\n"
                               "Server replied: 530 Authentication failed.\n"
                               "Session complete (0 bytes received, 0 bytes "
                               "sent)\n"));
  EXPECT_THAT(LogMessages(inst_),
              IsSupersetOf({"Unable to authenticate",
                            "Server replied: 530 Authentication failed."}));
  ExpectNoPasswordInLog();
  EXPECT_THAT(LogMessages(inst_), Not(Contains(HasSubstr("Receiving"))));
  // Files on both sides keep their places, so a later poll with the right password can still move
  // them.
  EXPECT_TRUE(Exists(home_ + "in/aaaa0001.pkt"));
  EXPECT_TRUE(Exists(out_ + "139c04d2.out"));
  EXPECT_FALSE(Exists(inbound_ + "aaaa0001.pkt"));
}

// Being unable to list the In directory does not end the session, as the Out directory is tried
// next. Without that second listing nothing is sent, and the packet stays queued.
TEST_F(FtpLinkTest, MissingRemoteDirectoriesCannotBeListed) {
  node_.FtpRemoteInDir = "nowhere";
  node_.FtpRemoteOutDir = "/missing";
  WriteFile(out_ + "139c04d2.out", "outbound packet");
  inst_.AddNode(node_);
  const auto r = RunWavecall(inst_, {"FORCED", "FTP"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("Listing In directory nowhere\nUnable to list\n"
                               "Server replied: 550 No such file or directory."
                               "\nListing Out directory /missing\n"
                               "Unable to list\n"
                               "Server replied: 550 No such file or directory."
                               "\nSession complete ("));
  EXPECT_TRUE(Exists(out_ + "139c04d2.out"));
  EXPECT_TRUE(DirNames(home_ + "out/").empty());
}

TEST_F(FtpLinkTest, FileAlreadyInTheInboundStaysOnTheServer) {
  node_.FtpPassiveMode = false;
  WriteFile(home_ + "in/dup.pkt", "remote copy");
  WriteFile(home_ + "in/new.pkt", "fresh");
  WriteFile(inbound_ + "dup.pkt", "local copy");
  inst_.AddNode(node_);
  const auto r = RunWavecall(inst_, {"2:5020/1234"});
  EXPECT_EQ(r.exit_code, 0);
  // A name clash fails one file, not the session: new.pkt is still fetched after dup.pkt is
  // refused.
  EXPECT_THAT(r.out,
              HasSubstr("Receiving dup.pkt\nFailed\n" + inbound_ +
                        "dup.pkt exists already\n"
                        "Receiving new.pkt\nReceived new.pkt (5 bytes)"));
  EXPECT_EQ(ReadFile(inbound_ + "dup.pkt"), "local copy");
  EXPECT_EQ(ReadFile(inbound_ + "new.pkt"), "fresh");
  // A remote file is deleted only after it has been received, so the refused dup.pkt is the one
  // left.
  EXPECT_THAT(DirNames(home_ + "in/"), ElementsAre("dup.pkt"));
  // A single line feed, for new.pkt; the refused file adds none.
  EXPECT_EQ(ReadFile(Semaphore()), "\n");
  // Only what the session sent was seen: nothing was queued, so the out
  // directory was not even listed.
  EXPECT_THAT(r.out, Not(HasSubstr("Listing Out directory")));
}

}  // namespace
}  // namespace wavecall
