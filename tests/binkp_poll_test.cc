// BinkP links polled end to end by the real binary against a real binkd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "binkp/file_names.h"
#include "support/file.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "tests/binkp_binkd.h"
#include "tests/e2e.h"

namespace wavecall {
namespace {

using e2e::BinkdHub;
using e2e::FilesIn;
using e2e::Largest;
using e2e::Pattern;
using e2e::RunWavecall;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::Exists;
using ::testing::HasSubstr;
using testing::Installation;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ReadFile;
using testing::SetFileTime;
using testing::WriteFile;

constexpr char kHub[] = "2:5020/1234";
constexpr char kUs[] = "2:5020/999";
// Net and node as four hex digits each: 5020 is 139c and 1234 is 04d2.
constexpr char kOurFlow[] = "139c04d2";  // the hub's flow name in our outbound

// Returns true iff the file at `path` holds exactly `content`; large
// contents are compared rather than shown.
bool Holds(const std::string& path, const std::string& content) {
  // An unreadable or missing file gives no value and so counts as not holding the content; no
  // failure is recorded here, which lets callers use the answer in a larger condition.
  const std::optional<std::string> held = FileReadAll(path);
  return held && *held == content;
}

// Joins one wavecall installation to one hub. A test calls SetUpHub() first, since that fills
// node_ and the directory names, then adjusts node_ and queues files, then stores the node with
// AddNode() or WriteNodes(), and polls last. A change to node_ after it was stored has no effect
// until it is stored again.
class BinkPLinkTest : public ::testing::Test {
 protected:
  void SetUpHub(const std::string& password,
                std::vector<std::string> extra_args = {},
                std::vector<std::string> extra_config = {},
                const std::string& node_flags = "") {
    if (!e2e::HaveBinkd()) GTEST_SKIP() << "binkd is not installed";
    inst_.AddAka(std::string(kUs) + "@fidonet");
    inst_.Write();
    hub_ =
        std::make_unique<BinkdHub>(inst_.root() + "hub/", kHub, kUs, password);
    // These have to be in place before Start(), which builds binkd's configuration and command
    // line from them.
    hub_->extra_args = std::move(extra_args);
    hub_->extra_config = std::move(extra_config);
    hub_->node_flags = node_flags;
    ASSERT_TRUE(hub_->Start()) << "binkd did not start\n" << hub_->Log();
    // The hub must be running by now: its port is picked in Start(), and server() would give port
    // 0 before that.
    node_ = inst_.MakeBinkPNode(kHub, hub_->server(), password);
    node_.BinkPTimeOutSecs = 20;
    out_ = inst_.config().OutboundDir;
    inbound_ = inst_.config().InboundDir;
    unsecure_ = inst_.config().UnsecureInboundDir;
  }

