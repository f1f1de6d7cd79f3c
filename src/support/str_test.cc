/*
 * Checks the text helpers mainly through two tables, one for string results and one for numbers.
 * Each row calls the helper while the table is being built, and a loop then compares the stored
 * result with the expected one, so one wrong row doesn't hide the others. Separate tests cover the
 * 255-character limit and the replacement of control characters, where inputs are long or hold
 * unusual bytes.
 */
#include "support/str.h"

#include <gtest/gtest.h>

#include <string>

namespace wavecall {
namespace {

// The call text is only a label printed on failure. The result is held as a std::string, since the
// helpers return temporaries.
struct TextCase {
  const char* call;
  std::string got;
  std::string want;
};

TEST(StrTest, TextResults) {
  // Several rows fix behaviour that is easy to break. 0x1000 in three hex digits is "000", as the
  // lowest digits are kept. In "|32a|33b" only the first code goes, 32 being the highest. "||07x"
  // stays whole because the first pipe consumes "||0" as a non-code. "aab" becomes "b" since the
  // first replacement creates a second match.
  const TextCase cases[] = {
      {"StrPadL(12345,3)", StrPadL("12345", 3, ' '), "123"},
      {"StrPadL(7,3,0)", StrPadL("7", 3, '0'), "007"},
      {"StrPadR(abc,5,.)", StrPadR("abc", 5, '.'), "abc.."},
      {"StrPadR(abcdef,3)", StrPadR("abcdef", 3, ' '), "abc"},
      {"StrLower", StrLower("ABC-xyZ\xC4"), "abc-xyz\xC4"},
      {"StrUpper", StrUpper("abc-XYz\xE4"), "ABC-XYZ\xE4"},
      {"StrRep(x,0)", StrRep('x', 0), ""},
      {"StrRep(-,3)", StrRep('-', 3), "---"},
      {"StrZero(7)", StrZero(7), "07"},
      {"StrZero(59)", StrZero(59), "59"},
      {"StrZero(100)", StrZero(100), "10"},
      {"StrZero(-5)", StrZero(-5), "-5"},
      {"StrComma(1234567)", StrComma(1234567), "1,234,567"},
      {"StrComma(123)", StrComma(123), "123"},
      {"StrComma(1234)", StrComma(1234), "1,234"},
      {"StrComma(123456)", StrComma(123456), "123,456"},
      {"StrComma(0)", StrComma(0), "0"},
      {"StrComma(-1234)", StrComma(-1234), "-1,234"},
      {"StrI2H(0x12AB,8)", StrI2H(0x12AB, 8), "000012ab"},
      {"StrI2H(0x1000,3)", StrI2H(0x1000, 3), "000"},
      {"StrI2H(0,2)", StrI2H(0, 2), "00"},
      {"StrI2H(max,8)", StrI2H(0xFFFFFFFF, 8), "ffffffff"},
      {"StrI2S(-42)", StrI2S(-42), "-42"},
      {"Byte2Hex(0xAF)", Byte2Hex(0xAF), "af"},
      {"Byte2Hex(0x05)", Byte2Hex(0x05), "05"},
      {"StrWordGet(2,spaces)", StrWordGet(2, "  one   two three", ' '), "two"},
      {"StrWordGet(3,spaces)", StrWordGet(3, "  one   two three", ' '),
       "three"},
      {"StrWordGet(4,spaces)", StrWordGet(4, "  one   two three", ' '), ""},
      {"StrWordGet(0,...)", StrWordGet(0, "one two", ' '), "one"},
      {"StrWordGet(2,host:port)", StrWordGet(2, "host:24554", ':'), "24554"},
      {"StrWordGet(2,host)", StrWordGet(2, "host", ':'), ""},
      {"StrWordGet(2,a,,b)", StrWordGet(2, "a,,b", ','), ""},
      {"StrWordGet(3,a,,b)", StrWordGet(3, "a,,b", ','), "b"},
      {"StrStripPipe(codes)", StrStripPipe("|07Hello|15!"), "Hello!"},
      {"StrStripPipe(|99x)", StrStripPipe("|99x"), "|99x"},
      {"StrStripPipe(|ABx)", StrStripPipe("|ABx"), "|ABx"},
      {"StrStripPipe(x|1)", StrStripPipe("x|1"), "x|1"},
      {"StrStripPipe(|32|33)", StrStripPipe("|32a|33b"), "a|33b"},
      {"StrStripPipe(||07)", StrStripPipe("||07x"), "||07x"},
      {"StrReplace(aab,ab,b)", StrReplace("aab", "ab", "b"), "b"},
      {"StrReplace(empty find)", StrReplace("abc", "", "x"), "abc"},
      {"StrReplace(dots)", StrReplace("a.b.c", ".", "/"), "a/b/c"},
      {"StrReplace(repl holds find)", StrReplace("aa", "a", "ab"), "abab"},
      {"StrStripL", StrStripL("  a  ", ' '), "a  "},
      {"StrStripR", StrStripR("  a  ", ' '), "  a"},
      {"StrStripB", StrStripB("xxaxx", 'x'), "a"},
      {"StrStripB(all)", StrStripB("   ", ' '), ""},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.call;
  }
}

// Word counts and single characters widen to int64_t, so one table serves helpers with different
// return types.
struct NumberCase {
  const char* call;
  int64_t got;
  int64_t want;
};

TEST(StrTest, NumberResults) {
  // "$1aG2" skips the dollar sign, reads 1a and stops at G, giving 26. StrS2I is stricter: "4x"
  // and "4 2" give 0, not 4. The smallest int64_t must convert, as its magnitude is one more than
  // the largest positive value. A trailing comma in "a," adds an empty word, while trailing spaces
  // add none.
  const NumberCase cases[] = {
      {"StrH2I($1aG2)", StrH2I("$1aG2"), 26},
      {"StrH2I(fF)", StrH2I("fF"), 255},
      {"StrH2I(FFFFFFFF)", StrH2I("FFFFFFFF"), 4294967295LL},
      {"StrH2I(empty)", StrH2I(""), 0},
      {"StrH2I($)", StrH2I("$"), 0},
      {"StrH2I(xyz)", StrH2I("xyz"), 0},
      {"StrS2I( 42 )", StrS2I(" 42 "), 42},
      {"StrS2I(4x)", StrS2I("4x"), 0},
      {"StrS2I(empty)", StrS2I(""), 0},
      {"StrS2I(-17)", StrS2I("-17"), -17},
      {"StrS2I(+5)", StrS2I("+5"), 5},
      {"StrS2I(-)", StrS2I("-"), 0},
      {"StrS2I(4 2)", StrS2I("4 2"), 0},
      {"StrS2I(too big)", StrS2I("99999999999999999999"), 0},
      {"StrS2I(int64 min)", StrS2I("-9223372036854775808"), INT64_MIN},
      {"StrWordCount(spaces)", StrWordCount("  one   two three", ' '), 3},
      {"StrWordCount(trailing)", StrWordCount("abc  ", ' '), 1},
      {"StrWordCount(blank)", StrWordCount("   ", ' '), 0},
      {"StrWordCount(empty)", StrWordCount("", ','), 0},
      {"StrWordCount(a,,b)", StrWordCount("a,,b", ','), 3},
      {"StrWordCount(a,)", StrWordCount("a,", ','), 2},
      {"LoCase(A)", LoCase('A'), 'a'},
      {"LoCase([)", LoCase('['), '['},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.call;
  }
}

TEST(StrTest, ShortResultsAreCutAt255) {
  const std::string long_text(300, 'A');
  EXPECT_EQ(StrLower(long_text), std::string(255, 'a'));
  // Upper-casing keeps all 300 characters, unlike StrLower above and StrWordGet below.
  EXPECT_EQ(StrUpper(std::string(300, 'a')).size(), 300u);
  EXPECT_EQ(StrWordGet(1, long_text, ' ').size(), 255u);
  // Words past position 255 are still found.
  EXPECT_EQ(StrWordGet(2, std::string(300, 'x') + ":tail", ':'), "tail");
}

TEST(StrTest, CleanStatusText) {
  EXPECT_EQ(CleanStatusText("ok |15text"), "ok |15text");
  // ESC, DEL and LF each become one question mark, so the length is unchanged; the printable rest
  // of the escape sequence stays.
  EXPECT_EQ(CleanStatusText("\x1b[31mred\x7f\n"), "?[31mred??");
  // The length is given explicitly because a plain literal would end at the zero byte, which is
  // itself a control character to be replaced.
  EXPECT_EQ(CleanStatusText(std::string("a\0b", 3)), "a?b");
  EXPECT_EQ(CleanStatusText("\xe9t\xe9"), "\xe9t\xe9");  // 8-bit text stays
}

}  // namespace
}  // namespace wavecall
