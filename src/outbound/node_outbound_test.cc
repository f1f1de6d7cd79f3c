/*
 * Checks, against real files in a throwaway installation, what gets queued for one node and how
 * delivered lines are struck from its flow files. The fixture writes flow files, packets and
 * file-box files, runs the scan and turns the queue back into a list of local paths to compare. A
 * scan takes the node's busy flag, so the fixture removes it afterwards; a second scan in the same
 * test would otherwise be refused. The strike tests read the flow files back from disk, and some
 * compare inodes to tell a rewritten file from an untouched one.
 */
#include "outbound/node_outbound.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/echo_node.h"
#include "outbound/busy_flag.h"
#include "outbound/protocol_queue.h"
#include "testing/installation.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::WriteFile;

// A primary-network node 1:1/10 (flow name 0001000a) in a throwaway
// installation, with the files it is sent in <root>/files/.
class NodeOutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.AddAka("1:1/100@fidonet");
    inst_.Write();
    inst_.Load();
    // The flow name is net and node as four hex digits each: net 1 is 0001 and node 10 is 000a.
    node_ = inst_.MakeNode("1:1/10", 2);
  }

  // Names are appended to this as they are, so the directory has to end in a slash.
  std::string Out() const { return inst_.config().OutboundDir; }
  // Creates a file to send and returns its path.
  std::string File(const std::string& name, const std::string& content = "x") {
    std::string path = inst_.root() + "files/" + name;
    WriteFile(path, content);
    return path;
  }
  void Outbound(const std::string& name, const std::string& content) {
    WriteFile(Out() + name, content);
  }

  // Runs the scan and returns the local paths queued, in order.
  std::vector<std::string> Scan(bool skip_hold, bool with_size_limit) {
    // QueueByNode appends and leaves clearing to its caller, so a second scan would otherwise
    // still list the first one's entries.
    queue_.Clear();
    // No report is passed, so a flow line naming a missing file goes on to the queue's own
    // readability check and is dropped there without a warning.
    flag_ = QueueByNode(kOwnerKindPoller, queue_, skip_hold, with_size_limit,
                        node_);
    std::vector<std::string> paths;
    // Queue entries are numbered from 1, not 0.
    for (uint16_t i = 1; i <= queue_.EntryCount(); ++i) {
      paths.push_back(queue_.Entry(i).SourceDir + queue_.Entry(i).SourceName);
    }
    // An empty path means the node was busy and the flag belongs to somebody else, so there is
    // nothing to remove.
    if (!flag_.empty()) std::filesystem::remove(flag_);
    return paths;
  }

  testing::Installation inst_;
  RecEchoMailNode node_;
  TProtocolQueue queue_;
  // Keeps the path from the last scan even after the file is gone, so that a test can still check
  // which flag was taken.
  std::string flag_;
};

