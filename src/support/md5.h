#ifndef WAVECALL_SUPPORT_MD5_H_
#define WAVECALL_SUPPORT_MD5_H_

// MD5 (RFC 1321), HMAC-MD5 (RFC 2104) and hexadecimal digest text, as the
// CRAM-MD5 answer of the BinkP handshake needs them. Digests are 16-byte
// strings.

#include <cstdint>
#include <string>
#include <string_view>

namespace wavecall {

// The block function: updates the chaining words with one 64-byte block.
using TMDTransform = void (*)(uint32_t state[4], const uint32_t block[16]);

// The running MD5 state.
struct TMDCtx {
  uint32_t State[4] = {0, 0, 0, 0};
  uint32_t Count[2] = {0, 0};  // message length in bits, low word first
  uint8_t Buffer[64] = {};
  uint32_t Block[16] = {};
};

// The MD5 compression function of RFC 1321.
void MD5Transform(uint32_t state[4], const uint32_t block[16]);

void MDInit(TMDCtx& ctx);
void MDUpdate(TMDCtx& ctx, std::string_view data, TMDTransform transform);
// Pads, runs the last block(s) and returns the 16-byte digest.
std::string MDFinal(TMDCtx& ctx, TMDTransform transform);

std::string MD5(std::string_view data);
// HMAC-MD5 of Text under Key (message first, key second).
std::string HMAC_MD5(std::string_view text, std::string_view key);

// Two lower-case hex digits per byte.
std::string Digest2String(std::string_view digest);
// The bytes written by the hex text, two characters per byte; a last
// unpaired character is ignored.
std::string String2Digest(std::string_view hex);

}  // namespace wavecall

#endif  // WAVECALL_SUPPORT_MD5_H_
