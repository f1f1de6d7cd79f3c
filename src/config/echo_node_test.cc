/*
 * Checks the 901-byte node record codec against bytes laid out by hand, then the address text
 * helpers, then lookup, load, save and replacement of a whole node file. The codec tests use
 * literal offsets, so encoder and decoder are each held to the layout and not just to each other.
 * The file tests build their input with the encoder and reach it through the global bbsCfg, which
 * a fixture swaps for the length of a test. The save tests compare the bytes around a change too,
 * because a save may alter nothing but the poll fields of one record.
 */
#include "config/echo_node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/base_config.h"
#include "testing/temp_dir.h"

namespace wavecall {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using Bytes = std::vector<uint8_t>;

// Overwrites in place and never grows the buffer, so offset plus length must stay within its size.
void Put(Bytes& b, std::size_t offset, std::initializer_list<uint8_t> v) {
  std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(offset));
}

// Stores a length byte and then the characters, leaving the rest of the field as it was. "fidonet"
// at 49 puts 7 in byte 49 and letters in 50 to 56; byte 57 keeps its filler. The length has one
// byte, so a text must stay below 256 characters.
void PutText(Bytes& b, std::size_t offset, const std::string& s) {
  b[offset] = static_cast<uint8_t>(s.size());
  std::copy(s.begin(), s.end(), b.begin() + static_cast<long>(offset) + 1);
}

// Applies no field capacity to the length byte, so a wrong length from the encoder shows up as a
// wrong text.
std::string TextAt(const uint8_t* b, std::size_t offset) {
  return std::string(reinterpret_cast<const char*>(b + offset + 1), b[offset]);
}

// A record written by hand from the offset table, every unused byte 0xEE.
Bytes HandRecord() {
  // With a filler other than zero, a read that is one byte off gives a visibly wrong value, and
  // the gaps between fields have content that a rewrite can be seen to keep.
  Bytes b(901, 0xEE);
  // Integers are little-endian: 39 30 00 00 reads as 0x3039, which is 12345.
  Put(b, 0, {0x39, 0x30, 0x00, 0x00});  // RecordID 12345
  PutText(b, 4, "Hub of the net");
  Put(b, 40, {0x01});  // Enabled
  // Four 16-bit words in the order zone, net, node, point: 0x0002, 0x139c = 5020, 0x04d2 = 1234
  // and 0x0007.
  Put(b, 41,
      {0x02, 0x00, 0x9c, 0x13, 0xd2, 0x04, 0x07, 0x00});  // 2:5020/1234.7
  PutText(b, 49, "fidonet");
  PutText(b, 64, "hub.example:24555");
  Put(b, 125, {0x00});        // FtpPassiveMode
  Put(b, 126, {0x02});        // SessionType DIR
  Put(b, 127, {0x3c, 0x00});  // BinkPTimeOutSecs 60
  // 0x8000 has the top bit set, so a signed 16-bit read would give -32768 and fail.
  Put(b, 129, {0x00, 0x80});  // BinkPFrameSize 32768
  Put(b, 131, {0x01});        // BinkPCramMode
  PutText(b, 132, "ftp.example");
  PutText(b, 195, "user");
  PutText(b, 216, "secret");
  PutText(b, 237, "/in");
  PutText(b, 298, "/out");
  Put(b, 365, {0x78, 0x56, 0x34, 0x12});  // LastPolled 0x12345678
  Put(b, 373, {0x01, 0x00, 0x00, 0x00});
  Put(b, 377, {0x02, 0x01, 0x00, 0x00});  // 258
  Put(b, 381, {0xff, 0xff, 0xff, 0xff});  // -1
  Put(b, 385, {0x00, 0x00, 0x01, 0x00});  // 65536
  PutText(b, 389, "linkpw");
  PutText(b, 410, "2:5020/* 2:50/*");
  PutText(b, 560, "/drop/");
  PutText(b, 621, "/pickup/");
  // The 5 also serves the rewrite test: encoding true must leave it as it is and not turn it into
  // 1.
  Put(b, 684, {0x05});  // BinkPDomainOnly: any non-zero byte is true
  // FileBoxMode, after eleven bytes of filler at 685 to 695.
  Put(b, 696, {0x01});
  PutText(b, 697, "/box/");
  Put(b, 780, {0x03});
  PutText(b, 815, "night only");
  Put(b, 846, {0x02});
  Put(b, 868, {0x00, 0x04, 0x00, 0x00});  // FileBoxMaxKB 1024
  return b;
}

