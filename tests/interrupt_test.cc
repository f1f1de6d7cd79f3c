// Runs of the real binary stopped by SIGTERM or SIGINT in the middle of a
// transfer, against real peers, and the poll after them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/file.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "tests/binkp_binkd.h"
#include "tests/e2e.h"
#include "tests/ftp_server.h"

namespace wavecall {
namespace {

using e2e::BinkdHub;
using e2e::FilesIn;
using e2e::Largest;
using e2e::LogMessages;
using e2e::Pattern;
using e2e::PyFtpServer;
using e2e::RunWavecall;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::Installation;
using ::testing::Not;
using testing::ReadFile;
using testing::WriteFile;

// The hub plays the remote system and kUs is the address under test; the expected file names below
// are built from these numbers.
constexpr char kHub[] = "2:5020/1234";
constexpr char kUs[] = "2:5020/999";
// Net and node of kHub as four hex digits each: 5020 is 139c and 1234 is 04d2. It has to change
// along with kHub.
constexpr char kOurFlow[] = "139c04d2";  // the hub's flow name in our outbound
constexpr char kPassword[] = "pw";
// 8 MiB, which is the 8388608 spelled out in kFtpPartial, so the two must be changed together.
constexpr size_t kFileSize = 8 << 20;
// Transfers are throttled to this many bytes a second until the signal.
constexpr int64_t kSlow = 2000000;
// At kSlow this much arrives in about 0.13 seconds, while the whole file needs about 4.2, which
// leaves ample time for the signal to land mid-file.
constexpr int64_t kUnderWay = 256 << 10;
// The directory copy has no throttle, so the size alone has to keep it busy until the signal.
constexpr off_t kBigFile = 128 << 20;
// The partial file of the FTP download of 0000beef.su1 from kHub.
constexpr char kFtpPartial[] = ".0000beef.su1.8388608.2-5020-1234-0.wcpart";

enum class Transfer { kBinkPReceive, kBinkPSend, kFtpDownload, kDirCopy };

// One parameter set: `name` becomes the suffix of the test's name, so it must be unique and hold
// only characters googletest accepts there.
struct Case {
  const char* name;
  Transfer transfer;
  int signal;
};

// googletest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The temporary files (FileCreateTemp names) in `dir`.
std::vector<std::string> TempFilesIn(const std::string& dir) {
  std::vector<std::string> temps;
  for (const std::string& name : FilesIn(dir)) {
    if (FileIsTemp(name)) temps.push_back(name);
  }
  return temps;
}

// Each case runs in the same order: SetUp builds one peer and sets under_way_, InterruptedPoll
// stops a run halfway, Unthrottle lifts the limits, and a second poll has to finish the job.
class InterruptTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    inst_.AddAka(std::string(kUs) + "@fidonet");
    inst_.Write();
    out_ = inst_.config().OutboundDir;
    inbound_ = inst_.config().InboundDir;
    files_ = inst_.root() + "files/";
    // Nothing may follow this switch that needs a peer: a skip or a failed ASSERT returns from the
    // helper only, and SetUp carries on. googletest then leaves out the test body.
    switch (GetParam().transfer) {
      case Transfer::kBinkPReceive:
      case Transfer::kBinkPSend:
        SetUpHub();
        break;
      case Transfer::kFtpDownload:
        SetUpFtp();
        break;
      case Transfer::kDirCopy:
        SetUpDir();
        break;
    }
  }

  void SetUpHub() {
    if (!e2e::HaveBinkd()) GTEST_SKIP() << "binkd is not installed";
    hub_ =
        std::make_unique<BinkdHub>(inst_.root() + "hub/", kHub, kUs, kPassword);
    // Must be set before Start to slow the first session; Unthrottle clears it between Stop and
    // the second Start.
    hub_->node_flags =
        "-bw " + std::to_string(kSlow) + "/" + std::to_string(kSlow);
    ASSERT_TRUE(hub_->Start()) << hub_->Log();
    node_ = inst_.MakeBinkPNode(kHub, hub_->server(), kPassword);
    content_ = Pattern(kFileSize, 1);
    if (GetParam().transfer == Transfer::kBinkPReceive) {
      WriteFile(inst_.root() + "hubfiles/down.zip", content_);
      // In a .flo file "^" asks for the listed file to be deleted once it is sent.
      WriteFile(hub_->outbound() + hub_->CallerFlow() + ".flo",
                "^" + inst_.root() + "hubfiles/down.zip\n");
      under_way_ = [this] { return Largest(inbound_) >= kUnderWay; };
    } else {
      WriteFile(files_ + "up.zip", content_);
      WriteFile(out_ + kOurFlow + ".flo", "^" + files_ + "up.zip\n");
      // Sending makes no file grow on our side, so progress is read from what the hub has stored.
      under_way_ = [this] {
        return Largest(hub_->secure_inbound()) >= kUnderWay;
      };
    }
    inst_.AddNode(node_);
  }