// The prefix is judged on the very first character, before any spaces are stripped: " ^/out/x.zip"
// starts with a space and so names nothing, while spaces after the prefix or at the end of the
// line are dropped. A lone "^" leaves an empty path, which callers read as "no file".
TEST(ParseFlowLineTest, Prefixes) {
  const struct {
    const char* line;
    const char* path;
    bool keep;
  } cases[] = {
      {"^/out/abc.zip", "/out/abc.zip", false},
      {"#/out/0001000a.mo0", "/out/0001000a.mo0", false},
      {"~/out/abc.zip", "/out/abc.zip", false},
      {"-/out/abc.zip", "/out/abc.zip", false},
      {"@/files/shared.tic", "/files/shared.tic", true},
      {"/files/plain.zip", "/files/plain.zip", true},
      {"^  /out/spaced.zip  ", "/out/spaced.zip", false},
      {"/files/plain.zip  ", "/files/plain.zip", true},
      {"!/out/x.zip", "", false},
      {"x/out/x.zip", "", false},
      {" ^/out/x.zip", "", false},
      {"out/relative.zip", "", false},
      {"^", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    const FlowLine parsed = ParseFlowLine(c.line);
    EXPECT_EQ(parsed.path, c.path) << "line «" << c.line << "»";
    EXPECT_EQ(parsed.keep_file, c.keep) << "line «" << c.line << "»";
  }
}

TEST_F(NodeOutboundTest, QueuesFlowFilesThenPacketsUnderFreshNames) {
  const std::string abc = File("abc.zip", "abcabc");
  const std::string mo0 = File("0001000a.mo0");
  // Named by a "!" line, a hold flow file and another node's flow file, so it turns up in the
  // first scan if any of the three is wrongly followed.
  const std::string comment = File("x.zip");
  Outbound("0001000a.flo", "^" + abc + "\n#" + mo0 + "\n!" + comment + "\n");
  Outbound("0001000a.out", "packet");
  Outbound("0001000a.hut", "hold packet");
  Outbound("0001000a.hlo", "^" + comment + "\n");
  Outbound("0001000b.flo", "^" + comment + "\n");  // another node
  Outbound("0001000b.out", "packet");
  Outbound("0001000a.FLO", "^" + File("upper.zip") + "\n");  // not a flow file

  EXPECT_EQ(Scan(true, true),
            (std::vector<std::string>{abc, mo0, Out() + "0001000a.out"}));
  EXPECT_EQ(flag_, Out() + "0001000a.bsy");
  EXPECT_EQ(queue_.Entry(1).SendAs, "abc.zip");
  EXPECT_EQ(queue_.Entry(1).Bytes, 6);
  EXPECT_EQ(queue_.Entry(2).SendAs, "0001000a.mo0");
  // Packets are queued under a generated name, whereas flow-file entries above keep their own file
  // name.
  EXPECT_TRUE(
      std::regex_match(queue_.Entry(3).SendAs, std::regex("[0-9a-f]{8}\\.pkt")))
      << queue_.Entry(3).SendAs;

  // Without SkipHold the hold flow file and hold packet go too.
  const std::vector<std::string> all = Scan(false, false);
  // The order between the .flo and the .hlo is left open here; a multiset ignores it but still
  // notices an entry queued twice.
  EXPECT_EQ(
      std::multiset<std::string>(all.begin(), all.end()),
      (std::multiset<std::string>{abc, mo0, comment, Out() + "0001000a.out",
                                  Out() + "0001000a.hut"}));
  // The three flow-file entries come first, so 4 and 5 are the two packets. Both need names of
  // their own, or one could overwrite the other at the receiver.
  EXPECT_NE(queue_.Entry(4).SendAs, queue_.Entry(5).SendAs);
}

TEST_F(NodeOutboundTest, FlowFileLinesInDetail) {
  const std::string a = File("a.zip");
  const std::string b = File("b.zip");
  const std::string kept = File("kept.tic");
  const std::string bare = File("bare.zip");
  // Three directories of 51 characters with their slashes and a name of 130 make 283 characters
  // below files/, so a path cut at 255 would show.
  std::string long_dir = inst_.root() + "files/";
  for (int i = 0; i < 3; ++i) long_dir += std::string(50, 'l') + "/";
  const std::string long_path = long_dir + std::string(130, 'n');
  WriteFile(long_path, "long");
  // CR LF line ends, a line naming a missing file, a duplicate, trailing
  // spaces, every prefix.
  Outbound("0001000A.flo", "^" + a + "\r\n^" + inst_.root() + "gone.zip\r\n^" +
                               a + "  \r\n-" + b + "\r\n@" + kept + "\r\n" +
                               bare + "\r\n~" + long_path + "\r\n\r\n");

  // The missing gone.zip is left out, but a.zip comes twice: the scan does not merge duplicate
  // lines. The flow file is found although its base name is in capitals.
  EXPECT_EQ(Scan(true, false),
            (std::vector<std::string>{a, a, b, kept, bare, long_path}));
  // Matches the order above: the "@" line and the bare path are kept after delivery, the "^", "-"
  // and "~" lines are not.
  const bool keep[] = {false, false, false, true, true, false};
  for (uint16_t i = 1; i <= queue_.EntryCount(); ++i) {
    EXPECT_EQ(queue_.Entry(i).keep_file, keep[i - 1]) << i;
  }
  EXPECT_EQ(queue_.Entry(6).SourceDir, long_dir);
}

TEST_F(NodeOutboundTest, BusyNodeQueuesNothing) {
  Outbound("0001000a.out", "packet");
  const std::string flag = Out() + "0001000a.bsy";
  WriteFile(flag, "other poller");
  // 30 minutes are 1800 seconds, well under the 7200 after which another program's flag counts as
  // stale, so this one must be respected.
  testing::SetFileTime(flag, std::time(nullptr) - 30 * 60);

  EXPECT_EQ(QueueByNode(kOwnerKindPoller, queue_, /*SkipHold=*/true,
                        /*WithSizeLimit=*/true, node_),
            "");
  EXPECT_EQ(queue_.EntryCount(), 0);
  EXPECT_EQ(ReadFile(flag), "other poller");
}

// A flow-file line naming a file that is gone is told of, by its line
// number (blank lines and CR LF ends counted as the file has them), and the
// rest is queued.
TEST_F(NodeOutboundTest, WarnsOfFlowLinesNamingMissingFiles) {
  const std::string here = File("here.zip");
  const std::string gone = inst_.root() + "files/gone.zip";
  // Lines as counted: 1 names here.zip, 2 is blank, 3 is a comment, 4 and 5 both name gone.zip.
  // Each of the last two gets a warning of its own.
  Outbound("0001000a.flo",
           "^" + here + "\r\n\r\n!comment\r\n#" + gone + "\r\n@" + gone + "\n");
  std::vector<std::string> warnings;
  flag_ = QueueByNode(kOwnerKindPoller, queue_, /*SkipHold=*/true,
                      /*WithSizeLimit=*/false, node_,
                      [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Warning: " + Out() + "0001000a.flo line 4: " + gone +
                              " does not exist",
                          "Warning: " + Out() + "0001000a.flo line 5: " + gone +
                              " does not exist"}));
  ASSERT_EQ(queue_.EntryCount(), 1);
  EXPECT_EQ(queue_.Entry(1).SourceName, "here.zip");
  std::filesystem::remove(flag_);
}

