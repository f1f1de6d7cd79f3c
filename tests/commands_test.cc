// LIST, ROUTE, KILLBUSY, the instance lock and the log, through the real
// binary in a throwaway installation.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "support/file.h"
#include "support/str.h"
#include "testing/temp_dir.h"
#include "tests/e2e.h"

namespace wavecall {
namespace {

using e2e::Lines;
using e2e::LogMessages;
using e2e::RunWavecall;
using ::testing::ElementsAre;
using testing::Exists;
using ::testing::HasSubstr;
using testing::Installation;
using testing::WriteFile;

using e2e::CommandOutput;

// Sets both the access and the modification time to this many seconds before now. A failed ASSERT
// here leaves only this function, and the calling test goes on.
void SetAge(const std::string& path, int seconds) {
  const time_t when = time(nullptr) - seconds;
  struct utimbuf times = {when, when};
  ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

// Each test starts from a fresh installation with one address of its own and no nodes. The node
// file appears with the first AddNode, and some tests depend on its absence. Nodes can be added
// after Write, but a change to config() reaches the binary only through another Write.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.AddAka("2:5020/999@fidonet");
    inst_.Write();
  }
  // The name is appended directly, so SemaphoreDir must end in "/".
  std::string Sema(const std::string& name) const {
    return inst_.config().SemaphoreDir + name;
  }

