/*
 * Cuts a byte stream into frames and encodes outgoing ones. Bytes come in through Feed, or through
 * WritePtr followed by Commit; both first fill the header, then HeaderDone reads the length and
 * kind, and the body follows. Wanted never spans header and body, so each step ends exactly at a
 * boundary. A whole frame blocks further input until Consume or Reset.
 */
#include "binkp/frame_parser.h"

#include <algorithm>
#include <cstring>

#include "binkp/binkp_format.h"

namespace wavecall {

using namespace binkp_format;

FrameParser::FrameParser() : body_(kBufferSize) {}

std::size_t FrameParser::Wanted() const {
  if (ready_) return 0;
  if (header_got_ < header_size_) return header_size_ - header_got_;
  return length_ - body_got_;
}

uint8_t* FrameParser::WritePtr() {
  if (header_got_ < header_size_) return header_ + header_got_;
  return body_.data() + body_got_;
}

void FrameParser::Commit(std::size_t count) {
  count = std::min(count, Wanted());
  if (count == 0) return;
  if (header_got_ < header_size_) {
    header_got_ += count;
    if (header_got_ == header_size_) HeaderDone();
    return;
  }
  body_got_ += count;
  if (body_got_ == length_) ready_ = true;
}

void FrameParser::Skip(std::size_t count) {
  if (!InDataBody()) return;
  body_got_ += std::min(count, Wanted());
  if (body_got_ == length_) ready_ = true;
}

// Runs once for a data frame and twice for a command frame: after two bytes, and again after the
// code byte. For 80 04 the length field is 4, so one code byte and a body of 3 follow.
void FrameParser::HeaderDone() {
  const uint16_t value = static_cast<uint16_t>(header_[0] << 8 | header_[1]);
  if (header_size_ == 2) {
    if ((value & kCommandBit) == 0) {
      is_data_ = true;
      command_ = kDataFrameCode;
      length_ = value;
      body_got_ = 0;
      ready_ = length_ == 0;
      return;
    }
    if ((value & kLengthMask) == 0) {
      // A command frame too short to hold its code: nothing to act on.
      Reset();
      return;
    }
    is_data_ = false;
    // Raising this above header_got_ makes Wanted ask for one more header byte before the body.
    header_size_ = 3;  // the code byte comes next
    length_ = (value & kLengthMask) - 1;
    return;
  }
  command_ = header_[2];
  body_got_ = 0;
  ready_ = length_ == 0;
}

std::size_t FrameParser::Feed(const uint8_t* data, std::size_t size) {
  std::size_t taken = 0;
  while (taken < size && !ready_) {
    const std::size_t n = std::min(size - taken, Wanted());
    std::memcpy(WritePtr(), data + taken, n);
    Commit(n);
    taken += n;
  }
  return taken;
}

std::size_t FrameParser::Feed(std::string_view bytes) {
  return Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void FrameParser::Consume() { Reset(); }

// is_data_ and command_ keep their old values until the next header is in; InDataBody also checks
// the header count, so a stale is_data_ does not matter to it.
void FrameParser::Reset() {
  ready_ = false;
  header_got_ = 0;
  header_size_ = 2;
  length_ = 0;
  body_got_ = 0;
}

std::string FrameParser::Argument() const {
  std::size_t n = length_;
  while (n > 0 && body_[n - 1] == 0) --n;
  return std::string(reinterpret_cast<const char*>(body_.data()), n);
}

std::string EncodeCommandFrame(uint8_t command, std::string_view argument) {
  if (argument.size() > kMaxArgumentLength) {
    argument = argument.substr(0, kMaxArgumentLength);
  }
  const std::size_t length = argument.size() + 1;
  std::string out;
  out.reserve(kHeaderSize + length);
  // The top bit marks a command and the other 15 hold the length: 300 argument bytes give 301, or
  // 0x012d, sent as 81 2d.
  out.push_back(static_cast<char>(kCommandBit >> 8 | length >> 8));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(command));
  out.append(argument);
  return out;
}

void EncodeDataHeader(uint16_t size, uint8_t* out) {
  size &= kLengthMask;
  out[0] = static_cast<uint8_t>(size >> 8);
  out[1] = static_cast<uint8_t>(size & 0xff);
}

}  // namespace wavecall