TEST_F(NodeOutboundTest, CreatesAMissingOutboundAndTakesTheFlag) {
  node_.Domain = "othernet";  // not primary: <root>/othernet.001/
  const std::string flag =
      QueueByNode(kOwnerKindPoller, queue_, /*SkipHold=*/true,
                  /*WithSizeLimit=*/true, node_);
  EXPECT_EQ(flag, inst_.root() + "othernet.001/0001000a.bsy");
  // The length is given because the text starts with a NUL; without it the string would end up
  // empty.
  EXPECT_EQ(ReadFile(flag), std::string("\0\n", 2));
}

TEST_F(NodeOutboundTest, DisabledNodeSendsOnlyItsFileBox) {
  const std::string a = File("a.zip");
  Outbound("0001000a.flo", "^" + a + "\n");
  Outbound("0001000a.out", "packet");
  // Disabling leaves out the outbound alone. The file box is governed by its mode, and mode 1 is
  // sent even when hold mail is skipped.
  node_.Enabled = false;
  node_.FileBoxMode = 1;
  node_.FileBoxPath = inst_.root() + "box/";
  WriteFile(node_.FileBoxPath + "boxed.zip", "b");

  EXPECT_EQ(Scan(true, true),
            std::vector<std::string>{node_.FileBoxPath + "boxed.zip"});
}

TEST_F(NodeOutboundTest, FileBoxModesAndSizeLimit) {
  node_.FileBoxPath = inst_.root() + "box/";
  // The limit becomes 1 * 1024 bytes and a file must be below it: 100 bytes pass, exactly 1024 do
  // not.
  node_.FileBoxMaxKB = 1;
  const std::string small = node_.FileBoxPath + "small.zip";
  const std::string at_limit = node_.FileBoxPath + "limit.zip";
  const std::string big = node_.FileBoxPath + "big.zip";
  WriteFile(small, std::string(100, 's'));
  WriteFile(at_limit, std::string(1024, 'l'));
  WriteFile(big, std::string(2048, 'b'));
  std::filesystem::create_directory(node_.FileBoxPath + "subdir");
  const std::set<std::string> everything{small, at_limit, big};

  // Without the size limit every plain file goes, whatever its size. Mode 2 is sent when hold mail
  // is not skipped, mode 0 not at all. The subdirectory must never appear. The session name serves
  // as a label for failures.
  const struct {
    const char* session;
    uint8_t mode;
    bool skip_hold;
    bool with_size_limit;
    std::set<std::string> queued;
  } cases[] = {
      {"binkp", 1, true, true, {small}},
      {"ftp", 1, true, false, everything},
      {"dir", 1, false, false, everything},
      {"binkp", 2, true, true, {}},
      {"ftp", 2, true, false, {}},
      {"dir", 2, false, false, everything},
      {"dir", 0, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.session) + " mode " + std::to_string(c.mode));
    node_.FileBoxMode = c.mode;
    const std::vector<std::string> queued =
        Scan(c.skip_hold, c.with_size_limit);
    EXPECT_EQ(std::set<std::string>(queued.begin(), queued.end()), c.queued);
  }
}