// Numeric fields that lie side by side hold different values, so two swapped offsets cannot cancel
// out. The four totals also cover sign and width: -1 needs a signed read, and 65536 needs more
// than 16 bits.
TEST(EchoNodeTest, DecodesEveryFieldAtItsOffset) {
  const Bytes b = HandRecord();
  const RecEchoMailNode n = DecodeEchoMailNode(b.data());
  EXPECT_EQ(n.RecordID, 12345);
  EXPECT_EQ(n.LinkName, "Hub of the net");
  EXPECT_TRUE(n.Enabled);
  EXPECT_EQ(n.Address, (RecEchoMailAddr{2, 5020, 1234, 7}));
  EXPECT_EQ(n.Domain, "fidonet");
  EXPECT_EQ(n.BinkPServer, "hub.example:24555");
  EXPECT_FALSE(n.FtpPassiveMode);
  EXPECT_EQ(n.SessionType, 2);
  EXPECT_EQ(n.BinkPTimeOutSecs, 60);
  EXPECT_EQ(n.BinkPFrameSize, 32768);
  EXPECT_EQ(n.BinkPCramMode, 1);
  EXPECT_EQ(n.FtpServer, "ftp.example");
  EXPECT_EQ(n.FtpUser, "user");
  EXPECT_EQ(n.FtpUserPassword, "secret");
  EXPECT_EQ(n.FtpRemoteInDir, "/in");
  EXPECT_EQ(n.FtpRemoteOutDir, "/out");
  EXPECT_EQ(n.LastPolled, 0x12345678);
  EXPECT_EQ(n.TotalRxFiles, 1);
  EXPECT_EQ(n.TotalRxKB, 258);
  EXPECT_EQ(n.TotalTxFiles, -1);
  EXPECT_EQ(n.TotalTxKB, 65536);
  EXPECT_EQ(n.LinkPassword, "linkpw");
  EXPECT_EQ(n.RouteMasks, "2:5020/* 2:50/*");
  EXPECT_EQ(n.DirDropPath, "/drop/");
  EXPECT_EQ(n.DirPickupPath, "/pickup/");
  EXPECT_TRUE(n.BinkPDomainOnly);
  EXPECT_EQ(n.FileBoxMode, 1);
  EXPECT_EQ(n.FileBoxPath, "/box/");
  EXPECT_EQ(n.IPFamily, 3);
  EXPECT_EQ(n.PollNote, "night only");
  EXPECT_EQ(n.BinkPTLSMode, 2);
  EXPECT_EQ(n.FileBoxMaxKB, 1024);
}

// A damaged length byte must not carry a read into the next field or out of the record. Uncut, the
// 255 at byte 697 would reach byte 952 of a 901-byte buffer; cut to 82, the text ends at 779, just
// before IPFamily at 780.
TEST(EchoNodeTest, ReadsAnOverlongLengthByteCutToTheField) {
  Bytes b(901, 0);
  b[49] = 200;  // Domain is string[8]
  // Exactly eight letters, with zeros behind them, so one character too many would break the
  // comparison.
  std::fill(b.begin() + 50, b.begin() + 58, 'x');
  b[697] = 255;  // FileBoxPath holds 82
  EXPECT_EQ(DecodeEchoMailNode(b.data()).Domain, "xxxxxxxx");
  EXPECT_EQ(DecodeEchoMailNode(b.data()).FileBoxPath.size(), 82u);
}

