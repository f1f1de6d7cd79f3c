#include "outbound/busy_flag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "outbound/busy_flag_internal.h"
#include "testing/fake_wall_clock.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using busy_flag_internal::Takeover;
using busy_flag_internal::TakeStaleFlag;
using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::string kFlagContent("\0\n", 2);

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Gives `path` a modification time `age` seconds in the past.
void Age(const std::string& path, int age) {
  testing::SetFileTime(path, std::time(nullptr) - age);
}

// The names in `dir`, to see that no side file is left behind.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class BusyFlagTest : public ::testing::Test {
 protected:
  std::string Base() const { return dir_.path() + "0001000a"; }
  std::string Flag() const { return Base() + ".bsy"; }

  TempDir dir_;
};

TEST(BusyFlagStaleTest, StaleOnlyAfter7200Seconds) {
  const time_t now = 1'000'000'000;
  const struct {
    int age;
    bool stale;
  } cases[] = {{0, false},   {600, false},  {7199, false}, {7200, false},
               {7201, true}, {86400, true}, {-60, false}};  // a flag from the
                                                            // future is fresh
  for (const auto& c : cases) {
    EXPECT_EQ(BusyFlagStale(now - c.age, now), c.stale) << "age " << c.age;
  }
}

TEST_F(BusyFlagTest, TakesAMissingFlag) {
  EXPECT_TRUE(CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/false));
  EXPECT_EQ(ReadFile(Flag()), kFlagContent);
  // Held now: a second take is refused.
  EXPECT_FALSE(CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/false));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"0001000a.bsy"});
}

TEST_F(BusyFlagTest, FreshFlagIsBusyAndUntouched) {
  WriteFile(Flag(), "held by another mailer");
  Age(Flag(), 600);
  const struct stat before = StatOf(Flag());

  EXPECT_FALSE(CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/false));

  const struct stat after = StatOf(Flag());
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtime, before.st_mtime);
  EXPECT_EQ(ReadFile(Flag()), "held by another mailer");
}

TEST_F(BusyFlagTest, StaleFlagIsReplaced) {
  WriteFile(Flag(), "left by a crash");
  Age(Flag(), 7201);

  EXPECT_TRUE(CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/false));

  EXPECT_EQ(ReadFile(Flag()), kFlagContent);
  EXPECT_FALSE(BusyFlagStale(StatOf(Flag()).st_mtime, std::time(nullptr)));
  EXPECT_FALSE(CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/false));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"0001000a.bsy"});
}

TEST_F(BusyFlagTest, AgesAreCountedByTheWallClock) {
  ASSERT_TRUE(CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/false));
  const std::time_t made = StatOf(Flag()).st_mtime;
  testing::FakeWallClock clock(made + kBusyFlagStaleSecs);
  EXPECT_FALSE(CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/false));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/false));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"0001000a.bsy"});
}

TEST_F(BusyFlagTest, CheckOnlyNeverChangesAnything) {
  EXPECT_TRUE(CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/true));
  EXPECT_FALSE(Exists(Flag()));

  for (const int age : {600, 7201}) {
    SCOPED_TRACE(age);
    WriteFile(Flag(), "x");
    Age(Flag(), age);
    const struct stat before = StatOf(Flag());
    EXPECT_FALSE(
        CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/true));
    EXPECT_EQ(StatOf(Flag()).st_mtime, before.st_mtime);
    EXPECT_EQ(ReadFile(Flag()), "x");
  }
}

TEST_F(BusyFlagTest, StaleDirectoryInPlaceOfTheFlagStaysBusy) {
  ASSERT_EQ(mkdir(Flag().c_str(), 0755), 0);
  Age(Flag(), 7201);
  EXPECT_FALSE(CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/false));
  EXPECT_TRUE(std::filesystem::is_directory(Flag()));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"0001000a.bsy"});
}

TEST_F(BusyFlagTest, UnwritableFlagDoesNotStopTheCaller) {
  const std::string base = dir_.path() + "no/such/dir/0001000a";
  EXPECT_TRUE(CreateBusyRights(kOwnerKindPoller, base, /*CheckOnly=*/false));
  EXPECT_FALSE(Exists(base + ".bsy"));
}

// Both ways of taking over a stale flag, including the file systems that
// cannot swap two names in one step.
class StaleTakeoverTest : public BusyFlagTest,
                          public ::testing::WithParamInterface<Takeover> {};

TEST_P(StaleTakeoverTest, ReplacesTheStaleFlag) {
  WriteFile(Flag(), "old");
  Age(Flag(), 8000);
  const struct stat seen = StatOf(Flag());

  EXPECT_TRUE(TakeStaleFlag(Flag(), seen, std::time(nullptr), GetParam()));

  EXPECT_EQ(ReadFile(Flag()), kFlagContent);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"0001000a.bsy"});
}

TEST_P(StaleTakeoverTest, LeavesAFlagTakenMeanwhileAlone) {
  WriteFile(Flag(), "old");
  Age(Flag(), 8000);
  const struct stat seen = StatOf(Flag());
  // Another poller replaces the stale flag between our look and our take.
  ASSERT_EQ(unlink(Flag().c_str()), 0);
  WriteFile(Flag(), "new holder");
  const struct stat fresh = StatOf(Flag());

  EXPECT_FALSE(TakeStaleFlag(Flag(), seen, std::time(nullptr), GetParam()));

  EXPECT_EQ(StatOf(Flag()).st_ino, fresh.st_ino);
  EXPECT_EQ(ReadFile(Flag()), "new holder");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"0001000a.bsy"});
}

TEST_P(StaleTakeoverTest, TakesAFlagRemovedMeanwhile) {
  WriteFile(Flag(), "old");
  Age(Flag(), 8000);
  const struct stat seen = StatOf(Flag());
  ASSERT_EQ(unlink(Flag().c_str()), 0);

  EXPECT_TRUE(TakeStaleFlag(Flag(), seen, std::time(nullptr), GetParam()));
  EXPECT_EQ(ReadFile(Flag()), kFlagContent);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"0001000a.bsy"});
}

INSTANTIATE_TEST_SUITE_P(Takeovers, StaleTakeoverTest,
                         ::testing::Values(Takeover::kExchange,
                                           Takeover::kRenameAside));

// Pollers starting at the same moment: exactly one of them gets the node,
// whether the flag was absent or stale.
TEST_F(BusyFlagTest, ExactlyOneOfManySimultaneousTakersWins) {
  constexpr int kTakers = 12;
  for (const bool stale : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(stale ? "stale" : "absent") + " round " +
                   std::to_string(round));
      unlink(Flag().c_str());
      if (stale) {
        WriteFile(Flag(), "old");
        Age(Flag(), 7300);
      }
      std::latch start(kTakers);
      std::atomic<int> winners{0};
      std::vector<std::thread> takers;
      for (int i = 0; i < kTakers; ++i) {
        takers.emplace_back([&] {
          start.arrive_and_wait();
          if (CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/false))
            ++winners;
        });
      }
      for (std::thread& t : takers) t.join();
      EXPECT_EQ(winners.load(), 1);
      EXPECT_EQ(ReadFile(Flag()), kFlagContent);
      EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"0001000a.bsy"});
    }
  }
}

}  // namespace
}  // namespace wavecall
