/*
 * Tests both directions of the framing: the encoders against exact bytes, and FrameParser against
 * hand-written and encoded streams. The parser is driven through Feed, whole or one byte at a
 * time, and through WritePtr and Commit. The cases centre on the boundaries: empty bodies, the
 * largest length, a command frame with no code, and a frame abandoned halfway.
 */
#include "binkp/frame_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "binkp/binkp_format.h"

namespace wavecall {
namespace {

using namespace binkp_format;

// Builds the string byte by byte, so zero bytes are kept; a plain literal converted to std::string
// would end at the first one.
std::string Bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(FrameEncodeTest, CommandFramesHaveExactBytes) {
  EXPECT_EQ(EncodeCommandFrame(M_EOB, ""), Bytes({0x80, 0x01, 0x05}));
  EXPECT_EQ(EncodeCommandFrame(M_ADR, "2:5020/1"),
            Bytes({0x80, 0x09, 0x01}) + "2:5020/1");
  // The length field counts the code byte and uses the full 15 bits.
  const std::string big = EncodeCommandFrame(M_NUL, std::string(300, 'x'));
  EXPECT_EQ(big.substr(0, 3), Bytes({0x81, 0x2d, 0x00}));
  EXPECT_EQ(big.size(), 303u);
  // An argument too long for one frame is cut to the largest that fits.
  const std::string cut =
      EncodeCommandFrame(M_NUL, std::string(kMaxArgumentLength + 10, 'y'));
  // The largest length, 0x7fff, together with the command bit gives ff ff.
  EXPECT_EQ(cut.substr(0, 2), Bytes({0xff, 0xff}));
  EXPECT_EQ(cut.size(), 2 + 1 + kMaxArgumentLength);
}

TEST(FrameEncodeTest, DataHeader) {
  uint8_t h[2];
  EncodeDataHeader(0, h);
  EXPECT_EQ(h[0], 0x00);
  EXPECT_EQ(h[1], 0x00);
  // 16384 is 0x4000, the highest bit of the length field, right below the command bit.
  EncodeDataHeader(16384, h);
  EXPECT_EQ(h[0], 0x40);
  EXPECT_EQ(h[1], 0x00);
  EncodeDataHeader(32767, h);
  EXPECT_EQ(h[0], 0x7f);
  EXPECT_EQ(h[1], 0xff);
}

struct ParseCase {
  const char* what;
  std::string bytes;
  bool is_data;
  uint8_t command;
  std::size_t length;
  std::string argument;
};

TEST(FrameParserTest, ParsesSingleFrames) {
  const ParseCase cases[] = {
      {"empty command", Bytes({0x80, 0x01, 0x05}), false, M_EOB, 0, ""},
      {"argument", Bytes({0x80, 0x04, 0x00}) + "abc", false, M_NUL, 3, "abc"},
      {"trailing NULs dropped",
       Bytes({0x80, 0x05, 0x00}) + "ab" + Bytes({0, 0}), false, M_NUL, 4, "ab"},
      {"NUL inside kept", Bytes({0x80, 0x04, 0x00}) + "a" + Bytes({0}) + "b",
       false, M_NUL, 3, std::string("a\0b", 3)},
      {"empty data", Bytes({0x00, 0x00}), true, kDataFrameCode, 0, ""},
      {"data", Bytes({0x00, 0x03}) + "xyz", true, kDataFrameCode, 3, "xyz"},
      {"unknown code", Bytes({0x80, 0x02, 0x2a}) + "q", false, 42, 1, "q"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    FrameParser p;
    EXPECT_EQ(p.Feed(c.bytes), c.bytes.size());
    ASSERT_TRUE(p.Ready());
    EXPECT_EQ(p.IsData(), c.is_data);
    EXPECT_EQ(p.Command(), c.command);
    // Length counts trailing NULs while Argument drops them, so "ab" with two NULs has length 4
    // but argument "ab".
    EXPECT_EQ(p.Length(), c.length);
    EXPECT_EQ(p.Argument(), c.argument);
  }
}

// Feeds a command, a data and an empty command frame one byte at a time and records each as it
// completes. The loop relies on Feed taking exactly one byte per call, which holds because a ready
// frame is consumed before the next round.
TEST(FrameParserTest, ByteAtATimeAndStopsAtFrameEnd) {
  const std::string stream = EncodeCommandFrame(M_FILE, "a.pkt 10 5 0") +
                             Bytes({0x00, 0x02}) + "hi" +
                             EncodeCommandFrame(M_EOB, "");
  FrameParser p;
  std::size_t pos = 0;
  std::vector<std::string> seen;
  while (pos < stream.size()) {
    // Never takes more than the current frame needs.
    EXPECT_GT(p.Wanted(), 0u);
    pos += p.Feed(stream.substr(pos, 1));
    if (p.Ready()) {
      seen.push_back(
          (p.IsData() ? "D:" : "C" + std::to_string(p.Command()) + ":") +
          p.Argument());
      EXPECT_EQ(p.Wanted(), 0u);
      // These bytes must be left with the caller; if they were taken, they would corrupt the next
      // frame.
      EXPECT_EQ(p.Feed("zz"), 0u) << "a ready frame takes nothing more";
      p.Consume();
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"C3:a.pkt 10 5 0", "D:hi", "C5:"}));

  // Fed at once, the parser stops right after the first frame.
  FrameParser q;
  EXPECT_EQ(q.Feed(stream), EncodeCommandFrame(M_FILE, "a.pkt 10 5 0").size());
}

TEST(FrameParserTest, LargestDataFrameThroughWritePtr) {
  FrameParser p;
  const uint8_t header[2] = {0x7f, 0xff};
  p.Feed(header, 2);
  EXPECT_TRUE(p.InFrame());
  EXPECT_EQ(p.Wanted(), kMaxDataLength);
  // Fills the body in two parts, 30000 bytes and then the remaining 2767, so the checks at 29999
  // and 30000 show that WritePtr moved on by exactly the committed count.
  std::memset(p.WritePtr(), 'a', 30000);
  p.Commit(30000);
  EXPECT_EQ(p.Wanted(), kMaxDataLength - 30000);
  std::memset(p.WritePtr(), 'b', p.Wanted());
  p.Commit(100000);  // more than wanted is taken as just enough
  ASSERT_TRUE(p.Ready());
  EXPECT_EQ(p.Length(), kMaxDataLength);
  EXPECT_EQ(p.Body()[29999], 'a');
  EXPECT_EQ(p.Body()[30000], 'b');
}

TEST(FrameParserTest, CommandFrameWithoutCodeIsSkipped) {
  FrameParser p;
  const std::string stream =
      Bytes({0x80, 0x00}) + EncodeCommandFrame(M_OK, "x");
  // A length field of 0 leaves no room even for the code byte, so the parser drops the two bytes
  // and is back at the start of a header.
  EXPECT_EQ(p.Feed(stream.substr(0, 2)), 2u);
  EXPECT_FALSE(p.Ready());
  EXPECT_FALSE(p.InFrame());
  EXPECT_EQ(p.Feed(stream.substr(2)), stream.size() - 2);
  ASSERT_TRUE(p.Ready());
  EXPECT_EQ(p.Command(), M_OK);
  EXPECT_EQ(p.Argument(), "x");
}

TEST(FrameParserTest, ResetDropsPartialFrame) {
  FrameParser p;
  // The length field 5 means a code byte and four body bytes; only two of those are given, so the
  // frame stays open.
  p.Feed(Bytes({0x80, 0x05, 0x00}) + "ab");
  EXPECT_TRUE(p.InFrame());
  p.Reset();
  EXPECT_FALSE(p.InFrame());
  // If Reset left any count behind, this header would be taken as the rest of the old body.
  p.Feed(EncodeCommandFrame(M_EOB, ""));
  ASSERT_TRUE(p.Ready());
  EXPECT_EQ(p.Command(), M_EOB);
}

TEST(BinkCmdNameTest, NamesAndUnknownCodes) {
  EXPECT_EQ(BinkCmdName(M_NUL), "NUL");
  EXPECT_EQ(BinkCmdName(M_SKIP), "SKIP");
  // Codes without a name, the data frame's 255 among them, give "?" instead of failing.
  EXPECT_EQ(BinkCmdName(11), "?");
  EXPECT_EQ(BinkCmdName(255), "?");
}

}  // namespace
}  // namespace wavecall