  void SetUpFtp() {
    home_ = inst_.root() + "ftphome/";
    ASSERT_TRUE(DirCreate(home_ + "in"));
    ASSERT_TRUE(DirCreate(home_ + "out"));
    // The server lets out 2000000 / 20 = 100000 bytes every 50 ms, so the file takes 84 steps,
    // about 4.2 seconds. Uploads stay unlimited.
    ftp_ = std::make_unique<PyFtpServer>(
        home_, "link", kPassword,
        PyFtpServer::Options{.download_limit = kSlow});
    ASSERT_TRUE(ftp_->ok());
    node_ = inst_.MakeFtpNode(kHub, ftp_->address(), "link", kPassword, "in",
                              "out");
    content_ = Pattern(kFileSize, 2);
    WriteFile(home_ + "in/0000beef.su1", content_);
    under_way_ = [this] { return Largest(inbound_) >= kUnderWay; };
    inst_.AddNode(node_);
  }

  void SetUpDir() {
    drop_ = inst_.root() + "link/drop/";
    node_ = inst_.MakeDirNode(kHub, drop_, inst_.root() + "link/pickup/");
    // A large file that stays in place, so it is copied and not renamed:
    // sparse, with its last bytes marked.
    big_ = files_ + "big.zip";
    // open() creates a missing file but not a missing directory.
    DirCreate(files_);
    const int fd = open(big_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Writing 4 bytes at offset 134217724 makes the file exactly 134217728 bytes long; the hole
    // before them reads as zeros and takes next to no disk space.
    ASSERT_EQ(pwrite(fd, "tail", 4, kBigFile - 4), 4);
    close(fd);
    WriteFile(out_ + kOurFlow + ".flo", "@" + big_ + "\n");
    // The first sight of a temporary file counts as under way, since the copy runs at full speed
    // and waiting for a size could miss it.
    under_way_ = [this] { return !TempFilesIn(drop_).empty(); };
    inst_.AddNode(node_);
  }

  // Starts the poll, sends the signal once the transfer is under way, and
  // returns the exit code.
  int InterruptedPoll() {
    const auto wavecall =
        e2e::StartWavecall(inst_, {"FORCED"}, inst_.root() + "interrupted.out");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Stops at whichever comes first: the transfer under way, the run already over, or 60 seconds
    // gone. The 1 ms step keeps the signal close to the start of the transfer.
    while (std::chrono::steady_clock::now() < deadline && wavecall->Running() &&
           !under_way_()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A run that ended before the signal would prove nothing about interruption, so it fails here.
    EXPECT_TRUE(wavecall->Running()) << Console();
    kill(wavecall->pid(), GetParam().signal);
    return wavecall->WaitForExit(std::chrono::seconds(30));
  }

  // The peers run at full speed for the next poll.
  void Unthrottle() {
    // At most one of hub_ and ftp_ is set; for the directory copy both are null and nothing
    // happens.
    if (hub_) {
      // binkd's session ends on its own once it sees the connection gone;
      // one still running would write on into the file the next completes.
      ASSERT_TRUE(HubLogShows("done (from " + std::string(kUs))) << hub_->Log();
      hub_->Stop();
      hub_->node_flags.clear();
      ASSERT_TRUE(hub_->Start()) << hub_->Log();
    }
    if (ftp_) {
      ftp_log_ = inst_.root() + "ftp.log";
      // The new server is built while the old one still holds its port, so it gets a different
      // one, and the node record has to be rewritten below.
      ftp_ = std::make_unique<PyFtpServer>(
          home_, "link", kPassword, PyFtpServer::Options{.log = ftp_log_});
      ASSERT_TRUE(ftp_->ok());
      node_.FtpServer = ftp_->address();
      inst_.WriteNodes({node_});
    }
  }

  // Polls because the hub writes its log in its own time; gives up after 10 seconds and returns
  // false.
  bool HubLogShows(const std::string& text) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hub_->Log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Output of the interrupted run only; the second poll's output is in the test's `r`.
  std::string Console() const {
    return ReadFile(inst_.root() + "interrupted.out");
  }
  // No busy flag and no temporary file is left anywhere we write.
  void ExpectNothingLeftBehind() {
    EXPECT_THAT(FilesIn(out_), Not(Contains(std::string(kOurFlow) + ".bsy")));
    EXPECT_FALSE(testing::Exists(inst_.config().SemaphoreDir + "wavecall.bsy"));
    // Partial files ending in .wcpart must not count as temporary here, as the receiving cases
    // expect one in the inbound after the signal.
    EXPECT_THAT(TempFilesIn(inbound_), ::testing::IsEmpty());
    // drop_ is set by SetUpDir alone.
    if (!drop_.empty()) {
      EXPECT_THAT(TempFilesIn(drop_), ::testing::IsEmpty());
    }
  }

  // Declared first so that it is destroyed last: the servers below, which work in directories
  // under its root, stop before it goes.
  Installation inst_;
  RecEchoMailNode node_;
  std::string out_, inbound_, files_, home_, drop_, big_, content_, ftp_log_;
  // Set by the FTP case after the interrupted run and compared with the restart offset of the
  // next.
  int64_t partial_size_ = 0;
  std::unique_ptr<BinkdHub> hub_;
  std::unique_ptr<PyFtpServer> ftp_;
  // Set by whichever helper SetUp calls; InterruptedPoll calls it without a check, and an empty
  // std::function would throw.
  std::function<bool()> under_way_;
};

INSTANTIATE_TEST_SUITE_P(
    Transfers, InterruptTest,
    ::testing::Values(Case{"BinkPReceiveTerm", Transfer::kBinkPReceive,
                           SIGTERM},
                      Case{"BinkPReceiveInt", Transfer::kBinkPReceive, SIGINT},
                      Case{"BinkPSendTerm", Transfer::kBinkPSend, SIGTERM},
                      Case{"BinkPSendInt", Transfer::kBinkPSend, SIGINT},
                      Case{"FtpDownloadTerm", Transfer::kFtpDownload, SIGTERM},
                      Case{"FtpDownloadInt", Transfer::kFtpDownload, SIGINT},
                      Case{"DirCopyTerm", Transfer::kDirCopy, SIGTERM},
                      Case{"DirCopyInt", Transfer::kDirCopy, SIGINT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(InterruptTest, StopsCleanlyAndTheNextPollCompletes) {
  const int signal = GetParam().signal;
  const std::string interrupted =
      "Interrupted by signal " + std::to_string(signal);
  // The program must exit by itself with 143 for SIGTERM or 130 for SIGINT; the test below shows
  // that a process killed outright gives -1 instead.
  EXPECT_EQ(InterruptedPoll(), 128 + signal) << Console();
  EXPECT_THAT(Console(), HasSubstr("\n" + interrupted + "\n")) << Console();
  EXPECT_THAT(LogMessages(inst_), Contains(interrupted));
  ExpectNothingLeftBehind();
  switch (GetParam().transfer) {
    case Transfer::kBinkPReceive:
      // What came is kept for the next session to resume.
      ASSERT_EQ(FilesIn(inbound_).size(), 1u);
      EXPECT_THAT(FilesIn(inbound_)[0], ::testing::EndsWith(".wcpart"));
      break;
    case Transfer::kBinkPSend:
      // The "^" entry may delete the file only after full delivery, so an interrupted send must
      // leave it in place.
      EXPECT_TRUE(testing::Exists(files_ + "up.zip"));
      break;
    case Transfer::kFtpDownload:
      // Kept under a name no tosser takes, for the next session to resume.
      ASSERT_EQ(FilesIn(inbound_), std::vector<std::string>{kFtpPartial});
      // Taken before the next poll, which completes the download and leaves no partial file to
      // measure.
      partial_size_ = FileFind(inbound_ + kFtpPartial)->Size;
      EXPECT_GT(partial_size_, 0);
      EXPECT_TRUE(testing::Exists(home_ + "in/0000beef.su1"));
      break;
    case Transfer::kDirCopy:
      break;
  }

  Unthrottle();
  const auto r = RunWavecall(inst_, {"FORCED"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  ExpectNothingLeftBehind();
  switch (GetParam().transfer) {
    case Transfer::kBinkPReceive:
      EXPECT_EQ(FilesIn(inbound_), std::vector<std::string>{"down.zip"});
      // Compared inside EXPECT_TRUE so that a mismatch does not print two 8 MiB strings.
      EXPECT_TRUE(ReadFile(inbound_ + "down.zip") == content_);
      break;
    case Transfer::kBinkPSend:
      // The exact list also proves that no partial file is left beside the finished one.
      EXPECT_EQ(FilesIn(hub_->secure_inbound()),
                std::vector<std::string>{"up.zip"})
          << hub_->Log();
      EXPECT_TRUE(ReadFile(hub_->secure_inbound() + "up.zip") == content_);
      EXPECT_FALSE(testing::Exists(files_ + "up.zip"));
      break;
    case Transfer::kFtpDownload:
      EXPECT_EQ(FilesIn(inbound_), std::vector<std::string>{"0000beef.su1"});
      EXPECT_TRUE(ReadFile(inbound_ + "0000beef.su1") == content_);
      EXPECT_THAT(FilesIn(home_ + "in/"), ::testing::IsEmpty());
      // The server was asked for the rest only.
      EXPECT_THAT(ReadFile(ftp_log_),
                  HasSubstr("<- REST " + std::to_string(partial_size_)))
          << ReadFile(ftp_log_);
      break;
    case Transfer::kDirCopy: {
      EXPECT_EQ(FilesIn(drop_), std::vector<std::string>{"big.zip"});
      const auto copy = FileFind(drop_ + "big.zip");
      ASSERT_TRUE(copy.has_value());
      EXPECT_EQ(copy->Size, kBigFile);
      char tail[4] = {};
      const int fd = open((drop_ + "big.zip").c_str(), O_RDONLY);
      // The size alone would also fit a copy that was extended but never filled; the marked tail
      // shows that the end was written.
      EXPECT_EQ(pread(fd, tail, 4, kBigFile - 4), 4);
      close(fd);
      EXPECT_EQ(std::string(tail, 4), "tail");
      EXPECT_FALSE(testing::Exists(out_ + kOurFlow + ".flo"));
      break;
    }
  }
}

// A run killed outright leaves its flags, but not their locks: the next run
// takes both over at once, while a live run's lock keeps a second one out.
TEST(KilledRunTest, NextRunTakesItsFlagsOverAtOnce) {
  Installation inst;
  inst.AddAka(std::string(kUs) + "@fidonet");
  inst.Write();
  // A BinkP server that takes the connection and never says a word.
  uint16_t port = 0;
  // The kernel completes connections to a listening socket even if nobody calls accept, so the
  // client connects and then waits for a greeting.
  const int silent = testing::ListenOn("127.0.0.1", &port);
  ASSERT_GE(silent, 0);
  RecEchoMailNode node =
      inst.MakeBinkPNode(kHub, "127.0.0.1:" + std::to_string(port), "");
  // Longer than the 30 seconds allowed below for connecting, so the first run is still waiting,
  // with its flags held, when it is killed.
  node.BinkPTimeOutSecs = 60;
  inst.AddNode(node);
  const std::string lock = inst.config().SemaphoreDir + "wavecall.bsy";
  const std::string flag =
      inst.config().OutboundDir + std::string(kOurFlow) + ".bsy";

  const auto first =
      e2e::StartWavecall(inst, {"FORCED"}, inst.root() + "first.out");
  const std::string connected = "Connected IPV4 to 127.0.0.1\n";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Output that ends with this line means the run is now waiting for the silent server, with both
  // flags taken.
  while (std::chrono::steady_clock::now() < deadline &&
         !ReadFile(inst.root() + "first.out").ends_with(connected)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto r = RunWavecall(inst, {"LIST"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, ::testing::StartsWith("WAVECALL is already running.\n"
                                           "Its lock " +
                                           lock + " was taken "));

  // SIGKILL cannot be caught, so the run has no chance to remove its flag files, while the kernel
  // drops its locks.
  kill(first->pid(), SIGKILL);
  EXPECT_EQ(first->WaitForExit(std::chrono::seconds(10)), -1);
  EXPECT_TRUE(testing::Exists(lock));
  EXPECT_TRUE(testing::Exists(flag));
  close(silent);  // the next poll is refused at once
  r = RunWavecall(inst, {"FORCED"});
  // A node that cannot be reached is not an error of the run, hence exit code 0.
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Queued 0 files (0 bytes) to " +
                               std::string(kHub) + "\n"))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("Unable to connect\n"));
  // The second run removes the flags it took over, just as it would its own.
  EXPECT_FALSE(testing::Exists(lock));
  EXPECT_FALSE(testing::Exists(flag));
}

}  // namespace
}  // namespace wavecall
