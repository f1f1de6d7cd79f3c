// Shared-directory links polled end to end by the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/file.h"
#include "testing/temp_dir.h"
#include "tests/e2e.h"

namespace wavecall {
namespace {

using e2e::Lines;
using e2e::LogMessages;
using e2e::RunWavecall;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Exists;
using ::testing::HasSubstr;
using testing::Installation;
using ::testing::IsSupersetOf;
using testing::ReadFile;
using testing::WriteFile;

using testing::DirNames;

// Holds a throwaway installation and one shared-directory node that SetUp builds but does not add.
// A test that polls this node sets the fields it needs first and then calls AddNode, since
// wavecall works from the stored record and not from node_.
class DirectoryPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.AddAka("2:5020/999@fidonet");
    inst_.Write();
    // These paths end in "/" because the tests append bare file names to them.
    // DirectoryFieldsWithoutTrailingSlash has to cut that character off again for its own purpose.
    drop_ = inst_.root() + "link/drop/";
    pickup_ = inst_.root() + "link/pickup/";
    node_ = inst_.MakeDirNode("2:5020/1234", drop_, pickup_);
    out_ = inst_.config().OutboundDir;
    files_ = inst_.root() + "files/";
  }

  Installation inst_;
  RecEchoMailNode node_;
  std::string drop_, pickup_, out_, files_;
};