  Installation inst_;
};

TEST_F(CommandsTest, ListShowsEnabledLinks) {
  RecEchoMailNode hub = inst_.MakeNode("2:5020/1234", node_format::kSessionFTP);
  hub.LinkName = "Hub";
  hub.Domain = "othernet";
  inst_.AddNode(hub);
  RecEchoMailNode off = inst_.MakeNode("2:5020/1", node_format::kSessionBinkP);
  off.Enabled = false;
  inst_.AddNode(off);
  RecEchoMailNode point =
      inst_.MakeNode("2:5020/1234.5", node_format::kSessionDir);
  // 35 characters fill the name column exactly, so this row shows that a full name is neither cut
  // nor pushes the next column along.
  point.LinkName = std::string(35, 'x');
  point.Domain = "";
  inst_.AddNode(point);
  // Session type 7 has no name of its own and must be listed as "?", not left out.
  RecEchoMailNode odd = inst_.MakeNode("1:2/3", 7);
  odd.LinkName = "Odd";
  inst_.AddNode(odd);
  // A torn last record is not a link.
  std::string file = testing::ReadFile(inst_.NodeFile());
  // The extra 450 bytes are the start of the Hub record, name included. A reader that accepted a
  // short record would list Hub a second time.
  WriteFile(inst_.NodeFile(), file + file.substr(0, 450));

  // The command word is matched without regard to case or surrounding blanks.
  for (const char* word : {"LIST", "list", " List "}) {
    SCOPED_TRACE(word);
    const auto r = RunWavecall(inst_, {word});
    EXPECT_EQ(r.exit_code, 0);
    // The name is padded to 35 columns and the session type is right-aligned in the next 7: "Hub"
    // takes 32 blanks, then "FTP" takes 4 and "?" takes 6. The disabled node 2:5020/1 must not
    // appear.
    EXPECT_THAT(
        CommandOutput(r.out),
        ElementsAre(
            "Active EchoMail Links:", "",
            "Hub" + std::string(32, ' ') + "    FTP  2:5020/1234@othernet",
            std::string(35, 'x') + "    DIR  2:5020/1234.5@",
            "Odd" + std::string(32, ' ') + "      ?  1:2/3@fidonet"));
  }
  // Listings are not logged; the banner is.
  EXPECT_THAT(LogMessages(inst_),
              ::testing::Each("WAVECALL Version 1.12 A45 2020/02/18"));
}

TEST_F(CommandsTest, ListCutsLongNames) {
  RecEchoMailNode node = inst_.MakeNode("1:2/3", node_format::kSessionBinkP);
  node.LinkName = std::string(35, 'a');
  inst_.AddNode(node);
  // A length byte beyond the field is read cut to the field.
  std::string file = testing::ReadFile(inst_.NodeFile());
  // Byte 4 of the first record is the length of LinkName. Taken at its word, 40 would add the 5
  // bytes after the 35-character field to the name.
  file[4] = 40;
  WriteFile(inst_.NodeFile(), file);
  const auto r = RunWavecall(inst_, {"LIST"});
  EXPECT_THAT(CommandOutput(r.out),
              ElementsAre("Active EchoMail Links:", "",
                          std::string(35, 'a') + "  BINKP  1:2/3@fidonet"));
}

TEST_F(CommandsTest, RouteListsLinksThenMasks) {
  inst_.AddNode(inst_.MakeNode("2:5020/1", node_format::kSessionBinkP));
  RecEchoMailNode second = inst_.MakeNode("2:5020/2", node_format::kSessionFTP);
  second.RouteMasks = "2:* 3:*";
  inst_.AddNode(second);
  RecEchoMailNode off = inst_.MakeNode("2:5020/3", node_format::kSessionFTP);
  off.RouteMasks = "4:*";
  off.Enabled = false;
  inst_.AddNode(off);
  const auto r = RunWavecall(inst_, {"ROUTE"});
  EXPECT_EQ(r.exit_code, 0);
  // Each enabled node gives a route to itself. The masks of the second stay together on one line
  // as they were written, while the first has none and gets no further line. The disabled node
  // contributes neither its address nor 4:*.
  EXPECT_THAT(
      CommandOutput(r.out),
      ElementsAre("Netmail route (Top-down priority):", "",
                  "Route 2:5020/1 to 2:5020/1", "Route 2:5020/2 to 2:5020/2",
                  "Route 2:* 3:* to 2:5020/2"));
}

TEST_F(CommandsTest, KillBusyRemovesNodeFlags) {
  RecEchoMailNode off =
      inst_.MakeNode("2:5020/1234", node_format::kSessionBinkP);
  // The node is disabled on purpose: its flag must be purged all the same.
  off.Enabled = false;
  inst_.AddNode(off);
  inst_.AddNode(inst_.MakeNode("21:1/100@fsxnet", node_format::kSessionBinkP));
  // The file name is net and node in hexadecimal, four digits each: 5020 is 139c and 1234 is 04d2.
  const std::string flag1 = inst_.config().OutboundDir + "139c04d2.bsy";
  // A node of another domain has its flags in a directory named after the domain, with the zone in
  // hexadecimal as extension. For 21:1/100@fsxnet, zone 21 is 015, net 1 is 0001 and node 100 is
  // 0064.
  const std::string flag2 = inst_.root() + "fsxnet.015/00010064.bsy";
  // The explicit length is needed because the text starts with a NUL: without it the string would
  // be empty.
  WriteFile(flag1, std::string("\0\n", 2));
  WriteFile(flag2, std::string("\0\n", 2));
  WriteFile(Sema("velmor.bsy"), "x");

  const auto r = RunWavecall(inst_, {"KILLBUSY"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(CommandOutput(r.out),
              ElementsAre("Purging .BSY files for all echomail nodes..."));
  EXPECT_FALSE(Exists(flag1));
  EXPECT_FALSE(Exists(flag2));
  // Without ALL, other programs' flags in the semaphore directory stay. The run's own lock must be
  // gone once it ends.
  EXPECT_TRUE(Exists(Sema("velmor.bsy")));
  EXPECT_FALSE(Exists(Sema("wavecall.bsy")));
}

TEST_F(CommandsTest, KillBusyAllPurgesSemaphoreDirectory) {
  inst_.AddNode(inst_.MakeNode("2:5020/1234", node_format::kSessionBinkP));
  // "ALLX" purges just as "all" does. The files are made anew in each pass because the pass before
  // removed them, and keep.flg shows that the purge is confined to .bsy files.
  for (const char* arg : {"all", "ALLX"}) {
    SCOPED_TRACE(arg);
    WriteFile(Sema("velmor.bsy"), "x");
    WriteFile(Sema("other.bsy"), "x");
    WriteFile(Sema("keep.flg"), "x");
    const auto r = RunWavecall(inst_, {"KILLBUSY", arg});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(Exists(Sema("velmor.bsy")));
    EXPECT_FALSE(Exists(Sema("other.bsy")));
    EXPECT_TRUE(Exists(Sema("keep.flg")));
    EXPECT_FALSE(Exists(Sema("wavecall.bsy")));
  }
}

// No node is added, so there is no node file. The heading is still printed and the exit code is 0,
// but even ALL must then leave the semaphore directory alone.
TEST_F(CommandsTest, KillBusyAllWithoutNodeFileRemovesNothing) {
  WriteFile(Sema("velmor.bsy"), "x");
  const auto r = RunWavecall(inst_, {"KILLBUSY", "ALL"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(CommandOutput(r.out),
              ElementsAre("Purging .BSY files for all echomail nodes..."));
  EXPECT_TRUE(Exists(Sema("velmor.bsy")));
}

TEST_F(CommandsTest, WithoutNodeFileOnlyTheHeadingsAreShown) {
  // The second line of the error is the path with the system's reason. The polling commands print
  // it, while LIST and ROUTE stop quietly after their heading.
  const std::string why = inst_.NodeFile() + ": No such file or directory";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {{"FORCED"},
       {"Polling ALL nodes...", "", "Unable to open ECHONODE.DAT", why}},
      {{"SEND", "dir"},
       {"Polling DIR nodes...", "", "Unable to open ECHONODE.DAT", why}},
      {{"LIST"}, {"Active EchoMail Links:", ""}},
      {{"ROUTE"}, {"Netmail route (Top-down priority):", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto r = RunWavecall(inst_, c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(CommandOutput(r.out), c.lines);
    // The lock must be released on this early way out too.
    EXPECT_FALSE(Exists(Sema("wavecall.bsy")));
  }
  // No "Polled" summary reaches the log either.
  EXPECT_THAT(LogMessages(inst_), ::testing::Each(::testing::AnyOf(
                                      "WAVECALL Version 1.12 A45 2020/02/18",
                                      "Unable to open ECHONODE.DAT", why)));
}

// Only the exact argument ALL runs KILLBUSY without the instance lock; any
// other argument, even one that purges as ALL does, waits for the lock.
TEST_F(CommandsTest, KillBusyTakesTheLockUnlessTheArgumentIsExactlyAll) {
  // The node is needed because KILLBUSY removes nothing without a node file, and the cases that
  // run would then fail.
  inst_.AddNode(inst_.MakeNode("2:5020/1234", node_format::kSessionBinkP));
  // Case does not matter to the exact match, but a leading blank or an extra letter does: " ALL"
  // and "ALLX" both have to wait for the lock.
  const struct {
    std::vector<std::string> args;
    bool runs;
  } cases[] = {
      {{"KILLBUSY", "all"}, true},   {{"killbusy", "ALL"}, true},
      {{"KILLBUSY", "ALLX"}, false}, {{"KILLBUSY", " ALL"}, false},
      {{"KILLBUSY"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    WriteFile(Sema("wavecall.bsy"), std::string("\0\n", 2));
    WriteFile(Sema("velmor.bsy"), "x");
    // The lambda limits the hold on the lock to the run itself. Letting go leaves the file in
    // place, so the checks below show what the run did to it.
    const auto r = [&] {
      const e2e::HeldFlag running(Sema("wavecall.bsy"));
      return RunWavecall(inst_, c.args);
    }();
    if (c.runs) {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_THAT(CommandOutput(r.out),
                  ElementsAre("Purging .BSY files for all echomail nodes..."));
      // Run this way, KILLBUSY removes even a lock that another process holds.
      EXPECT_FALSE(Exists(Sema("wavecall.bsy")));
      EXPECT_FALSE(Exists(Sema("velmor.bsy")));
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_THAT(r.out,
                  ::testing::StartsWith("WAVECALL is already running.\n"));
      EXPECT_TRUE(Exists(Sema("wavecall.bsy")));
      EXPECT_TRUE(Exists(Sema("velmor.bsy")));
    }
  }
}

// As root, the run takes on the owner of BaseDir + "wavecall" with that
// owner's groups only: files it makes belong to the owner, and a directory
// open to root's group alone stays closed.
TEST_F(CommandsTest, RunsAsTheInstallationOwnerWithItsGroupsOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  const struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0)
    GTEST_SKIP() << "no user nobody";
  // getpwnam returns storage that a later lookup may overwrite, so both numbers are copied at
  // once.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // If nobody's own group were 0, the pickup directory would be open to it anyway and the test
  // would prove nothing.
  ASSERT_NE(gid, 0u);

  const std::string pickup = inst_.root() + "pickup/";
  inst_.AddNode(
      inst_.MakeDirNode("2:5020/1234", inst_.root() + "drop/", pickup));
  WriteFile(pickup + "in.pkt", "in");
  ASSERT_EQ(chown(pickup.c_str(), 0, 0), 0);
  // With owner and group both 0 and mode 0770, the only way in for nobody is membership of group
  // 0.
  ASSERT_EQ(chmod(pickup.c_str(), 0770), 0);
  // The content does not matter: the run takes its user from the owner of this file.
  WriteFile(inst_.root() + "wavecall", "");
  ASSERT_EQ(chown((inst_.root() + "wavecall").c_str(), uid, gid), 0);
  // The run makes tempftn here after it has changed user, so the installation must be writable for
  // everyone.
  ASSERT_EQ(chmod(inst_.root().c_str(), 0777), 0);
  for (const std::string& dir :
       {inst_.config().DataDir, inst_.config().LogDir,
        inst_.config().SemaphoreDir, inst_.config().InboundDir,
        inst_.config().OutboundDir}) {
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0) << dir;
  }
  ASSERT_EQ(chmod(inst_.NodeFile().c_str(), 0666), 0);

  // The run inherits root's group as a supplementary group, which must not
  // survive the change of user.
  std::vector<gid_t> saved_groups(static_cast<size_t>(getgroups(0, nullptr)));
  // The call with size 0 only asked for the number of groups. This one fetches them, so that they
  // can be put back.
  ASSERT_GE(
      getgroups(static_cast<int>(saved_groups.size()), saved_groups.data()), 0);
  const gid_t root_group = 0;
  ASSERT_EQ(setgroups(1, &root_group), 0);
  const auto r = RunWavecall(inst_, {"FORCED"});
  // setgroups changed the test process itself, so the groups are restored before any check of the
  // result, and later tests do not inherit the change.
  ASSERT_EQ(setgroups(saved_groups.size(), saved_groups.data()), 0);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  struct stat st;
  ASSERT_EQ(stat((inst_.config().LogDir + "wavecall.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  ASSERT_EQ(stat((inst_.root() + "tempftn").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  // A run that had kept group 0 could enter the directory and would have moved the file to the
  // inbound.
  EXPECT_TRUE(Exists(pickup + "in.pkt")) << "root's group was kept";
  EXPECT_FALSE(Exists(inst_.config().InboundDir + "in.pkt"));
}

// A live run's lock keeps a second run out, whatever its age; a lock that
// no live run holds was left by one that died and is taken over at once.
TEST_F(CommandsTest, InstanceLock) {
  const std::string lock = Sema("wavecall.bsy");
  // Ten minutes and a little over two hours: neither age may open a lock that is held.
  for (const int age : {600, 7300}) {
    SCOPED_TRACE(age);
    WriteFile(lock, std::string("\0\n", 2));
    const e2e::HeldFlag running(lock);
    // The age has to be set after WriteFile, which stamps the file with the current time.
    SetAge(lock, age);
    const auto r = RunWavecall(inst_, {"LIST"});
    EXPECT_EQ(r.exit_code, 1);
    // The second may turn between our stamp and the run's look.
    EXPECT_THAT(r.out, ::testing::MatchesRegex(
                           "WAVECALL is already running\\.\nIts lock " + lock +
                           " was taken (" + std::to_string(age) + "|" +
                           std::to_string(age + 1) + ") seconds ago\n"));
    // The refused run must not have rewritten the lock.
    EXPECT_EQ(testing::ReadFile(lock), std::string("\0\n", 2));
  }

  // The hold ended with the loop, but the file is still there. At 600 seconds it is as old as one
  // refused above, so the missing holder alone makes the difference.
  SetAge(lock, 600);
  const auto r = RunWavecall(inst_, {"LIST"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("Active EchoMail Links:"));
  EXPECT_FALSE(Exists(lock));
}

// A pipe in place of the log is never opened, so the run does not wait for
// a reader: it says so once and goes on without a log.
TEST_F(CommandsTest, PipeAsLogFileIsPassedOver) {
  const std::string log = inst_.config().LogDir + "wavecall.log";
  ASSERT_EQ(mkfifo(log.c_str(), 0644), 0);
  // Opening a pipe for writing blocks until someone reads it. The time limit turns such a hang
  // into a failure.
  const auto r = RunWavecall(inst_, {"LIST"}, std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Lines(r.out).front(),
            "Not logging: " + log + " is not a regular file");
  // The notice comes before the banner, so its line is cut off before CommandOutput sees the rest.
  EXPECT_THAT(CommandOutput(r.out.substr(r.out.find('\n') + 1)),
              ElementsAre("Active EchoMail Links:", ""));
  EXPECT_FALSE(Exists(Sema("wavecall.bsy")));
}

TEST_F(CommandsTest, NoArgumentPrintsUsage) {
  const auto r = RunWavecall(inst_, {});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr("WAVECALL KILLBUSY [ALL] - Reset busy flags for "
                               "all echomail nodes\n"));
  EXPECT_FALSE(Exists(Sema("wavecall.bsy")));
  // The absence of a log shows that the usage text is printed before the log is opened.
  EXPECT_FALSE(Exists(inst_.config().LogDir + "wavecall.log"));
}

TEST_F(CommandsTest, LogLinesAreStampedAndStripped) {
  // "|15" at the front is a colour code. With it stripped, "|151:2/3" leaves the address 1:2/3,
  // both on the console and in the log. An address that is not found still ends with exit code 0.
  const auto r = RunWavecall(inst_, {"|151:2/3"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(CommandOutput(r.out),
              ElementsAre("Looking up address \"1:2/3\" in nodelist",
                          "Invalid command line or address"));
  const std::string log =
      testing::ReadFile(inst_.config().LogDir + "wavecall.log");
  // regex_match has to cover the whole line, so the stamp must stand at its start, as in "Feb 18
  // 23:58:15 text".
  const std::regex line(
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-3][0-9] "
      "[0-2][0-9]:[0-5][0-9]:[0-5][0-9] .*");
  for (const std::string& l : Lines(log))
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_THAT(LogMessages(inst_),
              ElementsAre("WAVECALL Version 1.12 A45 2020/02/18",
                          "Looking up address \"1:2/3\" in nodelist",
                          "Invalid command line or address"));
  EXPECT_TRUE(testing::Exists(inst_.root() + "tempftn/"));
}

TEST_F(CommandsTest, MissingLogDirectoryDoesNotStopTheRun) {
  inst_.config().LogDir = inst_.root() + "nowhere/";
  inst_.Write();
  // Write creates the directories it is given, so the log directory can be removed only
  // afterwards.
  ASSERT_EQ(rmdir((inst_.root() + "nowhere").c_str()), 0);
  const auto r = RunWavecall(inst_, {"LIST"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("WAVECALL Version 1.12 A45 2020/02/18\n"));
}

// Directories a run writes into and cannot are named once, at the start,
// with what goes missing for it; the run goes on.
TEST_F(CommandsTest, DirectoriesARunCannotWriteAreWarnedOf) {
  // cfg refers to the same configuration that is changed below, so the expected texts use the new
  // paths.
  const RecConfig& cfg = inst_.config();
  inst_.config().SemaphoreDir = inst_.root() + "gone/sema/";
  inst_.config().LogDir = inst_.root() + "gone/logs/";
  inst_.Write();
  // This must follow Write, which would create the directories again.
  std::filesystem::remove_all(inst_.root() + "gone");
  // The run is not root: the inbound it may not write, the rest it may.
  for (const std::string& dir :
       {inst_.root(), cfg.DataDir, cfg.UnsecureInboundDir, cfg.OutboundDir})
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  // Mode 0555 lets the run read and enter the inbound but not write to it. This works only because
  // the run is not root, which would pass over the mode.
  ASSERT_EQ(chmod(cfg.InboundDir.c_str(), 0555), 0);
  testing::ProcessOptions options;
  options.cwd = inst_.root();
  options.env["velmorbbs"] = "";
  options.uid = testing::kNobody;
  const auto r = testing::RunProcess({WAVECALL_BIN, "LIST"}, options);
  EXPECT_EQ(r.exit_code, 0);
  // The order is part of the check: semaphore, log and inbound warnings, then the normal listing.
  // The directories opened to everyone above must cause no warning.
  EXPECT_THAT(
      CommandOutput(r.out),
      ElementsAre(
          "Warning: semaphore directory " + cfg.SemaphoreDir +
              " does not exist: no instance lock, no echomail.in",
          "Warning: log directory " + cfg.LogDir + " does not exist: no log",
          "Warning: inbound directory " + cfg.InboundDir +
              " is not writable: received files cannot be stored",
          "Active EchoMail Links:", ""));
}

}  // namespace
}  // namespace wavecall
