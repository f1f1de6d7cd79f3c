#include "outbound/busy_flag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "outbound/busy_flag_internal.h"
#include "support/interrupt.h"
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

// Returns true iff somebody holds the advisory lock of `path`.
bool Locked(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return locked;
}

TEST_F(BusyFlagTest, TakesAMissingFlagAndHoldsItsLockUntilReleased) {
  EXPECT_TRUE(CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/false));
  EXPECT_EQ(ReadFile(Flag()), kFlagContent);
  EXPECT_TRUE(Locked(Flag()));
  // Held now: a second take is refused.
  EXPECT_FALSE(CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/false));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"0001000a.bsy"});
  ReleaseBusyFlag(Flag());
  EXPECT_FALSE(Exists(Flag()));
  EXPECT_FALSE(IsExitFile(Flag()));
}

// Who made a flag, whether its maker still runs, and its age decide.
TEST_F(BusyFlagTest, StaleByLockForOursByAgeForOthers) {
  enum Maker { kOtherProgram, kDeadRun, kLiveRun };
  const struct Case {
    const char* name;
    Maker maker;
    int age;
    bool instance_lock;
    bool taken;
  } cases[] = {
      {"other program, fresh", kOtherProgram, 600, false, false},
      {"other program, old", kOtherProgram, 7201, false, true},
      {"unmarked instance lock", kOtherProgram, 600, true, true},
      {"dead run, fresh", kDeadRun, 5, false, true},
      {"live run, old", kLiveRun, 8000, false, false},
      {"live run's instance lock", kLiveRun, 5, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.maker == kOtherProgram) {
      WriteFile(Flag(), "theirs");
    } else {
      ASSERT_TRUE(
          CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/false));
      // A run that died leaves its flag, but not its lock.
      if (c.maker == kDeadRun) ForgetExitFile(Flag());
    }
    Age(Flag(), c.age);
    const ino_t before = StatOf(Flag()).st_ino;
    const int live_fd = dup(ExitFileFd(Flag()));
    ForgetExitFile(Flag());  // a live run in another process, say
    const bool taken = c.instance_lock
                           ? TakeInstanceLock(Base())
                           : CreateBusyRights(kOwnerKindPoller, Base(), false);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(StatOf(Flag()).st_ino != before, c.taken);
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"0001000a.bsy"});
    if (live_fd >= 0) close(live_fd);
    ForgetExitFile(Flag());
    unlink(Flag().c_str());
  }
}

TEST_F(BusyFlagTest, ReleaseLeavesAFlagPutInPlaceOfOursAlone) {
  ASSERT_TRUE(CreateBusyRights(kOwnerKindPoller, Base(), /*CheckOnly=*/false));
  // A KILLBUSY, then another mailer takes the node.
  ASSERT_EQ(unlink(Flag().c_str()), 0);
  WriteFile(Flag(), "theirs");
  ReleaseBusyFlag(Flag());
  EXPECT_EQ(ReadFile(Flag()), "theirs");
  EXPECT_FALSE(IsExitFile(Flag()));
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
  WriteFile(Flag(), "another mailer's");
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

  const int fd = TakeStaleFlag(Flag(), seen, std::time(nullptr),
                               /*by_age=*/true, GetParam());
  ASSERT_GE(fd, 0);

  EXPECT_EQ(ReadFile(Flag()), kFlagContent);
  EXPECT_TRUE(Locked(Flag()));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"0001000a.bsy"});
  close(fd);
}

TEST_P(StaleTakeoverTest, LeavesAFlagTakenMeanwhileAlone) {
  WriteFile(Flag(), "old");
  Age(Flag(), 8000);
  const struct stat seen = StatOf(Flag());
  // Another poller replaces the stale flag between our look and our take.
  ASSERT_EQ(unlink(Flag().c_str()), 0);
  WriteFile(Flag(), "new holder");
  const struct stat fresh = StatOf(Flag());

  EXPECT_EQ(TakeStaleFlag(Flag(), seen, std::time(nullptr), /*by_age=*/true,
                          GetParam()),
            -1);

  EXPECT_EQ(StatOf(Flag()).st_ino, fresh.st_ino);
  EXPECT_EQ(ReadFile(Flag()), "new holder");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"0001000a.bsy"});
}

