// The BinkP frame parser on any bytes, cut into pieces of any size and
// handed over both ways a reader may (Feed, or WritePtr and Commit): the
// frames it makes must be those a plain reading of the bytes gives, and
// encoding each frame again must give back its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "binkp/binkp_format.h"
#include "binkp/frame_parser.h"

namespace {

using namespace wavecall;
using namespace wavecall::binkp_format;

struct Frame {
  bool data = false;
  uint8_t command = 0;
  std::string body;
  std::string wire;  // the frame's bytes in the input
  bool operator==(const Frame& o) const {
    return data == o.data && command == o.command && body == o.body;
  }
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "frame parser: %s\n", what);
  std::abort();
}

// The frames of `bytes` read straight from the layout of binkp_format.h;
// *rest is set to the bytes after the last whole frame. A command frame
// too short to hold its code is dropped.
std::vector<Frame> ReadFrames(const std::string& bytes, std::size_t* rest) {
  std::vector<Frame> frames;
  std::size_t pos = 0;
  while (pos + 2 <= bytes.size()) {
    const unsigned header = static_cast<uint8_t>(bytes[pos]) << 8 |
                            static_cast<uint8_t>(bytes[pos + 1]);
    const std::size_t length = header & 0x7fff;
    const bool data = (header & 0x8000) == 0;
    if (!data && length == 0) {
      pos += 2;
      continue;
    }
    if (pos + 2 + length > bytes.size()) break;
    Frame f;
    f.data = data;
    f.command = data ? kDataFrameCode : static_cast<uint8_t>(bytes[pos + 2]);
    f.body = bytes.substr(pos + (data ? 2 : 3), data ? length : length - 1);
    f.wire = bytes.substr(pos, 2 + length);
    frames.push_back(f);
    pos += 2 + length;
  }
  *rest = bytes.size() - pos;
  return frames;
}

// Piece sizes from a small generator seeded by the input's first bytes.
class Pieces {
 public:
  explicit Pieces(uint32_t seed) : state_(seed | 1) {}
  std::size_t Next(std::size_t left) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // Mostly small pieces, now and then a large one.
    const std::size_t size = state_ % 8 == 0 ? state_ % 40000 : state_ % 7 + 1;
    return size < left ? size : left;
  }
  bool Flip() { return Next(2) == 1; }

 private:
  uint32_t state_;
};

Frame Taken(const FrameParser& parser) {
  Frame f;
  f.data = parser.IsData();
  f.command = parser.Command();
  f.body.assign(reinterpret_cast<const char*>(parser.Body()), parser.Length());
  return f;
}

void CheckFrame(const FrameParser& parser, const Frame& want) {
  if (!(Taken(parser) == want)) Fail("a frame differs from the bytes");
  if (parser.Length() > kMaxDataLength) Fail("a frame longer than the limit");
  std::string argument = want.body;
  while (!argument.empty() && argument.back() == '\0') argument.pop_back();
  if (!want.data && parser.Argument() != argument) Fail("argument text");
  std::string encoded;
  if (want.data) {
    uint8_t header[kHeaderSize];
    EncodeDataHeader(static_cast<uint16_t>(want.body.size()), header);
    encoded.assign(reinterpret_cast<const char*>(header), kHeaderSize);
    encoded += want.body;
  } else {
    encoded = EncodeCommandFrame(want.command, want.body);
  }
  if (encoded != want.wire) Fail("encoding the frame again differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Pieces pieces(static_cast<uint32_t>(data[0]) << 8 | data[1]);
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t rest = 0;
  const std::vector<Frame> want = ReadFrames(bytes, &rest);

  FrameParser parser;
  std::size_t got = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (parser.Ready()) {
      if (parser.Wanted() != 0) Fail("a ready frame wants more bytes");
      if (got == want.size()) Fail("more frames than the bytes hold");
      CheckFrame(parser, want[got++]);
      parser.Consume();
    }
    if (parser.Wanted() == 0) Fail("a frame in progress wants no bytes");
    const std::size_t n = pieces.Next(bytes.size() - pos);
    if (pieces.Flip()) {
      pos +=
          parser.Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + pos, n);
      continue;
    }
    // A reader never puts more at WritePtr than it wants.
    const std::size_t put = n < parser.Wanted() ? n : parser.Wanted();
    for (std::size_t i = 0; i < put; ++i) {
      parser.WritePtr()[i] = static_cast<uint8_t>(bytes[pos + i]);
    }
    parser.Commit(put);
    pos += put;
  }
  if (parser.Ready()) {
    if (got == want.size()) Fail("more frames than the bytes hold");
    CheckFrame(parser, want[got++]);
    parser.Consume();
  }
  if (got != want.size()) Fail("fewer frames than the bytes hold");
  if (parser.InFrame() != (rest > 0)) Fail("the unfinished frame is lost");
  return 0;
}
