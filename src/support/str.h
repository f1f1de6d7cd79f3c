#ifndef WAVECALL_SUPPORT_STR_H_
#define WAVECALL_SUPPORT_STR_H_

// Text helpers. Texts are 8-bit byte strings; case conversion touches ASCII
// letters only. Helpers documented as giving a short text cut their result
// at kShortTextMax characters.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wavecall {

inline constexpr size_t kShortTextMax = 255;

// S cut to kShortTextMax characters.
std::string ShortText(std::string s);

// The lines of a text, each ended by LF, CR or CR LF (the last may have no
// end); a text ending in a line end has no empty line after it.
std::vector<std::string> SplitLines(std::string_view text);

// S cut to Len characters, or S padded on the right with Ch up to Len.
std::string StrPadR(std::string_view s, int len, char ch);
// Appends StrPadR(S, Len, Ch) to Out.
void StrAppendPadR(std::string& out, std::string_view s, int len, char ch);
// S cut to its first Len characters, or S padded on the left with Ch.
std::string StrPadL(std::string_view s, int len, char ch);
// ASCII A-Z to a-z (a short text).
std::string StrLower(std::string_view s);
// ASCII a-z to A-Z.
std::string StrUpper(std::string_view s);
char LoCase(char ch);
// N copies of Ch.
std::string StrRep(char ch, int n);
// Two-digit date part: "07" for 7, "59" for 59, the first two characters of
// longer numbers ("10" for 100).
std::string StrZero(int32_t n);
// Decimal with thousands commas: 1234567 gives "1,234,567".
std::string StrComma(int64_t n);
// Hexadecimal value of the leading hex digits of S (an optional "$" first);
// 0 when there is none.
int64_t StrH2I(std::string_view s);
// V as lower-case hex of exactly Digits characters (the lowest ones).
std::string StrI2H(uint32_t v, int digits);
std::string StrI2S(int64_t n);
// Decimal value of S with spaces stripped at both ends; 0 unless the whole
// rest is a number with an optional sign.
int64_t StrS2I(std::string_view s);
// Number of words of S separated by Ch; a space delimiter collapses runs
// and ignores leading and trailing spaces.
int StrWordCount(std::string_view s, char ch);
// Word N (from 1; 0 counts as 1) of S separated by Ch; empty when missing.
std::string StrWordGet(int n, std::string_view s, char ch);
// S without pipe colour codes ("|" and a number 00-32 in two characters).
std::string StrStripPipe(std::string_view s);
// True for the control characters: bytes below 32, and 127.
bool IsControlChar(char c);
// Text from a remote system made fit for a status line: every control
// character becomes "?".
std::string CleanStatusText(std::string_view text);
// Replaces every occurrence of Find by Repl, searching again from the start
// after each replacement. An empty Find leaves S unchanged. Repl must not
// contain Find.
std::string StrReplace(std::string_view s, std::string_view find,
                       std::string_view repl);
std::string StrStripL(std::string_view s, char ch);
std::string StrStripR(std::string_view s, char ch);
std::string StrStripB(std::string_view s, char ch);
// Two lower-case hex digits.
std::string Byte2Hex(uint8_t b);

}  // namespace wavecall

#endif  // WAVECALL_SUPPORT_STR_H_
