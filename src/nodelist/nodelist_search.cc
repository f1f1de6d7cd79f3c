#include "nodelist/nodelist_search.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "support/str.h"

namespace wavecall {
namespace {

constexpr size_t kBufferSize = 8192;
constexpr size_t kMaxLine = 255;
constexpr size_t kMaxAddressPart = 5;
// DOS end-of-file mark that ends a nodelist distributed in its classic form.
constexpr char kCtrlZ = '\x1a';

constexpr size_t kKeywordMax = 8;
constexpr size_t kNameMax = 30;
constexpr size_t kPhoneMax = 20;
constexpr size_t kHostMax = 40;

// The first six comma-separated fields of a line; the speed and flags stay
// unsplit after them.
struct LineFields {
  std::string_view field[6];
};

LineFields SplitFields(std::string_view line) {
  LineFields f;
  for (int i = 0; i < 6; ++i) {
    const size_t comma = i < 5 ? line.find(',') : std::string_view::npos;
    f.field[i] = line.substr(0, comma);
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  // The sixth field (phone) ends at the next comma too.
  const size_t comma = f.field[5].find(',');
  if (comma != std::string_view::npos) f.field[5] = f.field[5].substr(0, comma);
  return f;
}

// Copies a name field cut to `max`, underscores read as spaces.
void AssignName(std::string& dst, std::string_view src, size_t max) {
  dst.assign(src.substr(0, max));
  for (char& c : dst) {
    if (c == '_') c = ' ';
  }
}

void UpperInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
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
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The internet host of a line. "IBN" with a colon gives a host, a host and
// port, or (a bare number) the port at which the "INA" host answers BinkP.
std::string LineHost(std::string_view line, bool check_ibn) {
  std::string_view ina;
  FindFlag(line, "INA", ina);
  std::string host(ina);
  std::string_view ibn;
  if ((check_ibn || host.empty()) && FindFlag(line, "IBN", ibn) &&
      !ibn.empty()) {
    if (!IsDecimal(ibn)) {
      host.assign(ibn);
    } else if (!ina.empty()) {
      host.append(":").append(ibn);
    }
  }
  if (host.size() > kHostMax) host.resize(kHostMax);
  return host;
}

// The value an address part must have; -1 for "?", which matches any.
int64_t PartValue(const std::string& part) {
  return part == "?" ? -1 : StrS2I(part);
}

bool PartMatches(int64_t wanted, uint16_t value) {
  return wanted < 0 || wanted == value;
}

// Returns true iff the upper-cased `field` contains `text`.
bool ContainsUpper(std::string_view field, std::string_view text) {
  char upper[kHostMax];  // no field is longer
  const size_t n = std::min(field.size(), sizeof upper);
  for (size_t i = 0; i < n; ++i) {
    const char c = field[i];
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return std::string_view(upper, n).find(text) != std::string_view::npos;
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
  for (char& c : SearchText) {
    if (c == '*') c = '?';
  }
  Close();
  SearchZone.clear();
  SearchNet.clear();
  SearchNode.clear();
  SearchPoint.clear();
  is_address_ = false;
  address_overlong_ = false;
  if (SearchText.empty()) return false;

  bool point_overlong = false;
  const size_t dot = SearchText.find('.');
  if (dot != std::string::npos) {
    std::string_view point = std::string_view(SearchText).substr(dot + 1);
    point = point.substr(0, point.find('.'));
    point_overlong = point.size() > kMaxAddressPart;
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
    // Matching "1:2/345678" by its first five digits would find the wrong node.
    address_overlong_ = point_overlong || zone.size() > kMaxAddressPart ||
                        net.size() > kMaxAddressPart ||
                        node.size() > kMaxAddressPart;
  }

  // Every search reads the list from its top with its own context.
  running_ = RecEchoMailAddr{};
  buffer_pos_ = buffer_len_ = 0;
  at_end_ = false;
  do {
    fd_ = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) return false;
  if (!buffer_) buffer_ = std::make_unique<char[]>(kBufferSize);
  return true;
}

bool TNodeListSearch::ReadLine() {
  line_.clear();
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
    }
    const char* const begin = buffer_.get() + buffer_pos_;
    const char* const end = buffer_.get() + buffer_len_;
    const char* p = begin;
    while (p != end && *p != '\n' && *p != '\r' && *p != kCtrlZ) ++p;
    const size_t room = kMaxLine - line_.size();
    line_.append(begin, std::min(static_cast<size_t>(p - begin), room));
    buffer_pos_ = static_cast<size_t>(p - buffer_.get());
    if (p == end) continue;
    if (*p == kCtrlZ) {
      at_end_ = true;
      return true;
    }
    // A CR LF pair yields an empty line after the CR, which is skipped.
    ++buffer_pos_;
    return true;
  }
  return !line_.empty();
}

bool TNodeListSearch::FindNext(RecNodeSearch& Rec) {
  if (fd_ < 0 || address_overlong_) return false;
  entry_ = RecNodeSearch{};
  while (ReadLine()) {
    if (line_.empty() || line_[0] == ';') continue;
    const LineFields f = SplitFields(line_);

    entry_.Keyword.assign(f.field[0].substr(0, kKeywordMax));
    UpperInPlace(entry_.Keyword);
    const auto number = static_cast<uint16_t>(StrS2I(f.field[1]));
    if (entry_.Keyword == "ZONE") {
      running_.Zone = number;
      running_.Net = number;
      running_.Node = 0;
    } else if (entry_.Keyword == "REGION" || entry_.Keyword == "HOST") {
      running_.Net = number;
      running_.Node = 0;
    } else {
      running_.Node = number;
    }
    running_.Point = 0;

    // The names are only needed for a text search or a match.
    if (is_address_ && !MatchesAddress()) continue;
    AssignName(entry_.BBSName, f.field[2], kNameMax);
    AssignName(entry_.Location, f.field[3], kNameMax);
    AssignName(entry_.Sysop, f.field[4], kNameMax);
    AssignName(entry_.Phone, f.field[5], kPhoneMax);
    entry_.Host = LineHost(line_, CheckIBN);
    if (!is_address_ && !MatchesText()) continue;

    entry_.Address = running_;
    if (!SearchPoint.empty())
      entry_.Address.Point = static_cast<uint16_t>(StrS2I(SearchPoint));
    Rec = entry_;
    return true;
  }
  return false;
}

bool TNodeListSearch::MatchesAddress() const {
  return PartMatches(zone_value_, running_.Zone) &&
         PartMatches(net_value_, running_.Net) &&
         PartMatches(node_value_, running_.Node);
}

bool TNodeListSearch::MatchesText() const {
  for (const std::string* field :
       {&entry_.BBSName, &entry_.Location, &entry_.Sysop, &entry_.Phone,
        &entry_.Host}) {
    if (ContainsUpper(*field, SearchText)) return true;
  }
  return false;
}

}  // namespace wavecall