TEST_P(StaleTakeoverTest, TakesAFlagRemovedMeanwhile) {
  WriteFile(Flag(), "old");
  Age(Flag(), 8000);
  const struct stat seen = StatOf(Flag());
  ASSERT_EQ(unlink(Flag().c_str()), 0);

  const int fd = TakeStaleFlag(Flag(), seen, std::time(nullptr),
                               /*by_age=*/true, GetParam());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadFile(Flag()), kFlagContent);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"0001000a.bsy"});
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Takeovers, StaleTakeoverTest,
                         ::testing::Values(Takeover::kExchange,
                                           Takeover::kRenameAside));

// Pollers starting at the same moment: exactly one of them gets the node,
// whether the flag was absent, stale by age, or left by a run that died.
TEST_F(BusyFlagTest, ExactlyOneOfManySimultaneousTakersWins) {
  constexpr int kTakers = 12;
  for (const char* before : {"absent", "old", "dead run's"}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(before) + " round " + std::to_string(round));
      ReleaseBusyFlag(Flag());
      if (before == std::string("old")) {
        WriteFile(Flag(), "old");
        Age(Flag(), 7300);
      } else if (before == std::string("dead run's")) {
        ASSERT_TRUE(CreateBusyRights(kOwnerKindPoller, Base(), false));
        ForgetExitFile(Flag());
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

// A run forked off another (as parallel polls are) makes its flags under
// side names of its own, not under those of the run it was forked from.
TEST_F(BusyFlagTest, AForkedRunTakesFlagsUnderItsOwnSideNames) {
  ASSERT_TRUE(CreateBusyRights(kOwnerKindPoller, Base(), false));
  ReleaseBusyFlag(Flag());
  // Nothing can be made under this process's side name of the flag.
  const std::string side = Flag() + ".take." + std::to_string(getpid()) + "." +
                           std::to_string(gettid());
  ASSERT_EQ(mkdir(side.c_str(), 0755), 0);
  ASSERT_FALSE(CreateBusyRights(kOwnerKindPoller, Base(), false));

  const pid_t pid = fork();
  if (pid == 0)
    _exit(CreateBusyRights(kOwnerKindPoller, Base(), false) ? 0 : 1);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(Flag()), kFlagContent);
}

// Runs started at the same instant, round after round: exactly one gets the
// instance lock. Each round's runs end without releasing it, as killed runs
// do, so from the second round on they find a dead run's lock.
TEST_F(BusyFlagTest, ExactlyOneOfManySimultaneousRunsGetsTheInstanceLock) {
  constexpr int kRuns = 6;
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int go[2], results[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(done), 0);
    std::vector<pid_t> runs;
    for (int i = 0; i < kRuns; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        char byte;
        if (read(go[0], &byte, 1) != 1) _exit(2);
        const char won = TakeInstanceLock(Base()) ? 'y' : 'n';
        if (write(results[1], &won, 1) != 1) _exit(2);
        // Every run has tried before any of them ends.
        if (read(done[0], &byte, 1) != 1) _exit(2);
        _exit(0);
      }
      runs.push_back(pid);
    }
    const std::string start(kRuns, 'g');
    ASSERT_EQ(write(go[1], start.data(), kRuns), kRuns);
    int winners = 0;
    for (int i = 0; i < kRuns; ++i) {
      char won = 0;
      ASSERT_EQ(read(results[0], &won, 1), 1);
      if (won == 'y') ++winners;
    }
    const std::string end(kRuns, 'e');
    ASSERT_EQ(write(done[1], end.data(), kRuns), kRuns);
    for (const pid_t pid : runs) waitpid(pid, nullptr, 0);
    for (int fd : {go[0], go[1], results[0], results[1], done[0], done[1]})
      close(fd);
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"0001000a.bsy"});
  }
}

}  // namespace
}  // namespace wavecall
