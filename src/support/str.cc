/*
 * Provides small text functions for padding, number conversion, word access, replacement and line
 * splitting, which take their input by view or value and return new strings or numbers;
 * StrAppendPadR instead adds to a string of the caller. They keep no state between calls, and
 * several build on each other, as StrS2I and StrWordCount do on the stripping functions. Malformed
 * numbers and missing words give 0 or an empty text, so a caller can't tell them from a real zero
 * or an empty word.
 */
#include "support/str.h"

#include <algorithm>

namespace wavecall {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Expects a character that IsHexDigit accepts; anything else would fall through to the upper-case
// formula and give a meaningless value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::string StrPadR(std::string_view s, int len, char ch) {
  std::string out;
  StrAppendPadR(out, s, len, ch);
  return out;
}

void StrAppendPadR(std::string& out, std::string_view s, int len, char ch) {
  // A negative length counts as 0; converted directly to size_t it would become a huge one.
  const size_t n = static_cast<size_t>(std::max(len, 0));
  out.append(s.substr(0, n));
  if (s.size() < n) out.append(n - s.size(), ch);
}

std::string StrPadL(std::string_view s, int len, char ch) {
  if (len < 0) len = 0;
  const size_t n = static_cast<size_t>(len);
  if (s.size() >= n) return std::string(s.substr(0, n));
  std::string out(n - s.size(), ch);
  out.append(s);
  return out;
}

char LoCase(char ch) { return ch >= 'A' && ch <= 'Z' ? ch + 32 : ch; }

std::string StrLower(std::string_view s) {
  // The cut to 255 characters happens here, before conversion; StrUpper has no such limit.
  std::string out(s.substr(0, kShortTextMax));
  for (char& c : out) c = LoCase(c);
  return out;
}

std::string StrUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c -= 32;
  }
  return out;
}

std::string StrRep(char ch, int n) {
  return n > 0 ? std::string(static_cast<size_t>(n), ch) : std::string();
}

std::string StrZero(int32_t n) {
  std::string text = std::to_string(n);
  if (text.size() == 1) return "0" + text;
  // The sign counts as a character, so -5 stays "-5" and -12 becomes "-1".
  return text.substr(0, 2);
}

std::string StrComma(int64_t n) {
  // Commas are placed in the digits alone; a sign stays in front.
  const bool negative = n < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude doesn't fit int64_t.
  uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  std::string out;
  const size_t len = digits.size();
  for (size_t i = 0; i < len; ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three: for 1234567 at i
    // = 1 (six left) and i = 4 (three left).
    if (i > 0 && (len - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

int64_t StrH2I(std::string_view s) {
  size_t i = 0;
  if (!s.empty() && s[0] == '$') i = 1;
  uint64_t value = 0;
  for (; i < s.size() && IsHexDigit(s[i]); ++i) {
    // Beyond 16 digits the highest ones are shifted out, so the lowest 64 bits remain.
    value = (value << 4) | static_cast<uint64_t>(HexValue(s[i]));
  }
  return static_cast<int64_t>(value);
}

std::string StrI2H(uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  if (digits <= 0) return std::string();
  std::string out(static_cast<size_t>(digits), '0');
  // Digits are filled in from the right; stopping at v = 0 leaves the leading zeros already in
  // place, and running out of positions drops the higher digits.
  for (int i = digits - 1; i >= 0 && v != 0; --i) {
    out[static_cast<size_t>(i)] = kHex[v & 0xF];
    v >>= 4;
  }
  return out;
}

std::string StrI2S(int64_t n) { return std::to_string(n); }

int64_t StrS2I(std::string_view s) {
  const std::string text = StrStripB(s, ' ');
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return 0;
  uint64_t value = 0;
  // The negative range reaches one further, so "-9223372036854775808" is accepted and the same
  // digits without the sign are not.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so value never wraps. With the positive limit 9223372036854775807
    // and value 922337203685477580, a next digit 7 passes and 8 is refused.
    if (value > (limit - digit) / 10) return 0;  // does not fit
    value = value * 10 + digit;
  }
  return negative ? static_cast<int64_t>(0 - value)
                  : static_cast<int64_t>(value);
}

int StrWordCount(std::string_view s, char ch) {
  if (ch == ' ') {
    const std::string text = StrStripB(s, ' ');
    if (text.empty()) return 0;
    int count = 1;
    for (size_t i = 0; i < text.size(); ++i) {
      // Counts the first space of each run. Stripping made text[0] a non-space, so text[i - 1] is
      // never read at i = 0.
      if (text[i] == ' ' && text[i - 1] != ' ') ++count;
    }
    return count;
  }
  if (s.empty()) return 0;
  int count = 1;
  for (char c : s) {
    if (c == ch) ++count;
  }
  return count;
}

std::string StrWordGet(int n, std::string_view s, char ch) {
  if (n < 1) n = 1;
  size_t pos = 0;
  if (ch == ' ') {
    while (pos < s.size() && s[pos] == ' ') ++pos;
  }
  for (int word = 1; word < n; ++word) {
    const size_t delim = s.find(ch, pos);
    if (delim == std::string_view::npos) return std::string();
    // For delimiters other than a space, neighbouring ones enclose an empty word: in "a,,b" word 2
    // is empty and word 3 is "b".
    pos = delim + 1;
    if (ch == ' ') {
      while (pos < s.size() && s[pos] == ' ') ++pos;
    }
  }
  const size_t end = s.find(ch, pos);
  const size_t len = end == std::string_view::npos ? s.size() - pos : end - pos;
  // The limit applies to the word alone, so words far into a long text are still found. With pos
  // at the end of s, substr gives an empty text.
  return ShortText(std::string(s.substr(pos, len)));
}

std::string StrStripPipe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '|' && i + 2 < s.size()) {
      const char a = s[i + 1];
      const char b = s[i + 2];
      const bool is_code = a >= '0' && a <= '9' && b >= '0' && b <= '9' &&
                           (a - '0') * 10 + (b - '0') <= 32;
      // Three characters are consumed even when they are no colour code, so a pipe among them
      // isn't examined again: "||07x" comes back unchanged.
      if (!is_code) out.append(s.substr(i, 3));
      i += 3;
      continue;
    }
    out += s[i++];
  }
  return out;
}

