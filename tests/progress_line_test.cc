// The live progress line of a transfer, seen as a sysop sees it: drawn on a
// terminal and cleared before the next line, absent through a pipe, in a
// quiet run and from the log. The servers are held to a rate so that each
// transfer lasts past the second after which the line appears.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <regex>
#include <string>

#include "support/file.h"
#include "testing/installation.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "tests/binkp_binkd.h"
#include "tests/e2e.h"
#include "tests/ftp_server.h"

namespace wavecall {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::WriteFile;

constexpr int kRate = 100000;        // bytes a second, each way
constexpr int kFileSize = 160000;    // so each file takes well over a second
constexpr char kSize[] = "160,000";  // as the lines show it

// An installation with a link to poll, on a terminal or through a pipe.
struct Link {
  Link() {
    inst.AddAka("2:5020/999@fidonet");
    inst.Write();
  }
  // Polls the link (quietly with -q).
  testing::ProcessResult PollLink(bool on_terminal, bool quiet) const {
    std::vector<std::string> args = {WAVECALL_BIN, "2:5020/1234"};
    if (quiet) args.insert(args.begin() + 1, "-q");
    const testing::ProcessOptions options = e2e::WavecallOptions(inst);
    return on_terminal ? testing::RunProcessOnTerminal(args, options)
                       : testing::RunProcess(args, options);
  }
  std::string Log() const {
    return ReadFile(inst.config().LogDir + "wavecall.log");
  }

  testing::Installation inst;
};

// An FTP link with a file waiting on each side.
struct FtpLink : Link {
  FtpLink() {
    const std::string home = inst.root() + "ftphome/";
    DirCreate(home + "in");
    DirCreate(home + "out");
    WriteFile(home + "in/big.pkt", std::string(kFileSize, 'r'));
    WriteFile(inst.config().OutboundDir + "139c04d2.out",
              std::string(kFileSize, 's'));
  }

  // Starts the server, then polls the link through it (quietly with -q).
  testing::ProcessResult Poll(bool on_terminal, bool quiet = false) {
    server = std::make_unique<e2e::PyFtpServer>(
        inst.root() + "ftphome/", "link", "pw",
        e2e::PyFtpServer::Options{.download_limit = kRate,
                                  .upload_limit = kRate});
    inst.AddNode(inst.MakeFtpNode("2:5020/1234", server->address(), "link",
                                  "pw", "in", "out"));
    return PollLink(on_terminal, quiet);
  }

  std::unique_ptr<e2e::PyFtpServer> server;
};

TEST(ProgressLine, FtpTransfersBothWaysOnATerminalOnly) {
  // All at once, servers included: the test lasts as long as one of them.
  FtpLink terminal, pipe, quiet_terminal;
  auto piped = std::async(std::launch::async, [&] { return pipe.Poll(false); });
  auto quiet = std::async(std::launch::async, [&] {
    return quiet_terminal.Poll(true, /*quiet=*/true);
  });
  const testing::ProcessResult shown = terminal.Poll(true);
  const testing::ProcessResult hidden = piped.get();
  ASSERT_TRUE(terminal.server->ok() && pipe.server->ok() &&
              quiet_terminal.server->ok());
  // A quiet run on a terminal shows nothing when nothing fails; its log is
  // the same.
  EXPECT_EQ(quiet.get().out, "");
  EXPECT_THAT(quiet_terminal.Log(),
              HasSubstr("Received big.pkt (" + std::string(kSize) + " bytes)"));

  // Drawn over itself, then cleared before the result line.
  const std::string progress = std::string(" of ") + kSize +
                               " bytes, [0-9]+%, [0-9.]+ [KM]B/s, "
                               "[0-9:]+ left\x1b\\[K";
  EXPECT_THAT(shown.out,
              ContainsRegex("\rReceiving big\\.pkt: [0-9,]+" + progress));
  EXPECT_THAT(shown.out, ContainsRegex("\r\x1b\\[KReceived big\\.pkt \\(" +
                                       std::string(kSize) + " bytes\\) in "));
  EXPECT_THAT(shown.out,
              ContainsRegex("\rSending [0-9a-f]{8}\\.pkt: [0-9,]+" + progress));
  EXPECT_THAT(shown.out, ContainsRegex("\r\x1b\\[KSent [0-9a-f]{8}\\.pkt \\(" +
                                       std::string(kSize) + " bytes\\) in "));
  EXPECT_EQ(shown.exit_code, 0);
  // Never in the log, never through a pipe.
  for (const std::string& text : {terminal.Log(), pipe.Log(), hidden.out}) {
    EXPECT_THAT(text, Not(HasSubstr("\r")));
    EXPECT_THAT(text, Not(HasSubstr(" left")));
  }
  EXPECT_THAT(hidden.out, HasSubstr("Received big.pkt (" + std::string(kSize) +
                                    " bytes) in "));
  EXPECT_EQ(ReadFile(terminal.inst.config().InboundDir + "big.pkt"),
            std::string(kFileSize, 'r'));
}

// A BinkP link to a binkd that takes and sends at most kBinkdRate bytes a
// second each way, with a file waiting on each side: ours the larger, so
// that it goes on alone once theirs is through.
constexpr int kBinkdRate = 1000000;
constexpr int kDown = 1600000;
constexpr int kUp = 2400000;

struct BinkPLink : Link {
  BinkPLink() {
    hub = std::make_unique<e2e::BinkdHub>(inst.root() + "hub/", "2:5020/1234",
                                          "2:5020/999", "pw");
    hub->node_flags =
        "-bw " + std::to_string(kBinkdRate) + "/" + std::to_string(kBinkdRate);
    WriteFile(inst.root() + "hubfiles/down.zip", std::string(kDown, 'd'));
    WriteFile(hub->outbound() + hub->CallerFlow() + ".flo",
              "^" + inst.root() + "hubfiles/down.zip\n");
    WriteFile(inst.root() + "files/up.zip", std::string(kUp, 'u'));
    WriteFile(inst.config().OutboundDir + "139c04d2.flo",
              "^" + inst.root() + "files/up.zip\n");
  }

