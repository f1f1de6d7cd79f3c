// Polls of several links at once (-j), end to end by the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "tests/e2e.h"

namespace wavecall {
namespace {

using e2e::CommandOutput;
using e2e::LogMessages;
using e2e::RunWavecall;
using ::testing::ElementsAre;
using testing::Exists;
using ::testing::HasSubstr;
using testing::Installation;
using ::testing::StartsWith;
using testing::WriteFile;

// The console lines of each link's block: from "---" up to the next one,
// the last up to the empty line before the count.
std::vector<std::vector<std::string>> Blocks(
    const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> blocks;
  for (const std::string& line : lines) {
    if (line.empty() && !blocks.empty()) break;
    if (line == "---") blocks.emplace_back();
    if (!blocks.empty()) blocks.back().push_back(line);
  }
  return blocks;
}

// Three shared-directory links with mail and two BinkP links whose hub
// never answers, four at a time: the instance lock stays held for the
// whole run, the BinkP links fail without stopping the others, each link's
// lines come out together on the console and in the log, and the count
// covers every link polled.
TEST(ParallelPollTest, LinksPolledAtOnceKeepTheLockAndReportInBlocks) {
  Installation inst;
  inst.AddAka("2:5020/999@fidonet");
  inst.Write();
  uint16_t port = 0;
  const int silent = testing::ListenOn("127.0.0.1", &port, 8);
  ASSERT_GE(silent, 0);
  const std::string out = inst.config().OutboundDir;
  for (int n = 1; n <= 5; ++n) {
    const std::string address = "2:5020/" + std::to_string(n);
    RecEchoMailNode node;
    if (n <= 3) {
      const std::string link = inst.root() + "link" + std::to_string(n) + "/";
      node = inst.MakeDirNode(address, link + "drop/", link + "pickup/");
      WriteFile(out + "139c000" + std::to_string(n) + ".out", "packet");
    } else {
      node = inst.MakeBinkPNode(address, "127.0.0.1:" + std::to_string(port));
      node.BinkPTimeOutSecs = 1;
    }
    inst.AddNode(node);
  }

  auto run = std::async(std::launch::async, [&] {
    return RunWavecall(inst, {"-j", "4", "FORCED"});
  });
  // The BinkP links wait a second for their hub: meanwhile the lock holds.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto second = RunWavecall(inst, {"LIST"});
  const auto r = run.get();
  close(silent);

  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.out, StartsWith("WAVECALL is already running.\n"));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(Exists(inst.config().SemaphoreDir + "wavecall.bsy"));
  const std::vector<std::string> lines = CommandOutput(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines.front(), "Polling ALL nodes...");
  EXPECT_EQ(lines.back(), "Polled 3 nodes");

  const auto blocks = Blocks(lines);
  ASSERT_EQ(blocks.size(), 5u) << r.out;
  std::vector<std::string> scanned;
  for (const auto& block : blocks) {
    ASSERT_GE(block.size(), 3u) << r.out;
    const std::string address = block[1].substr(sizeof "Scanning " - 1);
    scanned.push_back(address);
    const bool dir = address <= "2:5020/3";
    EXPECT_THAT(block[2], HasSubstr((dir ? "Queued 1 files (6 bytes) to "
                                         : "Queued 0 files (0 bytes) to ") +
                                    address))
        << r.out;
    for (const std::string& line : block) {
      if (line.starts_with("Move ")) {
        EXPECT_TRUE(dir) << line;
        EXPECT_THAT(line, HasSubstr("link" + address.substr(7) + "/"));
      }
    }
  }
  std::sort(scanned.begin(), scanned.end());
  EXPECT_THAT(scanned, ElementsAre("2:5020/1", "2:5020/2", "2:5020/3",
                                   "2:5020/4", "2:5020/5"));
  // The log holds the same lines in the same order, the status lines of
  // the console.
  std::vector<std::string> logged = LogMessages(inst);
  ASSERT_FALSE(logged.empty());
  logged.erase(logged.begin());  // the version line
  std::vector<std::string> status_lines;
  for (const auto& block : blocks)
    status_lines.insert(status_lines.end(), block.begin(), block.end());
  status_lines.push_back("Polled 3 nodes");
  EXPECT_EQ(logged, status_lines);

  for (const RecEchoMailNode& node : inst.Nodes())
    EXPECT_EQ(node.LastPolled != 0, node.Address.Node <= 3)
        << node.Address.Node;
}

// A number of jobs that is not a whole number from 1 up is refused.
TEST(ParallelPollTest, BadJobCountsAreRefused) {
  Installation inst;
  inst.AddAka("2:5020/999@fidonet");
  inst.Write();
  inst.WriteNodes({});
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-j", "0", "SEND"},
                                             {"--jobs=x", "SEND"},
                                             {"-j"},
                                             {"-j2x", "SEND"}}) {
    SCOPED_TRACE(args[0]);
    const auto r = RunWavecall(inst, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.out, HasSubstr("Invalid number of jobs"));
  }
  for (const char* jobs : {"-j3", "--jobs=3"}) {
    const auto r = RunWavecall(inst, {jobs, "SEND"});
    EXPECT_EQ(r.exit_code, 0) << jobs;
    EXPECT_THAT(r.out, HasSubstr("Polled 0 nodes")) << jobs;
  }
}

}  // namespace
}  // namespace wavecall
