// The installation tool: init, show and node editing, run as a sysop would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/base_config.h"
#include "config/echo_node.h"
#include "support/date_time.h"
#include "support/file.h"
#include "testing/installation.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;
using testing::WriteFile;

// Takes the arguments by value, so putting the tool's path in front leaves the caller's vector
// alone. Tests therefore pass just what a sysop types after the program name.
testing::ProcessResult Velmorcfg(std::vector<std::string> args) {
  args.insert(args.begin(), VELMORCFG_BIN);
  return RunProcess(args);
}

// The three --aka options are chosen for the primary rule: 2:5020/999 is the first of zone 2 in
// fidonet and 21:1/100 the first of zone 21 in fsxnet, so both become primary. 2:5020/1000 shares
// zone and domain with the first and must not.
TEST(Velmorcfg, InitWritesAnInstallationWavecallCanRead) {
  TempDir dir;
  const std::string base = dir.path() + "bbs/";
  const auto r = Velmorcfg({"init", base, "--aka", "2:5020/999", "--aka",
                            "21:1/100@fsxnet", "--aka", "2:5020/1000",
                            "--system", "Test BBS", "--sysop", "Joe Sysop"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The empty entry stands for the base directory itself, which init has to create as well.
  for (const char* sub :
       {"", "data/", "logs/", "sema/", "inbound/", "unsecure/", "outbound/"}) {
    EXPECT_TRUE(DirExists(base + sub)) << sub;
  }
  EXPECT_TRUE(FileExist(base + "data/echonode.dat"));

  RecConfig cfg;
  cfg.BaseDir = base;
  // Reads the file back with the loader that the tool's own LoadBase calls, without the
  // environment and from BaseDir. A result of 0 means it was read.
  ASSERT_EQ(GetBaseConfiguration(false, cfg, true), 0);
  EXPECT_EQ(cfg.InboundDir, base + "inbound/");
  EXPECT_EQ(cfg.SystemName, "Test BBS");
  EXPECT_EQ(cfg.OperatorName, "Joe Sysop");
  EXPECT_EQ(cfg.Aka[0], (RecEchoMailAddr{2, 5020, 999, 0}));
  EXPECT_EQ(cfg.AkaDomain[0], "fidonet");
  EXPECT_TRUE(cfg.AkaPrimary[0]);
  EXPECT_TRUE(cfg.AkaPrimary[1]);
  EXPECT_FALSE(cfg.AkaPrimary[2]);

  // Passes the path of velmor.dat where other calls pass the directory, so that LoadBase's step
  // from file to directory is covered too.
  const auto show = Velmorcfg({"show", base + "velmor.dat"});
  EXPECT_EQ(show.exit_code, 0);
  EXPECT_NE(show.out.find("Aka1=2:5020/999@fidonet primary\n"),
            std::string::npos)
      << show.out;

  // Not over an existing one without --force.
  EXPECT_NE(Velmorcfg({"init", base, "--aka", "2:5020/999"}).exit_code, 0);
  // The arguments differ from the refused call just above in --force alone, so the velmor.dat
  // already there is what made that one fail.
  EXPECT_EQ(
      Velmorcfg({"init", base, "--aka", "2:5020/999", "--force"}).exit_code, 0);
}

// Each case must be refused before init touches the disk. The lengths go past the limits: 31
// characters against 30 for the system name, and 16 against 8 for the domain. The last case is
// well formed but has no --aka.
TEST(Velmorcfg, InitRejectsBadOptions) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"--aka", "2:5020"},
      {"--aka", "2:5020/1@waytoolongdomain"},
      {"--system", std::string(31, 's')},
      {"--colour", "red"},
      {"--aka"},
      {"--system", "No address"},
  };
  for (const auto& opts : cases) {
    SCOPED_TRACE(opts.back());
    std::vector<std::string> args = {"init", dir.path() + "bbs"};
    args.insert(args.end(), opts.begin(), opts.end());
    const auto r = Velmorcfg(args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err, "");
    // Holds because CmdInit goes through its options and checks for an address before it creates a
    // directory or writes a file.
    EXPECT_FALSE(FileExist(dir.path() + "bbs/velmor.dat"));
  }
}

// Gives each test a fresh installation with one address in zone 2 (fidonet) and one in zone 21
// (fsxnet), so the domain a new node gets by default shows which address it was taken from.
class VelmorcfgNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.AddAka("2:5020/999@fidonet");
    inst_.AddAka("21:1/100@fsxnet");
    inst_.Write();
  }

  testing::Installation inst_;
};