  testing::ProcessResult Poll(bool on_terminal) {
    if (!hub->Start()) return {};
    inst.AddNode(inst.MakeBinkPNode("2:5020/1234", hub->server(), "pw"));
    return PollLink(on_terminal, /*quiet=*/false);
  }

  std::unique_ptr<e2e::BinkdHub> hub;
};

TEST(ProgressLine, BinkPBothWaysAtOnceOnATerminalOnly) {
  if (!e2e::HaveBinkd()) GTEST_SKIP() << "binkd is not installed";
  BinkPLink terminal, pipe;
  auto piped = std::async(std::launch::async, [&] { return pipe.Poll(false); });
  const testing::ProcessResult shown = terminal.Poll(true);
  const testing::ProcessResult hidden = piped.get();
  ASSERT_EQ(shown.exit_code, 0) << shown.out << terminal.hub->Log();
  ASSERT_EQ(hidden.exit_code, 0) << hidden.out << pipe.hub->Log();

  // Both files side by side while both move, then ours alone, each cleared
  // before its result line.
  EXPECT_THAT(shown.out, ContainsRegex("\rReceiving down\\.zip: [0-9]+%, "
                                       "[0-9.]+ [KM]B/s, [0-9:]+ left; "
                                       "Sending up\\.zip: [0-9]+%"));
  EXPECT_THAT(shown.out,
              ContainsRegex("\rSending up\\.zip: [0-9,]+ of 2,400,000 bytes, "
                            "[0-9]+%, [0-9.]+ [KM]B/s, [0-9:]+ left\x1b\\[K"));
  EXPECT_THAT(shown.out, ContainsRegex("\r\x1b\\[KReceived down\\.zip "));
  EXPECT_THAT(shown.out, ContainsRegex("\r\x1b\\[KSent up\\.zip "));
  // What binkd took counts, not what went into the socket: when our file
  // first shows, after a second, about 40% of it is through at binkd's rate.
  std::smatch first;
  ASSERT_TRUE(std::regex_search(
      shown.out, first,
      std::regex(
          "Sending up\\.zip: (?:[0-9,]+ of [0-9,]+ bytes, )?([0-9]+)%")));
  EXPECT_LT(std::stoi(first[1]), 75) << first[0];

  // The result lines and the closing line, console and log, both runs;
  // never a progress line in a log or through a pipe.
  const std::string received = "Received down.zip (1,600,000 bytes) in ";
  const std::string sent = "Sent up.zip (2,400,000 bytes) in ";
  const std::string ended =
      "Session ended (1 sent, 1 rcvd, 0 skip), 1,600,000 bytes received, "
      "2,400,000 bytes sent";
  for (const std::string& text :
       {shown.out, hidden.out, terminal.Log(), pipe.Log()}) {
    EXPECT_THAT(text, HasSubstr(received));
    EXPECT_THAT(text, HasSubstr(sent));
    EXPECT_THAT(text, HasSubstr(ended));
  }
  for (const std::string& text : {terminal.Log(), pipe.Log(), hidden.out}) {
    EXPECT_THAT(text, Not(HasSubstr("\r")));
    EXPECT_THAT(text, Not(HasSubstr(" left")));
  }
}

}  // namespace
}  // namespace wavecall