// The reverse of the decoding test: a node built from defaults is encoded and its bytes are read
// at literal offsets. RecordID -2 must come out in two's complement, lowest byte first, as fe ff
// ff ff.
TEST(EchoNodeTest, EncodesEveryFieldAtItsOffset) {
  RecEchoMailNode n;
  n.RecordID = -2;
  n.LinkName = "L";
  n.Enabled = true;
  n.Address = {21, 1, 100, 0};
  n.Domain = "fsxnet";
  n.BinkPServer = "b";
  n.FtpPassiveMode = true;
  n.SessionType = 1;
  n.BinkPTimeOutSecs = 0x1234;
  n.BinkPFrameSize = 4096;
  n.BinkPCramMode = 2;
  n.FtpServer = "f";
  n.FtpUser = "u";
  n.FtpUserPassword = "p";
  n.FtpRemoteInDir = "i";
  n.FtpRemoteOutDir = "o";
  n.LastPolled = 1700000000;
  n.TotalRxFiles = 3;
  n.TotalRxKB = 4;
  n.TotalTxFiles = 5;
  n.TotalTxKB = 6;
  n.LinkPassword = "pw";
  n.RouteMasks = "*";
  n.DirDropPath = "d";
  n.DirPickupPath = "k";
  n.BinkPDomainOnly = true;
  n.FileBoxMode = 2;
  n.FileBoxPath = "x";
  n.IPFamily = 1;
  n.PollNote = "n";
  n.BinkPTLSMode = 1;
  n.FileBoxMaxKB = 100;
  const auto b = EncodeEchoMailNode(n);
  const uint8_t* p = b.data();
  EXPECT_EQ(Bytes(p, p + 4), (Bytes{0xfe, 0xff, 0xff, 0xff}));
  EXPECT_EQ(TextAt(p, 4), "L");
  EXPECT_EQ(p[40], 1);
  EXPECT_EQ(Bytes(p + 41, p + 49), (Bytes{21, 0, 1, 0, 100, 0, 0, 0}));
  EXPECT_EQ(TextAt(p, 49), "fsxnet");
  EXPECT_EQ(TextAt(p, 64), "b");
  EXPECT_EQ(p[125], 1);
  EXPECT_EQ(p[126], 1);
  // Two adjacent 16-bit fields checked at once: 0x1234 gives 34 12, and 4096 = 0x1000 gives 00 10.
  EXPECT_EQ(Bytes(p + 127, p + 131), (Bytes{0x34, 0x12, 0x00, 0x10}));
  EXPECT_EQ(p[131], 2);
  EXPECT_EQ(TextAt(p, 132), "f");
  EXPECT_EQ(TextAt(p, 195), "u");
  EXPECT_EQ(TextAt(p, 216), "p");
  EXPECT_EQ(TextAt(p, 237), "i");
  EXPECT_EQ(TextAt(p, 298), "o");
  // 1700000000 is 0x6553f100, stored lowest byte first.
  EXPECT_EQ(Bytes(p + 365, p + 369), (Bytes{0x00, 0xf1, 0x53, 0x65}));
  EXPECT_EQ(Bytes(p + 373, p + 389),
            (Bytes{3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0}));
  EXPECT_EQ(TextAt(p, 389), "pw");
  EXPECT_EQ(TextAt(p, 410), "*");
  EXPECT_EQ(TextAt(p, 560), "d");
  EXPECT_EQ(TextAt(p, 621), "k");
  EXPECT_EQ(p[684], 1);
  EXPECT_EQ(p[696], 2);
  EXPECT_EQ(TextAt(p, 697), "x");
  EXPECT_EQ(p[780], 1);
  EXPECT_EQ(TextAt(p, 815), "n");
  EXPECT_EQ(p[846], 1);
  EXPECT_EQ(Bytes(p + 868, p + 872), (Bytes{100, 0, 0, 0}));
}

// Decoding and encoding must reproduce filler and leftovers that no field shows, so a node has to
// carry the bytes it was read from along with its decoded values.
TEST(EchoNodeTest, RewriteKeepsEveryByteItDoesNotChange) {
  Bytes b = HandRecord();
  // Bytes after a string's length are not part of its value.
  b[4 + 1 + 14] = 'Q';
  // The 14-character name fills bytes 5 to 18, so the Q sits at byte 19, the first one behind it.
  // A writer that cleared the tail of an unchanged string would lose it.
  const Bytes before = b;
  RecEchoMailNode n = DecodeEchoMailNode(b.data());
  const auto same = EncodeEchoMailNode(n);
  EXPECT_EQ(Bytes(same.begin(), same.end()), before);

  // One changed field may alter only its own four bytes, 365 to 368.
  n.LastPolled = 0x01020304;
  const auto changed = EncodeEchoMailNode(n);
  Bytes expected = before;
  Put(expected, 365, {0x04, 0x03, 0x02, 0x01});
  EXPECT_EQ(Bytes(changed.begin(), changed.end()), expected);
}

