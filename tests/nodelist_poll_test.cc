// Polling an address that is not configured: the look-up in the nodelist
// and what the poll command prints for each outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/file.h"
#include "testing/temp_dir.h"
#include "tests/binkp_binkd.h"
#include "tests/e2e.h"

namespace wavecall {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Installation;
using testing::ReadFile;
using testing::WriteFile;

using e2e::CommandOutput;

std::string LookingUp(const std::string& address) {
  return "Looking up address \"" + address + "\" in nodelist";
}

class NodelistPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.AddAka("2:5020/999@fidonet");
    inst_.Write();
    // A node file that must come out of every run unchanged.
    RecEchoMailNode other = inst_.MakeBinkPNode("2:5020/1", "127.0.0.1:1");
    other.Enabled = false;
    inst_.AddNode(other);
    WriteFile(inst_.config().DataDir + "nodelist.txt",
              ";A Test list\r\n"
              ",9,Before_Any_Zone,Nowhere,Early_Sysop,-Unpublished-,300,CM\r\n"
              "Zone,2,Europe,Amsterdam_NL,Zoe_Zoner,31-20-555-0000,300,CM\r\n"
              "Host,5020,Moscow_Net,Moscow,Host_Sysop,7-495-555-0000,300,CM\r\n"
              ",1,Disabled_Link,Moscow,Ivan_Sysop,-Unpublished-,300,CM,INA:127."
              "0.0.1,IBN:1\r\n"
              ",2,Twice_Listed,Moscow,Olga_Sysop,-Unpublished-,300,CM\r\n"
              ",2,Twice_Listed,Moscow,Olga_Sysop,-Unpublished-,300,CM\r\n"
              "\x1a");
    node_file_ = ReadFile(inst_.NodeFile());
  }

  void TearDown() override {
    EXPECT_EQ(ReadFile(inst_.NodeFile()), node_file_);
  }

  std::vector<std::string> Poll(const std::string& address) {
    const auto r = e2e::RunWavecall(inst_, {address});
    EXPECT_EQ(r.exit_code, 0);
    return CommandOutput(r.out);
  }

  Installation inst_;
  std::string node_file_;
};

TEST_F(NodelistPollTest, OutcomesWithoutAPoll) {
  const struct {
    const char* address;
    std::vector<std::string> lines;  // after the look-up line
  } cases[] = {
      {"2:5020/2", {"Address returned multiple entries in nodelist", ""}},
      {"2:5020/*", {"Address returned multiple entries in nodelist", ""}},
      {"0:0/9",
       {"Polling BINKP via Nodelist lookup...",
        "Unable to find configured address to poll 0:0/9"}},
      {"2:5020/3", {"Invalid command line or address"}},
      // A word that is no address does not poll a system whose names hold it.
      {"IVAN", {"Invalid command line or address"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::vector<std::string> want = {LookingUp(c.address)};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(Poll(c.address), want);
  }
  // A missing nodelist finds nothing.
  ASSERT_TRUE(FileErase(inst_.config().DataDir + "nodelist.txt"));
  EXPECT_THAT(Poll("2:5020/2"), ElementsAre(LookingUp("2:5020/2"),
                                            "Invalid command line or address"));
}

TEST_F(NodelistPollTest, DisabledLinkIsPolledThroughTheNodelist) {
  const std::vector<std::string> lines = Poll("2:5020/1");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], LookingUp("2:5020/1"));
  EXPECT_EQ(lines[1], "Polling BINKP via Nodelist lookup...");
  EXPECT_THAT(
      lines,
      ::testing::Not(::testing::Contains("Invalid command line or address")));
}

// An address found only in the nodelist is polled by BinkP at the host
// and port of its flags, from the outbound the tosser fills for its
// network: the primary outbound, or the domain's one when the own address
// of that zone is not primary.
TEST(NodelistBinkdTest, PolledAtTheListedHostFromTheNetworksOutbound) {
  if (!e2e::HaveBinkd()) GTEST_SKIP() << "binkd is not installed";
  for (const bool primary : {true, false}) {
    SCOPED_TRACE(primary ? "primary" : "not primary");
    Installation inst;
    inst.AddAka("2:5020/999@fidonet");
    inst.config().AkaPrimary[0] = primary;
    inst.Write();
    e2e::BinkdHub hub(inst.root() + "hub/", "2:5020/1234", "2:5020/999", "");
    ASSERT_TRUE(hub.Start()) << hub.Log();
    // Configured but disabled, with a server nobody answers at: ignored.
    RecEchoMailNode off = inst.MakeBinkPNode("2:5020/1234", "127.0.0.1:1");
    off.Enabled = false;
    inst.AddNode(off);
    const std::string node_file = ReadFile(inst.NodeFile());
    WriteFile(inst.config().DataDir + "nodelist.txt",
              "Zone,2,Europe,Amsterdam_NL,Zoe_Zoner,-Unpublished-,300,CM\r\n"
              "Host,5020,Moscow_Net,Moscow,Host_Sysop,-Unpublished-,300,CM\r\n"
              ",1234,Hub_BBS,Moscow,Hub_Sysop,-Unpublished-,300,CM,"
              "INA:127.0.0.1,IBN:" +
                  std::to_string(hub.port()) + "\r\n\x1a");
    const std::string outbound =
        primary ? inst.config().OutboundDir
                : DirLast(inst.config().OutboundDir) + "fidonet.002/";
    WriteFile(outbound + "139c04d2.out", "our packet");
    WriteFile(hub.outbound() + hub.CallerFlow() + ".out",
              std::string(100, 'p'));  // binkd sends no packet under 60 bytes

    const auto r = e2e::RunWavecall(inst, {"2:5020/1234"});
    EXPECT_EQ(r.exit_code, 0);
    const std::string diagnose =
        r.out + r.err + "\n--- binkd ---\n" + hub.Log();
    EXPECT_THAT(r.out, HasSubstr(LookingUp("2:5020/1234") +
                                 "\nPolling BINKP via Nodelist lookup...\n"))
        << diagnose;
    // The pseudo-node's address family, and the listed host and port.
    EXPECT_THAT(r.out,
                HasSubstr("Polling BINKP node 2:5020/1234 () by IPV6+IPV4\n"
                          "Connecting to 127.0.0.1:" +
                          std::to_string(hub.port()) + "\n"))
        << diagnose;
    EXPECT_THAT(r.out, HasSubstr("Session ended (1 sent, 1 rcvd, 0 skip)"))
        << diagnose;

    const auto at_hub = e2e::FilesIn(hub.unsecure_inbound());
    ASSERT_EQ(at_hub.size(), 1u) << diagnose;
    EXPECT_EQ(ReadFile(hub.unsecure_inbound() + at_hub[0]), "our packet");
    EXPECT_EQ(e2e::FilesIn(outbound), std::vector<std::string>{});
    EXPECT_EQ(e2e::FilesIn(inst.config().UnsecureInboundDir).size(), 1u);
    // No record is written for the looked-up node.
    EXPECT_EQ(ReadFile(inst.NodeFile()), node_file);
  }
}

}  // namespace
}  // namespace wavecall
