#ifndef WAVECALL_CONFIG_CONFIG_FORMAT_H_
#define WAVECALL_CONFIG_CONFIG_FORMAT_H_

#include <cstddef>

namespace wavecall::config_format {

// "velmor.dat": one packed record of 5282 bytes, little-endian integers,
// strings as one length byte followed by up to `capacity` characters.
//   [0 DataVersion s8][17 BaseDir s80][98 DataDir s80][179 LogDir s80]
//   [584 SemaphoreDir s80][665 InboundDir s80][908 OutboundDir s80]
//   [989 SystemName s30][1020 OperatorName s*][2316 Aka 30x8]
//   [2556 AkaPrimary 30x1][2796 AkaDomain 30x9][4646 UnsecureInboundDir s*]
// Every other byte belongs to the BBS's other programs.

constexpr std::size_t kConfigSize = 5282;
constexpr char kConfigFileName[] = "velmor.dat";
constexpr char kDataVersion[] = "1.12 A44";

// A length-byte string field: the length byte at `offset`, then the
// characters.
struct StringField {
  std::size_t offset;
  std::size_t capacity;
};

constexpr StringField kDataVersionField{0, 8};
constexpr StringField kBaseDirField{17, 80};
constexpr StringField kDataDirField{98, 80};
constexpr StringField kLogDirField{179, 80};
constexpr StringField kSemaphoreDirField{584, 80};
constexpr StringField kInboundDirField{665, 80};
constexpr StringField kOutboundDirField{908, 80};
constexpr StringField kSystemNameField{989, 30};
// The BBS does not tell the capacity of these two; they are read by their
// length byte, at most 255 characters, which fits before the next field.
constexpr StringField kOperatorNameField{1020, 255};
constexpr StringField kUnsecureInboundDirField{4646, 255};

constexpr std::size_t kAkaCount = 30;
constexpr std::size_t kAkaOffset = 2316;  // element i (from 0) at + 8*i
constexpr std::size_t kAkaSize = 8;
constexpr std::size_t kAkaPrimaryOffset = 2556;  // element i at + i
constexpr std::size_t kAkaDomainOffset = 2796;   // element i at + 9*i
constexpr std::size_t kAkaDomainCapacity = 8;

}  // namespace wavecall::config_format

#endif  // WAVECALL_CONFIG_CONFIG_FORMAT_H_