// The point is printed only when it is asked for and not zero. The last row shows the limit of 20
// characters: the full text would end in ".65535" and is cut to ".65", so such a text no longer
// names the whole address.
TEST(EchoNodeTest, Addr2Str) {
  struct Case {
    RecEchoMailAddr addr;
    bool with_point;
    const char* text;
  } cases[] = {
      {{1, 2, 3, 0}, true, "1:2/3"},
      {{1, 2, 3, 0}, false, "1:2/3"},
      {{1, 2, 3, 4}, true, "1:2/3.4"},
      {{1, 2, 3, 4}, false, "1:2/3"},
      {{2, 5020, 1234, 0}, true, "2:5020/1234"},
      {{65535, 65535, 65535, 65535}, true, "65535:65535/65535.65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Addr2Str(c.addr, c.with_point), c.text);
  }
}

// The accepted form is zone:net/node with an optional .point and @domain. Each number must fit 16
// bits, which is why 65536 fails, and a separator with no number after it fails as well.
TEST(EchoNodeTest, ParseFtnAddress) {
  struct Case {
    const char* text;
    bool ok;
    RecEchoMailAddr addr;
    const char* domain;
  } cases[] = {
      {"2:5020/1234", true, {2, 5020, 1234, 0}, ""},
      {"2:5020/1234.7@fidonet", true, {2, 5020, 1234, 7}, "fidonet"},
      {"0:0/0", true, {0, 0, 0, 0}, ""},
      {"2:5020/65536", false, {}, ""},
      {"2:5020", false, {}, ""},
      {"2/5020:1", false, {}, ""},
      {"2:5020/1.", false, {}, ""},
      {"2:50 20/1", false, {}, ""},
      {"-2:5020/1", false, {}, ""},
      {":1/2", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Values no row expects. They show that a failed parse leaves the address untouched, and that
    // a good parse without a domain sets the domain to empty instead of leaving the "?".
    RecEchoMailAddr addr{9, 9, 9, 9};
    std::string domain = "?";
    EXPECT_EQ(ParseFtnAddress(c.text, &addr, &domain), c.ok);
    if (c.ok) {
      EXPECT_EQ(addr, c.addr);
      EXPECT_EQ(domain, c.domain);
    } else {
      EXPECT_EQ(addr, (RecEchoMailAddr{9, 9, 9, 9}));
    }
  }
}

// A node file in a temporary data directory, bbsCfg pointing at it.
class NodeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // bbsCfg is global to the process, so it is saved here and put back in TearDown; otherwise
    // later tests would run with this directory. The reset to defaults keeps earlier settings out
    // of these tests.
    saved_ = bbsCfg;
    bbsCfg = RecConfig{};
    bbsCfg.DataDir = dir_.path();
  }
  void TearDown() override { bbsCfg = saved_; }

  // The name is "node " and the id, in lower case, so a test can imitate an edit on disk by
  // changing its first letter to N.
  static RecEchoMailNode MakeNode(int32_t id, RecEchoMailAddr addr,
                                  bool enabled) {
    RecEchoMailNode n;
    n.RecordID = id;
    n.Address = addr;
    n.Enabled = enabled;
    n.LinkName = "node " + std::to_string(id);
    return n;
  }

  std::string File() const { return dir_.path() + "echonode.dat"; }

  // Lays the records end to end without a header, so record i, counted from 0, starts at byte i *
  // 901. The tail is appended as raw bytes, to imitate a file that ends in the middle of a record.
  void Write(const std::vector<RecEchoMailNode>& nodes,
             const std::string& tail = "") {
    std::string bytes;
    for (const auto& n : nodes) {
      const auto b = EncodeEchoMailNode(n);
      bytes.append(b.begin(), b.end());
    }
    WriteFile(File(), bytes + tail);
  }

  TempDir dir_;
  RecConfig saved_;
};

