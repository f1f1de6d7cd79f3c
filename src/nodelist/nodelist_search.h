#ifndef WAVECALL_NODELIST_NODELIST_SEARCH_H_
#define WAVECALL_NODELIST_NODELIST_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/echo_node.h"

namespace wavecall {

// One entry of the nodelist that matched a search. Text fields are cut to
// the lengths given; underscores in the names read as spaces.
struct RecNodeSearch {
  std::string Keyword;  // first field, upper-cased, at most 8; empty for a node
  std::string Sysop;    // fifth field, at most 30
  std::string BBSName;  // third field, at most 30
  std::string Location;       // fourth field, at most 30
  std::string Phone;          // sixth field, at most 20
  RecEchoMailAddr Address{};  // zone:net/node of the entry, point of the search
  std::string Host;           // internet host from INA/IBN, at most 40
};

// Reads a FidoNet-style nodelist text file from top to bottom and hands out
// the entries that match either an address pattern (zone:net/node, "*" or
// "?" for any value) or a piece of text looked for in the entry's names,
// location, phone and internet host. The zone and net context of the list
// is kept while reading, so every entry comes out with its full address.
// Only the current line is held in memory.
class TNodeListSearch {
 public:
  TNodeListSearch();
  ~TNodeListSearch();
  TNodeListSearch(const TNodeListSearch&) = delete;
  TNodeListSearch& operator=(const TNodeListSearch&) = delete;

  // Take the "IBN" host even when an "INA" host was found.
  bool CheckIBN = false;

  // Prepares a search for `Data` (an address pattern, or text) and opens
  // `FileName` from its start. Returns true iff the search text is not
  // empty and the file is open.
  bool ResetSearch(const std::string& FileName, const std::string& Data);

  // Reads on to the next matching entry. Returns true and fills `Rec` when
  // one was found; false at the end of the file or when no file is open
  // (`Rec` is then left as it was).
  bool FindNext(RecNodeSearch& Rec);

  // Returns true iff the current search is for an address pattern (the
  // text has a ":" and after it a "/"), not for text.
  bool IsAddress() const { return is_address_; }

 private:
  void Close();
  // Sets `line` to the next line (its first 255 characters); false at the
  // end of the file. The view lasts until the next call.
  bool ReadLine(std::string_view& line);
  // The offset of the next `c` in the buffer from the read position (or
  // the end of the data), cached in `cache` until the position passes it.
  size_t NextInBuffer(char c, size_t& cache) const;
  bool MatchesAddress() const;
  // Sets the running address from a line that is neither empty nor a
  // comment.
  void SetRunningAddress(std::string_view line);
  // Moves the read position over the whole lines of the buffer that cannot
  // hold the text (by the folded copy of the buffer), keeping the running
  // address as reading them would. Stops at the line that may hold it, at
  // the last line that the buffer may not hold to its end, and at the
  // end-of-file mark.
  void SkipLinesWithoutText();
  // The offset of the first occurrence of the text in the folded buffer
  // between `from` and `limit`, or `limit`.
  size_t FindFolded(size_t from, size_t limit) const;

  std::string SearchText;
  std::string SearchZone, SearchNet, SearchNode, SearchPoint;
  bool is_address_ = false;
  int64_t zone_value_ = 0, net_value_ = 0, node_value_ = 0;  // INT64_MIN: "?"
  // An address part longer than its 5 characters, or a point that is no
  // 16-bit number: nothing can match it.
  bool address_unfit_ = false;
  // A text search may pass over a line that does not hold the text at all.
  bool prefilter_ = false;
  size_t anchor_ = 0;  // the offset in the text of its rarest byte

  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;  // 64 KiB
  // The buffer as the names read it, every line ended by an LF; made only
  // for a search that may pass over lines (prefilter_).
  std::unique_ptr<char[]> folded_;
  // The offsets of the buffer's lines that may set the zone or the net, and
  // the first of them not yet passed.
  std::vector<size_t> net_lines_;
  size_t next_net_line_ = 0;
  size_t buffer_pos_ = 0;
  size_t buffer_len_ = 0;
  bool at_end_ = false;
  static constexpr size_t kUnknown = static_cast<size_t>(-1);
  size_t next_lf_ = kUnknown, next_cr_ = kUnknown, next_eof_ = kUnknown;
  std::string line_;  // a line that spans two buffer loads
  std::string host_;  // scratch for the text search

  RecEchoMailAddr running_{};  // zone, net and node set by the lines so far
};

}  // namespace wavecall

#endif  // WAVECALL_NODELIST_NODELIST_SEARCH_H_