TEST_F(NodeOutboundTest, QueueLimitDropsTheRest) {
  std::string lines;
  for (int i = 0; i < 205; ++i)
    lines += "^" + File("f" + std::to_string(i)) + "\n";
  Outbound("0001000a.flo", lines);
  // The scan offers all 205 files; the queue itself stops taking them at 200, and the surplus is
  // dropped without failing the scan.
  EXPECT_EQ(Scan(true, true).size(), 200u);
}

TEST_F(NodeOutboundTest, RemoveFromFLOStrikesDeliveredLinesAndEmptyFiles) {
  const std::string abc = File("abc.zip");
  const std::string mo0 = File("0001000a.mo0");
  const std::string flo = Out() + "0001000a.flo";
  Outbound("0001000a.flo", "^" + abc + "\n\n#" + mo0 + "\n");

  RemoveFromFLO(node_, abc);
  // The blank line goes too: once a line is struck, the file is written anew from its non-empty
  // lines.
  EXPECT_EQ(ReadFile(flo), "#" + mo0 + "\n");
  RemoveFromFLO(node_, mo0);
  EXPECT_FALSE(Exists(flo));
}

TEST_F(NodeOutboundTest, RemoveFromFLOStrikesSeveralFilesAtOnce) {
  const std::string a = File("a.zip");
  const std::string b = File("b.zip");
  const std::string c = File("c.zip");
  Outbound("0001000a.flo", "^" + a + "\n^" + b + "\n^" + c + "\n");
  Outbound("0001000a.hlo", "^" + b + "\n");

  // The empty path must be ignored. Comment lines parse to an empty path, so they would otherwise
  // match it and be struck.
  RemoveFromFLO(node_, std::vector<std::string>{a, c, ""});
  EXPECT_EQ(ReadFile(Out() + "0001000a.flo"), "^" + b + "\n");
  EXPECT_EQ(ReadFile(Out() + "0001000a.hlo"), "^" + b + "\n");
  RemoveFromFLO(node_, std::vector<std::string>{b});
  EXPECT_FALSE(Exists(Out() + "0001000a.flo"));
  EXPECT_FALSE(Exists(Out() + "0001000a.hlo"));
}

TEST_F(NodeOutboundTest, RemoveFromFLOWorksOnEveryFlowFileOfTheNode) {
  const std::string a = File("a.zip");
  const std::string other = File("other.zip");
  const std::string kept = File("kept.tic");
  Outbound("0001000a.hlo", "^" + a + "\n~" + other + "\n");
  // The stored path has trailing spaces, which are stripped before comparing, so this line still
  // matches.
  Outbound("0001000A.clo", "#" + a + "  \n@" + kept + "\n");
  Outbound("0001000a.flo", "^" + a + "\n^" + a + "\n");
  Outbound("0001000b.flo", "^" + a + "\n");  // another node

  RemoveFromFLO(node_, a);
  EXPECT_EQ(ReadFile(Out() + "0001000a.hlo"), "~" + other + "\n");
  EXPECT_EQ(ReadFile(Out() + "0001000A.clo"), "@" + kept + "\n");
  EXPECT_FALSE(Exists(Out() + "0001000a.flo"));
  EXPECT_EQ(ReadFile(Out() + "0001000b.flo"), "^" + a + "\n");

  // A kept file's line is struck too, so it is not sent again.
  RemoveFromFLO(node_, kept);
  EXPECT_FALSE(Exists(Out() + "0001000A.clo"));
  EXPECT_TRUE(Exists(kept));
}

