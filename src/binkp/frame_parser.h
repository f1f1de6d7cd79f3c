#ifndef WAVECALL_BINKP_FRAME_PARSER_H_
#define WAVECALL_BINKP_FRAME_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wavecall {

// Splits a BinkP byte stream into frames (binkp/binkp_format.h). It needs
// no socket: a reader asks how many bytes the frame in progress still
// wants, puts up to that many at WritePtr() and commits them, so no byte of
// the next frame is ever taken. Once a frame is whole, Ready() holds until
// Consume().
class FrameParser {
 public:
  FrameParser();

  // Bytes the frame in progress still needs; 0 while a frame is ready.
  std::size_t Wanted() const;
  // Where the next Wanted() bytes go.
  uint8_t* WritePtr();
  // Takes `count` (at most Wanted()) bytes that were put at WritePtr().
  void Commit(std::size_t count);
  // True while the body of a data frame is wanted: a reader that uses
  // those bytes where they lie may then take them with Skip instead.
  bool InDataBody() const {
    return is_data_ && header_got_ == header_size_ && !ready_;
  }
  // Takes `count` (at most Wanted()) body bytes of the data frame in
  // progress without holding them: Body() does not show them.
  void Skip(std::size_t count);
  // Copies bytes from `data` until a frame is whole; returns how many were
  // taken. For callers that hold the bytes already (tests, scripted peers).
  std::size_t Feed(const uint8_t* data, std::size_t size);
  std::size_t Feed(std::string_view bytes);

  bool Ready() const { return ready_; }
  // Drops the ready frame so the next one can be read.
  void Consume();
  // Drops the frame in progress or the ready one.
  void Reset();
  // True while part of a frame has been taken but not all.
  bool InFrame() const { return !ready_ && (header_got_ > 0); }

  // Of the ready frame (or, for Command and IsData, of the one in progress
  // once its header is in):
  bool IsData() const { return is_data_; }
  // The command code; 255 for a data frame.
  uint8_t Command() const { return command_; }
  const uint8_t* Body() const { return body_.data(); }
  // Body bytes, without header and command code.
  std::size_t Length() const { return length_; }
  // Body bytes taken so far.
  std::size_t BodyGot() const { return body_got_; }
  // The body as text without its trailing NUL bytes.
  std::string Argument() const;

 private:
  void HeaderDone();

  std::vector<uint8_t> body_;
  uint8_t header_[3] = {0, 0, 0};
  std::size_t header_got_ = 0;   // header bytes taken, code byte included
  std::size_t header_size_ = 2;  // 2, or 3 once it is a command frame
  std::size_t length_ = 0;
  std::size_t body_got_ = 0;
  bool is_data_ = false;
  uint8_t command_ = 0;
  bool ready_ = false;
};

// The bytes of one command frame. The argument is cut to the longest that
// fits a frame.
std::string EncodeCommandFrame(uint8_t command, std::string_view argument);
// Writes the two header bytes of a data frame of `size` bytes (at most
// 32767) to out[0..1].
void EncodeDataHeader(uint16_t size, uint8_t* out);

}  // namespace wavecall

#endif  // WAVECALL_BINKP_FRAME_PARSER_H_