  // The exit code is expected to be 0 even when the session is refused or the node cannot be
  // reached; such tests tell the outcome from the output.
  testing::ProcessResult Poll() {
    auto r = RunWavecall(inst_, {kHub});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r;
  }
  std::string Semaphore() const {
    return inst_.config().SemaphoreDir + "echomail.in";
  }
  // binkd may write its log a moment after our side has gone.
  bool LogShows(const std::string& text) const {
    // Rereads the whole log every 20 ms and gives up after 5 seconds, so a missing text costs a
    // failing test that long.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (hub_->Log().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Streamed into assertions, so gtest builds this text, log included, only when one of them
  // fails.
  std::string Diagnose(const testing::ProcessResult& r) const {
    return r.out + r.err + "\n--- binkd log ---\n" + hub_->Log();
  }

  Installation inst_;
  std::unique_ptr<BinkdHub> hub_;
  RecEchoMailNode node_;
  std::string out_, inbound_, unsecure_;
};

TEST_F(BinkPLinkTest, NoPasswordExchangesEveryKindOfFileIntoUnsecureInbound) {
  SetUpHub("");
  // Ours: a packet, flow-file lines of each prefix, and the file box.
  const std::string files = inst_.root() + "files/";
  WriteFile(files + "a.zip", "flow caret");
  WriteFile(files + "b.tic", "flow hash");
  WriteFile(files + "c.txt", "flow tilde");
  // One line for each prefix, "^", "#" and "~"; all three files are expected to go out.
  WriteFile(out_ + kOurFlow + ".flo",
            "^" + files + "a.zip\n#" + files + "b.tic\n~" + files + "c.txt\n");
  WriteFile(out_ + kOurFlow + ".out", "our packet");
  // The file box is part of the node record, so it has to be set before AddNode() below.
  node_.FileBoxMode = 1;
  node_.FileBoxPath = inst_.root() + "box/";
  WriteFile(node_.FileBoxPath + "boxed.dat", "from the box");
  // Theirs: a packet and a file of a flow file, with a space in its name
  // (which binkd escapes as "\x20").
  WriteFile(hub_->outbound() + hub_->CallerFlow() + ".out",
            std::string(100, 'p'));  // binkd sends no packet under 60 bytes
  WriteFile(inst_.root() + "hubfiles/hub news.zip", "hub file");
  WriteFile(hub_->outbound() + hub_->CallerFlow() + ".flo",
            "^" + inst_.root() + "hubfiles/hub news.zip\n");
  const int32_t id = inst_.AddNode(node_).RecordID;

  const auto r = Poll();
  EXPECT_THAT(r.out, HasSubstr("Polling BINKP node 2:5020/1234 () by IPV4\n"
                               "Connecting to " +
                               hub_->server() +
                               "\n"
                               "Connected IPV4 to 127.0.0.1\n"))
      << Diagnose(r);
  // 10 + 9 + 10 bytes from the flow file, 10 for the packet and 12 from the box make 51.
  EXPECT_THAT(r.out, HasSubstr("Queued 5 files (51 bytes) to 2:5020/1234"));
  EXPECT_THAT(r.out, HasSubstr("Session ended (5 sent, 2 rcvd, 0 skip)"))
      << Diagnose(r);

  // At the hub, in its unsecure inbound.
  const auto got = FilesIn(hub_->unsecure_inbound());
  EXPECT_THAT(
      got, ::testing::IsSupersetOf({"a.zip", "b.tic", "c.txt", "boxed.dat"}));
  // The four named files and the packet, which travels under a generated name and so has to be
  // found by its form.
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  std::string packet;
  for (const auto& n : got) {
    // Eight characters and ".pkt" make 12; the length test comes first because substr(8) throws on
    // a name shorter than 8.
    if (n.size() == 12 && n.substr(8) == ".pkt") packet = n;
  }
  ASSERT_FALSE(packet.empty()) << ::testing::PrintToString(got);
  EXPECT_THAT(packet, MatchesRegex("[0-9a-f]{8}\\.pkt"));
  EXPECT_EQ(ReadFile(hub_->unsecure_inbound() + packet), "our packet");
  EXPECT_EQ(ReadFile(hub_->unsecure_inbound() + "b.tic"), "flow hash");

  // Here, in our unsecure inbound; the secure one stays empty.
  EXPECT_EQ(FilesIn(inbound_), std::vector<std::string>{});
  const auto ours = FilesIn(unsecure_);
  ASSERT_EQ(ours.size(), 2u) << ::testing::PrintToString(ours);
  // The name arrives with a real space, so the escape binkd sent was decoded before the file was
  // stored.
  EXPECT_EQ(ReadFile(unsecure_ + "hub news.zip"), "hub file");
  EXPECT_EQ(ReadFile(Semaphore()), "\n");

  // Everything delivered is gone from both outbounds.
  EXPECT_EQ(FilesIn(out_), std::vector<std::string>{});
  EXPECT_FALSE(Exists(files + "a.zip"));
  EXPECT_FALSE(Exists(node_.FileBoxPath + "boxed.dat"));
  EXPECT_FALSE(Exists(hub_->outbound() + hub_->CallerFlow() + ".out"));
  const RecEchoMailNode after = inst_.Node(id);
  EXPECT_EQ(after.TotalTxFiles, 5);
  // Rounding up is done per file, not on the sum: 51 bytes in five files count as 5, not 1.
  EXPECT_EQ(after.TotalTxKB, 5);
  EXPECT_EQ(after.TotalRxFiles, 2);
  EXPECT_EQ(after.TotalRxKB, 2);  // under 1 KiB counts as 1
  EXPECT_NE(after.LastPolled, 0);
}

// Runs one test body per login mode. The tuple holds the mode's name for the test report and the
// number that goes into BinkPCramMode.
class BinkPPasswordTest
    : public BinkPLinkTest,
      public ::testing::WithParamInterface<std::tuple<const char*, int>> {};

INSTANTIATE_TEST_SUITE_P(Modes, BinkPPasswordTest,
                         ::testing::Values(std::make_tuple("plain", 0),
                                           std::make_tuple("cram", 1),
                                           std::make_tuple("cram-required", 2)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param);
                           // gtest takes only letters, digits and underscores in a parameter name,
                           // so "cram-required" becomes "cram_required".
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

TEST_P(BinkPPasswordTest, SecureSessionUsesSecureInbound) {
  const int cram_mode = std::get<1>(GetParam());
  // binkd offers CRAM-MD5 unless started with -m.
  SetUpHub("s3cr3t", cram_mode == 0 ? std::vector<std::string>{"-m"}
                                    : std::vector<std::string>{});
  // Set after SetUpHub(), which replaces node_ as a whole, and before the node is stored.
  node_.BinkPCramMode = static_cast<uint8_t>(cram_mode);
  WriteFile(out_ + kOurFlow + ".out", "secure packet");
  WriteFile(hub_->outbound() + hub_->CallerFlow() + ".out",
            std::string(100, 't'));
  inst_.AddNode(node_);

  const auto r = Poll();
  EXPECT_THAT(r.out, HasSubstr("Session ended (1 sent, 1 rcvd, 0 skip)"))
      << Diagnose(r);
  // A matching password moves both ends to their secure inbound, so the counts here are the
  // reverse of those in the test without a password.
  EXPECT_EQ(FilesIn(hub_->secure_inbound()).size(), 1u) << Diagnose(r);
  EXPECT_EQ(FilesIn(unsecure_), std::vector<std::string>{});
  EXPECT_EQ(FilesIn(inbound_).size(), 1u);
  const std::string log = ReadFile(inst_.config().LogDir + "wavecall.log");
  EXPECT_THAT(log, Not(HasSubstr("s3cr3t")));
  // Modes 1 and 2 must both end in MD5, because the hub offers it to them; with mode 0 the hub was
  // started with "-m" and sees the password in plain text.
  EXPECT_THAT(hub_->Log(),
              HasSubstr(cram_mode > 0 ? "pwd protected session (MD5)"
                                      : "pwd protected session (plain text)"));
}

TEST_F(BinkPLinkTest, WrongPasswordKeepsEveryFile) {
  SetUpHub("right");
  // SetUpHub() gave both sides "right"; changing just our copy makes the hub refuse us. Both sides
  // have a packet waiting, so a file moved in either direction before the login is settled would
  // show.
  node_.LinkPassword = "wrong";
  WriteFile(out_ + kOurFlow + ".out", "kept");
  WriteFile(hub_->outbound() + hub_->CallerFlow() + ".out",
            std::string(100, 'k'));
  const int32_t id = inst_.AddNode(node_).RecordID;

  const auto r = Poll();
  EXPECT_THAT(r.out, HasSubstr("Remote error: "));
  EXPECT_THAT(r.out, HasSubstr("Authorization failed")) << Diagnose(r);
  EXPECT_EQ(ReadFile(out_ + kOurFlow + ".out"), "kept");
  EXPECT_EQ(ReadFile(hub_->outbound() + hub_->CallerFlow() + ".out"),
            std::string(100, 'k'));
  EXPECT_EQ(FilesIn(inbound_), std::vector<std::string>{});
  EXPECT_EQ(FilesIn(unsecure_), std::vector<std::string>{});
  // A refused login does not count as a poll, so the time stays at its initial 0.
  EXPECT_EQ(inst_.Node(id).LastPolled, 0);
  EXPECT_FALSE(Exists(out_ + kOurFlow + ".bsy"));
}

TEST_F(BinkPLinkTest, QuietRunsShowTheSessionsOwnFailuresWithReasons) {
  SetUpHub("pw");
  const std::string theirs = inst_.root() + "hubfiles/down.zip";
  WriteFile(theirs, "theirs");
  // The name of a partial file is derived from the file's name, size and time. The time is pinned,
  // and "theirs" is 6 bytes long, so that the path computed below is the one the session will try
  // to open.
  SetFileTime(theirs, 1700000000);
  WriteFile(hub_->outbound() + hub_->CallerFlow() + ".flo",
            "^" + theirs + "\n");
  // Something the session cannot write is in the way of its partial file.
  const std::string partial =
      inbound_ + PartialFileName("down.zip", 6, 1700000000);
  // A directory at that path makes the open fail whatever rights the test runs with, which a
  // read-only file would not do for root.
  DirCreate(partial);
  inst_.AddNode(node_);
  const std::vector<std::string> heading = {"---", "Scanning 2:5020/1234"};
  auto with_heading = [&](std::vector<std::string> lines) {
    lines.insert(lines.begin(), heading.begin(), heading.end());
    return lines;
  };

  auto r = RunWavecall(inst_, {"-q", kHub});
  const std::vector<std::string> refused = {"Unable to open/create file",
                                            partial + ": Is a directory"};
  // Quiet output is compared line by line and in full, so an extra progress line fails the test;
  // the log may hold more and is checked as a superset.
  EXPECT_EQ(e2e::Lines(r.out), with_heading(refused)) << Diagnose(r);
  EXPECT_THAT(e2e::LogMessages(inst_),
              ::testing::IsSupersetOf(with_heading(refused)));
  EXPECT_TRUE(Exists(theirs)) << "skipped, so binkd keeps it";

  node_.LinkPassword = "wrong";
  // The stored node still has the right password, so the changed one is written before the second
  // run.
  inst_.WriteNodes({node_});
  r = RunWavecall(inst_, {"-q", kHub});
  EXPECT_EQ(e2e::Lines(r.out), with_heading({"Remote error: Bad password",
                                             "Authorization failed"}))
      << Diagnose(r);
}

TEST_F(BinkPLinkTest, FilesTheHubSkipsAreToldAndStayQueued) {
  // The hub's rule names *.zip, so the flow file's entry is refused while the packet in the same
  // session passes. This shows that one skipped file does not hold up the rest.
  SetUpHub("pw", {}, {"skip all 0 *.zip"});
  const std::string ours = inst_.root() + "files/up.zip";
  WriteFile(ours, "skipped");
  WriteFile(out_ + kOurFlow + ".flo", "^" + ours + "\n");
  WriteFile(out_ + kOurFlow + ".out", "packet");
  inst_.AddNode(node_);

  const auto r = RunWavecall(inst_, {"-q", kHub});
  // The packet that was sent goes unmentioned on the quiet console; its "Sent" line is looked for
  // in the log below.
  EXPECT_EQ(e2e::Lines(r.out), (std::vector<std::string>{
                                   "---", "Scanning 2:5020/1234",
                                   "Remote skipped up.zip; it stays queued"}))
      << Diagnose(r);
  // Both the line and the file must survive a skip: either one alone would leave nothing to send
  // at the next poll.
  EXPECT_EQ(ReadFile(out_ + kOurFlow + ".flo"), "^" + ours + "\n");
  EXPECT_TRUE(Exists(ours));
  EXPECT_THAT(
      e2e::LogMessages(inst_),
      Contains(MatchesRegex("Sent [0-9a-f]{8}\\.pkt \\(6 bytes\\) in .*")));
}

TEST_F(BinkPLinkTest, BusyFlagAtHubGivesBusy) {
  SetUpHub("");
  WriteFile(out_ + kOurFlow + ".out", "waits");
  // The flag stands in the hub's own outbound for us, so it is binkd that reports busy; our side
  // has no flag to find and does place the call.
  WriteFile(hub_->outbound() + hub_->CallerFlow() + ".bsy", "");
  inst_.AddNode(node_);

  const auto r = Poll();
  EXPECT_THAT(r.out, HasSubstr("Remote system is BUSY (")) << Diagnose(r);
  EXPECT_THAT(r.out, HasSubstr("Authorization failed"));
  EXPECT_EQ(ReadFile(out_ + kOurFlow + ".out"), "waits");
}

TEST_F(BinkPLinkTest, FiftyMegabytesBothWays) {
  SetUpHub("pw");
  // Different seeds give the two directions different contents, so a file that ended up on the
  // wrong side would not pass the comparison. Each is 50 << 20, or 52,428,800 bytes.
  const std::string ours = Pattern(50 << 20, 1);
  const std::string theirs = Pattern(50 << 20, 2);
  WriteFile(inst_.root() + "files/big.zip", ours);
  WriteFile(out_ + kOurFlow + ".flo", "^" + inst_.root() + "files/big.zip\n");
  WriteFile(inst_.root() + "hubfiles/huge.zip", theirs);
  WriteFile(hub_->outbound() + hub_->CallerFlow() + ".flo",
            "^" + inst_.root() + "hubfiles/huge.zip\n");
  inst_.AddNode(node_);

  const auto r = Poll();
  EXPECT_THAT(r.out, HasSubstr("Session ended (1 sent, 1 rcvd, 0 skip)"))
      << Diagnose(r);
  EXPECT_TRUE(Holds(hub_->secure_inbound() + "big.zip", ours));
  EXPECT_TRUE(Holds(inbound_ + "huge.zip", theirs));
  EXPECT_FALSE(Exists(inst_.root() + "files/big.zip"));
}

TEST_F(BinkPLinkTest, SendOnlySkipsNodeWithNothingQueued) {
  SetUpHub("");
  // Mail waits at the hub, but our side cannot know that without calling: SEND goes by our own
  // queue, which is empty.
  WriteFile(hub_->outbound() + hub_->CallerFlow() + ".out",
            std::string(100, 'w'));
  const int32_t id = inst_.AddNode(node_).RecordID;

  auto r = RunWavecall(inst_, {"SEND"});
  EXPECT_THAT(r.out, HasSubstr("---\nScanning 2:5020/1234\n"
                               "Queued 0 files (0 bytes) to 2:5020/1234\n\n"
                               "Polled 0 nodes"))
      << Diagnose(r);
  // binkd logs this message when a caller gives its address, so its absence shows that no session
  // got that far. The port probe in Start() does not leave it either.
  EXPECT_THAT(hub_->Log(), Not(HasSubstr("rcvd msg ADR")));
  EXPECT_FALSE(Exists(out_ + kOurFlow + ".bsy"));
  EXPECT_EQ(inst_.Node(id).LastPolled, 0);

  // Called anyway without SEND, and the hub's files come in.
  r = RunWavecall(inst_, {"FORCED", "BINKP"});
  EXPECT_THAT(r.out, HasSubstr("Session ended (0 sent, 1 rcvd, 0 skip)"))
      << Diagnose(r);
  EXPECT_THAT(r.out, HasSubstr("Polled 1 nodes"));
  EXPECT_EQ(FilesIn(unsecure_).size(), 1u);
  // The record is read again from the installation, since the copy in node_ is not touched by a
  // run.
  const RecEchoMailNode after = inst_.Node(id);
  EXPECT_EQ(after.TotalRxFiles, 1);
  EXPECT_EQ(after.TotalTxFiles, 0);
  EXPECT_EQ(after.TotalTxKB, 0);
}

TEST_F(BinkPLinkTest, NodesThatCannotBeCalled) {
  SetUpHub("");
  // The port is free and nothing is started on it, so a connection there is refused at once
  // instead of timing out.
  const std::string closed = std::to_string(testing::FreePort());
  struct Case {
    const char* what;
    std::function<void(RecEchoMailNode&)> setup;
    std::string line;
  } const cases[] = {
      {"no host", [](RecEchoMailNode& n) { n.BinkPServer = ""; },
       "No hostname defined for 2:5020/1234\n"},
      {"nothing listening",
       [&closed](RecEchoMailNode& n) { n.BinkPServer = "127.0.0.1:" + closed; },
       "Unable to connect\nConnection refused (127.0.0.1 port " + closed +
           ")\n"},
      {"busy here",
       [this](RecEchoMailNode&) {
         // The length is given because the text starts with a NUL; without it the string would be
         // empty.
         WriteFile(out_ + kOurFlow + ".bsy", std::string("\0\n", 2));
       },
       "2:5020/1234 is busy; skipping\n"},
  };
  // Each round starts from a fresh copy of node_, so one case's change does not reach the next.
  // The busy case has to stay last: its flag is not removed, and a later case would find the node
  // busy before trying its own fault.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecEchoMailNode node = node_;
    c.setup(node);
    inst_.WriteNodes({node});
    WriteFile(out_ + kOurFlow + ".out", "stays");
    const auto r = Poll();
    EXPECT_THAT(r.out, HasSubstr(c.line)) << Diagnose(r);
    EXPECT_EQ(ReadFile(out_ + kOurFlow + ".out"), "stays");
    EXPECT_EQ(inst_.Nodes().at(0).LastPolled, 0);
    // A flag set by another process must survive the run, while the cases before it may leave none
    // of their own behind.
    if (std::string(c.what) == "busy here") {
      EXPECT_TRUE(Exists(out_ + kOurFlow + ".bsy")) << "not ours to remove";
    } else {
      EXPECT_FALSE(Exists(out_ + kOurFlow + ".bsy"));
    }
  }
  EXPECT_THAT(hub_->Log(), Not(HasSubstr("rcvd msg ADR")));
}

TEST_F(BinkPLinkTest, HubAnsweringForAnotherAddressGetsNoPassword) {
  if (!e2e::HaveBinkd()) GTEST_SKIP() << "binkd is not installed";
  inst_.AddAka(std::string(kUs) + "@fidonet");
  inst_.Write();
  // Built by hand because SetUpHub() uses kHub for both the hub and our node. Here the hub calls
  // itself 2:5020/4321 while our node record expects 2:5020/1234 at the same port.
  hub_ = std::make_unique<BinkdHub>(inst_.root() + "hub/", "2:5020/4321", kUs,
                                    "s3cr3t");
  ASSERT_TRUE(hub_->Start()) << hub_->Log();
  node_ = inst_.MakeBinkPNode(kHub, hub_->server(), "s3cr3t");
  out_ = inst_.config().OutboundDir;
  WriteFile(out_ + kOurFlow + ".out", "not for strangers");
  inst_.AddNode(node_);

  const auto r = Poll();
  EXPECT_THAT(r.out,
              HasSubstr("Remote did not present 2:5020/1234; it presented "
                        "2:5020/4321@fidonet\nAuthorization failed\n"))
      << Diagnose(r);
  // Waiting for the error first matters for the next check: once the hub has logged how the
  // session ended, a password message would already be in its log, so its absence means something.
  EXPECT_TRUE(LogShows("rcvd msg ERR Address mismatch")) << hub_->Log();
  EXPECT_THAT(hub_->Log(), Not(HasSubstr("rcvd msg PWD")));
  EXPECT_EQ(ReadFile(out_ + kOurFlow + ".out"), "not for strangers");
}

// One direction's files of a bulk exchange: `small` files of a few KiB
// and `large` ones of 2 MiB, each of its own content, listed in one flow
// file in `outbound` (written under `dir`).
struct Bulk {
  // Kept in memory after the files on disk are sent and deleted, so arrivals can be compared with
  // what was queued.
  std::map<std::string, std::string> files;  // name -> content

