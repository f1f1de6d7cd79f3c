/*
 * Computes MD5 digests and builds HMAC-MD5 and hex conversion on top of them. A message passes
 * through MDInit, any number of MDUpdate calls and one MDFinal, all sharing one context: bytes
 * gather in its 64-byte buffer, and each full buffer is decoded into 16 words and mixed into the
 * chaining state. The bit count kept in the context also tells where in the buffer the next byte
 * goes, so it has to advance with every byte fed in. MDFinal feeds its padding through MDUpdate as
 * well.
 */
#include "support/md5.h"

#include <cstring>

#include "support/coding.h"
#include "support/str.h"

namespace wavecall {
namespace {

constexpr uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// Per-step shift amounts and sine-derived constants of RFC 1321.
constexpr int kShift[64] = {7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,
                            12, 17, 22, 5,  9,  14, 20, 5,  9,  14, 20, 5,  9,
                            14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16,
                            23, 4,  11, 16, 23, 4,  11, 16, 23, 6,  10, 15, 21,
                            6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Needs n from 1 to 31, since a shift by 32 is undefined; the values in kShift lie between 4 and
// 23.
uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Runs the transform on the context's 64-byte buffer.
void TransformBuffer(TMDCtx& ctx, TMDTransform transform) {
  for (int i = 0; i < 16; ++i) ctx.Block[i] = DecodeFixed32(ctx.Buffer + 4 * i);
  transform(ctx.State, ctx.Block);
}

}  // namespace

void MD5Transform(uint32_t state[4], const uint32_t block[16]) {
  uint32_t a = state[0];
  uint32_t b = state[1];
  uint32_t c = state[2];
  uint32_t d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each round visits all 16 words once in its own order; here i = 16, 17, 18 read words 1, 6,
      // 11.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t rotated = RotateLeft(a + f + kSine[i] + block[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  // The result is added to the incoming state, not stored over it, which chains each block to
  // those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MDInit(TMDCtx& ctx) {
  ctx = TMDCtx{};
  std::memcpy(ctx.State, kInit, sizeof kInit);
}

void MDUpdate(TMDCtx& ctx, std::string_view data, TMDTransform transform) {
  // Bits to bytes, then modulo 64: after 70 bytes the count is 560 and the next byte goes to index
  // 6. The low word is enough, as its wrap at 2^32 bits is a whole number of blocks.
  size_t index = (ctx.Count[0] >> 3) & 0x3F;
  const uint64_t bits = static_cast<uint64_t>(data.size()) << 3;
  const uint32_t low = ctx.Count[0];
  ctx.Count[0] += static_cast<uint32_t>(bits);
  ctx.Count[1] += static_cast<uint32_t>(bits >> 32);
  // A sum smaller than the old low word means it wrapped, so one is carried into the high word.
  if (ctx.Count[0] < low) ++ctx.Count[1];
  for (const char ch : data) {
    ctx.Buffer[index++] = static_cast<uint8_t>(ch);
    if (index == 64) {
      TransformBuffer(ctx, transform);
      index = 0;
    }
  }
}

std::string MDFinal(TMDCtx& ctx, TMDTransform transform) {
  uint8_t length[8];
  // The length is saved before any padding goes in, because MDUpdate counts the padding too and
  // the digest must cover the message length alone.
  EncodeFixed32(length, ctx.Count[0]);
  EncodeFixed32(length + 4, ctx.Count[1]);
  const size_t index = (ctx.Count[0] >> 3) & 0x3F;
  // Fills up to byte 56 of a block, leaving 8 for the length. At index 55 one byte is enough; at
  // 56 it takes 64, which spills into another block. The result is at least 1, so padding[0]
  // exists.
  const size_t pad = index < 56 ? 56 - index : 120 - index;
  std::string padding(pad, '\0');
  padding[0] = static_cast<char>(0x80);
  MDUpdate(ctx, padding, transform);
  MDUpdate(ctx, std::string_view(reinterpret_cast<const char*>(length), 8),
           transform);
  uint8_t digest[16];
  for (int i = 0; i < 4; ++i) EncodeFixed32(digest + 4 * i, ctx.State[i]);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string MD5(std::string_view data) {
  TMDCtx ctx;
  MDInit(ctx);
  MDUpdate(ctx, data, MD5Transform);
  return MDFinal(ctx, MD5Transform);
}

std::string HMAC_MD5(std::string_view text, std::string_view key) {
  std::string short_key;
  if (key.size() > 64) {
    short_key = MD5(key);
    key = short_key;
  }
  // Key bytes are XORed over the pad bytes, and positions past the end of the key keep the plain
  // pad value, which equals extending the key with zeros to 64 bytes.
  std::string inner(64, '\x36');
  std::string outer(64, '\x5c');
  for (size_t i = 0; i < key.size(); ++i) {
    inner[i] = static_cast<char>(inner[i] ^ key[i]);
    outer[i] = static_cast<char>(outer[i] ^ key[i]);
  }
  inner.append(text);
  outer.append(MD5(inner));
  return MD5(outer);
}

std::string Digest2String(std::string_view digest) {
  std::string out;
  out.reserve(digest.size() * 2);
  for (const char ch : digest) out += Byte2Hex(static_cast<uint8_t>(ch));
  return out;
}

std::string String2Digest(std::string_view hex) {
  std::string out;
  for (size_t pos = 0; pos + 1 < hex.size(); pos += 2) {
    // Pairs are converted independently, so one without leading hex digits, such as "zz", still
    // yields a zero byte and the later bytes keep their positions.
    out += static_cast<char>(StrH2I(hex.substr(pos, 2)) & 0xFF);
  }
  return out;
}

}  // namespace wavecall
