#include "app/parallel_poll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/status.h"
#include "config/ftn_outbound.h"
#include "support/interrupt.h"
#include "support/str.h"
#include "testing/installation.h"
#include "testing/status_recorder.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Pair;

class ParallelPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.AddAka("2:5020/999@fidonet");
    inst_.Write();
    inst_.Load();
  }

  // Targets for the nodes 2:5020/N of `numbers`, numbered in that order.
  std::vector<PollTarget> Targets(const std::vector<int>& numbers) {
    std::vector<PollTarget> targets;
    for (const int n : numbers) {
      const auto node = inst_.MakeNode("2:5020/" + std::to_string(n), 2);
      targets.push_back({node, static_cast<int32_t>(targets.size())});
    }
    return targets;
  }

  // The log's lines without their time stamps.
  static std::vector<std::string> LogTexts() {
    std::vector<std::string> texts;
    for (const std::string& line : SplitLines(testing::StatusRecorder::Log()))
      texts.push_back(line.substr(16));
    return texts;
  }

  testing::Installation inst_;
};

std::string Address(const RecEchoMailNode& node) {
  return Addr2Str(node.Address, /*WithPoint=*/true);
}

void Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Four links at once, each writing its lines with pauses between them: each
// link's lines come out together, console and log alike, in the order the
// links finish.
TEST_F(ParallelPollTest, EachLinksLinesComeOutAsOneBlockInTheOrderTheyFinish) {
  const testing::StatusRecorder status;
  std::vector<std::string> finished;
  PollInParallel(
      Targets({1, 2, 3, 4}), 4,
      [](RecEchoMailNode& node) {
        const int n = node.Address.Node;
        for (int line = 1; line <= 3; ++line) {
          StatusLine(Address(node) + " line " + std::to_string(line));
          ConsoleLine(Address(node) + " console only");
          Sleep(n == 1 ? 80 : 20 * n - 25);  // 2:5020/1 finishes last
        }
        return true;
      },
      [&](const PollTarget& target, bool polled) {
        EXPECT_TRUE(polled);
        finished.push_back(Address(target.node));
      });

  ASSERT_THAT(finished,
              ElementsAre("2:5020/2", "2:5020/3", "2:5020/4", "2:5020/1"));
  std::vector<std::string> console;
  std::vector<std::string> log;
  for (const std::string& a : finished) {
    for (int line = 1; line <= 3; ++line) {
      console.push_back(a + " line " + std::to_string(line));
      console.push_back(a + " console only");
      log.push_back(a + " line " + std::to_string(line));
    }
  }
  EXPECT_THAT(status.lines(), ElementsAreArray(console));
  EXPECT_THAT(LogTexts(), ElementsAreArray(log));
}

// What each poll reports comes back: polled or not, the totals it added; a
// link whose poll dies is reported and not counted, and the others go on.
TEST_F(ParallelPollTest, OutcomesAndTotalsComeBackAndADeadPollIsReported) {
  const testing::StatusRecorder status;
  std::vector<std::pair<std::string, bool>> outcomes;
  PollInParallel(
      Targets({1, 2, 3, 4}), 2,
      [](RecEchoMailNode& node) {
        if (node.Address.Node == 3) std::abort();
        node.TotalRxFiles += 7 * node.Address.Node;
        return node.Address.Node != 2;
      },
      [&](const PollTarget& target, bool polled) {
        outcomes.emplace_back(Address(target.node), polled);
        if (target.node.Address.Node != 3) {
          EXPECT_EQ(target.node.TotalRxFiles, 7u * target.node.Address.Node);
        }
      });

  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_THAT(outcomes,
              ElementsAre(Pair("2:5020/1", true), Pair("2:5020/2", false),
                          Pair("2:5020/3", false), Pair("2:5020/4", true)));
  EXPECT_THAT(status.lines(),
              ElementsAre("The poll of 2:5020/3 ended without a report"));
}

// No more links run at once than asked for, and a node listed twice is
// never polled twice at once (the second would find it busy).
TEST_F(ParallelPollTest, AtMostJobsAtOnceAndOneNodeNeverTwiceAtOnce) {
  const testing::TempDir running;
  int finished = 0;
  PollInParallel(
      Targets({1, 2, 5, 3, 5, 4, 6, 5}), 3,
      [&running](RecEchoMailNode& node) {
        const std::string me = running.path() + Address(node).substr(7) + "-" +
                               std::to_string(getpid());
        testing::WriteFile(me, "");
        int at_once = 0;
        int same_node = 0;
        for (const auto& e :
             std::filesystem::directory_iterator(running.path())) {
          ++at_once;
          same_node += e.path().filename().string().starts_with(
              Address(node).substr(7) + "-");
        }
        node.TotalTxFiles = static_cast<uint32_t>(at_once);
        node.TotalTxKB = static_cast<uint32_t>(same_node);
        Sleep(30);
        std::filesystem::remove(me);
        return true;
      },
      [&](const PollTarget& target, bool polled) {
        EXPECT_TRUE(polled);
        EXPECT_LE(target.node.TotalTxFiles, 3u) << Address(target.node);
        EXPECT_EQ(target.node.TotalTxKB, 1u) << Address(target.node);
        ++finished;
      });
  EXPECT_EQ(finished, 8);
}

// Links polled at once name their packets from one count: no two packets
// of the run get the same name, however close together they are queued.
TEST_F(ParallelPollTest, PacketNamesNeverRepeatAcrossLinksPolledAtOnce) {
  const testing::TempDir names;
  PollInParallel(
      Targets({1, 2, 3, 4, 5, 6}), 6,
      [&names](RecEchoMailNode& node) {
        std::string mine;
        for (int i = 0; i < 50; ++i) mine += GetFTNPktName() + "\n";
        testing::WriteFile(names.path() + Address(node).substr(7), mine);
        return true;
      },
      [](const PollTarget&, bool) {});
  std::set<std::string> all;
  for (int n = 1; n <= 6; ++n) {
    for (const std::string& name :
         SplitLines(testing::ReadFile(names.path() + std::to_string(n))))
      EXPECT_TRUE(all.insert(name).second) << name << " twice";
  }
  EXPECT_EQ(all.size(), 300u);
}

// An interrupted run starts no further link and passes the signal on to
// the running ones, which wind down and report.
TEST_F(ParallelPollTest, AnInterruptStopsTheRunningPollsAndStartsNoMore) {
  InstallInterruptHandlers();
  const testing::StatusRecorder status;
  std::vector<std::pair<std::string, bool>> outcomes;
  std::thread interrupter([] {
    Sleep(100);
    NoteInterrupt(SIGTERM);
  });
  const auto start = std::chrono::steady_clock::now();
  PollInParallel(
      Targets({1, 2, 3, 4}), 2,
      [](RecEchoMailNode& node) {
        pollfd wake{InterruptFd(), POLLIN, 0};
        poll(&wake, 1, 10000);
        StatusLine(Address(node) + (Interrupted() ? " stopped" : " ran out"));
        return !Interrupted();
      },
      [&](const PollTarget& target, bool polled) {
        outcomes.emplace_back(Address(target.node), polled);
      });
  const auto took = std::chrono::steady_clock::now() - start;
  interrupter.join();
  ClearInterrupt();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    std::signal(signal, SIG_DFL);

  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_THAT(outcomes,
              ElementsAre(Pair("2:5020/1", false), Pair("2:5020/2", false)));
  std::vector<std::string> lines = status.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(lines, ElementsAre("2:5020/1 stopped", "2:5020/2 stopped"));
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace wavecall