  Bulk(const std::string& dir, const std::string& flow_file, int small,
       int large, int seed) {
    std::string lines;
    // The index runs on from small to large files, so names stay unique: 200 and 10 give
    // small0.tic to small199.tic and large200.zip to large209.zip.
    for (int i = 0; i < small + large; ++i) {
      const bool big = i >= small;
      const std::string name = (big ? "large" : "small") + std::to_string(i) +
                               (big ? ".zip" : ".tic");
      // Small files grow by 37 bytes each, from 512 to 7,875 at index 199. The pattern seeds of
      // two sets stay apart as long as a set has at most 1,000 files: seed 1 uses 1000 to 1209
      // here, seed 2 uses 2000 to 2209.
      files[name] = Pattern(big ? 2 << 20 : 512 + 37 * i, seed * 1000 + i);
      WriteFile(dir + name, files[name]);
      lines += "^" + dir + name + "\n";
    }
    // Written after the last file, so the flow file never names one that is not there yet.
    WriteFile(flow_file, lines);
  }
  // The names of `files` missing from `dir` or held there with other
  // content.
  std::vector<std::string> Missing(const std::string& dir) const {
    // Returns names instead of a bool, so a failed comparison with an empty list shows which files
    // were lost.
    std::vector<std::string> missing;
    for (const auto& [name, content] : files) {
      if (!Holds(dir + name, content)) {
        missing.push_back(name);
      }
    }
    return missing;
  }
};

// Many files both ways, several in flight: every file arrives once and
// whole. The queue takes 200 files a session, so a second poll takes the
// rest.
TEST_F(BinkPLinkTest, HundredsOfFilesBothWaysArriveOnceEach) {
  SetUpHub("pw");
  const Bulk ours(inst_.root() + "files/", out_ + kOurFlow + ".flo", 200, 10,
                  1);
  const Bulk theirs(inst_.root() + "hubfiles/",
                    hub_->outbound() + hub_->CallerFlow() + ".flo", 200, 10, 2);
  inst_.AddNode(node_);

  auto r = Poll();
  EXPECT_THAT(r.out, HasSubstr("Queued 200 files")) << Diagnose(r);
  // The limit of 200 holds for our queue only: the hub sends all of its 210 files at once, and our
  // remaining 10 wait for the second poll, which then has nothing to receive.
  EXPECT_THAT(r.out, HasSubstr("Session ended (200 sent, 210 rcvd, 0 skip)"))
      << Diagnose(r);
  r = Poll();
  EXPECT_THAT(r.out, HasSubstr("Session ended (10 sent, 0 rcvd, 0 skip)"))
      << Diagnose(r);
  EXPECT_EQ(ours.Missing(hub_->secure_inbound()), std::vector<std::string>{});
  EXPECT_EQ(theirs.Missing(inbound_), std::vector<std::string>{});
  // The counts complete the check for missing files: a file that came twice and was stored under a
  // second name would make 211.
  EXPECT_EQ(FilesIn(hub_->secure_inbound()).size(), 210u);
  EXPECT_EQ(FilesIn(inbound_).size(), 210u);
  EXPECT_EQ(FilesIn(out_), std::vector<std::string>{});
  EXPECT_EQ(FilesIn(inst_.root() + "files/"), std::vector<std::string>{});
}

// Runs wavecall in the background and kills it once `under_way` says the
// transfers are in the middle, as a crash or a cut line would end them.
void CutPoll(const Installation& inst, const std::function<bool()>& under_way) {
  const auto wavecall =
      e2e::StartWavecall(inst, {kHub}, inst.root() + "cut.out");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Ends on whichever comes first: the condition holds, wavecall exits by itself, or 60 seconds
  // pass. The condition is asked about every 5 ms, so it should be cheap to evaluate.
  while (std::chrono::steady_clock::now() < deadline && wavecall->Running() &&
         !under_way()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught, so wavecall gets no chance to remove its busy flags or tidy its
  // partial files.
  kill(wavecall->pid(), SIGKILL);
  wavecall->Stop();
}

TEST_F(BinkPLinkTest, CutSessionsResumeOnNextPoll) {
  // binkd limits each direction of the caller's sessions to 2 MB/s, so the
  // cut lands in the middle of both files.
  SetUpHub("pw", {}, {}, "-bw 2000000/2000000");
  // A skip or a fatal assertion inside SetUpHub() returns from that function alone, so the test
  // asks here whether to go on.
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string ours = Pattern(8 << 20, 3);
  const std::string theirs = Pattern(8 << 20, 4);
  WriteFile(inst_.root() + "files/up.zip", ours);
  WriteFile(out_ + kOurFlow + ".flo", "^" + inst_.root() + "files/up.zip\n");
  WriteFile(inst_.root() + "hubfiles/down.zip", theirs);
  WriteFile(hub_->outbound() + hub_->CallerFlow() + ".flo",
            "^" + inst_.root() + "hubfiles/down.zip\n");
  inst_.AddNode(node_);

  // Both directions must have stored 256 KiB before the cut. At 2,000,000 bytes a second that
  // takes about 0.13 s, while the whole 8 MiB needs about 4.2 s, which leaves a wide margin before
  // either file is complete.
  CutPoll(inst_, [&] {
    return Largest(inbound_, "*.wcpart") >= (256 << 10) &&
           Largest(hub_->secure_inbound(), "*") >= (256 << 10);
  });
  // Nothing half-received sits under a final name on our side, and our
  // file is still queued.
  const int64_t partial = Largest(inbound_, "*.wcpart");
  EXPECT_GT(partial, 0);
  EXPECT_LT(partial, 8 << 20);
  // Exactly one file, the partial one: down.zip must not be there under its final name yet.
  EXPECT_EQ(FilesIn(inbound_).size(), 1u)
      << ::testing::PrintToString(FilesIn(inbound_));
  EXPECT_TRUE(Exists(inst_.root() + "files/up.zip"));
  EXPECT_TRUE(Exists(out_ + kOurFlow + ".flo"));
  // The killed run's busy flags stay behind, for the next run to take over.
  EXPECT_TRUE(Exists(out_ + kOurFlow + ".bsy"));
  EXPECT_TRUE(Exists(inst_.config().SemaphoreDir + "wavecall.bsy"));
  // Once binkd has seen the cut and kept what it got, it comes back
  // without the limit, so that the resumed transfers take no time.
  ASSERT_TRUE(LogShows("receiving of up.zip interrupted")) << hub_->Log();
  // Start() writes the configuration again, now without the limit, and keeps the port, so the node
  // stored in our installation still leads to the hub.
  hub_->Stop();
  hub_->node_flags.clear();
  ASSERT_TRUE(hub_->Start()) << hub_->Log();

  const auto r = Poll();
  // This line speaks for our receiving side; that binkd resumed our upload is checked in its own
  // log at the end.
  EXPECT_THAT(r.out, HasSubstr("Resuming file at offset ")) << Diagnose(r);
  EXPECT_THAT(r.out, HasSubstr("Session ended (1 sent, 1 rcvd, 0 skip)"))
      << Diagnose(r);
  EXPECT_TRUE(Holds(inbound_ + "down.zip", theirs));
  EXPECT_TRUE(Holds(hub_->secure_inbound() + "up.zip", ours));
  // The finished file has replaced the partial one, so no .wcpart is left beside it.
  EXPECT_EQ(FilesIn(inbound_), std::vector<std::string>{"down.zip"});
  EXPECT_FALSE(Exists(inst_.root() + "files/up.zip"));
  EXPECT_THAT(hub_->Log(),
              HasSubstr("byte(s) of up.zip"));  // binkd resumed too
}

// How often `text` stands in `log`.
size_t Count(const std::string& log, const std::string& text) {
  size_t n = 0;
  // The search moves on by one character after a match, so overlapping matches count as well: "aa"
  // stands twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos;
       at = log.find(text, at + 1)) {
    ++n;
  }
  return n;
}

// Sessions killed at random moments lose nothing: every file is still
// queued whole with its flow-file line, or the other side holds it whole;
// nothing half-received is under a final name. Polls after that deliver
// everything, each file once.
TEST_F(BinkPLinkTest, SessionsCutAtRandomLoseNothing) {
  SetUpHub("pw", {}, {}, "-bw 3000000/3000000");
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string our_dir = inst_.root() + "files/";
  const std::string their_dir = inst_.root() + "hubfiles/";
  const std::string our_flow = out_ + kOurFlow + ".flo";
  const Bulk ours(our_dir, our_flow, 40, 3, 5);
  const Bulk theirs(their_dir, hub_->outbound() + hub_->CallerFlow() + ".flo",
                    40, 3, 6);
  inst_.AddNode(node_);

  // A new seed for each run, shown in the trace of a failure. It fixes the delays drawn below but
  // not the timing of the two processes, so a rerun with it may still cut elsewhere.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int cut = 1; cut <= 2; ++cut) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    // At a random moment once the session is under way.
    const auto after = std::chrono::milliseconds(
        std::uniform_int_distribution<int>(0, 1500)(random));
    // Empty until the session is seen to start; from then on it holds the moment of the kill.
    std::optional<std::chrono::steady_clock::time_point> at;
    CutPoll(inst_, [&] {
      const auto now = std::chrono::steady_clock::now();
      // The hub runs on through both cuts and its log grows, so the first cut waits for one such
      // message and the second for two. Counting from here leaves out wavecall's start-up time,
      // and the delay of up to 1.5 s falls inside the session.
      if (!at && Count(hub_->Log(), "rcvd msg ADR 2:5020/999") ==
                     static_cast<size_t>(cut)) {
        at = now + after;
      }
      return at && now >= *at;
    });

    // The killed run left both flags. They are cleared by hand here; taking them over is covered
    // by CutSessionsResumeOnNextPoll.
    FileErase(out_ + kOurFlow + ".bsy");
    FileErase(inst_.config().SemaphoreDir + "wavecall.bsy");
    // The flow file may be gone if its last line was already delivered; the empty text then makes
    // every file of ours count as not queued.
    const std::string flow = Exists(our_flow) ? ReadFile(our_flow) : "";
    for (const auto& [name, content] : ours.files) {
      // A file is still queued only if it is whole on disk and its line is in the flow file. The
      // newline belongs to the search, so a line cut short at its end does not count.
      const bool queued = Holds(our_dir + name, content) &&
                          flow.find(our_dir + name + "\n") != std::string::npos;
      // Both may be true at once: the hub can hold the whole file while the kill came before its
      // confirmation was dealt with. Neither being true would mean the file is lost.
      EXPECT_TRUE(queued || Holds(hub_->secure_inbound() + name, content))
          << name;
    }
    for (const auto& [name, content] : theirs.files) {
      EXPECT_TRUE(Holds(their_dir + name, content) ||
                  Holds(inbound_ + name, content))
          << name;
    }
    for (const std::string& name : FilesIn(inbound_)) {
      // Partial files are allowed to be incomplete; anything under another name has to be one of
      // the hub's files, and whole.
      if (name.ends_with(".wcpart")) continue;
      // The count is checked first because at() throws for a name that is not in the map.
      EXPECT_TRUE(theirs.files.count(name) != 0 &&
                  Holds(inbound_ + name, theirs.files.at(name)))
          << name;
    }
    // binkd must have seen the end of the session before the next one
    // (its port probe at start-up made a session too), or it would serve
    // the next one beside it, both writing the same partial files.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The extra one is the port probe's session: the first cut waits for two closed sessions, the
    // second for three. After 10 seconds the loop goes on without a failure of its own.
    while (Count(hub_->Log(), "session closed") <
               static_cast<size_t>(cut) + 1 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  hub_->Stop();
  hub_->node_flags.clear();
  ASSERT_TRUE(hub_->Start()) << hub_->Log();
  std::string polls;
  // Sent files are deleted at their source, so two empty source directories mean that everything
  // has gone out. At most three polls are made; with 43 files a side, the limit of 200 per session
  // does not come into play.
  for (int poll = 0;
       poll < 3 && !(FilesIn(our_dir).empty() && FilesIn(their_dir).empty());
       ++poll) {
    polls += Poll().out;
  }
  EXPECT_EQ(ours.Missing(hub_->secure_inbound()), std::vector<std::string>{})
      << polls << ::testing::PrintToString(FilesIn(hub_->secure_inbound()))
      << hub_->Log() << ReadFile(inst_.config().LogDir + "wavecall.log");
  EXPECT_EQ(theirs.Missing(inbound_), std::vector<std::string>{});
  // With no file missing, an equal count also rules out second copies and leftover partial files.
  EXPECT_EQ(FilesIn(inbound_).size(), theirs.files.size())
      << ::testing::PrintToString(FilesIn(inbound_));
  EXPECT_EQ(FilesIn(our_dir), std::vector<std::string>{}) << polls;
  EXPECT_EQ(FilesIn(their_dir), std::vector<std::string>{}) << polls;
}

}  // namespace
}  // namespace wavecall
