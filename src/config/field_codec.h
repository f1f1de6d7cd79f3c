#ifndef WAVECALL_CONFIG_FIELD_CODEC_H_
#define WAVECALL_CONFIG_FIELD_CODEC_H_

// Field writers shared by the record encoders. Each leaves the bytes of a
// field alone when they already decode to the value, so a record read and
// written back unchanged is byte for byte what was read.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_format.h"
#include "config/echo_node.h"
#include "support/coding.h"

namespace wavecall::field_codec {

inline std::string GetString(const uint8_t* rec,
                             config_format::StringField field) {
  return DecodeLString(rec + field.offset, field.capacity);
}

inline void PutString(uint8_t* rec, config_format::StringField field,
                      std::string_view value) {
  if (value.size() > field.capacity) value = value.substr(0, field.capacity);
  if (GetString(rec, field) == value) return;
  EncodeLString(rec + field.offset, field.capacity, value);
}

inline void PutBool(uint8_t* rec, std::size_t offset, bool value) {
  if ((rec[offset] != 0) == value) return;
  rec[offset] = value ? 1 : 0;
}

// Integers have one encoding per value, so they are simply written.
inline void PutU8(uint8_t* rec, std::size_t offset, uint8_t value) {
  EncodeFixed8(rec + offset, value);
}
inline void PutU16(uint8_t* rec, std::size_t offset, uint16_t value) {
  EncodeFixed16(rec + offset, value);
}
inline void PutI32(uint8_t* rec, std::size_t offset, int32_t value) {
  EncodeFixed32(rec + offset, static_cast<uint32_t>(value));
}
inline int32_t GetI32(const uint8_t* rec, std::size_t offset) {
  return static_cast<int32_t>(DecodeFixed32(rec + offset));
}

inline RecEchoMailAddr GetAddr(const uint8_t* rec, std::size_t offset) {
  return RecEchoMailAddr{
      DecodeFixed16(rec + offset), DecodeFixed16(rec + offset + 2),
      DecodeFixed16(rec + offset + 4), DecodeFixed16(rec + offset + 6)};
}
inline void PutAddr(uint8_t* rec, std::size_t offset,
                    const RecEchoMailAddr& addr) {
  PutU16(rec, offset, addr.Zone);
  PutU16(rec, offset + 2, addr.Net);
  PutU16(rec, offset + 4, addr.Node);
  PutU16(rec, offset + 6, addr.Point);
}

}  // namespace wavecall::field_codec

#endif  // WAVECALL_CONFIG_FIELD_CODEC_H_