// The lookup compares texts, not parsed numbers, so 1:2/3.0 and 1:2/03 find nothing although they
// name the same address. The first match in file order wins. The except value skips a record by
// its id: with 2 skipped and only enabled nodes wanted, record 1 is left but disabled, so the
// result is none.
TEST_F(NodeFileTest, GetNodeByAddressMatchesTheCanonicalTextOnly) {
  Write({MakeNode(1, {1, 2, 3, 0}, false), MakeNode(2, {1, 2, 3, 0}, true),
         MakeNode(3, {1, 2, 3, 4}, true)});
  struct Case {
    const char* text;
    bool enabled_only;
    int32_t except;
    int32_t found;  // 0: none
  } cases[] = {
      {"1:2/3", true, -1, 2},   {"1:2/3", false, -1, 1},
      {"1:2/3", false, 1, 2},   {"1:2/3", true, 2, 0},
      {"1:2/3.0", true, -1, 0}, {"1:2/3.4", true, -1, 3},
      {"1:2/03", true, -1, 0},  {"1:2/3@fidonet", true, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) +
                 " enabled_only=" + std::to_string(c.enabled_only) +
                 " except=" + std::to_string(c.except));
    RecEchoMailNode node;
    // A miss must clear the caller's node, so that old data cannot pass for a result: the id
    // becomes 0 and the name empty.
    node.LinkName = "stale";
    EXPECT_EQ(GetNodeByAddress(c.text, node, c.enabled_only, c.except),
              c.found != 0);
    EXPECT_EQ(node.RecordID, c.found);
    if (c.found == 0) {
      EXPECT_EQ(node.LinkName, "");
    }
  }
}

// A load reports a missing file as no value, which callers can tell apart from a file with no
// records.
TEST_F(NodeFileTest, MissingFileFindsNothingAndSavesNothing) {
  RecEchoMailNode node = MakeNode(1, {1, 2, 3, 0}, true);
  EXPECT_FALSE(GetNodeByAddress("1:2/3", node, true, -1));
  EXPECT_FALSE(SaveEchoMailNode(MakeNode(1, {1, 2, 3, 0}, true)));
  EXPECT_FALSE(LoadEchoMailNodes(File()).has_value());
}

TEST_F(NodeFileTest, TrailingPartialRecordIsNotARecord) {
  // The tail looks like a record 9 of address 1:2/3 that lost its end.
  const auto full = EncodeEchoMailNode(MakeNode(9, {1, 2, 3, 0}, true));
  // The 500 bytes include the id, the address and the poll fields at 365 to 388, so a save would
  // find both its record and room to write. It must still refuse, since only a full 901 bytes
  // count as a record.
  const std::string tail(full.begin(), full.begin() + 500);
  Write({MakeNode(1, {1, 2, 4, 0}, true)}, tail);
  const std::string before = ReadFile(File());

  RecEchoMailNode node;
  EXPECT_FALSE(GetNodeByAddress("1:2/3", node, true, -1));
  const auto nodes = LoadEchoMailNodes(File());
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_FALSE(SaveEchoMailNode(MakeNode(9, {1, 2, 3, 0}, true)));
  EXPECT_EQ(ReadFile(File()), before);
}

// Forty records make 36,040 bytes. Id and node number rise together, so a record put together
// wrongly from two reads would show a wrong id or name.
TEST_F(NodeFileTest, ReadsAcrossBufferRefills) {
  std::vector<RecEchoMailNode> nodes;
  for (int i = 1; i <= 40; ++i) {
    nodes.push_back(MakeNode(i, {1, 2, static_cast<uint16_t>(i), 0}, true));
  }
  Write(nodes);
  RecEchoMailNode node;
  ASSERT_TRUE(GetNodeByAddress("1:2/37", node, true, -1));
  EXPECT_EQ(node.RecordID, 37);
  const auto loaded = LoadEchoMailNodes(File());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 40u);
  EXPECT_EQ((*loaded)[39].LinkName, "node 40");

  // A save found after a refill lands on its own record, whether the hint
  // is missing, right, another node's record or past the end.
  const std::string before = ReadFile(File());
  // The hint is a position counted from 0, so 36 is right for id 37, while 2 is the record of id
  // 3. It may only speed up the search; the id decides where the save goes.
  for (const int32_t hint : {-1, 36, 2, 400}) {
    SCOPED_TRACE(hint);
    // Restores the file for each hint, as the bytes left by the previous save would let a save
    // that wrote nothing pass.
    WriteFile(File(), before);
    node.LastPolled = 0x0a0b0c0d;
    ASSERT_TRUE(SaveEchoMailNode(node, hint));
    const std::string after = ReadFile(File());
    ASSERT_EQ(after.size(), before.size());
    // Record 37 starts at 36 * 901 = 32436. The totals are unchanged since the lookup, so only the
    // four bytes of LastPolled may differ.
    const std::size_t at = 36 * 901;
    EXPECT_EQ(after.substr(0, at + 365), before.substr(0, at + 365));
    EXPECT_EQ(after.substr(at + 365, 4), "\x0d\x0c\x0b\x0a");
    EXPECT_EQ(after.substr(at + 369), before.substr(at + 369));
  }
}

