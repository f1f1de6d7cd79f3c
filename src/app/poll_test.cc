#include "app/poll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>

#include "app/status.h"
#include "config/node_format.h"
#include "support/date_time.h"
#include "testing/fake_wall_clock.h"
#include "testing/installation.h"
#include "testing/scripted_binkp_peer.h"
#include "testing/status_recorder.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

// Writes `name` as the LinkName of record `index` in place, as a sysop's
// tool editing one record would.
void EditLinkName(const std::string& file, int index, const std::string& name) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << file;
  std::string field(1, static_cast<char>(name.size()));
  field += name;
  f.seekp(static_cast<std::streamoff>(index) * node_format::kEchoNodeSize + 4);
  f.write(field.data(), static_cast<std::streamsize>(field.size()));
  ASSERT_TRUE(f.good());
}

// A record another program changes while the scan is polling is not put
// back as the scan read it: the poll writes only its own fields of its own
// record. LastPolled is the time the command started, not the end of the
// node's session.
TEST(PollAllTest, EditsMadeDuringTheScanSurviveAndLastPolledIsTheStart) {
  testing::Installation inst;
  inst.AddAka("2:5020/999@fidonet");
  inst.Write();
  inst.Load();
  // A link whose session goes to the network, where its lines come out
  // at once (they come out together otherwise).
  testing::ScriptedBinkPPeer peer("127.0.0.1", [](testing::PeerLink& link) {
    if (link.Greet({.address = "2:5020/1@fidonet"})) link.Transfer();
  });
  const RecEchoMailNode polled =
      inst.AddNode(inst.MakeBinkPNode("2:5020/1", peer.server()));
  RecEchoMailNode idle = inst.MakeDirNode("2:5020/2", inst.root() + "drop/",
                                          inst.root() + "pickup/");
  idle.Enabled = false;
  idle = inst.AddNode(idle);

  testing::FakeWallClock clock(std::time(nullptr));
  bool edited = false;
  const testing::StatusRecorder status([&](const std::string& line) {
    if (line.rfind("Polling BINKP node 2:5020/1 ", 0) != 0) return;
    EditLinkName(inst.NodeFile(), 0, "Renamed during poll");
    EditLinkName(inst.NodeFile(), 1, "Renamed neighbour");
    edited = true;
    // The session ends well after the command started.
    clock.Advance(std::chrono::minutes(5));
  });
  const int32_t start = CurDateUnix();
  PollAll(/*SendOnly=*/false, "");
  peer.Wait();

  ASSERT_TRUE(edited);
  const RecEchoMailNode after = inst.Node(polled.RecordID);
  EXPECT_EQ(after.LinkName, "Renamed during poll");
  EXPECT_EQ(after.LastPolled, start);
  EXPECT_EQ(inst.Node(idle.RecordID).LinkName, "Renamed neighbour");
}

// A shared-directory session goes to no network: none of its lines, its
// scan's included, is written out before the lines held are due.
TEST(PollAllTest, SharedDirectorySessionLinesStayHeld) {
  testing::Installation inst;
  inst.AddAka("2:5020/999@fidonet");
  inst.Write();
  inst.Load();
  inst.AddNode(inst.MakeDirNode("2:5020/1", inst.root() + "drop/",
                                inst.root() + "pickup/"));
  testing::WriteFile(inst.config().OutboundDir + "139c0001.out", "packet");

  const testing::StatusRecorder status;
  {
    const StatusLinesHeld held;
    PollAll(/*SendOnly=*/false, "");
    EXPECT_EQ(status.Text(), "");
  }
  EXPECT_NE(status.Text().find("Queued 1 files (6 bytes) to 2:5020/1\n"
                               "Polling DIRECTORY node 2:5020/1\nMove "),
            std::string::npos)
      << status.Text();
}

}  // namespace
}  // namespace wavecall
