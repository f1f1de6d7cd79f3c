// The installation tool: init, show and node editing, run as a sysop would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/base_config.h"
#include "config/echo_node.h"
#include "support/file.h"
#include "testing/installation.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::ReadFile;
using testing::RunProcess;
using testing::TempDir;

testing::ProcessResult Velmorcfg(std::vector<std::string> args) {
  args.insert(args.begin(), VELMORCFG_BIN);
  return RunProcess(args);
}

TEST(Velmorcfg, InitWritesAnInstallationWavecallCanRead) {
  TempDir dir;
  const std::string base = dir.path() + "bbs/";
  const auto r = Velmorcfg({"init", base, "--aka", "2:5020/999", "--aka",
                            "21:1/100@fsxnet", "--aka", "2:5020/1000",
                            "--system", "Test BBS", "--sysop", "Joe Sysop"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* sub :
       {"", "data/", "logs/", "sema/", "inbound/", "unsecure/", "outbound/"}) {
    EXPECT_TRUE(DirExists(base + sub)) << sub;
  }
  EXPECT_TRUE(FileExist(base + "data/echonode.dat"));

  RecConfig cfg;
  cfg.BaseDir = base;
  ASSERT_EQ(GetBaseConfiguration(false, cfg, true), 0);
  EXPECT_EQ(cfg.InboundDir, base + "inbound/");
  EXPECT_EQ(cfg.SystemName, "Test BBS");
  EXPECT_EQ(cfg.OperatorName, "Joe Sysop");
  EXPECT_EQ(cfg.Aka[0], (RecEchoMailAddr{2, 5020, 999, 0}));
  EXPECT_EQ(cfg.AkaDomain[0], "fidonet");
  EXPECT_TRUE(cfg.AkaPrimary[0]);
  EXPECT_TRUE(cfg.AkaPrimary[1]);
  EXPECT_FALSE(cfg.AkaPrimary[2]);

  const auto show = Velmorcfg({"show", base + "velmor.dat"});
  EXPECT_EQ(show.exit_code, 0);
  EXPECT_NE(show.out.find("Aka1=2:5020/999@fidonet primary\n"),
            std::string::npos)
      << show.out;

  // Not over an existing one without --force.
  EXPECT_NE(Velmorcfg({"init", base}).exit_code, 0);
  EXPECT_EQ(Velmorcfg({"init", base, "--force"}).exit_code, 0);
}

TEST(Velmorcfg, InitRejectsBadOptions) {
  TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"--aka", "2:5020"},
      {"--aka", "2:5020/1@waytoolongdomain"},
      {"--system", std::string(31, 's')},
      {"--colour", "red"},
      {"--aka"},
  };
  for (const auto& opts : cases) {
    SCOPED_TRACE(opts[0]);
    std::vector<std::string> args = {"init", dir.path() + "bbs"};
    args.insert(args.end(), opts.begin(), opts.end());
    const auto r = Velmorcfg(args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err, "");
    EXPECT_FALSE(FileExist(dir.path() + "bbs/velmor.dat"));
  }
}

class VelmorcfgNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.AddAka("2:5020/999@fidonet");
    inst_.AddAka("21:1/100@fsxnet");
    inst_.Write();
  }

  testing::Installation inst_;
};

TEST_F(VelmorcfgNodeTest, AddSetDumpDel) {
  const std::string base = inst_.root();
  auto r = Velmorcfg({"node", "add", base, "Address=21:1/3", "SessionType=dir",
                      "DirDropPath=/x/", "LinkName=A hub"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");
  r = Velmorcfg({"node", "add", base, "Address=2:5020/4.1", "RecordID=7"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  auto nodes = inst_.Nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].Domain, "fsxnet");  // from the AKA of zone 21
  EXPECT_EQ(nodes[0].SessionType, 2);
  EXPECT_TRUE(nodes[0].Enabled);
  EXPECT_EQ(nodes[1].RecordID, 7);
  EXPECT_EQ(nodes[1].Domain, "fidonet");

  ASSERT_EQ(Velmorcfg({"node", "set", base, "2:5020/4.1", "Enabled=false",
                       "TotalRxKB=12"})
                .exit_code,
            0);
  r = Velmorcfg({"node", "dump", base, "7"});
  EXPECT_EQ(r.exit_code, 0);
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
  EXPECT_EQ(nodes[0].RecordID, 7);
}

TEST_F(VelmorcfgNodeTest, BadInputChangesNothing) {
  inst_.AddNode(
      inst_.MakeDirNode("2:5020/1", inst_.root() + "d", inst_.root() + "p"));
  const std::string base = inst_.root();
  const std::string before = ReadFile(inst_.NodeFile());
  const std::vector<std::vector<std::string>> cases = {
      {"add", base, "LinkName=no address"},
      {"add", base, "Address=2:5020"},
      {"add", base, "Address=2:5020/2", "Colour=red"},
      {"add", base, "Address=2:5020/2", "BinkPFrameSize=70000"},
      {"add", base, "Address=2:5020/2", "PollNote=" + std::string(31, 'n')},
      {"add", base, "Address=2:5020/2", "RecordID=1"},
      {"add", base, "Address=2:5020/2", "Enabled"},
      {"set", base, "1", "SessionType=SMTP"},
      {"set", base, "9", "Enabled=false"},
      {"del", base, "2:5020/9"},
      {"dump", base, "9"},
      {"list", inst_.root() + "nowhere"},
      {"frob", base},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"node"};
    args.insert(args.end(), c.begin(), c.end());
    SCOPED_TRACE(c[0] + " " + c.back());
    const auto r = Velmorcfg(args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err, "");
    EXPECT_EQ(ReadFile(inst_.NodeFile()), before);
  }
}

TEST_F(VelmorcfgNodeTest, SetKeepsBytesItDoesNotKnow) {
  RecEchoMailNode node =
      inst_.MakeDirNode("2:5020/1", inst_.root() + "d", inst_.root() + "p");
  for (std::size_t i = 0; i < 901; ++i) node.raw[i] = static_cast<uint8_t>(i);
  inst_.AddNode(node);
  // A partial record at the end is dropped by the rewrite.
  const std::string whole = ReadFile(inst_.NodeFile());
  testing::WriteFile(inst_.NodeFile(), whole + "partial");

  ASSERT_EQ(
      Velmorcfg({"node", "set", inst_.root(), "1", "PollNote=hi"}).exit_code,
      0);
  const std::string after = ReadFile(inst_.NodeFile());
  ASSERT_EQ(after.size(), 901u);
  for (std::size_t i = 0; i < 901; ++i) {
    if (i >= 815 && i < 846) continue;  // PollNote
    ASSERT_EQ(after[i], whole[i]) << "offset " << i;
  }
  EXPECT_EQ(after.substr(815, 3), "\x02hi");
}

}  // namespace
}  // namespace wavecall
