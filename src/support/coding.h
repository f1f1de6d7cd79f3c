#ifndef WAVECALL_SUPPORT_CODING_H_
#define WAVECALL_SUPPORT_CODING_H_

// Little-endian fixed-width values and length-byte strings, the building
// blocks of the packed records on disk ("velmor.dat", "echonode.dat").
//
// A length-byte string "string[N]" takes N + 1 bytes: one length byte, then
// N character slots. It is read cut to N characters when the length byte
// claims more, and written as length byte + characters + zero padding.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wavecall {

inline void EncodeFixed8(uint8_t* dst, uint8_t value) { dst[0] = value; }

inline void EncodeFixed16(uint8_t* dst, uint16_t value) {
  dst[0] = static_cast<uint8_t>(value);
  dst[1] = static_cast<uint8_t>(value >> 8);
}

inline void EncodeFixed32(uint8_t* dst, uint32_t value) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline uint16_t DecodeFixed16(const uint8_t* src) {
  return static_cast<uint16_t>(src[0] | (src[1] << 8));
}

inline uint32_t DecodeFixed32(const uint8_t* src) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | src[i];
  return value;
}

// Reads the string[capacity] at src (capacity + 1 bytes), cut to capacity.
inline std::string DecodeLString(const uint8_t* src, size_t capacity) {
  size_t length = src[0];
  if (length > capacity) length = capacity;
  return std::string(reinterpret_cast<const char*>(src + 1), length);
}

// Writes text as string[capacity] at dst: the length byte, the characters
// (cut to capacity) and zeros up to capacity + 1 bytes.
inline void EncodeLString(uint8_t* dst, size_t capacity,
                          std::string_view text) {
  size_t length = text.size() < capacity ? text.size() : capacity;
  if (length > 255) length = 255;
  dst[0] = static_cast<uint8_t>(length);
  for (size_t i = 0; i < capacity; ++i) {
    dst[1 + i] = i < length ? static_cast<uint8_t>(text[i]) : 0;
  }
}

}  // namespace wavecall

#endif  // WAVECALL_SUPPORT_CODING_H_