// A session holds its copy of a node while the file can change under it, so a save must merge the
// poll fields into the record on disk instead of writing the copy back.
TEST_F(NodeFileTest, SaveWritesOnlyPollFieldsOfThatRecord) {
  Write({MakeNode(5, {1, 2, 3, 0}, true), MakeNode(6, {1, 2, 4, 0}, true),
         MakeNode(7, {1, 2, 5, 0}, true)});
  RecEchoMailNode node;
  ASSERT_TRUE(GetNodeByAddress("1:2/4", node, true, -1));

  // Meanwhile the sysop renames the link on disk.
  std::string bytes = ReadFile(File());
  // Byte 901 starts the second record; its name has the length at 4 and the first letter at 5.
  bytes[901 + 5] = 'N';
  WriteFile(File(), bytes);

  node.LastPolled = 0x11223344;
  node.TotalRxFiles = 1;
  node.TotalRxKB = 2;
  node.TotalTxFiles = 3;
  node.TotalTxKB = 4;
  // This change exists only in memory and must not reach the file.
  node.LinkName = "changed by the session";
  ASSERT_TRUE(SaveEchoMailNode(node));

  const std::string after = ReadFile(File());
  ASSERT_EQ(after.size(), bytes.size());
  EXPECT_EQ(after.substr(0, 901), bytes.substr(0, 901));
  EXPECT_EQ(after.substr(1802), bytes.substr(1802));
  const auto saved =
      DecodeEchoMailNode(reinterpret_cast<const uint8_t*>(after.data()) + 901);
  EXPECT_EQ(saved.LinkName, "Node 6");
  EXPECT_EQ(saved.LastPolled, 0x11223344);
  EXPECT_EQ(saved.TotalRxFiles, 1);
  EXPECT_EQ(saved.TotalRxKB, 2);
  EXPECT_EQ(saved.TotalTxFiles, 3);
  EXPECT_EQ(saved.TotalTxKB, 4);
}

// Saving goes by RecordID alone: both attempts carry the address of the stored record 5, yet ids
// -1 and 6 are refused and the file stays as it was.
TEST_F(NodeFileTest, SaveRefusesUnknownOrMissingRecords) {
  Write({MakeNode(5, {1, 2, 3, 0}, true)});
  const std::string before = ReadFile(File());
  RecEchoMailNode node = MakeNode(-1, {1, 2, 3, 0}, true);
  node.LastPolled = 99;
  EXPECT_FALSE(SaveEchoMailNode(node));
  node.RecordID = 6;
  EXPECT_FALSE(SaveEchoMailNode(node));
  EXPECT_EQ(ReadFile(File()), before);
}

