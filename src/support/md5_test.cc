/*
 * Compares the MD5 and HMAC-MD5 functions with published test vectors and checks the hex
 * conversions in both directions. Digests are mostly compared as hex text, so those checks rely on
 * Digest2String as well. The inputs are chosen around the 64-byte block size, where padding,
 * buffering and the treatment of long keys change course.
 */
#include "support/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace wavecall {
namespace {

TEST(MD5Test, ReferenceSuiteAndBlockBoundaries) {
  struct {
    std::string input;
    const char* digest;
  } const cases[] = {
      // The test suite of RFC 1321.
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // One or two final blocks.
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {std::string(255, 'a'), "46bc249a5a8fc5d622cf12c42c463ae0"},
  };
  for (const auto& c : cases) {
    // The input length is printed on failure, which identifies the padding case: 55 bytes still
    // fit one block with the marker and length, 56 need a second.
    EXPECT_EQ(Digest2String(MD5(c.input)), c.digest) << c.input.size();
  }
}

TEST(MD5Test, UpdateInPiecesEqualsOneUpdate) {
  // The pieces are 10, 100 and 90 bytes, so the second starts in a partly filled buffer and
  // crosses one block boundary, and the third crosses two more, leaving 8 bytes for MDFinal.
  const std::string text(200, 'q');
  TMDCtx ctx;
  MDInit(ctx);
  MDUpdate(ctx, text.substr(0, 10), MD5Transform);
  MDUpdate(ctx, text.substr(10, 100), MD5Transform);
  MDUpdate(ctx, text.substr(110), MD5Transform);
  EXPECT_EQ(MDFinal(ctx, MD5Transform), MD5(text));
}

TEST(HmacMD5Test, Rfc2104Cases) {
  EXPECT_EQ(Digest2String(HMAC_MD5("Hi There", std::string(16, '\x0b'))),
            "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(Digest2String(HMAC_MD5("what do ya want for nothing?", "Jefe")),
            "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(
      Digest2String(HMAC_MD5(std::string(50, '\xdd'), std::string(16, '\xaa'))),
      "56be34521d144c88dbb8c733f0e8b3f6");
}

TEST(HmacMD5Test, KeyLengths) {
  const std::string key80(80, 'k');
  // At 80 bytes the key exceeds the block and is replaced by its 16-byte digest, so passing that
  // digest as the key must give the same answer.
  EXPECT_EQ(HMAC_MD5("msg", key80), HMAC_MD5("msg", MD5(key80)));
  EXPECT_EQ(Digest2String(HMAC_MD5("msg", key80)),
            "4a1b144c2715760f29398488a10a85d3");
  // A key of exactly 64 bytes is used as it is.
  EXPECT_EQ(Digest2String(HMAC_MD5("msg", std::string(64, 'k'))),
            "7350d7e9ec9d1235174e9ded54edfa8c");
}

TEST(DigestTextTest, Conversions) {
  // The explicit length states both bytes; upper and lower case digits may be mixed.
  EXPECT_EQ(String2Digest("0aFF"), std::string("\x0a\xff", 2));
  EXPECT_EQ(String2Digest("abc"), "\xab");
  EXPECT_EQ(String2Digest(""), "");
  // "zz" has no hex digits and becomes one zero byte, while the unpaired "1" is dropped.
  EXPECT_EQ(String2Digest("zz1"), std::string(1, '\0'));
  const std::string digest = MD5("x");
  EXPECT_EQ(Digest2String(digest).size(), 32u);
  EXPECT_EQ(String2Digest(Digest2String(digest)), digest);
}

TEST(DigestTextTest, CramMd5Answer) {
  // The example exchange of RFC 2195, with the challenge as hex text the way
  // a BinkP peer sends it.
  std::string challenge_hex;
  for (const char c :
       std::string("<1896.697170952@postoffice.reston.mci.net>")) {
    // The cast comes before the shift because a negative char would give a negative index; the
    // mask below yields 0 to 15 either way.
    challenge_hex += "0123456789abcdef"[static_cast<unsigned char>(c) >> 4];
    challenge_hex += "0123456789abcdef"[c & 0x0F];
  }
  EXPECT_EQ(
      Digest2String(HMAC_MD5(String2Digest(challenge_hex), "tanstaaftanstaaf")),
      "b913a602c7eda7a495b4e6e7334d3890");
}

}  // namespace
}  // namespace wavecall