TEST_F(DirectoryPollTest, ExchangesEverythingBothWays) {
  WriteFile(files_ + "abc.zip", "zip");
  WriteFile(files_ + "0001000a.mo0", "bundle");
  WriteFile(files_ + "nodelist.z21", "tic");
  // The base name is the node's address in hexadecimal: net 5020 is 139c and node 1234 is 04d2.
  // The lines marked ^, # and ~ are queued. The one marked ! is not, so comment.zip is never
  // created.
  WriteFile(out_ + "139c04d2.flo",
            "^" + files_ + "abc.zip\n#" + files_ + "0001000a.mo0\n~" + files_ +
                "nodelist.z21\n!" + files_ + "comment.zip\n");
  WriteFile(out_ + "139c04d2.out", "packet");
  WriteFile(out_ + "139c04d2.hut", "hold packet");
  WriteFile(out_ + "0001000b.out", "another node's packet");
  // Takes the bundle's name in the drop directory beforehand, so the move has to pick the next
  // free one, 0001000a.mo1, instead of overwriting mail the other side has not fetched yet.
  WriteFile(drop_ + "0001000a.mo0", "old bundle");
  node_.FileBoxMode = 2;
  node_.FileBoxPath = inst_.root() + "box/";
  WriteFile(node_.FileBoxPath + "box.txt", "box");
  WriteFile(pickup_ + "in1.pkt", "in1");
  WriteFile(pickup_ + "in2.pkt", "in2");
  WriteFile(pickup_ + "dup.pkt", "new dup");
  // The same name with other content in the inbound: the pick-up must leave both copies as they
  // are, which the content checks below can tell apart.
  WriteFile(inst_.config().InboundDir + "dup.pkt", "old dup");
  // A subdirectory and a FIFO sit among the packets to show that just regular files are collected.
  // Both must still be there after the poll.
  ASSERT_EQ(mkdir((pickup_ + "sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((pickup_ + "pipe").c_str(), 0644), 0);
  inst_.AddNode(node_);

  const auto r = RunWavecall(inst_, {"FORCED", "dir"});
  EXPECT_EQ(r.exit_code, 0);
  // The total is the sum of the contents written above: 3 bytes for abc.zip, 6 for the bundle, 3
  // for nodelist.z21, 6 and 11 for the two packets and 3 for box.txt, which makes 32 in 6 files.
  EXPECT_THAT(
      r.out, HasSubstr("Polling DIR nodes...\n\n---\nScanning 2:5020/1234\n"
                       "Queued 6 files (32 bytes) to 2:5020/1234\n"
                       "Polling DIRECTORY node 2:5020/1234\n"
                       "Move " +
                       files_ + "abc.zip to " + drop_ +
                       "abc.zip\n"
                       "Move " +
                       files_ + "0001000a.mo0 to " + drop_ + "0001000a.mo1\n"));
  EXPECT_THAT(r.out, HasSubstr("Move " + pickup_ + "dup.pkt to " +
                               inst_.config().InboundDir + "\n"));
  EXPECT_THAT(r.out, HasSubstr("\n\nPolled 1 nodes\n\n"));

  // The packets' new names are not known in advance, so the five known names are checked as a
  // subset and the packets by the total: 5 + 2 = 7.
  const std::vector<std::string> dropped = DirNames(drop_);
  EXPECT_THAT(dropped, IsSupersetOf({"0001000a.mo0", "0001000a.mo1", "abc.zip",
                                     "box.txt", "nodelist.z21"}));
  EXPECT_EQ(dropped.size(), 7u) << "two packets under fresh names";
  EXPECT_EQ(ReadFile(drop_ + "0001000a.mo0"), "old bundle");
  EXPECT_EQ(ReadFile(drop_ + "0001000a.mo1"), "bundle");
  // Only the comment line is left of the flow file; the packets are gone,
  // another node's are not.
  EXPECT_EQ(ReadFile(out_ + "139c04d2.flo"), "!" + files_ + "comment.zip\n");
  EXPECT_THAT(DirNames(out_), ElementsAre("0001000b.out", "139c04d2.flo"));
  // Every queued file has left its source, whichever of the three marks its line had, and the file
  // box is emptied as well.
  EXPECT_THAT(DirNames(files_), ElementsAre());
  EXPECT_THAT(DirNames(node_.FileBoxPath), ElementsAre());

  EXPECT_THAT(DirNames(inst_.config().InboundDir),
              ElementsAre("dup.pkt", "in1.pkt", "in2.pkt"));
  EXPECT_EQ(ReadFile(inst_.config().InboundDir + "dup.pkt"), "old dup");
  // dup.pkt stays because its name was taken in the inbound, so nothing is lost on a clash. The
  // slash that DirNames puts after a directory tells "sub/" from the plain entry "pipe".
  EXPECT_THAT(DirNames(pickup_), ElementsAre("dup.pkt", "pipe", "sub/"));
  // Three line feeds match the three regular files the pick-up directory held, dup.pkt included,
  // and not the two that arrived.
  EXPECT_EQ(ReadFile(inst_.config().SemaphoreDir + "echomail.in"), "\n\n\n");
  EXPECT_FALSE(Exists(out_ + "139c04d2.bsy"));
  EXPECT_NE(inst_.Node(node_.RecordID).LastPolled, 0);
  EXPECT_THAT(LogMessages(inst_), Contains("Polled 1 nodes"));
}

// A busy flag stops the exchange before anything is queued, yet the node is counted and its
// LastPolled is set, so neither of these proves that mail was moved.
TEST_F(DirectoryPollTest, BusyNodeIsSkippedButCounted) {
  inst_.AddNode(node_);
  WriteFile(out_ + "139c04d2.out", "packet");
  // The explicit length keeps the leading NUL, at which a plain C string would end. No process
  // holds a lock on this flag, so the file as written is enough to make the node busy.
  WriteFile(out_ + "139c04d2.bsy", std::string("\0\n", 2));
  const auto r = RunWavecall(inst_, {"SEND"});
  EXPECT_THAT(r.out, HasSubstr("Scanning 2:5020/1234\n2:5020/1234 is busy; "
                               "skipping\n\nPolled 1 nodes\n"));
  // The flag belongs to somebody else, so wavecall must not remove it when it skips the node, and
  // the packet waits for a later poll.
  EXPECT_TRUE(Exists(out_ + "139c04d2.bsy"));
  EXPECT_TRUE(Exists(out_ + "139c04d2.out"));
  EXPECT_NE(inst_.Node(node_.RecordID).LastPolled, 0);
}

TEST_F(DirectoryPollTest, PollByAddressAndTypeFilter) {
  inst_.AddNode(node_);
  RecEchoMailNode other = inst_.MakeDirNode("2:5020/77", drop_, pickup_);
  // This disabled node shares both directories with the first one. Storing what AddNode returns
  // gives the exact record that the byte comparison at the end needs.
  other.Enabled = false;
  other = inst_.AddNode(other);
  WriteFile(pickup_ + "in.pkt", "in");

  // The type filter leaves out the directory node even under FORCED, so its LastPolled is still 0
  // before the poll by address that follows.
  auto r = RunWavecall(inst_, {"FORCED", "FTP"});
  EXPECT_THAT(r.out, HasSubstr("Polling FTP nodes...\n\n\nPolled 0 nodes\n"));
  EXPECT_EQ(inst_.Node(node_.RecordID).LastPolled, 0);

  // With an address as the argument the node is polled although nothing is queued for it: 0 files
  // go out, but in.pkt is still collected.
  r = RunWavecall(inst_, {"2:5020/1234"});
  EXPECT_THAT(
      r.out,
      HasSubstr(
          "Looking up address \"2:5020/1234\" in nodelist\n---\n"
          "Scanning 2:5020/1234\nQueued 0 files (0 bytes) to 2:5020/1234\n"
          "Polling DIRECTORY node 2:5020/1234\n"));
  EXPECT_TRUE(Exists(inst_.config().InboundDir + "in.pkt"));
  const RecEchoMailNode saved = inst_.Node(node_.RecordID);
  EXPECT_NE(saved.LastPolled, 0);
  // Only the polled record changed.
  EXPECT_EQ(inst_.Node(other.RecordID).raw, EncodeEchoMailNode(other));
  EXPECT_EQ(saved.LinkName, node_.LinkName);
}

// SEND passes over BinkP and FTP links with nothing queued (no connection,
// not counted) but always exchanges shared-directory links; the type
// argument picks the transports.
TEST_F(DirectoryPollTest, SendAndForcedByTransport) {
  // Nothing listens on this port, so each dial fails at once. The "Polling" line shows that a
  // connection was tried, without needing a server.
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());
  const RecEchoMailNode binkp =
      inst_.AddNode(inst_.MakeBinkPNode("2:5020/5", closed));
  const RecEchoMailNode ftp = inst_.AddNode(
      inst_.MakeFtpNode("2:5020/6", closed, "u", "p", "/in/", "/out/"));
  inst_.AddNode(node_);
  // An upper-case FORCED dials both closed links and still reports 1 node, because a failed
  // connection does not count. " BinkP " shows that letter case and surrounding blanks are
  // ignored, and "?" matches no transport.
  const struct {
    std::vector<std::string> args;
    bool binkp_dialled, ftp_dialled, dir_polled;
  } cases[] = {
      {{"SEND"}, false, false, true},
      {{"FORCED"}, true, true, true},
      {{"send", " BinkP "}, false, false, false},
      {{"FORCE", "dir"}, false, false, true},
      {{"FORCED", "ftp"}, false, true, false},
      {{"FORCED", "?"}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // The file is written anew for each case and erased from both places afterwards. A copy left
    // in the inbound would block the next pick-up and make Exists true for a case that polled
    // nothing.
    WriteFile(pickup_ + "in.pkt", "in");
    const auto r = RunWavecall(inst_, c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.find("Polling BINKP node 2:5020/5") != std::string::npos,
              c.binkp_dialled)
        << r.out;
    EXPECT_EQ(r.out.find("Polling FTP node 2:5020/6") != std::string::npos,
              c.ftp_dialled)
        << r.out;
    EXPECT_EQ(Exists(inst_.config().InboundDir + "in.pkt"), c.dir_polled);
    EXPECT_THAT(r.out, HasSubstr(c.dir_polled ? "\nPolled 1 nodes\n"
                                              : "\nPolled 0 nodes\n"));
    FileErase(inst_.config().InboundDir + "in.pkt");
    FileErase(pickup_ + "in.pkt");
  }
  // Both links were dialled in some of the cases, but a connection that fails leaves LastPolled at
  // 0.
  EXPECT_EQ(inst_.Node(binkp.RecordID).LastPolled, 0);
  EXPECT_EQ(inst_.Node(ftp.RecordID).LastPolled, 0);
  EXPECT_NE(inst_.Node(node_.RecordID).LastPolled, 0);
}

// A link with no drop or pick-up directory set does not fall back on the
// current directory, where wavecall found velmor.dat.
TEST_F(DirectoryPollTest, EmptyPathsNameNoDirectory) {
  node_.DirDropPath = "";
  node_.DirPickupPath = "";
  inst_.AddNode(node_);
  WriteFile(out_ + "139c04d2.flo", "^" + files_ + "abc.zip\n");
  WriteFile(files_ + "abc.zip", "zip");
  const auto r = RunWavecall(inst_, {"FORCED"});
  EXPECT_EQ(r.exit_code, 0);
  // With an empty drop path the target shrinks to the bare file name, which would be relative to
  // the working directory. The move has to be refused with the missing field as the reason.
  EXPECT_THAT(r.out, HasSubstr("Move " + files_ +
                               "abc.zip to abc.zip\nFailed to move to abc.zip\n"
                               "The link has no DirDropPath\n"));
  EXPECT_TRUE(Exists(files_ + "abc.zip"));
  EXPECT_FALSE(Exists(inst_.root() + "abc.zip"));
  // wavecall runs in the installation's root, so an empty pick-up path read as "here" would sweep
  // up the configuration file. That file staying put, an empty inbound and no semaphore show that
  // nothing was collected.
  EXPECT_TRUE(Exists(inst_.ConfigFile()));
  EXPECT_THAT(DirNames(inst_.config().InboundDir), ElementsAre());
  EXPECT_FALSE(Exists(inst_.config().SemaphoreDir + "echomail.in"));
}

// Records written by other tools may lack the trailing "/" of their
// directory fields; the mail still goes into the directories they name,
// never beside them ("/srv/share/dropx.tic").
TEST_F(DirectoryPollTest, DirectoryFieldsWithoutTrailingSlash) {
  node_.DirDropPath = drop_.substr(0, drop_.size() - 1);
  node_.DirPickupPath = pickup_.substr(0, pickup_.size() - 1);
  node_.FileBoxMode = 2;
  node_.FileBoxPath = inst_.root() + "box";
  WriteFile(node_.FileBoxPath + "/box.txt", "box");
  inst_.AddNode(node_);
  WriteFile(out_ + "139c04d2.flo", "^" + files_ + "x.tic\n");
  WriteFile(files_ + "x.tic", "tic");
  WriteFile(pickup_ + "in.pkt", "in");

  const auto r = RunWavecall(inst_, {"FORCED"});
  EXPECT_THAT(
      r.out, HasSubstr("Move " + files_ + "x.tic to " + drop_ + "x.tic\nMove " +
                       node_.FileBoxPath + "/box.txt to " + drop_ +
                       "box.txt\nMove " + pickup_ + "in.pkt to "));
  EXPECT_THAT(DirNames(drop_), ElementsAre("box.txt", "x.tic"));
  // Listing the parent catches a path joined without its slash: x.tic would then turn up here as
  // "dropx.tic", next to the directory.
  EXPECT_THAT(DirNames(inst_.root() + "link/"),
              ElementsAre("drop/", "pickup/"));
  EXPECT_EQ(ReadFile(inst_.config().InboundDir + "in.pkt"), "in");
}

// A failed move names its reason; the file stays for the next poll. A
// flow-file line naming a missing file is warned of.
TEST_F(DirectoryPollTest, FailedMoveSaysWhy) {
  // The path goes through a regular file, so the move fails with the system's "Not a directory".
  node_.DirDropPath = inst_.root() + "not-a-dir/";
  WriteFile(inst_.root() + "not-a-dir", "a file");
  inst_.AddNode(node_);
  WriteFile(out_ + "139c04d2.flo",
            "^" + files_ + "abc.zip\n^" + files_ + "gone.zip\n");
  WriteFile(files_ + "abc.zip", "zip");
  // Quiet: only warnings and failures, with their reasons and the heading
  // of their poll, on the console.
  const auto r = RunWavecall(inst_, {"-q", "FORCED"});
  // Compares the whole output, so any extra line in quiet mode fails the test. The warning comes
  // first because the flow file is read in full before the first move; gone.zip stands on its
  // second line.
  EXPECT_EQ(r.out, "---\nScanning 2:5020/1234\nWarning: " + out_ +
                       "139c04d2.flo line 2: " + files_ +
                       "gone.zip does not exist\nFailed to move to " +
                       node_.DirDropPath + "abc.zip\nNot a directory\n");
  EXPECT_THAT(ReadFile(inst_.config().LogDir + "wavecall.log"),
              HasSubstr("Not a directory\n"));
  EXPECT_TRUE(Exists(files_ + "abc.zip"));
  EXPECT_TRUE(Exists(out_ + "139c04d2.flo"));
}

// A record of a session type this program does not know gets no session,
// is not counted and keeps its LastPolled; asked for by address it is
// named as such.
TEST_F(DirectoryPollTest, UnknownSessionTypeIsNotPolled) {
  RecEchoMailNode odd = inst_.MakeDirNode("2:5020/7", drop_, pickup_);
  odd.SessionType = 7;
  odd = inst_.AddNode(odd);
  WriteFile(pickup_ + "in.pkt", "in");
  for (const char* type : {"", "?"}) {
    SCOPED_TRACE(type);
    const auto r = RunWavecall(inst_, {"FORCED", type});
    // The expected text starts after the type name in the heading, so it fits both arguments of
    // the loop.
    EXPECT_THAT(r.out, HasSubstr(" nodes...\n\n\nPolled 0 nodes\n"));
  }
  const auto r = RunWavecall(inst_, {"2:5020/7"});
  EXPECT_EQ(r.exit_code, 0);
  // A poll by address ends without a "Polled" count here. The empty strings at both ends are the
  // blank lines around the output.
  EXPECT_THAT(Lines(r.out),
              ElementsAre("", "WAVECALL Version 1.12 A45 2020/02/18", "",
                          "Looking up address \"2:5020/7\" in nodelist",
                          "Unknown session type 7 for 2:5020/7", ""));
  EXPECT_TRUE(Exists(pickup_ + "in.pkt"));
  // Comparing the encoded record covers LastPolled and all other stored fields at once.
  EXPECT_EQ(inst_.Node(odd.RecordID).raw, EncodeEchoMailNode(odd));
}

}  // namespace
}  // namespace wavecall
