#include "nodelist/nodelist_search.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "support/file.h"
#include "support/str.h"

namespace wavecall {
namespace {

constexpr size_t kBufferSize = 65536;
constexpr size_t kMaxLine = 255;
constexpr size_t kMaxAddressPart = 5;
// The DOS end-of-file mark that closes a nodelist in its classic form;
// nothing after it is part of the list.
constexpr char kCtrlZ = '\x1a';

constexpr size_t kKeywordMax = 8;
constexpr size_t kNameMax = 30;
constexpr size_t kPhoneMax = 20;
constexpr size_t kHostMax = 40;

// Byte maps for the text search: ASCII letters upper-cased; in the name
// fields an underscore also reads as the space it stands for.
using FoldMap = std::array<char, 256>;

constexpr FoldMap MakeFold(bool underscore_is_space) {
  FoldMap map{};
  for (int i = 0; i < 256; ++i) {
    char c = static_cast<char>(i);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (underscore_is_space && c == '_') c = ' ';
    map[i] = c;
  }
  return map;
}

constexpr FoldMap kNameFold = MakeFold(/*underscore_is_space=*/true);
constexpr FoldMap kHostFold = MakeFold(/*underscore_is_space=*/false);

char Fold(const FoldMap& map, char c) {
  return map[static_cast<unsigned char>(c)];
}

// The next byte in [from, end) that reads as `c` through `map`, or end.
// At most two bytes read as one (a letter in either case; in names a space
// or an underscore), so the search runs as one or two memchr calls, which
// look at many bytes at a time.
class FoldedFinder {
 public:
  FoldedFinder(char c, const FoldMap& map) {
    const auto add = [&](char b) {
      if (Fold(map, b) == c) bytes_[count_++] = b;
    };
    add(c);
    if (c >= 'A' && c <= 'Z') add(static_cast<char>(c - 'A' + 'a'));
    if (c != '_') add('_');
  }

  const char* Find(const char* from, const char* end) const {
    const char* best = end;
    for (int i = 0; i < count_; ++i) {
      const void* hit = std::memchr(from, bytes_[i], best - from);
      if (hit != nullptr) best = static_cast<const char*>(hit);
    }
    return best;
  }