std::string StrReplace(std::string_view s, std::string_view find,
                       std::string_view repl) {
  std::string text(s);
  if (find.empty()) return text;
  // Handles a replacement that contains the search text: "aa" with "a" to "ab" gives "abab",
  // because inserted text is skipped over.
  if (repl.find(find) != std::string_view::npos) {
    // The restarting search would never end; replace in one pass instead.
    std::string out;
    size_t pos = 0;
    for (size_t at; (at = text.find(find, pos)) != std::string::npos;
         pos = at + find.size()) {
      out.append(text, pos, at - pos);
      out.append(repl);
    }
    out.append(text, pos, std::string::npos);
    return out;
  }
  // Each search restarts at the beginning, but nothing before the last
  // replacement could match, except where a match overlaps it.
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(find, from);
    if (at == std::string::npos) return text;
    text.replace(at, find.size(), repl);
    // Steps back far enough to catch a match formed with the inserted text. In "aab", replacing
    // "ab" by "b" at 1 gives "ab"; the search resumes at 0 and ends with "b". The condition keeps
    // the unsigned subtraction from wrapping.
    from = at >= find.size() - 1 ? at - (find.size() - 1) : 0;
  }
}

std::string StrStripL(std::string_view s, char ch) {
  size_t start = 0;
  while (start < s.size() && s[start] == ch) ++start;
  return std::string(s.substr(start));
}

std::string StrStripR(std::string_view s, char ch) {
  size_t end = s.size();
  while (end > 0 && s[end - 1] == ch) --end;
  return std::string(s.substr(0, end));
}

std::string StrStripB(std::string_view s, char ch) {
  return StrStripR(StrStripL(s, ch), ch);
}

std::string ShortText(std::string s) {
  if (s.size() > kShortTextMax) s.resize(kShortTextMax);
  return s;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    // CR LF counts as one line end, while LF CR or a doubled CR gives an empty line between the
    // two.
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') {
      ++start;
    }
  }
  return lines;
}

bool IsControlChar(char c) {
  // Where char is signed, bytes from 128 up would be negative and pass the test below 32; the
  // conversion keeps 8-bit text out of the control range.
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 32 || u == 127;
}

std::string CleanStatusText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (IsControlChar(c)) c = '?';
  }
  return out;
}

std::string Byte2Hex(uint8_t b) {
  static const char kHex[] = "0123456789abcdef";
  return std::string{kHex[b >> 4], kHex[b & 0xF]};
}

}  // namespace wavecall