// Walks one node file through its life: two adds, a change by address, a dump by RecordID, the
// list and a delete. Each step relies on the records the earlier ones left.
TEST_F(VelmorcfgNodeTest, AddSetDumpDel) {
  const std::string base = inst_.root();
  auto r = Velmorcfg({"node", "add", base, "Address=21:1/3", "SessionType=dir",
                      "DirDropPath=/x/", "LinkName=A hub"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  // RecordID=7 replaces the 2 that NodeAdd would assign after record 1, because the given fields
  // are applied over the defaults.
  r = Velmorcfg({"node", "add", base, "Address=2:5020/4.1", "RecordID=7",
                 "SessionType=FTP", "FtpServer=ftp.example"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  auto nodes = inst_.Nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Domain, "fsxnet");  // from the AKA of zone 21
  EXPECT_EQ(nodes[0].SessionType, 2);
  EXPECT_EQ(nodes[0].DirDropPath, "/x/");
  EXPECT_TRUE(nodes[0].Enabled);
  EXPECT_EQ(nodes[1].RecordID, 7);
  EXPECT_EQ(nodes[1].Domain, "fidonet");

  // Finds the record by its address, point included. The dump that follows finds the same record
  // by its RecordID, so both ways into FindNode are used.
  ASSERT_EQ(Velmorcfg({"node", "set", base, "2:5020/4.1", "Enabled=false",
                       "TotalRxKB=12"})
                .exit_code,
            0);
  r = Velmorcfg({"node", "dump", base, "7"});
  EXPECT_EQ(r.exit_code, 0);
  // The leading line break ties the match to the start of a line, and the joined text also pins
  // the order in which the two fields are printed.
  EXPECT_NE(r.out.find("\nEnabled=false\nAddress=2:5020/4.1\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nTotalRxKB=12\n"), std::string::npos);

  r = Velmorcfg({"node", "list", base});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("21:1/3@fsxnet"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("A hub"), std::string::npos) << r.out;

  ASSERT_EQ(Velmorcfg({"node", "del", base, "1"}).exit_code, 0);
  nodes = inst_.Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  // The record that is left keeps RecordID 7: deleting does not renumber.
  EXPECT_EQ(nodes[0].RecordID, 7);
}

// Every case must fail with its own message and leave the node file as it was, byte for byte. The
// two nodes set up first are what the duplicate cases collide with.
TEST_F(VelmorcfgNodeTest, BadInputChangesNothing) {
  inst_.AddNode(
      inst_.MakeDirNode("2:5020/1", inst_.root() + "d", inst_.root() + "p"));
  inst_.AddNode(inst_.MakeBinkPNode("2:5020/2", "hub.example"));
  const std::string base = inst_.root();
  const std::string before = ReadFile(inst_.NodeFile());
  const std::string dir = "SessionType=DIR";
  // `dir` makes a record complete without a server, so the fault named is the only one in it.
  // Leaving SessionType out means BinkP, which is why the bare 2:5020/3 is refused for its missing
  // BinkPServer. 2:5020/1@othernet counts as a duplicate because the comparison leaves the domain
  // out.
  const struct {
    std::vector<std::string> args;
    const char* error;  // what stderr says, in part
  } cases[] = {
      {{"add", base, "LinkName=no address"}, "needs Address="},
      {{"add", base, "Address=2:5020"}, "bad address"},
      {{"add", base, "Address=2:5020/3", dir, "Colour=red"}, "unknown field"},
      {{"add", base, "Address=2:5020/3", dir, "BinkPFrameSize=70000"},
       "out of range"},
      {{"add", base, "Address=2:5020/3", dir,
        "PollNote=" + std::string(31, 'n')},
       "too long"},
      {{"add", base, "Address=2:5020/3", dir, "RecordID=1"}, "is taken"},
      {{"add", base, "Address=2:5020/3", dir, "Enabled"}, "Field=value"},
      {{"add", base, "Address=2:5020/1", dir}, "configured already"},
      {{"add", base, "Address=2:5020/1@othernet", dir}, "configured already"},
      {{"add", base, "Address=2:5020/3"}, "needs BinkPServer"},
      {{"add", base, "Address=2:5020/3", "SessionType=FTP"}, "needs FtpServer"},
      {{"add", base, "Address=2:5020/3", "BinkPServer=hub:0"}, "out of range"},
      {{"add", base, "Address=2:5020/3", "BinkPServer=hub:65536"},
       "out of range"},
      {{"add", base, "Address=2:5020/3", "BinkPServer=hub:binkp"},
       "not a number"},
      {{"add", base, "Address=2:5020/3", "SessionType=FTP", "FtpServer=ftp:"},
       "not a number"},
      {{"set", base, "1", "SessionType=SMTP"}, "bad value"},
      {{"set", base, "1", "Address=2:5020/2"}, "configured already"},
      {{"set", base, "2", "BinkPServer="}, "needs BinkPServer"},
      {{"set", base, "9", "Enabled=false"}, "no node"},
      {{"del", base, "2:5020/9"}, "no node"},
      {{"dump", base, "9"}, "no node"},
      {{"list", inst_.root() + "nowhere"}, "cannot read"},
      {{"frob", base}, "unknown node command"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"node"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const auto r = Velmorcfg(args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(r.err, HasSubstr(c.error));
    // Compared after each case, not once at the end, so a failure points at the command that
    // wrote.
    EXPECT_EQ(ReadFile(inst_.NodeFile()), before);
  }
}

// Directories are stored as the directories they name, absolute and with
// their trailing "/", whatever the sysop typed; a missing one is named.
TEST_F(VelmorcfgNodeTest, DirectoriesAreStoredAbsoluteWithTheirSlash) {
  // One directory exists and the other, /srv/share/pickup, is expected not to, so a single run
  // shows both the silent case and the warning.
  ASSERT_TRUE(DirCreate(inst_.root() + "share/drop"));
  testing::ProcessOptions in_root;
  // The tool must start in the installation's root, because both BASE "." and the relative
  // "share/drop" are resolved against the working directory.
  in_root.cwd = inst_.root();
  auto r = RunProcess({VELMORCFG_BIN, "node", "add", ".", "address=2:5020/5",
                       "SESSIONTYPE=dir", "DirDropPath=share/drop",
                       "dirpickuppath=/srv/share/pickup", "FileBoxPath="},
                      in_root);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The exact match also proves that neither the existing directory nor the empty FileBoxPath
  // brings a warning.
  EXPECT_EQ(r.err,
            "velmorcfg: warning: DirPickupPath: directory "
            "/srv/share/pickup/ does not exist\n");
  RecEchoMailNode node = inst_.Node(1);
  EXPECT_EQ(node.DirDropPath, inst_.root() + "share/drop/");
  EXPECT_EQ(node.DirPickupPath, "/srv/share/pickup/");
  // An empty value has to stay empty and not turn into the working directory.
  EXPECT_EQ(node.FileBoxPath, "");

  // The node is looked up as 2:5020/5 before its address changes. The "@othernet" in the new
  // address has to change Domain along with it.
  r = Velmorcfg({"node", "set", inst_.root(), "2:5020/5",
                 "FileBoxPath=" + inst_.root() + "share/drop",
                 "Address=2:5020/6@othernet"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  node = inst_.Node(1);
  EXPECT_EQ(node.FileBoxPath, inst_.root() + "share/drop/");
  EXPECT_EQ(Addr2Str(node.Address, true), "2:5020/6");
  EXPECT_EQ(node.Domain, "othernet");
}

// Covers the address slots in one command: Aka2 is emptied, Aka3 is not primary because Aka1
// already is for zone 2 in fidonet, Aka4 is marked, and Aka5 becomes primary unmarked as the only
// one of its zone and domain.
TEST_F(VelmorcfgNodeTest, SetChangesVelmorDat) {
  const std::string base = inst_.root();
  testing::ProcessOptions in_root;
  in_root.cwd = base;
  auto r = RunProcess({VELMORCFG_BIN, "set", base, "logdir=logs2",
                       "SystemName=New name", "Aka2=", "aka3=2:5020/1000",
                       "Aka4=21:1/101@fsxnet primary", "Aka5=1:2/3@othernet"},
                      in_root);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "velmorcfg: warning: LogDir: directory " + base +
                       "logs2/ does not exist\n");
  r = Velmorcfg({"show", base});
  EXPECT_THAT(r.out, HasSubstr("LogDir=" + base + "logs2/\n"));
  EXPECT_THAT(r.out, HasSubstr("SystemName=New name\n"));
  // Matching the lines as one run shows that the emptied slot 2 is skipped while the later slots
  // keep their numbers.
  EXPECT_THAT(r.out, HasSubstr("Aka1=2:5020/999@fidonet primary\n"
                               "Aka3=2:5020/1000@fidonet\n"
                               "Aka4=21:1/101@fsxnet primary\n"
                               "Aka5=1:2/3@othernet primary\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Aka2=")));

  const std::string before = ReadFile(inst_.ConfigFile());
  // Slot 31 is one past the last, and "nothing" has no "=". The others are an unknown field, an
  // incomplete address, a word other than "primary" and two texts that are too long.
  for (const std::string& bad : std::vector<std::string>{
           "Colour=red", "Aka31=1:2/3", "Aka1=2:5020", "Aka1=1:2/3 main",
           "SystemName=" + std::string(31, 'x'),
           "DataDir=" + std::string(90, 'd'), "nothing"}) {
    SCOPED_TRACE(bad);
    r = Velmorcfg({"set", base, bad});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(ReadFile(inst_.ConfigFile()), before);
  }
}

// status tells per link what a sysop checks first: when it was polled,
// what went through, what waits now and whether a poll is on.
TEST_F(VelmorcfgNodeTest, StatusShowsEveryLink) {
  // The outbound names below are this node's net and node in hex: 5020 is 139c and 1234 is 04d2.
  RecEchoMailNode polled = inst_.MakeBinkPNode("2:5020/1234", "hub.example");
  polled.LastPolled = DateDT2Unix({2026, 12, 21, 14, 5, 9});
  polled.TotalRxFiles = 3;
  polled.TotalRxKB = 1200;
  polled.TotalTxFiles = 1;
  polled.TotalTxKB = 2;
  inst_.AddNode(polled);
  RecEchoMailNode idle = inst_.MakeDirNode("21:1/3@fsxnet", inst_.root() + "d",
                                           inst_.root() + "p");
  idle.Enabled = false;
  inst_.AddNode(idle);
  const std::string out = inst_.config().OutboundDir;
  WriteFile(inst_.root() + "files/a.zip", std::string(1000, 'a'));
  // The .flo file names the 1,000-byte a.zip, which counts with the 234-byte .out as 2 files of
  // 1,234 bytes. The .hut file is hold mail and is counted apart, and the empty .bsy file alone
  // makes the link busy.
  WriteFile(out + "139c04d2.flo", "^" + inst_.root() + "files/a.zip\n");
  WriteFile(out + "139c04d2.out", std::string(234, 'p'));
  WriteFile(out + "139c04d2.hut", std::string(5, 'h'));
  WriteFile(out + "139c04d2.bsy", "");

  const auto r = Velmorcfg({"status", inst_.root()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The full text is compared, so it also fixes the singular "1 file", the commas in numbers and
  // the order of the records.
  EXPECT_EQ(r.out,
            "2:5020/1234@fidonet BINKP enabled; last poll 2026-12-21 "
            "14:05:09; received 3 files, 1,200 KB; sent 1 file, 2 KB; queued "
            "2 files, 1,234 bytes; hold 1 file, 5 bytes; busy\n"
            "21:1/3@fsxnet DIR disabled; last poll never; received 0 files, "
            "0 KB; sent 0 files, 0 KB; queued 0 files, 0 bytes; hold 0 "
            "files, 0 bytes; not busy\n");
}

// --help explains just the coded fields, while `fields` lists them all, so the DirDropPath line is
// looked for only in the latter.
TEST(Velmorcfg, HelpTellsWhatCodedValuesMean) {
  const auto help = Velmorcfg({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  const auto fields = Velmorcfg({"fields"});
  EXPECT_EQ(fields.exit_code, 0);
  // The expected spacing comes from FieldLines: values start after 19 columns, and further values
  // of a field have blanks where the name would be.
  for (const char* line :
       {"  SessionType      BINKP  (0) BinkP over TCP\n",
        "  BinkPTLSMode     0  no TLS\n",
        "                   2  TLS required: no session without it\n"}) {
    EXPECT_THAT(help.out, HasSubstr(line));
    EXPECT_THAT(fields.out, HasSubstr(line));
  }
  EXPECT_THAT(fields.out, HasSubstr("  DirDropPath      a directory"));
}

TEST_F(VelmorcfgNodeTest, SetKeepsBytesItDoesNotKnow) {
  RecEchoMailNode node =
      inst_.MakeDirNode("2:5020/1", inst_.root() + "d", inst_.root() + "p");
  // Fills the whole record with a repeating 0 to 255 pattern, so a byte that gets cleared or moved
  // shows up, even one that belongs to no known field.
  for (std::size_t i = 0; i < 901; ++i) node.raw[i] = static_cast<uint8_t>(i);
  inst_.AddNode(node);
  // A partial record at the end is dropped by the rewrite.
  const std::string whole = ReadFile(inst_.NodeFile());
  WriteFile(inst_.NodeFile(), whole + "partial");

  ASSERT_EQ(
      Velmorcfg({"node", "set", inst_.root(), "1", "PollNote=hi"}).exit_code,
      0);
  const std::string after = ReadFile(inst_.NodeFile());
  // Exactly one record of 901 bytes must remain, without the seven bytes of "partial".
  ASSERT_EQ(after.size(), 901u);
  for (std::size_t i = 0; i < 901; ++i) {
    // PollNote takes 31 bytes, a length byte and up to 30 characters, so offsets 815 to 845 may
    // change and no others.
    if (i >= 815 && i < 846) continue;  // PollNote
    ASSERT_EQ(after[i], whole[i]) << "offset " << i;
  }
  // The text is stored with its length first: 2, then "hi".
  EXPECT_EQ(after.substr(815, 3), "\x02hi");
}

}  // namespace
}  // namespace wavecall