TEST_F(NodeOutboundTest, RemoveFromFLOComparesWholePathsExactly) {
  const std::string a = File("a.zip");
  const std::string upper = File("A.ZIP");
  // Neither line may match: the first differs in case, and the second is a comment, which names no
  // file even though it holds the very path.
  const std::string content = "^" + upper + "\n!" + a + "\n";
  Outbound("0001000a.flo", content);
  RemoveFromFLO(node_, a);
  EXPECT_EQ(ReadFile(Out() + "0001000a.flo"), content);
}

TEST_F(NodeOutboundTest, RemoveFromFLORewritesInPlaceOfTheOldFile) {
  const std::string a = File("a.zip");
  const std::string b = File("b.zip");
  const std::string flo = Out() + "0001000a.flo";
  Outbound("0001000a.flo", "^" + a + "\n^" + b + "\n");
  // An unusual mode, to show that the replacement file takes over the permissions of the old one.
  ASSERT_EQ(chmod(flo.c_str(), 0640), 0);
  struct stat before;
  ASSERT_EQ(stat(flo.c_str(), &before), 0);

  RemoveFromFLO(node_, b);

  struct stat after;
  ASSERT_EQ(stat(flo.c_str(), &after), 0);
  EXPECT_EQ(ReadFile(flo), "^" + a + "\n");
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // A new file renamed over the old one: the old content stays whole until
  // the new one is complete.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(testing::DirNames(Out()), std::vector<std::string>{"0001000a.flo"});
}

TEST_F(NodeOutboundTest, RemoveFromFLOLeavesUnmatchedFilesUntouched) {
  const std::string flo = Out() + "0001000a.flo";
  Outbound("0001000a.flo", "^/elsewhere/a.zip\n\n");
  struct stat before;
  ASSERT_EQ(stat(flo.c_str(), &before), 0);
  RemoveFromFLO(node_, File("b.zip"));
  RemoveFromFLO(node_, "");
  struct stat after;
  ASSERT_EQ(stat(flo.c_str(), &after), 0);
  // With no line struck the file is not written at all. A rewrite would have given a new inode and
  // lost the blank line.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(flo), "^/elsewhere/a.zip\n\n");
}

// A send-only poll may pass a node over without its flag only when the
// scan would find nothing at all and nobody holds the flag.
TEST_F(NodeOutboundTest, NothingToSendOnlyWhenTheScanWouldFindNothing) {
  const std::string box = inst_.root() + "box/";
  ASSERT_TRUE(std::filesystem::create_directories(box));
  const struct {
    const char* name;
    const char* file;  // in the outbound, or "box/..." in the file box
    bool enabled;
    int box_mode;
    bool skip_hold;
    bool nothing;
  } cases[] = {
      {"empty outbound", nullptr, true, 0, true, true},
      {"a packet", "0001000a.out", true, 0, true, false},
      {"a packet of a capital name", "0001000A.cut", true, 0, true, false},
      {"hold mail left for later", "0001000a.hut", true, 0, true, true},
      {"hold mail sent", "0001000a.hut", true, 0, false, false},
      {"a flow file", "0001000a.flo", true, 0, true, false},
      {"another node's packet", "0001000b.out", true, 0, true, true},
      {"a disabled node's packet", "0001000a.out", false, 0, true, true},
      {"the node's busy flag", "0001000a.bsy", true, 0, true, false},
      {"a file-box file", "box/f.zip", true, 1, true, false},
      {"a file box left for later", "box/f.zip", true, 2, true, true},
      {"a file box of every session", "box/f.zip", false, 1, true, false},
  };
  // Each case starts from an empty outbound and box, because the file it made is removed at the
  // end of the round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    if (c.file != nullptr) {
      const std::string file = c.file;
      path = file.starts_with("box/") ? box + file.substr(4) : Out() + file;
      WriteFile(path, "x");
    }
    node_.Enabled = c.enabled;
    node_.FileBoxMode = static_cast<uint8_t>(c.box_mode);
    node_.FileBoxPath = box;
    EXPECT_EQ(NothingToSend(node_, c.skip_hold), c.nothing);
    // The question itself must not take the flag: when the answer is yes, no flag may have
    // appeared. The case that puts one there expects no.
    EXPECT_FALSE(Exists(Out() + "0001000a.bsy") && c.nothing);
    if (!path.empty()) std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace wavecall