// Saves through one saver, the node file edited between them: in place,
// and replaced whole as velmorcfg does. Each save lands in the file the
// name holds at that moment, keeping the edits.
TEST_F(NodeFileTest, SaverWritesIntoTheNodeFileAsItIsAtEachSave) {
  Write({MakeNode(5, {1, 2, 3, 0}, true), MakeNode(6, {1, 2, 4, 0}, true)});
  EchoNodeSaver saver;
  RecEchoMailNode first = MakeNode(5, {1, 2, 3, 0}, true);
  first.LastPolled = 11;
  ASSERT_TRUE(saver.Save(first, /*Hint=*/0));

  std::string bytes = ReadFile(File());
  bytes[901 + 5] = 'N';  // link 6 renamed in place
  WriteFile(File(), bytes);
  RecEchoMailNode second = MakeNode(6, {1, 2, 4, 0}, true);
  second.LastPolled = 22;
  ASSERT_TRUE(saver.Save(second, /*Hint=*/1));

  // A new file with a link added in front.
  auto nodes = LoadEchoMailNodes(File());
  ASSERT_TRUE(nodes.has_value());
  // The insertion moves link 5 from position 0 to 1 and link 6 from 1 to 2.
  nodes->insert(nodes->begin(), MakeNode(4, {1, 2, 2, 0}, true));
  ASSERT_TRUE(WriteEchoMailNodes(File(), *nodes));
  first.LastPolled = 33;
  // Hint 0 is now stale and points at link 4, so the saver has to check the id and search on. The
  // zero expected for link 4 below proves that it was not written to.
  ASSERT_TRUE(saver.Save(first, /*Hint=*/0));
  second.LastPolled = 44;
  ASSERT_TRUE(saver.Save(second, /*Hint=*/2));

  nodes = LoadEchoMailNodes(File());
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 3u);
  EXPECT_EQ((*nodes)[0].LastPolled, 0);
  EXPECT_EQ((*nodes)[1].LastPolled, 33);
  EXPECT_EQ((*nodes)[2].LastPolled, 44);
  EXPECT_EQ((*nodes)[2].LinkName, "Node 6");
}

// The new content replaces the seven stray bytes as well, giving 2 * 901 = 1802. The permission
// bits of the old file carry over to the new one, and a missing directory is a failure, not
// something to create.
TEST_F(NodeFileTest, WriteEchoMailNodesReplacesTheFileWhole) {
  Write({MakeNode(1, {1, 2, 3, 0}, true)}, "partial");
  chmod(File().c_str(), 0640);
  ASSERT_TRUE(WriteEchoMailNodes(File(), {MakeNode(2, {1, 2, 4, 0}, true),
                                          MakeNode(3, {1, 2, 5, 0}, false)}));
  EXPECT_EQ(ReadFile(File()).size(), 1802u);
  struct stat st;
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const auto nodes = LoadEchoMailNodes(File());
  ASSERT_TRUE(nodes.has_value());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[1].RecordID, 3);
  EXPECT_FALSE(WriteEchoMailNodes(dir_.path() + "missing/echonode.dat", {}));
}

// A node is primary when one slot marked primary has both its zone and its domain, ignoring case.
// Net and node play no part: slot 4 is 2:9999/9 and still covers 2:5020/1. Zone 3 with "othernet"
// fails because the zone comes from slot 29 and the domain from slot 4. An empty domain matches
// only an empty one.
TEST_F(NodeFileTest, IsFTNPrimaryComparesZoneAndDomainOfPrimarySlots) {
  bbsCfg.Aka[0] = {1, 1, 1, 0};
  bbsCfg.AkaDomain[0] = "fidonet";
  bbsCfg.AkaPrimary[0] = false;  // same zone and domain, but not primary
  bbsCfg.Aka[4] = {2, 9999, 9, 0};
  bbsCfg.AkaDomain[4] = "othernet";
  bbsCfg.AkaPrimary[4] = true;
  bbsCfg.Aka[29] = {3, 0, 0, 0};
  bbsCfg.AkaPrimary[29] = true;  // empty domain
  struct Case {
    RecEchoMailAddr addr;
    const char* domain;
    bool primary;
  } cases[] = {
      {{2, 5020, 1, 0}, "Othernet", true},
      {{2, 5020, 1, 3}, "OTHERNET", true},
      {{1, 1, 1, 0}, "fidonet", false},
      {{3, 1, 1, 0}, "othernet", false},
      {{3, 1, 1, 0}, "", true},
      {{4, 1, 1, 0}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Addr2Str(c.addr, true) + "@" + c.domain);
    RecEchoMailNode n;
    n.Address = c.addr;
    n.Domain = c.domain;
    EXPECT_EQ(IsFTNPrimary(n), c.primary);
  }
}

}  // namespace
}  // namespace wavecall
