#ifndef WAVECALL_BINKP_BINKP_FORMAT_H_
#define WAVECALL_BINKP_BINKP_FORMAT_H_

// BinkP 1.0 frames. All numbers are big-endian.
//   command frame: [hdr u16: 0x8000 | (1 + n)][code u8][argument: n bytes]
//   data frame:    [hdr u16: n (bit 15 clear)][data: n bytes]
// n is 0..32767 for data, 0..32766 for a command argument. Arguments carry
// no terminator; trailing NUL bytes a peer sends are dropped on reading.

#include <cstddef>
#include <cstdint>
#include <string>

namespace wavecall::binkp_format {

// Command codes.
enum : uint8_t {
  M_NUL = 0,
  M_ADR = 1,
  M_PWD = 2,
  M_FILE = 3,
  M_OK = 4,
  M_EOB = 5,
  M_GOT = 6,
  M_ERR = 7,
  M_BSY = 8,
  M_GET = 9,
  M_SKIP = 10,
};

constexpr uint8_t kLastCommand = M_SKIP;
// The command code recorded for a data frame.
constexpr uint8_t kDataFrameCode = 255;

constexpr std::size_t kHeaderSize = 2;
constexpr uint16_t kCommandBit = 0x8000;
constexpr uint16_t kLengthMask = 0x7fff;
constexpr std::size_t kMaxDataLength = 32767;
constexpr std::size_t kMaxArgumentLength = 32766;

// Each session's receive and send buffers.
constexpr std::size_t kBufferSize = 34816;
// Data frame size when the node sets none.
constexpr uint16_t kDefaultBlockSize = 16384;
constexpr uint16_t kMaxBlockSize = 32767;

constexpr int kDefaultPort = 24554;
constexpr char kProtocolVersion[] = "binkp/1.0";

// Trace names of the command codes 0..10.
inline constexpr const char* BinkCmdStr[kLastCommand + 1] = {
    "NUL", "ADR", "PWD", "FILE", "OK",  "EOB",
    "GOT", "ERR", "BSY", "GET",  "SKIP"};

// The trace name of a code; "?" for a code the table does not hold.
inline std::string BinkCmdName(uint8_t code) {
  return code <= kLastCommand ? BinkCmdStr[code] : "?";
}

}  // namespace wavecall::binkp_format

#endif  // WAVECALL_BINKP_BINKP_FORMAT_H_