 private:
  char bytes_[2] = {};
  int count_ = 0;
};

// Returns true iff `field`, read through `map`, contains `text` (which is
// upper-case already).
bool ContainsFolded(std::string_view field, std::string_view text,
                    const FoldMap& map) {
  if (text.empty()) return true;
  if (text.size() > field.size()) return false;
  const FoldedFinder first(text[0], map);
  const char* const end = field.data() + (field.size() - text.size() + 1);
  for (const char* at = first.Find(field.data(), end); at != end;
       at = first.Find(at + 1, end)) {
    size_t j = 1;
    while (j < text.size() && Fold(map, at[j]) == text[j]) ++j;
    if (j == text.size()) return true;
  }
  return false;
}

// Sixteen bytes at a time, as GCC and Clang offer them on every target
// (plain SSE2 on x86-64): a comparison gives -1 in the bytes where it holds.
using Bytes16 = signed char __attribute__((vector_size(16)));

Bytes16 Load16(const char* at) {
  Bytes16 v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

bool AnyByte(Bytes16 v) {
  uint64_t half[2];
  std::memcpy(half, &v, sizeof half);
  return (half[0] | half[1]) != 0;
}

// `n` bytes of `in` into `out` as the names read them (kNameFold), and every
// CR as an LF, so that one byte ends every line.
void FoldNames(const char* in, char* out, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Bytes16 c = Load16(in + i);
    c -= ((c >= 'a') & (c <= 'z')) & ('a' - 'A');
    c ^= (c == '_') & ('_' ^ ' ');
    c ^= (c == '\r') & ('\r' ^ '\n');
    std::memcpy(out + i, &c, sizeof c);
  }
  for (; i < n; ++i) {
    const char c = Fold(kNameFold, in[i]);
    out[i] = c == '\r' ? '\n' : c;
  }
}

// Whether a line whose first byte (folded) is `c` may set the zone or the
// net: ZONE, REGION and HOST lines.
bool MaySetNet(char c) { return c == 'Z' || c == 'R' || c == 'H'; }

// The offsets in `folded` (FoldNames' output, `n` bytes) of the lines after
// the first that may set the zone or the net, in order, into `marks`.
void MarkNetLines(const char* folded, size_t n, std::vector<size_t>& marks) {
  marks.clear();
  size_t i = 0;
  for (; i + 17 <= n; i += 16) {
    const Bytes16 next = Load16(folded + i + 1);
    if (!AnyByte((Load16(folded + i) == '\n') &
                 ((next == 'Z') | (next == 'R') | (next == 'H'))))
      continue;
    for (size_t j = i; j < i + 16; ++j) {
      if (folded[j] == '\n' && MaySetNet(folded[j + 1])) marks.push_back(j + 1);
    }
  }
  for (; i + 1 < n; ++i) {
    if (folded[i] == '\n' && MaySetNet(folded[i + 1])) marks.push_back(i + 1);
  }
}

// How common the (folded) byte `c` is in a nodelist, roughly: letters by
// their frequency in English, digits, spaces and hyphens above them all,
// and every other byte below them all.
int Commonness(char c) {
  constexpr std::string_view kLettersRarestFirst = "ZQXJKVBPYGFWMUCLDRHSNIOATE";
  if ((c >= '0' && c <= '9') || c == ' ' || c == '-') return 100;
  const size_t rank = kLettersRarestFirst.find(c);
  return rank == std::string_view::npos ? -1 : static_cast<int>(rank);
}

// The first six comma-separated fields of a line; the speed and flags after
// them stay unsplit.
struct LineFields {
  std::string_view field[6];
};

// Splits off the first `count` fields (at most 6); the sixth ends at the
// next comma too.
LineFields SplitFields(std::string_view line, int count) {
  LineFields f;
  for (int i = 0; i < count; ++i) {
    const size_t comma = line.find(',');
    f.field[i] = line.substr(0, comma);
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  return f;
}

// Returns true iff the keyword field, upper-cased and cut to 8 characters,
// is `word`.
bool KeywordIs(std::string_view keyword, std::string_view word) {
  keyword = keyword.substr(0, kKeywordMax);
  if (keyword.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (Fold(kHostFold, keyword[i]) != word[i]) return false;
  }
  return true;
}

// The number field; anything that is not a number reads as 0.
uint16_t LineNumber(std::string_view s) {
  if (!s.empty() && s.size() <= 5 &&
      std::all_of(s.begin(), s.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    uint32_t value = 0;
    for (const char c : s) value = value * 10 + static_cast<uint32_t>(c - '0');
    return static_cast<uint16_t>(value);
  }
  return static_cast<uint16_t>(StrS2I(s));
}

// Copies a name field cut to `max`, underscores read as spaces.
void AssignName(std::string& dst, std::string_view src, size_t max) {
  dst.assign(src.substr(0, max));
  std::replace(dst.begin(), dst.end(), '_', ' ');
}

// The value of the flag `name` ("INA" or "IBN") followed by a colon: the
// text after the colon up to the next comma. Flags start a field, so a
// name or a host that merely contains the letters is not taken for one.
// Returns false when the line has no such flag.
bool FindFlag(std::string_view line, std::string_view name,
              std::string_view& value) {
  size_t pos = 0;
  while ((pos = line.find(name, pos)) != std::string_view::npos) {
    const size_t after = pos + name.size();
    if (pos > 0 && line[pos - 1] == ',' && after < line.size() &&
        line[after] == ':') {
      value = line.substr(after + 1);
      value = value.substr(0, value.find(','));
      return true;
    }
    pos = after;
  }
  return false;
}

bool IsDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

// Cuts the host name to its 40 characters but keeps a ":port" after it
// whole: a port cut short would send the call elsewhere.
void CutHost(std::string& host) {
  if (host.size() <= kHostMax) return;
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos ||
      !IsDecimal(std::string_view(host).substr(colon + 1))) {
    host.resize(kHostMax);
    return;
  }
  if (colon > kHostMax) host.erase(kHostMax, colon - kHostMax);
}

// The internet host of a line into `host`. "IBN" with a colon gives a host,
// a host and port, or (a bare number) the port at which the "INA" host
// answers BinkP. Flags come in any order, so "IBN" is looked for in the
// whole line, not only after "INA"; an empty "IBN:" keeps the INA host.
void LineHost(std::string_view line, bool check_ibn, std::string& host) {
  std::string_view ina;
  FindFlag(line, "INA", ina);
  host.assign(ina);
  std::string_view ibn;
  if ((check_ibn || host.empty()) && FindFlag(line, "IBN", ibn) &&
      !ibn.empty()) {
    if (!IsDecimal(ibn)) {
      host.assign(ibn);
    } else if (!ina.empty()) {
      host.append(":").append(ibn);
    }
  }
  CutHost(host);
}

// The value an address part must have; kAnyPart for "?", which matches
// any. No part of five characters reads as kAnyPart, and a negative number
// is a value that no entry has, not a wildcard.
constexpr int64_t kAnyPart = INT64_MIN;

int64_t PartValue(const std::string& part) {
  return part == "?" ? kAnyPart : StrS2I(part);
}

bool PartMatches(int64_t wanted, uint16_t value) {
  return wanted == kAnyPart || wanted == value;
}

// Returns true iff `text` occurs in the system name, location, sysop,
// phone or host of the line, each as cut for the entry and upper-cased.
// `host` is scratch space.
bool TextMatches(std::string_view line, const LineFields& f,
                 std::string_view text, bool check_ibn, std::string& host) {
  if (ContainsFolded(f.field[2].substr(0, kNameMax), text, kNameFold) ||
      ContainsFolded(f.field[3].substr(0, kNameMax), text, kNameFold) ||
      ContainsFolded(f.field[4].substr(0, kNameMax), text, kNameFold) ||
      ContainsFolded(f.field[5].substr(0, kPhoneMax), text, kNameFold)) {
    return true;
  }
  LineHost(line, check_ibn, host);
  return ContainsFolded(host, text, kHostFold);
}

}  // namespace

TNodeListSearch::TNodeListSearch() = default;

TNodeListSearch::~TNodeListSearch() { Close(); }

void TNodeListSearch::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TNodeListSearch::ResetSearch(const std::string& FileName,
                                  const std::string& Data) {
  SearchText =
      StrUpper(StrStripB(std::string_view(Data).substr(0, kMaxLine), ' '));
  std::replace(SearchText.begin(), SearchText.end(), '*', '?');
  Close();
  SearchZone.clear();
  SearchNet.clear();
  SearchNode.clear();
  SearchPoint.clear();
  is_address_ = false;
  address_unfit_ = false;
  if (SearchText.empty()) return false;

  bool point_unfit = false;
  const size_t dot = SearchText.find('.');
  if (dot != std::string::npos) {
    std::string_view point = std::string_view(SearchText).substr(dot + 1);
    point = point.substr(0, point.find('.'));
    const int64_t value = StrS2I(point);
    point_unfit = point.size() > kMaxAddressPart || value < 0 || value > 65535;
    SearchPoint.assign(point.substr(0, kMaxAddressPart));
    SearchText.resize(dot);
  }

  const size_t colon = SearchText.find(':');
  const size_t slash =
      colon == std::string::npos ? colon : SearchText.find('/', colon + 1);
  is_address_ = slash != std::string::npos;
  if (is_address_) {
    const std::string_view text(SearchText);
    const std::string_view zone = text.substr(0, colon);
    const std::string_view net = text.substr(colon + 1, slash - colon - 1);
    const std::string_view node = text.substr(slash + 1);
    SearchZone.assign(zone.substr(0, kMaxAddressPart));
    SearchNet.assign(net.substr(0, kMaxAddressPart));
    SearchNode.assign(node.substr(0, kMaxAddressPart));
    zone_value_ = PartValue(SearchZone);
    net_value_ = PartValue(SearchNet);
    node_value_ = PartValue(SearchNode);
    // Matching "1:2/345678" by its first five digits would find the wrong
    // node, and a point of 70000 would come out as another point.
    address_unfit_ = point_unfit || zone.size() > kMaxAddressPart ||
                     net.size() > kMaxAddressPart ||
                     node.size() > kMaxAddressPart;
  }

  // Every field is a piece of the line, so a line that does not hold the
  // text, read as the names are, cannot match. Except for a text with a
  // ":", which may match across the ":" that joins "INA:host" and
  // "IBN:port", and one with a "_", which in a host is no space. No text
  // at all (".5": a point alone) is in every line.
  prefilter_ = !is_address_ && !SearchText.empty() &&
               SearchText.find_first_of(":_") == std::string::npos;
  // Lines are passed over by looking for the text's rarest byte.
  anchor_ = static_cast<size_t>(
      std::min_element(
          SearchText.begin(), SearchText.end(),
          [](char a, char b) { return Commonness(a) < Commonness(b); }) -
      SearchText.begin());

  // Every search reads the list from its top, in the list's own context.
  running_ = RecEchoMailAddr{};
  buffer_pos_ = buffer_len_ = 0;
  at_end_ = false;
  if (FileOpenOnce(FileName, O_RDONLY, fd_) != 0) return false;
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
  if (prefilter_ && !folded_) folded_ = std::make_unique<char[]>(kBufferSize);
  return true;
}

size_t TNodeListSearch::NextInBuffer(char c, size_t& cache) const {
  if (cache == kUnknown || cache < buffer_pos_) {
    const void* found =
        std::memchr(buffer_.get() + buffer_pos_, c, buffer_len_ - buffer_pos_);
    cache = found ? static_cast<size_t>(static_cast<const char*>(found) -
                                        buffer_.get())
                  : buffer_len_;
  }
  return cache;
}

bool TNodeListSearch::ReadLine(std::string_view& line) {
  line_.clear();
  bool carried = false;  // the line began in an earlier buffer load
  while (!at_end_) {
    if (buffer_pos_ == buffer_len_) {
      ssize_t n;
      do {
        n = ::read(fd_, buffer_.get(), kBufferSize);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        at_end_ = true;
        break;
      }
      buffer_pos_ = 0;
      buffer_len_ = static_cast<size_t>(n);
      next_lf_ = next_cr_ = next_eof_ = kUnknown;
      if (prefilter_) {
        FoldNames(buffer_.get(), folded_.get(), buffer_len_);
        MarkNetLines(folded_.get(), buffer_len_, net_lines_);
        next_net_line_ = 0;
      }
    }
    // Each kind of line end is looked for once per occurrence, not once
    // per line.
    const size_t stop =
        std::min({NextInBuffer('\n', next_lf_), NextInBuffer('\r', next_cr_),
                  NextInBuffer(kCtrlZ, next_eof_)});
    const char* const begin = buffer_.get() + buffer_pos_;
    const size_t length = stop - buffer_pos_;
    if (stop == buffer_len_) {
      line_.append(begin, std::min(length, kMaxLine - line_.size()));
      buffer_pos_ = buffer_len_;
      carried = true;
      continue;
    }
    const char end_byte = buffer_.get()[stop];
    buffer_pos_ = stop + 1;
    if (end_byte == kCtrlZ) at_end_ = true;
    // A CR LF pair is one line end (when the LF is in another buffer load,
    // it gives an empty line, which is skipped).
    if (end_byte == '\r' && buffer_pos_ < buffer_len_ &&
        buffer_.get()[buffer_pos_] == '\n') {
      ++buffer_pos_;
    }
    if (!carried) {
      line = std::string_view(begin, std::min(length, kMaxLine));
      return true;
    }
    line_.append(begin, std::min(length, kMaxLine - line_.size()));
    line = line_;
    return true;
  }
  line = line_;
  return carried;
}

void TNodeListSearch::SetRunningAddress(std::string_view line) {
  const LineFields f = SplitFields(line, 2);
  const uint16_t number = LineNumber(f.field[1]);
  if (KeywordIs(f.field[0], "ZONE")) {
    running_.Zone = number;
    running_.Net = number;
    running_.Node = 0;
  } else if (KeywordIs(f.field[0], "REGION") || KeywordIs(f.field[0], "HOST")) {
    running_.Net = number;
    running_.Node = 0;
  } else {
    running_.Node = number;
  }
  running_.Point = 0;
}

size_t TNodeListSearch::FindFolded(size_t from, size_t limit) const {
  const size_t size = SearchText.size();
  if (limit - from < size) return limit;
  const char* const folded = folded_.get();
  const char anchor = SearchText[anchor_];
  // The anchor byte stands anchor_ bytes into every occurrence, and the
  // last occurrence that fits starts at limit - size.
  const size_t last = limit - size + anchor_;
  for (size_t at = from + anchor_; at <= last;) {
    const void* hit = std::memchr(folded + at, anchor, last + 1 - at);
    if (hit == nullptr) break;
    const size_t found =
        static_cast<size_t>(static_cast<const char*>(hit) - folded);
    if (std::memcmp(folded + found - anchor_, SearchText.data(), size) == 0)
      return found - anchor_;
    at = found + 1;
  }
  return limit;
}

void TNodeListSearch::SkipLinesWithoutText() {
  if (buffer_pos_ >= buffer_len_) return;
  const char* const folded = folded_.get();
  // The end-of-file mark ends the data; the line it ends is read as usual.
  const size_t limit = NextInBuffer(kCtrlZ, next_eof_);
  const size_t stop = FindFolded(buffer_pos_, limit);
  // The lines that end before `stop` cannot hold the text.
  const void* last_end =
      ::memrchr(folded + buffer_pos_, '\n', stop - buffer_pos_);
  if (last_end == nullptr) return;
  const size_t next =
      static_cast<size_t>(static_cast<const char*>(last_end) - folded) + 1;
  // Of the lines passed over, only those that may set the zone or the net
  // matter for the lines after them: every other line sets no more than its
  // own node.
  for (;
       next_net_line_ < net_lines_.size() && net_lines_[next_net_line_] < next;
       ++next_net_line_) {
    const size_t at = net_lines_[next_net_line_];
    if (at < buffer_pos_) continue;  // read already
    const size_t end = static_cast<size_t>(
        static_cast<const char*>(std::memchr(folded + at, '\n', next - at)) -
        folded);
    SetRunningAddress(
        std::string_view(buffer_.get() + at, std::min(end - at, kMaxLine)));
  }
  buffer_pos_ = next;
}

bool TNodeListSearch::FindNext(RecNodeSearch& Rec) {
  if (fd_ < 0 || address_unfit_) return false;
  std::string_view line;
  for (;;) {
    if (prefilter_) SkipLinesWithoutText();
    if (!ReadLine(line)) return false;
    if (line.empty() || line[0] == ';') continue;
    // The keyword and number set the running address; the other fields are
    // split only for a line that may match.
    SetRunningAddress(line);
    LineFields f;
    if (is_address_) {
      if (!MatchesAddress()) continue;
      f = SplitFields(line, 6);
    } else {
      if (prefilter_ && !ContainsFolded(line, SearchText, kNameFold)) continue;
      f = SplitFields(line, 6);
      if (!TextMatches(line, f, SearchText, CheckIBN, host_)) continue;
    }

    // Only a match is copied out.
    Rec.Keyword.assign(f.field[0].substr(0, kKeywordMax));
    for (char& c : Rec.Keyword) c = Fold(kHostFold, c);
    AssignName(Rec.BBSName, f.field[2], kNameMax);
    AssignName(Rec.Location, f.field[3], kNameMax);
    AssignName(Rec.Sysop, f.field[4], kNameMax);
    AssignName(Rec.Phone, f.field[5], kPhoneMax);
    LineHost(line, CheckIBN, Rec.Host);
    Rec.Address = running_;
    if (!SearchPoint.empty()) {
      Rec.Address.Point = static_cast<uint16_t>(StrS2I(SearchPoint));
    }
    return true;
  }
}

bool TNodeListSearch::MatchesAddress() const {
  return PartMatches(zone_value_, running_.Zone) &&
         PartMatches(net_value_, running_.Net) &&
         PartMatches(node_value_, running_.Node);
}

}  // namespace wavecall
