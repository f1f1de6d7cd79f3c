/*
 * Checks the packed encodings byte by byte as well as by decoding them again, since a round trip
 * alone would not reveal a wrong layout.
 */
#include "support/coding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace wavecall {
namespace {

TEST(CodingTest, FixedValuesAreLittleEndian) {
  uint8_t buf[8] = {};
  EncodeFixed16(buf, 0x1234);
  EXPECT_EQ(buf[0], 0x34);
  EXPECT_EQ(buf[1], 0x12);
  EXPECT_EQ(DecodeFixed16(buf), 0x1234);

  EncodeFixed32(buf, 0x89ABCDEF);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4),
            (std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0x89}));
  EXPECT_EQ(DecodeFixed32(buf), 0x89ABCDEFu);

  EncodeFixed8(buf, 0xFE);
  EXPECT_EQ(buf[0], 0xFE);
}

TEST(CodingTest, LengthByteStrings) {
  // string[5]: length byte, characters, zero padding to 6 bytes.
  uint8_t buf[7];
  // The nonzero filler shows that padding is really written, and the seventh byte must survive
  // because string[5] takes just 6 bytes.
  std::fill(buf, buf + 7, 0xEE);
  EncodeLString(buf, 5, "ab");
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 7),
            (std::vector<uint8_t>{2, 'a', 'b', 0, 0, 0, 0xEE}));
  EXPECT_EQ(DecodeLString(buf, 5), "ab");

  EncodeLString(buf, 5, "abcdefgh");  // cut to the capacity
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6),
            (std::vector<uint8_t>{5, 'a', 'b', 'c', 'd', 'e'}));

  // The length byte claims 200 characters, but capacity 3 limits the read, leaving 'w' out.
  const uint8_t overlong[] = {200, 'x', 'y', 'z', 'w'};
  EXPECT_EQ(DecodeLString(overlong, 3), "xyz");
  const uint8_t empty[] = {0, 'q'};
  EXPECT_EQ(DecodeLString(empty, 1), "");
}

}  // namespace
}  // namespace wavecall
